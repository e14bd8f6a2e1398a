/*
 * Turns bytes from a Reader into little-endian integers and arrays, and screens element counts
 * before storage is sized from them. Single values and short byte runs take a Peek, a copy and a
 * Discard; arrays and longer runs go through ReadSlice chunk by chunk. Reader errors pass through
 * as exceptions.
 */
#include "utils/buffer/reader.h"

#include <limits>

namespace zelkfhe::buffer {

int64_t Read(Reader& r, std::span<uint8_t> c) {
  if (c.empty()) return 0;
  // Larger than one peek: go through the array reader's chunking.
  if (static_cast<int64_t>(c.size()) > r.Size()) return ReadSlice<uint8_t>(r, c);
  std::span<const uint8_t> v = r.Peek(static_cast<int64_t>(c.size()));
  std::memcpy(c.data(), v.data(), c.size());
  return r.Discard(static_cast<int64_t>(c.size()));
}

namespace {
template <class T>
int64_t readOne(Reader& r, T& c) {
  // The bytes are decoded before Discard because a reader may reuse the peeked memory afterwards.
  // c is assigned last, so it keeps its old value if either call throws.
  std::span<const uint8_t> v = r.Peek(sizeof(T));
  T x;
  detail::DecodeWords(&x, v.data(), 1);
  int64_t n = r.Discard(sizeof(T));
  c = x;
  return n;
}
}  // namespace

int64_t ReadUint8(Reader& r, uint8_t& c) { return readOne(r, c); }
int64_t ReadUint16(Reader& r, uint16_t& c) { return readOne(r, c); }
int64_t ReadUint32(Reader& r, uint32_t& c) { return readOne(r, c); }
int64_t ReadUint64(Reader& r, uint64_t& c) { return readOne(r, c); }

int64_t ReadUint8(Reader& r, uint8_t* c) {
  if (c == nullptr) throw Error("cannot ReadUint8: c is nil");
  return readOne(r, *c);
}
int64_t ReadUint32(Reader& r, uint32_t* c) {
  if (c == nullptr) throw Error("cannot ReadUint32: c is nil");
  return readOne(r, *c);
}
int64_t ReadUint64(Reader& r, uint64_t* c) {
  if (c == nullptr) throw Error("cannot ReadUint64: c is nil");
  return readOne(r, *c);
}

int64_t ReadUint8Slice(Reader& r, std::span<uint8_t> c) { return ReadSlice<uint8_t>(r, c); }
int64_t ReadUint16Slice(Reader& r, std::span<uint16_t> c) { return ReadSlice<uint16_t>(r, c); }
int64_t ReadUint32Slice(Reader& r, std::span<uint32_t> c) { return ReadSlice<uint32_t>(r, c); }
int64_t ReadUint64Slice(Reader& r, std::span<uint64_t> c) { return ReadSlice<uint64_t>(r, c); }

void CheckCount(Reader& r, uint64_t count, uint64_t minElemSize, const char* what) {
  if (minElemSize == 0) minElemSize = 1;
  constexpr uint64_t maxBytes = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const int64_t left = r.Remaining();
  // Dividing keeps the test itself from overflowing: with 8-byte elements the largest count let
  // through is 2^60 - 1.
  if (count > maxBytes / minElemSize) {
    throw Error(Sprintf("%s %llu is too large", what, static_cast<unsigned long long>(count)));
  }
  // A negative left means unknown length, so the count passes. Otherwise 3 elements of 8 bytes are
  // refused when 20 bytes are left.
  if (left >= 0 && count * minElemSize > static_cast<uint64_t>(left)) {
    // The input ends before the counted elements could: end of data.
    throw EOFError(Sprintf("%s %llu exceeds the remaining input", what, static_cast<unsigned long long>(count)));
  }
}

}  // namespace zelkfhe::buffer
