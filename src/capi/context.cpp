// Context, key, encryptor and decryptor functions of the C interface.
#include "capi/context.h"

#include "boolgate/describe.h"
#include "capi/registry.h"

namespace zelkfhe::capi {

// Creates contexts, keys, encryptors and decryptors behind handles, and encrypts and decrypts bits
// and bytes with them. The Fits functions compare an object's shape with a parameter set, while
// SameKeySet compares key identity; decryption requires both, since keys of equal shape can still
// belong to different key sets. A caller starts with a context, generates keys from it, and builds
// encryptors and decryptors from context and key. Functions that make something store it in the
// registry and return its new handle.
bool FitsLWE(const boolgate::Parameters& params, const boolgate::Ciphertext& ct) {
  // Sets 1 and 2 share the LWE ring's shape: a bit that knows its set must
  // be of the same set.
  if (ct.Set >= 0 && params.Set >= 0 && ct.Set != params.Set) return false;
  const auto& v = ct.Ct.Value;
  // The size is tested first so that a ciphertext without exactly two polynomials is turned away
  // before its parts are looked at.
  if (v.size() != 2) return false;
  for (const auto& p : v) {
    // Level is a zero-based index, so level 0 means one modulus; the degree must equal that of the
    // LWE ring.
    if (p.Level() != 0 || p.N() != params.N()) return false;
  }
  return true;
}

// The handles and labels serve the error text alone; the verdict rests on the two ids.
int SameKeySet(const boolgate::KeySetId& a, size_t ha, const char* whatA, const boolgate::KeySetId& b, size_t hb,
               const char* whatB) {
  if (boolgate::SameKeySet(a, b)) return ZELKFHE_OK;
  return Fail(ZELKFHE_ERR_INVALID_PARAMETER, std::string(whatA) + " handle " + std::to_string(ha) +
                                                 " is of another key set than " + whatB + " handle " +
                                                 std::to_string(hb) + " (key set " + boolgate::ToHex(a) +
                                                 ", not " + boolgate::ToHex(b) + ")");
}

// Compares degree and modulus of both rings and ignores the set number, so two sets with equal
// rings count as the same here.
bool SameParameters(const boolgate::Parameters& a, const boolgate::Parameters& b) {
  return a.N() == b.N() && a.NBR() == b.NBR() && a.QLWE() == b.QLWE() && a.QBR() == b.QBR();
}

// A fitting key polynomial has one Q modulus and no P part; a negative P level is how the absence
// of P shows.
static bool keyFits(const ringqp::Poly& v, int n) { return v.Q.Level() == 0 && v.Q.N() == n && v.P.Level() < 0; }

bool FitsSecretKey(const boolgate::Parameters& params, const boolgate::SecretKey& sk) {
  // The pointers are tested first, so a key lacking either half yields false instead of a null
  // dereference. One half is measured against the LWE degree, the other against the blind rotation
  // degree.
  return sk.SKLWE && sk.SKBR && keyFits(sk.SKLWE->Value, params.N()) && keyFits(sk.SKBR->Value, params.NBR());
}

bool FitsPublicKey(const boolgate::Parameters& params, const boolgate::PublicKey& pk) {
  // A missing key or a wrong polynomial count ends the check before the loop reads the
  // polynomials.
  if (!pk.PKLWE || pk.PKLWE->Value.size() != 2) return false;
  for (const auto& p : pk.PKLWE->Value) {
    if (!keyFits(p, params.N())) return false;
  }
  return true;
}

}  // namespace zelkfhe::capi

using namespace zelkfhe;
using capi::Kind;
using capi::Resolve;


