// Gate evaluation on bit ciphertexts. Two- and three-input gates add their
// inputs (doubling for XOR/XNOR) and bootstrap the sum with the gate's test
// polynomial: blind rotation in the BR ring, key switch back to the LWE key,
// modulus switch from Q_BR to Q_LWE. Every result has the form of a fresh
// encryption, so gates chain without limit. NOT is a negation.
//
// Key switch route: the blind-rotation output is key-switched in the BR ring
// (same degree) to the image of SKLWE whose coefficient i sits at position
// i·N_BR/N_LWE; after one inverse transform modulo Q_BR, the coefficients at
// the multiples of N_BR/N_LWE form the LWE-ring ciphertext. This yields the
// same coefficients as the ring-degree-lowering key switch followed by the
// inverse N_LWE-point transform, with two transforms fewer.
//
// An evaluator owns all its scratch (accumulator, key-switch buffers,
// intermediate ciphertexts), so a gate allocates nothing but its result (the
// overloads with an output argument allocate nothing at all). One evaluator
// serves one gate at a time; evaluators sharing one bootstrap key may run in
// parallel threads.
#pragma once

#include <memory>
#include <optional>

#include "boolgate/bootstrap_key.h"
#include "boolgate/ciphertext.h"
#include "boolgate/parameters.h"
#include "core/rgsw/blindrot/evaluator.h"
#include "core/rlwe/element.h"
#include "core/rlwe/evaluator.h"
#include "ring/ring.h"

namespace zelkfhe::boolgate {

class Evaluator {
 public:
  Evaluator(const Parameters& params, std::shared_ptr<const BootstrapKey> bsk);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  const Parameters& Params() const { return params_; }
  const std::shared_ptr<const BootstrapKey>& BootstrapKeyPtr() const { return bsk_; }

  // Linear; never fail.
  Ciphertext NOT(const Ciphertext& ct) const;
  Ciphertext Copy(const Ciphertext& ct) const;

  // Bootstrapped gates. Errors (zelkfhe::Error): "bootstrap: %w",
  // "bootstrap key does not contain key switching key".
  Ciphertext AND(const Ciphertext& ct1, const Ciphertext& ct2);
  Ciphertext OR(const Ciphertext& ct1, const Ciphertext& ct2);
  Ciphertext XOR(const Ciphertext& ct1, const Ciphertext& ct2);
  Ciphertext NAND(const Ciphertext& ct1, const Ciphertext& ct2);
  Ciphertext NOR(const Ciphertext& ct1, const Ciphertext& ct2);
  Ciphertext XNOR(const Ciphertext& ct1, const Ciphertext& ct2);
  Ciphertext ANDNY(const Ciphertext& ct1, const Ciphertext& ct2);  // (¬a) ∧ b
  Ciphertext ANDYN(const Ciphertext& ct1, const Ciphertext& ct2);  // a ∧ ¬b
  Ciphertext ORNY(const Ciphertext& ct1, const Ciphertext& ct2);   // (¬a) ∨ b
  Ciphertext ORYN(const Ciphertext& ct1, const Ciphertext& ct2);   // a ∨ ¬b
  Ciphertext MUX(const Ciphertext& sel, const Ciphertext& ctTrue, const Ciphertext& ctFalse);
  Ciphertext AND3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3);
  Ciphertext OR3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3);
  Ciphertext NAND3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3);
  Ciphertext NOR3(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3);
  Ciphertext MAJORITY(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3);
  Ciphertext Refresh(const Ciphertext& ct);

  // Allocation-free forms: out must be a ciphertext of this parameter set
  // (degree 1, LWE ring) not sharing storage with an input; it is overwritten.
  void AND(const Ciphertext& ct1, const Ciphertext& ct2, Ciphertext& out);
  void OR(const Ciphertext& ct1, const Ciphertext& ct2, Ciphertext& out);
  void XOR(const Ciphertext& ct1, const Ciphertext& ct2, Ciphertext& out);
  void NAND(const Ciphertext& ct1, const Ciphertext& ct2, Ciphertext& out);
  void NOR(const Ciphertext& ct1, const Ciphertext& ct2, Ciphertext& out);
  void XNOR(const Ciphertext& ct1, const Ciphertext& ct2, Ciphertext& out);
  void MUX(const Ciphertext& sel, const Ciphertext& ctTrue, const Ciphertext& ctFalse, Ciphertext& out);
  void MAJORITY(const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3, Ciphertext& out);
  void Refresh(const Ciphertext& ct, Ciphertext& out);

  // A fresh zero ciphertext of the LWE ring (for the output forms).
  Ciphertext NewCiphertext() const;

 private:
  // sum_ <- c1·ct1 + c2·ct2 (+ c3·ct3), coefficients in {-1, 0, 1, 2}.
  void combine(const rlwe::Ciphertext& ct1, int c1, const rlwe::Ciphertext* ct2, int c2,
               const rlwe::Ciphertext* ct3, int c3);
  // out <- bootstrap(sum_, testPoly).
  void bootstrapSum(const ring::Poly& testPoly, rlwe::Ciphertext& out);
  Ciphertext chain3(const ring::Poly& testPoly, const Ciphertext& ct1, const Ciphertext& ct2, const Ciphertext& ct3);
  void sampleExtractAndKeySwitch(rlwe::Ciphertext& out);

  Parameters params_;
  std::shared_ptr<const BootstrapKey> bsk_;
  ring::Ring ringQLWE_;
  ring::Ring ringQBR_;
  blindrot::Evaluator eval_;
  std::optional<rlwe::Evaluator> ksEval_;  // present exactly when the key has a KSK
  bool fastKeySwitch_ = false;
  blindrot::GadgetView kskView_;
  double scaleFactor_ = 0;

  rlwe::Ciphertext sum_;     // LWE ring: the linear combination to bootstrap
  rlwe::Ciphertext brOut_;   // BR ring: blind-rotation output
  rlwe::Ciphertext tmp1_, tmp2_;
  ring::Row coeff0_, coeff1_;  // N_BR words
};

// The modulus switch of one coefficient from Q_BR to Q_LWE:
// (uint64)(double(c) · scaleFactor) mod qLWE, scaleFactor = Q_LWE / Q_BR.
inline uint64_t ModSwitchCoefficient(uint64_t c, double scaleFactor, uint64_t qLWE) {
  return static_cast<uint64_t>(static_cast<double>(c) * scaleFactor) % qLWE;
}

std::unique_ptr<Evaluator> NewEvaluator(const Parameters& params, std::shared_ptr<const BootstrapKey> bsk);

}  // namespace zelkfhe::boolgate
