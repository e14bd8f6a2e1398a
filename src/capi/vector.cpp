// Ciphertext vectors: the byte form of an array of bit ciphertexts grouped
// into values of given bit widths, and reading it back into new handles.
//
// Layout (version 2, integers little-endian):
//   offset 0   4 bytes  magic "ZKCV"
//          4   u16      version (2)
//          6   u16      parameter-set number
//          8   u32      number of values V (at least 1)
//         12   u32      number of bits B (the sum of the widths)
//         16   16 bytes key-set identifier of the bits (all zero: unknown)
//         32   V x u32  the widths (each at least 1), values in order
// Version 1 (still read) has no identifier: the widths start at offset 16.
//   then B times: u32 L and L bytes of one bit ciphertext in the form that
//   zelkfhe_ciphertext_serialize writes, bits in order (value 0's bits
//   first, each value least significant bit first).
// The bytes end exactly after the last ciphertext.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "boolgate/serialization.h"
#include "capi/context.h"
#include "capi/registry.h"
#include "capi/vector.h"
#include "zelkfhe.h"

using namespace zelkfhe;
using capi::Fail;
using capi::Kind;
using capi::Resolve;

namespace zelkfhe::capi {

const boolgate::Parameters& BuiltInParameters(int set) {
  static boolgate::Parameters sets[boolgate::kBuiltInSets];
  static std::once_flag once[boolgate::kBuiltInSets];
  std::call_once(once[set], [set] {
    sets[set] = boolgate::NewParametersFromLiteral(boolgate::ParametersLiteralFromSet(set));
  });
  return sets[set];
}

int ParameterSetOf(const boolgate::Parameters& params) {
  for (int s = 0; s < boolgate::kBuiltInSets; s++) {
    if (params.N() == BuiltInParameters(s).N() && SameParameters(params, BuiltInParameters(s))) return s;
  }
  return -1;
}

}  // namespace zelkfhe::capi

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'K', 'C', 'V'};
constexpr uint16_t kVersion = 2;
constexpr size_t kHeaderV1 = 16;
constexpr size_t kHeader = 32;

void putU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The checked header of a vector.
struct Header {
  int set = 0;
  size_t nValues = 0, nBits = 0;
  const uint8_t* widths = nullptr;  // nValues little-endian u32
  size_t bodyOffset = 0;
  boolgate::KeySetId id{};  // unknown in version 1
};

// Reads and checks the header: magic, version, set number, counts bounded by
// the input's size, widths of at least one bit summing to the bit count.
// Returns 0 or Fail(-7, reason).
int readHeader(const uint8_t* data, size_t length, Header* h) {
  auto bad = [](const std::string& why) { return Fail(ZELKFHE_ERR_DESERIALIZATION, "ciphertext vector: " + why); };
  if (length < kHeaderV1) return bad("truncated header");
  if (std::memcmp(data, kMagic, 4) != 0) return bad("not a ciphertext vector (wrong magic)");
  const uint16_t version = getU16(data + 4);
  if (version != 1 && version != kVersion) return bad("unsupported version " + std::to_string(version));
  const size_t header = version == 1 ? kHeaderV1 : kHeader;
  if (length < header) return bad("truncated header");
  const uint16_t set = getU16(data + 6);
  if (set >= boolgate::kBuiltInSets) return bad("unknown parameter set " + std::to_string(set));
  const uint32_t nValues = getU32(data + 8), nBits = getU32(data + 12);
  if (nValues == 0) return bad("no values");
  if (nValues > (length - header) / 4) return bad("truncated widths");
  const size_t body = header + 4 * static_cast<size_t>(nValues);
  // Every bit takes at least its 4-byte length.
  if (nBits > (length - body) / 4) return bad("more bits than the input can hold");
  uint64_t sum = 0;
  for (uint32_t v = 0; v < nValues; v++) {
    const uint32_t w = getU32(data + header + 4 * static_cast<size_t>(v));
    if (w == 0) return bad("value " + std::to_string(v) + " has width 0");
    sum += w;
  }
  if (sum != nBits) return bad("widths sum to " + std::to_string(sum) + " bits, header says " + std::to_string(nBits));
  h->set = set;
  h->nValues = nValues;
  h->nBits = nBits;
  h->widths = data + header;
  h->bodyOffset = body;
  if (version != 1) std::memcpy(h->id.data(), data + 16, h->id.size());
  return ZELKFHE_OK;
}

}  // namespace

