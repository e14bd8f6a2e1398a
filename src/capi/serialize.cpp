// Serialization functions of the C interface: the serialized forms of secret
// keys, public keys, bootstrap keys and bit ciphertexts, and reading them back
// into new handles of a context's parameter set.
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "boolgate/serialization.h"
#include "capi/context.h"
#include "capi/registry.h"
#include "utils/wipe.h"
#include "zelkfhe.h"

using namespace zelkfhe;
using capi::Kind;
using capi::Resolve;

namespace {

// Hands bytes to the caller: *length first, then a malloc'd copy in *data
// (-3 with *data = null when malloc fails; a request of 0 is made as 1).
int handOut(const std::vector<uint8_t>& bytes, uint8_t** data, size_t* length) {
  *length = bytes.size();
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  *data = p;
  if (p == nullptr) return capi::Fail(ZELKFHE_ERR_ALLOCATION);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return ZELKFHE_OK;
}

// Resolves h as a T of kind `kind`, serializes it and hands the bytes out.
template <class T>
int serialize(size_t h, Kind kind, uint8_t** data, size_t* length) {
  if (data == nullptr || length == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  try {
    std::shared_ptr<T> obj;
    const int rc = Resolve(h, kind, &obj);
    if (rc != ZELKFHE_OK) return rc;
    std::vector<uint8_t> bytes;
    try {
      bytes = boolgate::MarshalBinary(*obj);
    } catch (const std::bad_alloc&) {
      return capi::Fail(ZELKFHE_ERR_ALLOCATION);
    } catch (const std::exception& e) {
      return capi::Fail(ZELKFHE_ERR_SERIALIZATION, e.what());
    } catch (...) {
      return capi::Fail(ZELKFHE_ERR_SERIALIZATION);
    }
    const int rc2 = handOut(bytes, data, length);
    if constexpr (std::is_same_v<T, boolgate::SecretKey>) utils::SecureWipe(std::span<uint8_t>(bytes));
    return rc2;
  } catch (...) {
    return capi::Fail(ZELKFHE_ERR_SERIALIZATION);
  }
}

// Reads a T of the context's parameter set from the bytes and stores it
// under a new handle of kind `kind` (nothing is stored on failure).
template <class T>
int deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out, Kind kind) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  if (data == nullptr && length > 0) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  try {
    std::shared_ptr<capi::Context> c;
    const int rc = Resolve(ctx, Kind::Context, &c);
    if (rc != ZELKFHE_OK) return rc;
    auto obj = std::make_shared<T>();
    try {
      boolgate::UnmarshalBinary(*obj, std::span<const uint8_t>(data, data == nullptr ? 0 : length), c->params);
    } catch (const std::bad_alloc&) {
      return capi::Fail(ZELKFHE_ERR_ALLOCATION);
    } catch (const std::exception& e) {
      return capi::Fail(ZELKFHE_ERR_DESERIALIZATION, e.what());
    } catch (...) {
      return capi::Fail(ZELKFHE_ERR_DESERIALIZATION);
    }
    *out = capi::Store().put(kind, std::move(obj));
    return ZELKFHE_OK;
  } catch (...) {
    return capi::Fail(ZELKFHE_ERR_ALLOCATION);
  }
}

}  // namespace

extern "C" {

int zelkfhe_secretkey_serialize(size_t sk, uint8_t** data, size_t* length) {
  return serialize<boolgate::SecretKey>(sk, Kind::SecretKey, data, length);
}

int zelkfhe_ciphertext_serialize(size_t ct, uint8_t** data, size_t* length) {
  return serialize<boolgate::Ciphertext>(ct, Kind::BitCiphertext, data, length);
}

int zelkfhe_publickey_serialize(size_t pk, uint8_t** data, size_t* length) {
  return serialize<boolgate::PublicKey>(pk, Kind::PublicKey, data, length);
}

int zelkfhe_bootstrapkey_serialize(size_t bsk, uint8_t** data, size_t* length) {
  return serialize<boolgate::BootstrapKey>(bsk, Kind::BootstrapKey, data, length);
}

int zelkfhe_secretkey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out) {
  return deserialize<boolgate::SecretKey>(ctx, data, length, out, Kind::SecretKey);
}

int zelkfhe_publickey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out) {
  return deserialize<boolgate::PublicKey>(ctx, data, length, out, Kind::PublicKey);
}

int zelkfhe_bootstrapkey_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out) {
  return deserialize<boolgate::BootstrapKey>(ctx, data, length, out, Kind::BootstrapKey);
}

int zelkfhe_ciphertext_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out) {
  return deserialize<boolgate::Ciphertext>(ctx, data, length, out, Kind::BitCiphertext);
}

}  // extern "C"
