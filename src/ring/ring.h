// The ring Z_Q[X]/(X^N + 1) in RNS form over a chain of word-sized primes,
// with a current level: every operation works on rows 0 … Level() of its
// polynomial arguments.
//
// Ring is a cheap value type: it holds the shared sub-ring list, the moduli
// products, the rescaling constants and the buffer pool through shared_ptrs,
// plus its level. Copying a Ring or taking AtLevel never allocates; all views
// share the same immutable data (and the thread-safe pool), so a Ring may be
// held by value and used from several threads at once.
//
// Contract violations (fewer rows than level+1, rows shorter than N) fail
// fatally in every polynomial operation; the checks cost O(level) per call.
#pragma once

#include <array>
#include <cstdint>
#include <gmpxx.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ring/poly.h"
#include "ring/pool.h"
#include "ring/subring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

class Ring {
 public:
  Ring() = default;

  // ---- accessors (read the receiver only)
  int N() const;
  int LogN() const;
  uint64_t NthRoot() const;
  double LogModuli() const;
  int ModuliChainLength() const { return static_cast<int>(list().size()); }
  int Level() const { return level_; }
  int MaxLevel() const { return ModuliChainLength() - 1; }
  std::vector<uint64_t> ModuliChain() const;
  // ModulusAtLevel()[Level()].
  const mpz_class& Modulus() const { return ModulusAtLevel()[static_cast<size_t>(level_)]; }
  std::vector<uint64_t> MRedConstants() const;
  std::vector<std::array<uint64_t, 2>> BRedConstants() const;
  ring::Type Type() const;
  // The full chain, whatever the level.
  const std::vector<std::shared_ptr<SubRing>>& SubRings() const { return list(); }
  const SubRing& SubRingAt(int i) const { return *list()[static_cast<size_t>(i)]; }
  const std::vector<mpz_class>& ModulusAtLevel() const {
    (void)list();
    return *modulusAtLevel_;
  }
  const std::vector<std::vector<uint64_t>>& RescaleConstants() const {
    (void)list();
    return *rescaleConstants_;
  }
  // The ring's buffer pool (shared by all level views; polynomials handed out
  // have MaxLevel()+1 rows).
  const BufferPool& Pool() const {
    (void)list();
    return *pool_;
  }
  const std::shared_ptr<BufferPool>& PoolPtr() const { return pool_; }
  bool IsValid() const { return static_cast<bool>(subRings_); }

  // ---- level views and conversions
  // Fails fatally with "level cannot be negative" /
  // "level cannot be larger than max level".
  Ring AtLevel(int level) const;
  // Throws Error on construction failure.
  Ring ConjugateInvariantRing() const;
  Ring StandardRing() const;

  // ---- polynomials and integers
  Poly NewPoly() const;
  Poly NewMonomialXi(int i) const;
  void SetCoefficientsBigint(std::span<const mpz_class> coeffs, Poly& p1) const;
  // coeffsBigint must hold at least ceil(N/gap) entries.
  void PolyToBigint(const Poly& p1, int gap, std::span<mpz_class> coeffsBigint) const;
  void PolyToBigintCentered(const Poly& p1, int gap, std::span<mpz_class> coeffsBigint) const;
  std::vector<std::string> PolyToString(const Poly& p1) const;
  // Compares the canonical residues of rows 0 … level (other rows as they
  // are); does NOT modify its operands and allocates nothing.
  bool Equal(const Poly& p1, const Poly& p2) const;
  double Log2OfStandardDeviation(const Poly& poly) const;