extern "C" {

int zelkfhe_vector_serialize(const size_t* cts, size_t nBits, const uint32_t* widths, size_t nValues,
                             uint8_t** data, size_t* length) {
  if (data == nullptr || length == nullptr) return Fail(ZELKFHE_ERR_NULL_POINTER);
  if ((cts == nullptr && nBits > 0) || (widths == nullptr && nValues > 0)) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_SERIALIZATION, [&] {
    if (nBits == 0 || nValues == 0) return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "a vector holds at least one value");
    if (nBits > UINT32_MAX || nValues > UINT32_MAX) return Fail(ZELKFHE_ERR_OUT_OF_RANGE, "vector too long");
    uint64_t sum = 0;
    for (size_t v = 0; v < nValues; v++) {
      if (widths[v] == 0) return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "value " + std::to_string(v) + " has width 0");
      sum += widths[v];
    }
    if (sum != nBits) {
      return Fail(ZELKFHE_ERR_INVALID_PARAMETER,
                  "widths sum to " + std::to_string(sum) + " bits, but " + std::to_string(nBits) + " were given");
    }
    std::vector<std::shared_ptr<boolgate::Ciphertext>> bits(nBits);
    int set = -1;
    boolgate::KeySetId id{};  // the one known key set of the bits
    size_t idFrom = 0;
    for (size_t i = 0; i < nBits; i++) {
      ZK_TRY(Resolve(cts[i], Kind::BitCiphertext, &bits[i]));
      // The set the bit was made in; for a bit of unknown origin, the first
      // set whose LWE ring it fits.
      int s = bits[i]->Set;
      for (int c = 0; c < boolgate::kBuiltInSets && s < 0; c++) {
        if (capi::FitsLWE(capi::BuiltInParameters(c), *bits[i])) s = c;
      }
      if (s < 0 || !capi::FitsLWE(capi::BuiltInParameters(s), *bits[i]) || (set >= 0 && s != set)) {
        return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "bit " + std::to_string(i) + " is of another parameter set");
      }
      set = s;
      if (boolgate::IsKnown(bits[i]->Id)) {
        if (!boolgate::IsKnown(id)) {
          id = bits[i]->Id;
          idFrom = cts[i];
        }
        ZK_TRY(capi::SameKeySet(bits[i]->Id, cts[i], "ciphertext", id, idFrom, "ciphertext"));
      }
    }
    // Bits of no known key set (keys of the earlier release) are written in
    // version 1, which that release reads too; version 2 adds the identifier.
    const bool known = boolgate::IsKnown(id);
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    putU16(out, known ? kVersion : 1);
    putU16(out, static_cast<uint16_t>(set));
    putU32(out, static_cast<uint32_t>(nValues));
    putU32(out, static_cast<uint32_t>(nBits));
    if (known) out.insert(out.end(), id.begin(), id.end());
    for (size_t v = 0; v < nValues; v++) putU32(out, widths[v]);
    for (size_t i = 0; i < nBits; i++) {
      const std::vector<uint8_t> ct = boolgate::MarshalBinary(*bits[i]);
      if (i == 0) out.reserve(out.size() + nBits * (4 + ct.size()));
      putU32(out, static_cast<uint32_t>(ct.size()));
      out.insert(out.end(), ct.begin(), ct.end());
    }
    auto* p = static_cast<uint8_t*>(std::malloc(out.size()));
    if (p == nullptr) {
      *length = out.size();
      *data = nullptr;
      return Fail(ZELKFHE_ERR_ALLOCATION);
    }
    std::memcpy(p, out.data(), out.size());
    *data = p;
    *length = out.size();
    return ZELKFHE_OK;
  });
}

