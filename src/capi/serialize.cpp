// Serialization functions of the C interface: the serialized forms of secret
// keys, public keys, bootstrap keys and bit ciphertexts, and reading them back
// into new handles of a context's parameter set.
#include <cstdlib>
#include <cstring>
#include <string>
#include <new>
#include <span>
#include <type_traits>

#include "boolgate/serialization.h"
#include "capi/context.h"
#include "capi/registry.h"
#include "utils/wipe.h"
#include "zelkfhe.h"

using namespace zelkfhe;
using capi::Kind;
using capi::Resolve;

namespace {

// Resolves h as a T of kind `kind` and serializes it straight into a
// malloc'd buffer that is handed to the caller (*data, *length), so the
// bytes exist once (a request of 0 bytes is made as 1). On failure nothing
// is handed out and the buffer is freed (wiped first for a secret key); when
// malloc fails, *length is the size asked for and *data is NULL.
template <class T>
int serialize(size_t h, Kind kind, uint8_t** data, size_t* length,
              void (*marshal)(const T&, const boolgate::Allocate&) = &boolgate::MarshalBinaryInto) {
  if (data == nullptr || length == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  uint8_t* p = nullptr;
  size_t size = 0;
  const auto release = [&] {
    if constexpr (std::is_same_v<T, boolgate::SecretKey>) {
      if (p != nullptr) utils::SecureWipe(std::span<uint8_t>(p, size));
    }
    std::free(p);
  };
  try {
    std::shared_ptr<T> obj;
    const int rc = Resolve(h, kind, &obj);
    if (rc != ZELKFHE_OK) return rc;
    marshal(*obj, [&](size_t n) {
      size = n;
      p = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
      if (p == nullptr) {
        // As documented: the size is reported, *data is NULL.
        *length = n;
        *data = nullptr;
        throw std::bad_alloc();
      }
      return p;
    });
  } catch (const std::bad_alloc&) {
    release();
    return capi::Fail(ZELKFHE_ERR_ALLOCATION);
  } catch (const std::exception& e) {
    release();
    return capi::Fail(ZELKFHE_ERR_SERIALIZATION, e.what());
  } catch (...) {
    release();
    return capi::Fail(ZELKFHE_ERR_SERIALIZATION);
  }
  *length = size;
  *data = p;
  return ZELKFHE_OK;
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

int zelkfhe_bootstrapkey_serialize_compressed(size_t bsk, uint8_t** data, size_t* length) {
  return serialize<boolgate::BootstrapKey>(bsk, Kind::BootstrapKey, data, length,
                                           &boolgate::MarshalBinaryCompressedInto);
}

int zelkfhe_key_set_id(size_t h, uint8_t id[16], bool* known) {
  if (id == nullptr || known == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    capi::StoredObject so;
    if (!capi::Store().get(h, &so)) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
    boolgate::KeySetId k{};
    switch (so.kind) {
      case Kind::SecretKey: k = std::static_pointer_cast<boolgate::SecretKey>(so.object)->Id; break;
      case Kind::PublicKey: k = std::static_pointer_cast<boolgate::PublicKey>(so.object)->Id; break;
      case Kind::BootstrapKey: k = std::static_pointer_cast<boolgate::BootstrapKey>(so.object)->Id; break;
      case Kind::BitCiphertext: k = std::static_pointer_cast<boolgate::Ciphertext>(so.object)->Id; break;
      default:
        return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER,
                          "handle " + std::to_string(h) + " is not a key or a bit ciphertext");
    }
    std::memcpy(id, k.data(), k.size());
    *known = boolgate::IsKnown(k);
    return ZELKFHE_OK;
  });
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
