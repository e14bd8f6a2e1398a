// Byte ciphertexts of the C interface: eight bit ciphertexts, bit i (from the
// least significant) at index i. Taking a bit out as a bit-ciphertext handle,
// making a byte from eight bit handles, cloning, and the byte form:
//
//   u32 8, u8 2 (the euint8 type code), then per bit i = 0..7:
//   u32 L, L bytes of bit i's ciphertext form (zelkfhe_ciphertext_serialize)
//
// which is the serialized form of an 8-bit boolgate::BitCiphertext. The reader
// accepts exactly that: the count and type fixed, every bit a ciphertext of the
// context's parameter set, and every byte of the input consumed (the bytes
// must be the canonical form, byte for byte).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "boolgate/integer.h"
#include "boolgate/serialization.h"
#include "capi/context.h"
#include "capi/registry.h"
#include "utils/errors.h"
#include "zelkfhe.h"

using namespace zelkfhe;
using capi::Kind;
using capi::Resolve;

namespace {

constexpr int kBits = 8;

// True when both bit ciphertexts have the same shape (degree, level, degree
// of the ring), so that they can stand in one byte.
bool sameShape(const boolgate::Ciphertext& a, const boolgate::Ciphertext& b) {
  const auto& x = a.Ct.Value;
  const auto& y = b.Ct.Value;
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); i++) {
    if (x[i].Level() != y[i].Level() || x[i].N() != y[i].N()) return false;
  }
  return true;
}

bool isLWEShaped(const boolgate::Ciphertext& ct) {
  const auto& v = ct.Ct.Value;
  return v.size() == 2 && v[0].Level() == 0 && v[1].Level() == 0 && v[0].N() == v[1].N();
}

boolgate::BitCiphertext asBitVector(const capi::ByteCiphertext& byte) {
  std::vector<boolgate::Ciphertext> bits;
  bits.reserve(byte.size());
  for (const auto& b : byte) bits.push_back(b.CopyNew());
  return boolgate::BitCiphertext(std::move(bits), kBits, boolgate::EUint8);
}

int resolveByte(size_t h, std::shared_ptr<capi::ByteCiphertext>* out) {
  ZK_TRY(Resolve(h, Kind::ByteCiphertext, out));
  if ((*out)->size() != kBits) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER, "not a byte ciphertext of 8 bits");
  return ZELKFHE_OK;
}

}  // namespace

extern "C" {

int zelkfhe_byte_ciphertext_bit(size_t ct, int i, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::ByteCiphertext> byte;
    ZK_TRY(resolveByte(ct, &byte));
    if (i < 0 || i >= kBits) return capi::Fail(ZELKFHE_ERR_OUT_OF_RANGE, Sprintf("bit index %d is not in 0..7", i));
    auto bit = std::make_shared<boolgate::Ciphertext>((*byte)[static_cast<size_t>(i)].CopyNew());
    *out = capi::Store().put(Kind::BitCiphertext, std::move(bit));
    return ZELKFHE_OK;
  });
}

int zelkfhe_byte_ciphertext_from_bits(const size_t bits[8], size_t* out) {
  if (bits == nullptr || out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<boolgate::Ciphertext> in[kBits];
    for (int i = 0; i < kBits; i++) ZK_TRY(Resolve(bits[i], Kind::BitCiphertext, &in[i]));
    for (int i = 0; i < kBits; i++) {
      if (!isLWEShaped(*in[i]) || !sameShape(*in[0], *in[i])) {
        return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER, Sprintf("bit %d is not of the parameter set of bit 0", i));
      }
      for (int j = 0; j < i; j++) ZK_TRY(capi::SameKeySet(in[i]->Id, bits[i], "ciphertext", in[j]->Id, bits[j], "ciphertext"));
    }
    auto byte = std::make_shared<capi::ByteCiphertext>();
    byte->reserve(kBits);
    for (int i = 0; i < kBits; i++) byte->push_back(in[i]->CopyNew());
    *out = capi::Store().put(Kind::ByteCiphertext, std::move(byte));
    return ZELKFHE_OK;
  });
}

