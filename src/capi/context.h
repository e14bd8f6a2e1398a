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
#include "capi/registry.h"

namespace zelkfhe::capi {

struct Context {
  boolgate::Parameters params;
  boolgate::KeyGenerator kgen;
  explicit Context(const boolgate::Parameters& p) : params(p), kgen(p) {}
};

struct DecryptorRecord {
  boolgate::Parameters params;
  boolgate::Decryptor dec;
  boolgate::KeySetId id;  // the secret key's key set
  DecryptorRecord(const boolgate::Parameters& p, const boolgate::SecretKey& sk) : params(p), dec(p, sk), id(sk.Id) {}
};

// A gate evaluator owns scratch that one gate at a time may use; `mu` lets
// calls on one handle from several threads overlap safely (they run one
// after another; one evaluator per thread runs them in parallel).
struct EvaluatorRecord {
  boolgate::Parameters params;
  std::mutex mu;
  std::unique_ptr<boolgate::Evaluator> eval;
};

using ByteCiphertext = std::vector<boolgate::Ciphertext>;

// 0 when objects a and b (handles ha and hb, described as whatA and whatB,
// for example "ciphertext") may meet: their key sets are the same or one is
// unknown. Otherwise Fail(-2, "<whatA> handle <ha> is of another key set than
// <whatB> handle <hb>").
int SameKeySet(const boolgate::KeySetId& a, size_t ha, const char* whatA, const boolgate::KeySetId& b, size_t hb,
               const char* whatB);

// True when a bit ciphertext has the shape of the parameter set's LWE
// ciphertexts (degree 1, one modulus row of N_LWE words per polynomial).
bool FitsLWE(const boolgate::Parameters& params, const boolgate::Ciphertext& ct);
// True when both rings of the two parameter sets agree.
bool SameParameters(const boolgate::Parameters& a, const boolgate::Parameters& b);
// True when the secret key's two keys belong to the parameter set's rings.
bool FitsSecretKey(const boolgate::Parameters& params, const boolgate::SecretKey& sk);
bool FitsPublicKey(const boolgate::Parameters& params, const boolgate::PublicKey& pk);

// The shape shared by the functions that make an object from a context and a
// secret key: check `out`, resolve both handles (kinds checked), refuse a key
// of another parameter set (-2), make the object and store it under `kind`.
template <class Make>
int FromContextAndSecretKey(size_t ctx, size_t sk, size_t* out, Kind kind, Make&& make) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<Context> c;
    std::shared_ptr<boolgate::SecretKey> s;
    ZK_TRY(Resolve(ctx, Kind::Context, &c));
    ZK_TRY(Resolve(sk, Kind::SecretKey, &s));
    if (!FitsSecretKey(c->params, *s)) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
    *out = Store().put(kind, make(*c, *s));
    return ZELKFHE_OK;
  });
}

}  // namespace zelkfhe::capi
