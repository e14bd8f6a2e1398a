// Little-endian write primitives over a buffer::Writer.
//
// Each encodes directly into the writer's free buffer space and returns the
// number of bytes written. When the free space is smaller than one value the
// writer is flushed first; if it is still too small the primitive throws
// Error with its "... even after flush" message. Arrays longer than the free
// space are written in chunks with a flush between chunks. Sink errors
// propagate unchanged.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "utils/buffer/buffer.h"

namespace zelkfhe::buffer {

// Fixed-width values the array primitives handle: 8/16/32/64-bit integers,
// float and double (written as their raw bits).
template <class T>
concept Word = (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)) ||
               std::is_same_v<T, float> || std::is_same_v<T, double>;

namespace detail {
template <size_t N> struct UintOfSize;
template <> struct UintOfSize<1> { using type = uint8_t; };
template <> struct UintOfSize<2> { using type = uint16_t; };
template <> struct UintOfSize<4> { using type = uint32_t; };
template <> struct UintOfSize<8> { using type = uint64_t; };
template <class T> using UintOf = typename UintOfSize<sizeof(T)>::type;

// Little-endian encoding of n values.
template <Word T>
inline void EncodeWords(uint8_t* dst, const T* src, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(T));
  } else {
    for (size_t i = 0; i < n; i++) {
      auto u = std::bit_cast<UintOf<T>>(src[i]);
      for (size_t b = 0; b < sizeof(T); b++) dst[i * sizeof(T) + b] = static_cast<uint8_t>(u >> (8 * b));
    }
  }
}

[[noreturn]] void ThrowNoRoomSlice(size_t width);
}  // namespace detail

// Writes the array c in the little-endian form of its width (1, 2, 4 or 8
// bytes per value), in chunks of the writer's free space with a flush
// between chunks. The named WriteUintNSlice functions are this template.
template <Word T>
int64_t WriteSlice(Writer& w, std::span<const T> c) {
  constexpr int64_t s = sizeof(T);
  int64_t total = 0;
  size_t i = 0;
  while (i < c.size()) {
    if (w.Available() < s) {
      w.Flush();
      if (w.Available() < s) detail::ThrowNoRoomSlice(sizeof(T));
    }
    size_t k = std::min(static_cast<size_t>(w.Available() / s), c.size() - i);
    std::span<uint8_t> dst = w.AvailableBuffer();
    detail::EncodeWords(dst.data(), c.data() + i, k);
    total += w.Write(dst.first(k * sizeof(T)));
    i += k;
    if (i < c.size()) w.Flush();
  }
  return total;
}

int64_t WriteUint8(Writer& w, uint8_t c);
int64_t WriteUint16(Writer& w, uint16_t c);
int64_t WriteUint32(Writer& w, uint32_t c);
int64_t WriteUint64(Writer& w, uint64_t c);

int64_t WriteUint8Slice(Writer& w, std::span<const uint8_t> c);
int64_t WriteUint16Slice(Writer& w, std::span<const uint16_t> c);
int64_t WriteUint32Slice(Writer& w, std::span<const uint32_t> c);
int64_t WriteUint64Slice(Writer& w, std::span<const uint64_t> c);

// Little-endian encoding helpers for callers that encode into spans themselves.
inline void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutUint32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutUint64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace zelkfhe::buffer