int zelkfhe_byte_ciphertext_clone(size_t ct, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::ByteCiphertext> byte;
    ZK_TRY(resolveByte(ct, &byte));
    auto copy = std::make_shared<capi::ByteCiphertext>();
    copy->reserve(kBits);
    for (const auto& b : *byte) copy->push_back(b.CopyNew());
    *out = capi::Store().put(Kind::ByteCiphertext, std::move(copy));
    return ZELKFHE_OK;
  });
}

int zelkfhe_byte_ciphertext_serialize(size_t ct, uint8_t** data, size_t* length) {
  if (data == nullptr || length == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  try {
    const unsigned long mark = capi::FailureMark();
    std::shared_ptr<capi::ByteCiphertext> byte;
    const int rc = resolveByte(ct, &byte);
    if (rc != ZELKFHE_OK) return capi::FailUnlessDescribed(rc, mark);
    std::vector<uint8_t> bytes;
    try {
      bytes = boolgate::MarshalBinary(asBitVector(*byte));
    } catch (const std::bad_alloc&) {
      return capi::Fail(ZELKFHE_ERR_ALLOCATION);
    } catch (const std::exception& e) {
      return capi::Fail(ZELKFHE_ERR_SERIALIZATION, e.what());
    }
    *length = bytes.size();
    auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
    *data = p;
    if (p == nullptr) return capi::Fail(ZELKFHE_ERR_ALLOCATION);
    std::memcpy(p, bytes.data(), bytes.size());
    return ZELKFHE_OK;
  } catch (...) {
    return capi::Fail(ZELKFHE_ERR_SERIALIZATION);
  }
}

int zelkfhe_byte_ciphertext_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* out) {
  if (out == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  if (data == nullptr && length > 0) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  try {
    const unsigned long mark = capi::FailureMark();
    std::shared_ptr<capi::Context> c;
    const int rc = Resolve(ctx, Kind::Context, &c);
    if (rc != ZELKFHE_OK) return capi::FailUnlessDescribed(rc, mark);
    const std::span<const uint8_t> in(data, data == nullptr ? 0 : length);
    boolgate::BitCiphertext v;
    try {
      boolgate::UnmarshalBinary(v, in, c->params);
      if (v.NumBits() != kBits || v.Bits().size() != kBits) {
        return capi::Fail(ZELKFHE_ERR_DESERIALIZATION, Sprintf("byte ciphertext: %d bits, want 8", v.NumBits()));
      }
      if (v.Type() != boolgate::EUint8) {
        return capi::Fail(ZELKFHE_ERR_DESERIALIZATION,
                    Sprintf("byte ciphertext: type code %d, want 2", static_cast<int>(v.Type().Value())));
      }
      for (const auto& b : v.Bits()) {
        if (!capi::FitsLWE(c->params, b)) {
          return capi::Fail(ZELKFHE_ERR_DESERIALIZATION, "byte ciphertext: a bit does not fit the parameter set");
        }
      }
      // Exact consumption: the reader ignores bytes after an object, so the
      // input must be the canonical form of what was read.
      const std::vector<uint8_t> again = boolgate::MarshalBinary(v);
      if (again.size() != in.size()) {
        return capi::Fail(ZELKFHE_ERR_DESERIALIZATION, Sprintf("byte ciphertext: %zu bytes, its form has %zu",
                                                         in.size(), again.size()));
      }
      if (!std::equal(again.begin(), again.end(), in.begin())) {
        return capi::Fail(ZELKFHE_ERR_DESERIALIZATION, "byte ciphertext: not in its canonical form");
      }
    } catch (const std::bad_alloc&) {
      return capi::Fail(ZELKFHE_ERR_ALLOCATION);
    } catch (const std::exception& e) {
      return capi::Fail(ZELKFHE_ERR_DESERIALIZATION, std::string("byte ciphertext: ") + e.what());
    }
    auto byte = std::make_shared<capi::ByteCiphertext>();
    byte->reserve(kBits);
    for (const auto& b : v.Bits()) byte->push_back(b.CopyNew());
    *out = capi::Store().put(Kind::ByteCiphertext, std::move(byte));
    return ZELKFHE_OK;
  } catch (...) {
    return capi::Fail(ZELKFHE_ERR_ALLOCATION);
  }
}

}  // extern "C"
