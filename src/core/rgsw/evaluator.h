// The RGSW evaluator: the RLWE evaluator (every key-switching, automorphism
// and gadget-product operation) plus the external product of an RLWE
// ciphertext by an RGSW ciphertext.
//
// External-product paths, chosen from the RGSW ciphertext's levels and the
// first Q modulus only:
//  * Lazy64 ("32-bit" path): one Q modulus, no P, and 2·C products of lazy
//    transformed digits (below 8q) by key values (below q) cannot wrap a word:
//    16·C·q0² < 2^64. Plain 64-bit multiply-accumulate, one Montgomery
//    reduction per coefficient at the end.
//  * SinglePAndBitDecomp: P level -1 or 0 otherwise (base-2 digits or one RNS
//    modulus per digit), lazy Montgomery accumulation within the overflow
//    margin.
//  * MultipleP: two or more P moduli (RNS digits, basis extension).
// All paths give the same reduced result.
#pragma once

#include <memory>

#include "core/rgsw/ciphertext.h"
#include "core/rlwe/element.h"
#include "core/rlwe/evaluator.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"

namespace zelkfhe::rgsw {

enum class ExternalProductPath : int { Lazy64 = 0, SinglePAndBitDecomp = 1, MultipleP = 2 };

class Evaluator : public rlwe::Evaluator {
 public:
  Evaluator() = default;
  // NewEvaluator(params, evk): evk may be null.
  explicit Evaluator(const rlwe::ParameterProvider& params,
                     std::shared_ptr<const rlwe::EvaluationKeySet> evk = nullptr);

  // A new evaluator with key set evk, sharing scratch and tools.
  Evaluator WithKey(std::shared_ptr<const rlwe::EvaluationKeySet> evk) const;

  // opOut <- op0 ⊡ op1 in NTT form, fully reduced, rows 0 … op1.LevelQ().
  // op0 is read in NTT form on the Lazy64 and single-P paths (its flag is
  // read on the multiple-P path). op0 and opOut may be the same ciphertext.
  // opOut's metadata is not touched. No error case; contract violations
  // (too few rows, bad levels, empty gadget matrix) are fatal.
  void ExternalProduct(const rlwe::Ciphertext& op0, const Ciphertext& op1, rlwe::Ciphertext& opOut) const;

  // The path ExternalProduct takes for op1.
  ExternalProductPath SelectExternalProductPath(const Ciphertext& op1) const;
  // ExternalProduct on a given path (tests compare the paths). Lazy64 on an
  // RGSW ciphertext it cannot handle exactly, or MultipleP without two P
  // moduli, fails fatally with "external product path not applicable".
  void ExternalProductOnPath(const rlwe::Ciphertext& op0, const Ciphertext& op1, rlwe::Ciphertext& opOut,
                             ExternalProductPath path) const;

 private:
  void externalProductLazy64(const rlwe::Ciphertext& op0, const Ciphertext& op1, rlwe::Ciphertext& opOut) const;
  void externalProductSinglePAndBitDecomp(const rlwe::Ciphertext& op0, const Ciphertext& op1,
                                          rlwe::Ciphertext& opOut) const;
  void externalProductMultipleP(const rlwe::Ciphertext& op0, const Ciphertext& op1, rlwe::Ciphertext& opOut) const;
};

inline Evaluator NewEvaluator(const rlwe::ParameterProvider& params,
                              std::shared_ptr<const rlwe::EvaluationKeySet> evk = nullptr) {
  return Evaluator(params, std::move(evk));
}

}  // namespace zelkfhe::rgsw
