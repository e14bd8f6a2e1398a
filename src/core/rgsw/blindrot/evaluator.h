// Blind rotation: turns an RLWE ciphertext of the small (LWE) ring, each of
// whose coefficients is read as an LWE sample, into RLWE ciphertexts of the
// blind-rotation (BR) ring that encrypt F·X^m, where F is a test polynomial
// and m the sample's phase rounded to Z_{2N} (N the BR ring degree).
//
// The method is the automorphism-based one: every odd mask coefficient a is
// written as ±5^k mod 2N, coefficients are grouped by k, and the accumulator
// is multiplied by the RGSW keys of each group between automorphisms
// X -> X^{5^v}. Mask coefficients equal to 0 are skipped and those equal to
// 2N - 1 (= -5^0) form their own group, so the rotation is exact for every
// input.
//
// The hot path runs this layer's own single-modulus kernels (the gate
// scheme's rings have one modulus and no P); other shapes are refused with an
// Error.
//
// Cost and memory: everything a rotation needs (the accumulator, digit and
// transform scratch, the discrete-logarithm and group tables, automorphism
// permutations, monomial tables) is owned by the evaluator and allocated at
// construction; per key set, the key pointers are resolved once and cached.
// The hot path therefore allocates nothing and takes no lock. One evaluator
// serves one rotation at a time; evaluators sharing a key set may run in
// parallel threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/rgsw/blindrot/gadget_kernels.h"
#include "core/rgsw/blindrot/keys.h"
#include "core/rgsw/evaluator.h"
#include "core/rlwe/element.h"
#include "core/rlwe/parameters.h"
#include "core/rlwe/scale.h"
#include "ring/poly.h"
#include "ring/ring.h"

namespace zelkfhe::blindrot {

// Generator of the discrete logarithms (the Galois generator).
inline constexpr uint64_t GaloisGen = 5;

class Evaluator {
 public:
  Evaluator(const rlwe::Parameters& paramsBR, const rlwe::Parameters& paramsLWE);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;
  Evaluator(Evaluator&&) noexcept;
  Evaluator& operator=(Evaluator&&) noexcept;
  ~Evaluator();

  const rlwe::Parameters& ParamsBR() const { return paramsBR_; }
  const rlwe::Parameters& ParamsLWE() const { return paramsLWE_; }

  // For every index of testPolyWithSlotIndex in [0, N_LWE) (in increasing
  // order; others are ignored), an RLWE ciphertext of the BR ring encrypting
  // F·X^m with m the phase of coefficient `index` of ct rounded to Z_{2N}.
  // Test polynomials are in the NTT domain of the BR ring, not in Montgomery
  // form. Results are fresh ciphertexts. Throws Error (key-access errors
  // pass through; blind-rotation errors are prefixed "BlindRotateCore: ").
  std::map<int, rlwe::Ciphertext> Evaluate(const rlwe::Ciphertext& ct,
                                           const std::map<int, ring::Poly>& testPolyWithSlotIndex,
                                           const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK);

  // One slot without allocation: opOut (a degree-1 ciphertext of the BR ring
  // at its maximum level, allocated by the caller) receives F·X^m for
  // coefficient `index` of ct, in the NTT domain (also when the parameters'
  // NTT flag is false). Same errors as Evaluate.
  void EvaluateSlot(const rlwe::Ciphertext& ct, int index, const ring::Poly& testPoly,
                    const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK, rlwe::Ciphertext& opOut);

  // Rotates acc (degree 1, BR ring, NTT domain) in place by sum_j a_j·s_j,
  // where a holds residues modulo 2N that are odd, 0 or 2N - 1. An even
  // non-zero entry fails fatally.
  void BlindRotateCore(std::span<const uint64_t> a, rlwe::Ciphertext& acc,
                       const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK);

  // The RGSW evaluator of the BR ring (and the RLWE evaluator beneath it);
  // after a rotation it holds the automorphism keys of the last key set.
  rgsw::Evaluator& Base() { return base_; }
  const rgsw::Evaluator& Base() const { return base_; }

  // Single-modulus gadget kernels of the BR ring (also used for the final key
  // switch of the gate evaluator).
  GadgetKernels& Kernels() { return *kernels_; }

  // The discrete-logarithm table of this evaluator (odd residue -> exponent).
  const std::unordered_map<uint64_t, int>& GaloisGenDiscreteLog() const { return galoisGenDiscreteLog_; }

  // Signed (balanced) digits for the packed keys of in-memory key sets (see
  // PackedRGSWKeys), set before the first rotation; every evaluator of one
  // key set must ask for the same form.
  void SetSignedDigits(bool on) { signedDigits_ = on; }

