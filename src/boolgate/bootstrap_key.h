// The bootstrap key: everything an evaluator needs to refresh a ciphertext
// without the secret key. Made once per secret key by
// KeyGenerator::GenBootstrapKey (every mask polynomial drawn from a seed it
// keeps, see blindrot::GenEvaluationKeyNew); immutable and shared by any number of
// evaluators.
#pragma once

#include <functional>
#include <memory>

#include "boolgate/keys.h"
#include "boolgate/parameters.h"
#include "core/rgsw/blindrot/keys.h"
#include "core/rlwe/keys.h"
#include "ring/poly.h"

namespace zelkfhe::boolgate {

class BootstrapKey {
 public:
  // Blind-rotation and automorphism keys, BR ring, under SKBR.
  std::shared_ptr<const blindrot::BlindRotationEvaluationKeySet> BRK;
  // Key switch from SKBR to the BR-ring image of SKLWE (coefficient i of the
  // LWE key at position i·N_BR/N_LWE); null when absent.
  std::shared_ptr<const rlwe::EvaluationKey> KSK;
  // Test polynomials: BR ring, top level, NTT domain, not Montgomery form.
  ring::Poly TestPolyAND, TestPolyOR, TestPolyXOR, TestPolyNAND, TestPolyNOR, TestPolyXNOR, TestPolyID,
      TestPolyMAJORITY;
  Parameters params;
  // The key set of the secret key it was made from (unknown when read from a
  // file of the earlier format).
  KeySetId Id{};

  // True when the seeds of every mask are known (a key made by
  // KeyGenerator::GenBootstrapKey or read in compressed form): only such a
  // key can be written in compressed form.
  bool HasSeeds() const;

  // Total size in bytes of the key material (RGSW keys, automorphism keys,
  // key-switching key and test polynomials), one word per coefficient.
  int64_t SizeInBytes() const;
};

// Makes the eight test polynomials of bsk.params (they depend on nothing
// else): key generation and the bootstrap-key reader both use it.
void SetTestPolynomials(BootstrapKey& bsk);

// The test functions of the gates (x = 4·phase/Q_LWE): +1 for true, -1 for
// false, sampled on [-1, 1). Each boundary lies midway between the points
// its gate separates (AND-type at ±0.5; XOR/XNOR constant on [-1, 1), so
// flipping at ±1 between x = 0 and x = ±2).
namespace testfunc {
double AND(double x);
double OR(double x);
double XOR(double x);
double NAND(double x);
double NOR(double x);
double XNOR(double x);
double ID(double x);
double MAJORITY(double x);
}  // namespace testfunc

// The BR-ring image of the LWE key used by the key-switching key: coefficient
// i of skLWE (as a small signed integer) at position i·N_BR/N_LWE, zero
// elsewhere, in NTT and Montgomery form.
rlwe::SecretKey LWEKeyImageInBRRing(const Parameters& params, const rlwe::SecretKey& skLWE);

}  // namespace zelkfhe::boolgate
