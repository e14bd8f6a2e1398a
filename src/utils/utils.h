// Small generic utilities: bit reversal, gcd, distinctness and key listing,
// aliasing tests and cyclic rotation of arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <vector>

#include "utils/errors.h"

namespace zelkfhe::utils {

// The reversal of the low bitLen bits of index (bit 0 becomes bit bitLen-1).
// Bits of index above bitLen are ignored. bitLen <= 0 or bitLen > 64 gives 0.
uint64_t BitReverse64(uint64_t index, int bitLen);

// Greatest common divisor (Euclid's remainder loop); GCD(0, 0) = 0.
uint64_t GCD(uint64_t a, uint64_t b);

template <class T>
constexpr T Max(T a, T b) { return a > b ? a : b; }
template <class T>
constexpr T Min(T a, T b) { return a < b ? a : b; }

// ---------------------------------------------------------------- IsNil
// True when x is absent or a null reference. Kinds that cannot be null
// (integers, records) fail fatally.
template <class T>
bool IsNil(T* x) { return x == nullptr; }
template <class T>
bool IsNil(const std::shared_ptr<T>& x) { return x == nullptr; }
template <class T>
bool IsNil(const std::unique_ptr<T>& x) { return x == nullptr; }
template <class T>
bool IsNil(const std::optional<T>& x) { return !x.has_value(); }
template <class F>
bool IsNil(const std::function<F>& x) { return !static_cast<bool>(x); }
template <class T, size_t E>
bool IsNil(std::span<T, E> x) { return x.data() == nullptr; }
inline bool IsNil(std::nullptr_t) { return true; }
template <class T>
bool IsNil(const T&) {
  throw FatalError("cannot IsNil: value of a kind that cannot be nil");
}

// ---------------------------------------------------------------- sets and maps
// True when no value occurs twice in s.
template <class T>
bool AllDistinct(std::span<const T> s) {
  std::set<T> seen;
  for (const T& v : s) {
    if (!seen.insert(v).second) return false;
  }
  return true;
}
template <class T>
bool AllDistinct(const std::vector<T>& s) { return AllDistinct(std::span<const T>(s)); }

// Keys of m in the map's iteration order (any map-like container).
template <class M>
auto GetKeys(const M& m) {
  std::vector<typename M::key_type> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  return keys;
}

// Sorts s ascending (by <) in place.
template <class T>
void SortSlice(std::span<T> s) { std::sort(s.begin(), s.end()); }
template <class T>
void SortSlice(std::vector<T>& s) { std::sort(s.begin(), s.end()); }

// Keys of m in increasing order.
template <class M>
auto GetSortedKeys(const M& m) {
  auto keys = GetKeys(m);
  SortSlice(keys);
  return keys;
}

// ---------------------------------------------------------------- aliasing
// True when both views are non-empty and share storage (their element ranges
// overlap), i.e. they are views of one array.
template <class T, class U>
bool Alias1D(std::span<T> x, std::span<U> y) {
  static_assert(std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<U>>);
  if (x.empty() || y.empty()) return false;
  std::less<const void*> lt;
  const void* xb = x.data();
  const void* xe = x.data() + x.size();
  const void* yb = y.data();
  const void* ye = y.data() + y.size();
  return lt(xb, ye) && lt(yb, xe);
}
template <class T, class U>
bool Alias1D(const std::vector<T>& x, const std::vector<U>& y) {
  return Alias1D(std::span<const T>(x), std::span<const U>(y));
}

// The same test on two arrays of rows: true when both have rows and their
// first rows share storage. Rows are anything convertible to std::span<const T>.
template <class T, class X, class Y>
bool Alias2D(const X& x, const Y& y) {
  if (std::size(x) == 0 || std::size(y) == 0) return false;
  return Alias1D(std::span<const T>(*std::begin(x)), std::span<const T>(*std::begin(y)));
}

// ---------------------------------------------------------------- rotations
namespace detail {
inline size_t RotationAmount(int64_t k, size_t n) {
  int64_t r = k % static_cast<int64_t>(n);
  if (r < 0) r += static_cast<int64_t>(n);
  return static_cast<size_t>(r);
}
}  // namespace detail

// Left rotation of s by k in place: s'[j] = s[(j + k) mod n]. An empty s fails
// fatally (the rotation amount is taken modulo its length).
template <class T>
void RotateSliceInPlace(std::span<T> s, int64_t k) {
  const size_t n = s.size();
  if (n == 0) throw FatalError("cannot RotateSliceInPlace: empty slice");
  const size_t kk = detail::RotationAmount(k, n);
  if (kk == 0) return;
  const size_t g = static_cast<size_t>(GCD(kk, n));
  for (size_t j = 0; j < g; j++) {
    T saved = std::move(s[j]);
    size_t x = j;
    for (;;) {
      size_t nx = x + kk;
      if (nx >= n) nx -= n;
      if (nx == j) break;
      s[x] = std::move(s[nx]);
      x = nx;
    }
    s[x] = std::move(saved);
  }
}
template <class T>
void RotateSliceInPlace(std::vector<T>& s, int64_t k) { RotateSliceInPlace(std::span<T>(s), k); }

// Left rotation of s by k into sout: sout[j] = s[(j + k) mod n]. Lengths must
// match, else it fails fatally with "cannot RotateSliceAllocFree: s and sout of
// different lengths". sout may be the same array as s (then the rotation runs in
// place), but must not overlap it at an offset. Allocates nothing.
template <class T>
void RotateSliceAllocFree(std::span<const T> s, int64_t k, std::span<T> sout) {
  if (s.size() != sout.size()) {
    throw FatalError("cannot RotateSliceAllocFree: s and sout of different lengths");
  }
  const size_t n = s.size();
  if (n == 0) return;
  if (static_cast<const void*>(s.data()) == static_cast<const void*>(sout.data())) {
    RotateSliceInPlace(sout, k);
    return;
  }
  const size_t kk = detail::RotationAmount(k, n);
  std::copy(s.begin() + static_cast<std::ptrdiff_t>(kk), s.end(), sout.begin());
  std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(kk),
            sout.begin() + static_cast<std::ptrdiff_t>(n - kk));
}
template <class T>
void RotateSliceAllocFree(std::span<T> s, int64_t k, std::span<T> sout) {
  RotateSliceAllocFree(std::span<const T>(s), k, sout);
}
template <class T>
void RotateSliceAllocFree(const std::vector<T>& s, int64_t k, std::vector<T>& sout) {
  RotateSliceAllocFree(std::span<const T>(s), k, std::span<T>(sout));
}

}  // namespace zelkfhe::utils