extern "C" {

int zelkfhe_context_new(int paramSet, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  // Built-in sets are numbered from 0, so kBuiltInSets itself is the first invalid value.
  if (paramSet < 0 || paramSet >= boolgate::kBuiltInSets) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
  return capi::Guard(ZELKFHE_ERR_ALLOCATION, [&] {
    auto params = boolgate::NewParametersFromLiteral(boolgate::ParametersLiteralFromSet(paramSet));
    // The context keeps the parameters together with the key generator that later key calls use,
    // so those calls need no set number.
    auto ctx = std::make_shared<capi::Context>(params);
    *out = capi::Store().put(Kind::Context, std::move(ctx));
    return ZELKFHE_OK;
  });
}

// The result is cleared before the set number is checked, so json holds null after an unknown set
// or a failed allocation.
int zelkfhe_params_describe(int paramSet, char** json) {
  if (json == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  *json = nullptr;
  if (paramSet < 0 || paramSet >= boolgate::kBuiltInSets)
    return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER, "unknown parameter set " + std::to_string(paramSet));
  return capi::Guard(ZELKFHE_ERR_ALLOCATION, [&] {
    // The described text is a temporary that dies at the end of this statement, so the caller has
    // to get a separate buffer.
    char* s = capi::CString(boolgate::DescribeParameterSet(paramSet).c_str());
    if (s == nullptr) return capi::Fail(ZELKFHE_ERR_ALLOCATION);
    *json = s;
    return ZELKFHE_OK;
  });
}

// Null result pointers are skipped, so a caller can ask for a single figure.
int zelkfhe_context_params(size_t ctx, int* nLWE, int* nBR, uint64_t* qLWE, uint64_t* qBR) {
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::Context> c;
    ZK_TRY(Resolve(ctx, Kind::Context, &c));
    if (nLWE != nullptr) *nLWE = c->params.N();
    if (nBR != nullptr) *nBR = c->params.NBR();
    if (qLWE != nullptr) *qLWE = c->params.QLWE();
    if (qBR != nullptr) *qBR = c->params.QBR();
    return ZELKFHE_OK;
  });
}

int zelkfhe_keygen_secret(size_t ctx, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::Context> c;
    ZK_TRY(Resolve(ctx, Kind::Context, &c));
    auto sk = std::make_shared<boolgate::SecretKey>(c->kgen.GenSecretKey());
    *out = capi::Store().put(Kind::SecretKey, std::move(sk));
    return ZELKFHE_OK;
  });
}

// The shared helper receives both handles, out and the kind to store under; the lambda just builds
// the object. The encryptor and decryptor made from a secret key follow the same pattern.
int zelkfhe_keygen_public(size_t ctx, size_t sk, size_t* out) {
  return capi::FromContextAndSecretKey(ctx, sk, out, Kind::PublicKey, [](capi::Context& c, const boolgate::SecretKey& s) {
    return std::make_shared<boolgate::PublicKey>(c.kgen.GenPublicKey(s));
  });
}

int zelkfhe_encryptor_new_sk(size_t ctx, size_t sk, size_t* out) {
  return capi::FromContextAndSecretKey(ctx, sk, out, Kind::SecretKeyEncryptor,
                                       [](capi::Context& c, const boolgate::SecretKey& s) {
                                         return std::make_shared<boolgate::Encryptor>(c.params, s);
                                       });
}

int zelkfhe_encryptor_new_pk(size_t ctx, size_t pk, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::Context> c;
    std::shared_ptr<boolgate::PublicKey> p;
    ZK_TRY(Resolve(ctx, Kind::Context, &c));
    ZK_TRY(Resolve(pk, Kind::PublicKey, &p));
    // The public key may have been made under a different context, so its shape is compared with
    // this one before an encryptor is built from the pair.
    if (!capi::FitsPublicKey(c->params, *p)) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
    auto enc = std::make_shared<boolgate::BitwisePublicEncryptor>(c->params, *p);
    *out = capi::Store().put(Kind::PublicKeyEncryptor, std::move(enc));
    return ZELKFHE_OK;
  });
}

int zelkfhe_decryptor_new(size_t ctx, size_t sk, size_t* out) {
  return capi::FromContextAndSecretKey(ctx, sk, out, Kind::Decryptor,
                                       [](capi::Context& c, const boolgate::SecretKey& s) {
                                         return std::make_shared<capi::DecryptorRecord>(c.params, s);
                                       });
}

