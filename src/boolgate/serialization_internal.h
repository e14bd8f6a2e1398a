// Element checks shared by the bootstrap-key reader and CheckBootstrapKey:
// each throws Error("<what> does not fit the parameter set: ...").
#pragma once

#include <cstddef>
#include <string>

#include "boolgate/bootstrap_key.h"
#include "boolgate/parameters.h"
#include "core/rgsw/ciphertext.h"
#include "core/rlwe/keys.h"
#include "ring/poly.h"
#include "utils/buffer/buffer.h"

namespace zelkfhe::boolgate {

void checkSecretKeyOf(const rlwe::Parameters& params, const rlwe::SecretKey& sk, const std::string& what);
void checkBlindRotationKey(const Parameters& params, const rgsw::Ciphertext& k);
// Key i of the automorphism keys (Galois element 5^(i+1), the last one 2N-5).
void checkAutomorphismKey(const Parameters& params, size_t i, const rlwe::GaloisKey& k);
void checkTestPoly(const Parameters& params, const ring::Poly& p, const std::string& what);
void checkKeySwitchingKey(const Parameters& params, const rlwe::EvaluationKey& k);
// The bodies of a compressed key (degree-0 gadget ciphertext) of the shape of
// the bootstrapping ring's keys.
void checkCompressedGadget(const Parameters& params, const rlwe::GadgetCiphertext& g, const std::string& what);

// The body of the compressed bootstrap-key form (serialization_compressed.cpp).
void writeCompressedBootstrapKey(buffer::Writer& w, const BootstrapKey& bsk);
// Reads, expands and checks it; the result has params, test polynomials and
// seeds set (its Id is the caller's to set).
BootstrapKey readCompressedBootstrapKey(buffer::Reader& r, const Parameters& params);

}  // namespace zelkfhe::boolgate