  // ---- serialized form (the JSON text of the sub-ring descriptions)
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);
  std::string MarshalJSON() const;
  // Validates as the constructors do, and more (degree 8 … 2^20, NthRoot 2N or
  // 4N, moduli in [3, 2^61) and distinct, primitive roots non-zero mod q).
  // The receiver is overwritten only on success.
  void UnmarshalJSON(std::string_view data);
  std::vector<subRingParametersLiteral> parametersLiteral() const;

  // ---- coefficient-wise operations (rows 0 … level; outputs may alias inputs)
  void Add(const Poly& p1, const Poly& p2, Poly& p3) const;
  void AddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void Sub(const Poly& p1, const Poly& p2, Poly& p3) const;
  void SubLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void Neg(const Poly& p1, Poly& p2) const;
  void Reduce(const Poly& p1, Poly& p2) const;
  void ReduceLazy(const Poly& p1, Poly& p2) const;
  void MulCoeffsBarrett(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsBarrettLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsBarrettThenAdd(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsBarrettThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomery(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenNeg(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenAdd(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenSub(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryThenSubLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  void MulCoeffsMontgomeryLazyThenSubLazy(const Poly& p1, const Poly& p2, Poly& p3) const;
  // scalar must be below every q_i.
  void AddScalar(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void SubScalar(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void AddScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  void SubScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  void MulScalar(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void MulScalarThenAdd(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void MulScalarThenSub(const Poly& p1, uint64_t scalar, Poly& p2) const;
  void MulScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  void MulScalarBigintThenAdd(const Poly& p1, const mpz_class& scalar, Poly& p2) const;
  void MulRNSScalarMontgomery(const Poly& p1, const RNSScalar& scalar, Poly& p2) const;
  void MulByVectorMontgomery(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const;
  void MulByVectorMontgomeryThenAddLazy(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const;
  void MForm(const Poly& p1, Poly& p2) const;
  void MFormLazy(const Poly& p1, Poly& p2) const;
  void IMForm(const Poly& p1, Poly& p2) const;
  // Halves of each row (first N/2 entries with scalar0[i], last with scalar1[i]).
  void AddDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const;
  void SubDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const;
  void MulDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const;
  void MulDoubleRNSScalarThenAdd(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1,
                                 Poly& p2) const;

  // p2 = p1·X^k (k >= -2N); p2 may be p1. Scratch comes from the ring's pool.
  void MultByMonomial(const Poly& p1, int k, Poly& p2) const;
  // Cyclic left rotation of every row (all rows) by k; p2 may be p1.
  void Shift(const Poly& p1, int k, Poly& p2) const;
  // Horner evaluation of sum_j p1[j]·scalar^j; p1 must not be empty.
  void EvalPolyScalar(std::span<const Poly> p1, uint64_t scalar, Poly& p2) const;

  // ---- RNS scalars (levels 0 … level)
  RNSScalar NewRNSScalar() const;
  RNSScalar NewRNSScalarFromUInt64(uint64_t v) const;
  RNSScalar NewRNSScalarFromBigint(const mpz_class& v) const;
  void MFormRNSScalar(const RNSScalar& s1, RNSScalar& s2) const;
  void NegRNSScalar(const RNSScalar& s1, RNSScalar& s2) const;
  void SubRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const;
  void MulRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const;
  void Inverse(RNSScalar& a) const;

  // ---- number-theoretic transforms (rows 0 … level; in place allowed)
  void NTT(const Poly& p1, Poly& p2) const;
  void NTTLazy(const Poly& p1, Poly& p2) const;
  void INTT(const Poly& p1, Poly& p2) const;
  void INTTLazy(const Poly& p1, Poly& p2) const;
  // Standard rows must be twice the conjugate-invariant rows (fatal otherwise).
  void UnfoldConjugateInvariantToStandard(const Poly& polyConjugateInvariant, Poly& polyStandard) const;
  void PadDefaultRingToConjugateInvariant(const Poly& polyStandard, bool IsNTT,
                                          Poly& polyConjugateInvariant) const;

  // ---- automorphisms (polOut must not be polIn)
  void AutomorphismNTT(const Poly& polIn, uint64_t gen, Poly& polOut) const;
  // polOut[j][i] = polIn[j][index[i]]; index: >= N entries, each < N.
  void AutomorphismNTTWithIndex(const Poly& polIn, std::span<const uint64_t> index, Poly& polOut) const;
  void AutomorphismNTTWithIndexThenAddLazy(const Poly& polIn, std::span<const uint64_t> index,
                                           Poly& polOut) const;
  void Automorphism(const Poly& polIn, uint64_t gen, Poly& polOut) const;
  void FoldStandardToConjugateInvariant(const Poly& polyStandard, std::span<const uint64_t> permuteNTTIndexInv,
                                        Poly& polyConjugateInvariant) const;

  // ---- construction internals
  Ring(std::shared_ptr<const std::vector<std::shared_ptr<SubRing>>> subRings,
       std::shared_ptr<const std::vector<mpz_class>> modulusAtLevel,
       std::shared_ptr<const std::vector<std::vector<uint64_t>>> rescaleConstants, int level,
       std::shared_ptr<BufferPool> pool)
      : subRings_(std::move(subRings)),
        modulusAtLevel_(std::move(modulusAtLevel)),
        rescaleConstants_(std::move(rescaleConstants)),
        level_(level),
        pool_(std::move(pool)) {}
  // Runs the sub-rings' generateNTTConstants (optionally with given roots and
  // factors); throws the first Error.
  void generateNTTConstants(std::span<const uint64_t> primitiveRoots = {},
                            std::span<const std::vector<uint64_t>> factors = {}) const;

 private:
  // Fails fatally unless p has level+1 rows of >= N words.
  void checkPoly(const Poly& p) const;
  // The sub-ring list; a default-constructed Ring fails fatally.
  const std::vector<std::shared_ptr<SubRing>>& list() const {
    if (!subRings_) throw FatalError("invalid ring: default-constructed Ring used");
    return *subRings_;
  }

  std::shared_ptr<const std::vector<std::shared_ptr<SubRing>>> subRings_;
  std::shared_ptr<const std::vector<mpz_class>> modulusAtLevel_;
  std::shared_ptr<const std::vector<std::vector<uint64_t>>> rescaleConstants_;
  int level_ = 0;
  std::shared_ptr<BufferPool> pool_;
};

// ---- construction (throw zelkfhe::Error with the documented messages)
// Standard ring (NthRoot 2N).
Ring NewRing(int N, std::span<const uint64_t> Moduli);
// "invalid ring type" for any type other than Standard/ConjugateInvariant.
Ring NewRingFromType(int N, std::span<const uint64_t> Moduli, Type ringType);
Ring NewRingWithCustomNTT(int N, std::span<const uint64_t> ModuliChain, const NTTFactory& ntt,
                          uint64_t NthRoot);
// Decoder path: validates every field (see Ring::UnmarshalJSON).
Ring newRingFromparametersLiteral(std::span<const subRingParametersLiteral> p);
std::vector<std::vector<uint64_t>> rewRescaleConstants(const std::vector<std::shared_ptr<SubRing>>& subRings);

// polLarge[j][i·gap + k] = polSmall[j][i], gap = Nl/Ns, for the common levels.
void MapSmallDimensionToLargerDimensionNTT(const Poly& polSmall, Poly& polLarge);

// Index table of X -> X^GalEl in the NTT domain: polOut[i] = polIn[index[i]].
// Throws Error("N must be a power of two") / Error("NthRoot must be w power of
// two"). For NthRoot = 4N (conjugate-invariant) the index always stays in
// [0, N): a Galois element = 3 mod 4 acts like its conjugate class.
std::vector<uint64_t> AutomorphismNTTIndex(int N, uint64_t NthRoot, uint64_t GalEl);

}  // namespace zelkfhe::ring