 private:
  bool signedDigits_ = false;
  struct KeyCache;
  void prepareKeys(const std::shared_ptr<const BlindRotationEvaluationKeySet>& BRK);
  void loadAndSwitch(const rlwe::Ciphertext& ct);
  void rotateMaskTo(int index, int prevIndex);
  void initAccumulator(const ring::Poly& testPoly, uint64_t bIndex, rlwe::Ciphertext& acc);
  void automorphism(rlwe::Ciphertext& acc, int gen);  // gen: 1..10 steps, or -1 for X -> X^{-5}
  void externalProduct(rlwe::Ciphertext& acc, int keyIndex);
  int evaluateFromDiscreteLogSets(int k, int v, rlwe::Ciphertext& acc);

  rlwe::Parameters paramsBR_;
  rlwe::Parameters paramsLWE_;
  ring::Ring ringQBR_;
  ring::Ring ringQLWE_;
  int nBR_ = 0;
  int nLWE_ = 0;
  uint64_t mask2N_ = 0;

  rgsw::Evaluator base_;
  std::unique_ptr<GadgetKernels> kernels_;

  // poolMod2N: body and mask coefficients reduced to Z_{2N}.
  std::vector<uint64_t> bMod2N_;
  std::vector<uint64_t> aMod2N_;
  std::vector<uint64_t> aTmp_;
  std::vector<uint64_t> lweRow_;  // N_LWE words of scratch
  rlwe::Ciphertext accumulator_;

  std::unordered_map<uint64_t, int> galoisGenDiscreteLog_;
  std::vector<int> dlogTable_;  // index: residue mod 2N; value: signed exponent

  // Groups of mask indices by discrete logarithm (counting sort, no map).
  std::vector<int> groupStart_;   // size N + 2; group of exponent k at k + N/2
  std::vector<int> groupFill_;
  std::vector<int> groupMembers_; // size N_LWE
  int groupNegOne_ = 0;           // slot of the -5^0 group in groupStart_

  // Monomials X^b in the NTT domain: slot k holds psi^{b·e_k}, e_k odd.
  std::vector<uint64_t> psiPowMont_;  // 2N entries, Montgomery form
  std::vector<uint64_t> slotExponent_;
  std::vector<uint64_t> xPow_;

  // Automorphism permutations: [0] for 2N - 5, [v] for 5^v (v = 1..10).
  std::vector<std::vector<uint64_t>> autIndex_;
  std::vector<uint64_t> galEl_;

  std::unique_ptr<KeyCache> keys_;
};

Evaluator NewEvaluator(const rlwe::Parameters& paramsBR, const rlwe::Parameters& paramsLWE);

// map[5^j mod 2N] = j and map[2N - 5^j mod 2N] = -j for 0 <= j < N/2 (so both
// 1 and 2N - 1 map to 0). N <= 0 fails fatally.
std::unordered_map<uint64_t, int> getGaloisElementInverseMap(uint64_t GaloisGen, int N);

// t = round(c·2N/q) mod 2N (halves upward), computed exactly. With makeOdd an
// even non-zero t becomes the odd value nearest to c·2N/q: t − 1 when
// c·2N/q < t, t + 1 when c·2N/q >= t (so an exact 4 becomes 5); 0 stays 0.
uint64_t switchCoefficientTo2N(uint64_t c, uint64_t q, uint64_t twoN, bool makeOdd);

// Reduces coefficient i (i < nCoeffs) of the polynomial polQ (rows 0 … level
// of ringQ) to Z_{2N} as switchCoefficientTo2N does with the modulus Q of
// the level. Writes pol2N[i].
void modSwitchRLWETo2NLvl(const ring::Ring& ringQ, int level, const ring::Poly& polQ, int nCoeffs, uint64_t twoN,
                          std::span<uint64_t> pol2N, bool makeOdd);

// round(scale·value) (halves upward) modulo Q, negated modulo Q for a
// negative value. A NaN product fails fatally with "NewFloat(NaN)".
uint64_t scaleUp(double value, double scale, uint64_t Q);

// The test polynomial of g on [a, b): position i <= N/2 holds g at
// normalize(-2i/N) and position i > N/2 holds -g at normalize(2(N-i)/N),
// scaled by `scale`; returned in the NTT domain (not in Montgomery form).
ring::Poly InitTestPolynomial(const std::function<double(double)>& g, const rlwe::Scale& scale,
                              const ring::Ring& ringQ, double a, double b);

}  // namespace zelkfhe::blindrot