int zelkfhe_vector_info(const uint8_t* data, size_t length, int* paramSet, size_t* nValues, size_t* nBits) {
  if (data == nullptr && length > 0) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_DESERIALIZATION, [&] {
    Header h;
    ZK_TRY(readHeader(data, length, &h));
    if (paramSet != nullptr) *paramSet = h.set;
    if (nValues != nullptr) *nValues = h.nValues;
    if (nBits != nullptr) *nBits = h.nBits;
    return ZELKFHE_OK;
  });
}

int zelkfhe_vector_key_set(const uint8_t* data, size_t length, uint8_t id[16], bool* known) {
  if (id == nullptr || known == nullptr || (data == nullptr && length > 0)) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_DESERIALIZATION, [&] {
    Header h;
    ZK_TRY(readHeader(data, length, &h));
    std::memcpy(id, h.id.data(), h.id.size());
    *known = boolgate::IsKnown(h.id);
    return ZELKFHE_OK;
  });
}

int zelkfhe_vector_deserialize(size_t ctx, const uint8_t* data, size_t length, size_t* cts, size_t ctsCap,
                               uint32_t* widths, size_t widthsCap) {
  if (cts == nullptr || widths == nullptr) return Fail(ZELKFHE_ERR_NULL_POINTER);
  if (data == nullptr && length > 0) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_ALLOCATION, [&] {
    std::shared_ptr<capi::Context> c;
    ZK_TRY(Resolve(ctx, Kind::Context, &c));
    Header h;
    ZK_TRY(readHeader(data, length, &h));
    const int set = capi::ParameterSetOf(c->params);
    if (h.set != set) {
      return Fail(ZELKFHE_ERR_DESERIALIZATION, "ciphertext vector: of parameter set " + std::to_string(h.set) +
                                                   ", the context is of set " + std::to_string(set));
    }
    if (h.nBits > ctsCap || h.nValues > widthsCap) {
      return Fail(ZELKFHE_ERR_OUT_OF_RANGE, "ciphertext vector: holds " + std::to_string(h.nValues) + " values of " +
                                                std::to_string(h.nBits) + " bits, more than the arrays given");
    }
    std::vector<boolgate::Ciphertext> bits;
    bits.reserve(h.nBits);  // bounded by length / 4
    size_t pos = h.bodyOffset;
    for (size_t i = 0; i < h.nBits; i++) {
      const std::string where = "ciphertext vector: bit " + std::to_string(i) + ": ";
      if (length - pos < 4) return Fail(ZELKFHE_ERR_DESERIALIZATION, where + "truncated");
      const uint32_t L = getU32(data + pos);
      pos += 4;
      if (L > length - pos) return Fail(ZELKFHE_ERR_DESERIALIZATION, where + "truncated");
      const std::span<const uint8_t> one(data + pos, L);
      boolgate::Ciphertext ct;
      std::vector<uint8_t> again;
      try {
        boolgate::UnmarshalBinary(ct, one, c->params);
        // The ciphertext must fill its L bytes exactly, in its one canonical
        // form (which also refuses what could not be written again).
        again = boolgate::MarshalBinary(ct);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        return Fail(ZELKFHE_ERR_DESERIALIZATION, where + e.what());
      }
      if (again.size() != L || std::memcmp(again.data(), one.data(), L) != 0) {
        return Fail(ZELKFHE_ERR_DESERIALIZATION, where + "not in the canonical form, or bytes after the ciphertext");
      }
      if (!capi::FitsLWE(c->params, ct)) return Fail(ZELKFHE_ERR_DESERIALIZATION, where + "wrong shape");
      ct.Id = h.id;
      bits.push_back(std::move(ct));
      pos += L;
    }
    if (pos != length) return Fail(ZELKFHE_ERR_DESERIALIZATION, "ciphertext vector: bytes after the last ciphertext");
    std::vector<std::shared_ptr<boolgate::Ciphertext>> owned;
    owned.reserve(bits.size());
    for (auto& b : bits) owned.push_back(std::make_shared<boolgate::Ciphertext>(std::move(b)));
    for (size_t i = 0; i < owned.size(); i++) cts[i] = capi::Store().put(Kind::BitCiphertext, std::move(owned[i]));
    for (size_t v = 0; v < h.nValues; v++) widths[v] = getU32(h.widths + 4 * v);
    return ZELKFHE_OK;
  });
}

}  // extern "C"
