// Little-endian read primitives over a buffer::Reader.
//
// Each returns the number of bytes consumed and throws EOFError when the
// input ends early (other reader errors propagate unchanged). Array reads
// decode straight from peeked views, in chunks of at most Size() bytes, so
// arrays longer than a stream's buffer read correctly.
//
// Hostile input: a count read from bytes must be checked before anything is
// allocated from it. CheckCount refuses a count whose byte size overflows or
// exceeds what the reader still holds (when the reader knows it); on a stream
// of unknown length, grow the target in bounded chunks as data arrives
// (ReadSliceGrow does exactly that).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "utils/buffer/buffer.h"
#include "utils/buffer/writer.h"

namespace zelkfhe::buffer {

namespace detail {
template <Word T>
inline void DecodeWords(T* dst, const uint8_t* src, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(T));
  } else {
    for (size_t i = 0; i < n; i++) {
      UintOf<T> u = 0;
      for (size_t b = sizeof(T); b-- > 0;) u = static_cast<UintOf<T>>((u << 8) | src[i * sizeof(T) + b]);
      dst[i] = std::bit_cast<T>(u);
    }
  }
}
}  // namespace detail

// Reads exactly length(c) bytes into c.
int64_t Read(Reader& r, std::span<uint8_t> c);

int64_t ReadUint8(Reader& r, uint8_t& c);
int64_t ReadUint16(Reader& r, uint16_t& c);
int64_t ReadUint32(Reader& r, uint32_t& c);
int64_t ReadUint64(Reader& r, uint64_t& c);
// Pointer forms: a null target throws Error("cannot ReadUintN: c is nil").
int64_t ReadUint8(Reader& r, uint8_t* c);
int64_t ReadUint32(Reader& r, uint32_t* c);
int64_t ReadUint64(Reader& r, uint64_t* c);

// Fill the whole array c.
int64_t ReadUint8Slice(Reader& r, std::span<uint8_t> c);
int64_t ReadUint16Slice(Reader& r, std::span<uint16_t> c);
int64_t ReadUint32Slice(Reader& r, std::span<uint32_t> c);
int64_t ReadUint64Slice(Reader& r, std::span<uint64_t> c);

// Fills the whole array c from its little-endian form, decoding straight
// from peeked views of at most r.Size() bytes (whole values only). Throws
// EOFError when the input ends first. The named ReadUintNSlice functions are
// this template.
template <Word T>
int64_t ReadSlice(Reader& r, std::span<T> c) {
  constexpr size_t s = sizeof(T);
  int64_t total = 0;
  size_t i = 0;
  while (i < c.size()) {
    int64_t size = r.Size();
    uint64_t want = static_cast<uint64_t>(c.size() - i) * s;
    uint64_t p = size > 0 ? std::min<uint64_t>(want, static_cast<uint64_t>(size)) : 0;
    p -= p % s;
    if (p == 0) throw EOFError();
    std::span<const uint8_t> v = r.Peek(static_cast<int64_t>(p));
    size_t k = static_cast<size_t>(p / s);
    detail::DecodeWords(c.data() + i, v.data(), k);
    r.Discard(static_cast<int64_t>(p));
    i += k;
    total += static_cast<int64_t>(p);
  }
  return total;
}

// Refuses a count read from bytes before anything is allocated from it:
// throws Error("<what> <count> is too large") when count * minElemSize
// overflows int64, and EOFError("<what> <count> exceeds the remaining input")
// when it exceeds r.Remaining() (if the reader knows it). minElemSize is the
// smallest serialized size of one element (>= 1).
void CheckCount(Reader& r, uint64_t count, uint64_t minElemSize, const char* what);


// Replaces out by count values read from r. A count that the reader knows
// it cannot hold is refused up front (CheckCount, with what as the message
// prefix); on a stream of unknown length the storage grows in bounded chunks
// as the bytes arrive, so a forged count allocates no more than about twice
// the bytes actually present. On error out is left unchanged.
template <Word T>
int64_t ReadSliceGrow(Reader& r, std::vector<T>& out, uint64_t count, const char* what = "cannot ReadSlice") {
  CheckCount(r, count, sizeof(T), what);
  std::vector<T> tmp;
  int64_t total = 0;
  if (r.Remaining() >= 0) {
    // The reader holds at least count values: allocate once.
    tmp.resize(static_cast<size_t>(count));
    total = ReadSlice(r, std::span<T>(tmp));
  } else {
    // Unknown length: grow geometrically from a bounded first chunk, so the
    // allocation never runs far ahead of the bytes actually read.
    constexpr uint64_t firstChunk = (uint64_t{1} << 16) / sizeof(T);
    while (tmp.size() < count) {
      uint64_t have = tmp.size();
      uint64_t step = std::min<uint64_t>(count - have, std::max<uint64_t>(firstChunk, have));
      tmp.resize(static_cast<size_t>(have + step));
      total += ReadSlice(r, std::span<T>(tmp).subspan(static_cast<size_t>(have)));
    }
  }
  out.swap(tmp);
  return total;
}

inline uint16_t GetUint16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetUint32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetUint64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace zelkfhe::buffer
