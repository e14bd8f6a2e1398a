// Records stored in the handle registry by the C interface.
//
// Kind            stored type
// Context         capi::Context
// SecretKey       boolgate::SecretKey
// PublicKey       boolgate::PublicKey
// BootstrapKey    boolgate::BootstrapKey
// SecretKeyEnc.   boolgate::Encryptor
// PublicKeyEnc.   boolgate::BitwisePublicEncryptor
// Decryptor       capi::DecryptorRecord
// Evaluator       capi::EvaluatorRecord
// BitCiphertext   boolgate::Ciphertext
// ByteCiphertext  capi::ByteCiphertext (eight bit ciphertexts, bit i at i)
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "boolgate/bootstrap_key.h"
#include "boolgate/ciphertext.h"
#include "boolgate/encryptor.h"
#include "boolgate/decryptor.h"
#include "boolgate/evaluator.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"

namespace zelkfhe::capi {

struct Context {
  boolgate::Parameters params;
  boolgate::KeyGenerator kgen;
  explicit Context(const boolgate::Parameters& p) : params(p), kgen(p) {}
};

struct DecryptorRecord {
  boolgate::Parameters params;
  boolgate::Decryptor dec;
  DecryptorRecord(const boolgate::Parameters& p, const boolgate::SecretKey& sk) : params(p), dec(p, sk) {}
};

struct EvaluatorRecord {
  boolgate::Parameters params;
  std::unique_ptr<boolgate::Evaluator> eval;
};

using ByteCiphertext = std::vector<boolgate::Ciphertext>;

// True when a bit ciphertext has the shape of the parameter set's LWE
// ciphertexts (degree 1, one modulus row of N_LWE words per polynomial).
bool FitsLWE(const boolgate::Parameters& params, const boolgate::Ciphertext& ct);
// True when both rings of the two parameter sets agree.
bool SameParameters(const boolgate::Parameters& a, const boolgate::Parameters& b);
// True when the secret key's two keys belong to the parameter set's rings.
bool FitsSecretKey(const boolgate::Parameters& params, const boolgate::SecretKey& sk);
bool FitsPublicKey(const boolgate::Parameters& params, const boolgate::PublicKey& pk);

}  // namespace zelkfhe::capi