// Resolves an encryptor handle of either kind.
static int resolveEncryptor(size_t enc, std::shared_ptr<boolgate::Encryptor>* sk,
                            std::shared_ptr<boolgate::BitwisePublicEncryptor>* pk) {
  // Reads the registry directly because Resolve expects one kind and two are acceptable here. On
  // success exactly one of sk and pk is set, which the encrypt functions rely on to choose their
  // path.
  capi::StoredObject so;
  // An unknown handle reports the null pointer code, while a known handle of another kind reports
  // an invalid parameter.
  if (!capi::Store().get(enc, &so)) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  if (so.kind == Kind::SecretKeyEncryptor) {
    *sk = std::static_pointer_cast<boolgate::Encryptor>(so.object);
    return ZELKFHE_OK;
  }
  if (so.kind == Kind::PublicKeyEncryptor) {
    *pk = std::static_pointer_cast<boolgate::BitwisePublicEncryptor>(so.object);
    return ZELKFHE_OK;
  }
  return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
}

int zelkfhe_encrypt_bool(size_t enc, bool value, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<boolgate::Encryptor> sk;
    std::shared_ptr<boolgate::BitwisePublicEncryptor> pk;
    ZK_TRY(resolveEncryptor(enc, &sk, &pk));
    // A null sk means that pk was set, since resolveEncryptor has succeeded by this point.
    auto ct = std::make_shared<boolgate::Ciphertext>(sk ? sk->Encrypt(value) : pk->Encrypt(value));
    *out = capi::Store().put(Kind::BitCiphertext, std::move(ct));
    return ZELKFHE_OK;
  });
}

int zelkfhe_encrypt_byte(size_t enc, uint8_t value, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<boolgate::Encryptor> sk;
    std::shared_ptr<boolgate::BitwisePublicEncryptor> pk;
    ZK_TRY(resolveEncryptor(enc, &sk, &pk));
    auto bits = std::make_shared<capi::ByteCiphertext>();
    if (sk) {
      *bits = sk->EncryptByte(value);
    } else {
      bits->reserve(8);
      // Least significant bit first: the value 6, binary 00000110, is encrypted as 0, 1, 1, 0, 0,
      // 0, 0, 0. Reordering this loop would change what the stored byte means.
      for (int i = 0; i < 8; i++) bits->push_back(pk->Encrypt(((value >> i) & 1) != 0));
    }
    *out = capi::Store().put(Kind::ByteCiphertext, std::move(bits));
    return ZELKFHE_OK;
  });
}

int zelkfhe_decrypt_bool(size_t dec, size_t ct, bool* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::DecryptorRecord> d;
    std::shared_ptr<boolgate::Ciphertext> c;
    ZK_TRY(Resolve(dec, Kind::Decryptor, &d));
    ZK_TRY(Resolve(ct, Kind::BitCiphertext, &c));
    if (!capi::FitsLWE(d->params, *c)) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
    // A ciphertext of another key set would still have the right shape and decrypt to a
    // meaningless bit, so the mismatch is reported as an error instead.
    ZK_TRY(capi::SameKeySet(c->Id, ct, "ciphertext", d->id, dec, "decryptor"));
    *out = d->dec.Decrypt(*c);
    return ZELKFHE_OK;
  });
}

int zelkfhe_decrypt_byte(size_t dec, size_t ct, uint8_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::DecryptorRecord> d;
    std::shared_ptr<capi::ByteCiphertext> c;
    ZK_TRY(Resolve(dec, Kind::Decryptor, &d));
    ZK_TRY(Resolve(ct, Kind::ByteCiphertext, &c));
    // The count is checked before DecryptByte sees the vector, so a byte with missing or extra
    // bits is refused.
    if (c->size() != 8) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
    // All eight bits must pass before decryption starts, so one foreign bit fails the call and
    // leaves out unwritten. The error names the handle of the whole byte, as its bits have no
    // handles of their own.
    for (const auto& b : *c) {
      if (!capi::FitsLWE(d->params, b)) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER);
      ZK_TRY(capi::SameKeySet(b.Id, ct, "byte ciphertext", d->id, dec, "decryptor"));
    }
    *out = d->dec.DecryptByte(*c);
    return ZELKFHE_OK;
  });
}

int zelkfhe_ciphertext_clone(size_t ct, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<boolgate::Ciphertext> c;
    ZK_TRY(Resolve(ct, Kind::BitCiphertext, &c));
    // The copy is stored under its own handle, so original and clone are freed separately.
    auto copy = std::make_shared<boolgate::Ciphertext>(c->CopyNew());
    *out = capi::Store().put(Kind::BitCiphertext, std::move(copy));
    return ZELKFHE_OK;
  });
}

}  // extern "C"
