// The extended ring Q×P: a ring over the Q chain paired with a ring over the
// auxiliary P chain, so that every polynomial operation applies to both halves
// of a ringqp::Poly in one call (Q half with RingQ first, then P half with
// RingP). Either ring may be absent; an absent ring's half is skipped.
//
// Ring is a cheap value (two optional ring::Ring values, which share their
// immutable data) and read-only: it may be shared between threads.
//
// RNS scalars over Q×P are one array: residues modulo the Q primes first, then
// those modulo the P primes. The P part ALWAYS starts at OffsetP() = the number
// of primes of RingQ's whole chain (whatever the level), for every operation
// that reads or writes a scalar; the array has OffsetP() + (primes of RingP)
// entries. Operations touch entries 0 … LevelQ() and OffsetP() … OffsetP() +
// LevelP().
#pragma once

#include <cstdint>
#include <gmpxx.h>
#include <optional>
#include <span>
#include <vector>

#include "ring/poly.h"
#include "ring/ring.h"
#include "ring/ringqp/poly.h"

namespace zelkfhe::ringqp {

class Ring {
 public:
  std::optional<ring::Ring> RingQ;
  std::optional<ring::Ring> RingP;

  Ring() = default;
  Ring(std::optional<ring::Ring> q, std::optional<ring::Ring> p) : RingQ(std::move(q)), RingP(std::move(p)) {}

  // N of RingQ, else of RingP, else 0.
  int N() const;
  // Level of that ring, -1 when absent.
  int LevelQ() const;
  int LevelP() const;
  // Index of the first P residue in an RNS scalar.
  int OffsetP() const;

  // RingQ at levelQ and RingP at levelP; a negative level or an absent ring
  // gives an absent half. A level above the largest fails fatally with
  // "level cannot be larger than max level".
  Ring AtLevel(int levelQ, int levelP) const;
  // Zero polynomial with level+1 rows of N words in each present half.
  Poly NewPoly() const;
  // Q halves equal under RingQ and P halves under RingP (absent rings skipped).
  bool Equal(const Poly& p1, const Poly& p2) const;

  // ---- element-wise operations (Q half with RingQ, then P half with RingP)
  void Add(const Poly& p1, const Poly& p2, Poly& p3) const;
  void AddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void Sub(const Poly& p1, const Poly& p2, Poly& p3) const;
  void Neg(const Poly& p1, Poly& p2) const;
  void MulScalar(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void NTT(const Poly& p1, Poly& p2) const;
  void INTT(const Poly& p1, Poly& p2) const;
  void NTTLazy(const Poly& p1, Poly& p2) const;
  void INTTLazy(const Poly& p1, Poly& p2) const;
  void MForm(const Poly& p1, Poly& p2) const;
  void IMForm(const Poly& p1, Poly& p2) const;
  void Reduce(const Poly& p1, Poly& p2) const;
  void MulCoeffsMontgomery(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenSub(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenSubLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenAdd(const Poly& p1, const Poly& p2, Poly& p3) const;
  void Automorphism(const Poly& p1, uint64_t galEl, Poly& p2) const;
  void AutomorphismNTT(const Poly& p1, uint64_t galEl, Poly& p2) const;
  void AutomorphismNTTWithIndex(const Poly& p1, std::span<const uint64_t> index, Poly& p2) const;
  void AutomorphismNTTWithIndexThenAddLazy(const Poly& p1, std::span<const uint64_t> index, Poly& p2) const;
  // Horner evaluation: the Q halves of the list with RingQ, the P halves with
  // RingP. The list must not be empty.
  void EvalPolyScalar(std::span<const Poly> pol, uint64_t pt, Poly& p3) const;
  // Q part of the scalar (entries 0 …) with RingQ, P part (entries OffsetP() …)
  // with RingP.
  void MulRNSScalarMontgomery(const Poly& p, std::span<const uint64_t> scalar, Poly& pOut) const;

  // ---- RNS scalars (see the layout at the top of this file)
  ring::RNSScalar NewRNSScalar() const;
  // v mod q_i (i <= LevelQ), then v mod p_i (i <= LevelP) at OffsetP().
  ring::RNSScalar NewRNSScalarFromUInt64(uint64_t v) const;
  // sout_i = s1_i - s2_i, plus the prime when s1_i < s2_i.
  void SubRNSScalar(std::span<const uint64_t> s1, std::span<const uint64_t> s2, std::span<uint64_t> sout) const;
  // sout_i = MRedLazy(s1_i, s2_i) (in (0, 2·prime)).
  void MulRNSScalar(std::span<const uint64_t> s1, std::span<const uint64_t> s2, std::span<uint64_t> sout) const;
  // Each part inverted in place (Montgomery form in and out).
  void Inverse(std::span<uint64_t> scalar) const;

  // ---- basis extension of small polynomials
  // polyOutP rows 0 … levelP <- the residues modulo p_i of the small (centred
  // with respect to q_0) coefficients of polyInQ; polyOutQ <- polyInQ unless
  // their contents are already equal. Magnitudes must be below every p_i.
  void ExtendBasisSmallNormAndCenter(const ring::Poly& polyInQ, int levelP, ring::Poly& polyOutQ,
                                     ring::Poly& polyOutP) const;

  // ---- diagnostics
  // out[j/gap] = coefficient j (j = 0, gap, …) reconstructed by CRT from both
  // halves modulo M = Q_level·P_level, centred (r >= floor(M/2) -> r - M).
  void PolyToBigintCentered(const Poly& p, int gap, std::span<mpz_class> out) const;
  // log2 of the sample standard deviation (denominator N-1) of the centred
  // coefficients, with 128-bit floats.
  double Log2OfStandardDeviation(const Poly& p) const;
};

}  // namespace zelkfhe::ringqp
