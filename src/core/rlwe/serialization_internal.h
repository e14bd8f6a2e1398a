// Shared helpers of the RLWE binary readers and writers (internal).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "ring/poly.h"
#include "ring/ringqp/poly.h"
#include "utils/buffer/buffer.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"

namespace zelkfhe::rlwe::internal {

template <class T>
std::vector<uint8_t> marshalBinary(const T& obj) {
  buffer::Buffer b = buffer::NewBufferSize(obj.BinarySize());
  obj.WriteTo(b);
  return b.TakeBytes();
}

template <class T>
void unmarshalBinary(T& obj, std::span<const uint8_t> data) {
  buffer::SpanReader r(data);
  obj.ReadFrom(r);
}

// Reads a u64 count and refuses one that the remaining input cannot hold
// (each element takes at least minElemSize bytes).
inline uint64_t readCount(buffer::Reader& r, uint64_t minElemSize, const char* what, int64_t& n) {
  uint64_t c = 0;
  n += buffer::ReadUint64(r, c);
  buffer::CheckCount(r, c, minElemSize, what);
  return c;
}

// Reads count elements with read(T&) -> bytes, growing the vector as the
// elements arrive (never reserving from an unchecked count).
template <class T, class F>
std::vector<T> readElements(uint64_t count, F&& read, int64_t& n) {
  std::vector<T> v;
  v.reserve(static_cast<size_t>(std::min<uint64_t>(count, 64)));
  for (uint64_t i = 0; i < count; i++) {
    v.emplace_back();
    n += read(v.back());
  }
  return v;
}

// Rows of one length each (rows may be absent). Returns the row length (0
// without rows).
inline size_t uniformRowLength(const ring::Poly& p, const char* what) {
  if (p.Coeffs.empty()) return 0;
  size_t n = p.Coeffs[0].size();
  for (const ring::Row& r : p.Coeffs) {
    if (r.size() != n) throw Error(std::string(what) + ": rows of different lengths");
  }
  return n;
}

// A polynomial usable by the ring kernels: degree a power of two >= 8.
inline void checkDegree(size_t n, const char* what) {
  if (n < 8 || (n & (n - 1)) != 0) throw Error(std::string(what) + ": invalid ring degree");
}

// Every polynomial of the list has the shape of the first (rows and row
// lengths); the first has at least one row of a valid degree.
inline void checkSameShape(std::span<const ring::Poly> polys, const char* what) {
  if (polys.empty()) return;
  size_t n = uniformRowLength(polys[0], what);
  if (polys[0].Coeffs.empty()) throw Error(std::string(what) + ": polynomial without rows");
  checkDegree(n, what);
  for (const ring::Poly& p : polys) {
    if (p.Coeffs.size() != polys[0].Coeffs.size() || uniformRowLength(p, what) != n) {
      throw Error(std::string(what) + ": polynomials of different shapes");
    }
  }
}

// Q×P polynomials: non-empty Q halves of one shape, P halves of one shape
// (possibly empty) with the Q degree.
inline void checkSameShapeQP(std::span<const ringqp::Poly> polys, const char* what) {
  if (polys.empty()) return;
  const ringqp::Poly& p0 = polys[0];
  if (p0.Q.Coeffs.empty()) throw Error(std::string(what) + ": polynomial without Q rows");
  size_t n = uniformRowLength(p0.Q, what);
  checkDegree(n, what);
  size_t np = uniformRowLength(p0.P, what);
  if (!p0.P.Coeffs.empty() && np != n) throw Error(std::string(what) + ": P rows of another degree");
  for (const ringqp::Poly& p : polys) {
    if (p.Q.Coeffs.size() != p0.Q.Coeffs.size() || p.P.Coeffs.size() != p0.P.Coeffs.size() ||
        uniformRowLength(p.Q, what) != n || uniformRowLength(p.P, what) != np) {
      throw Error(std::string(what) + ": polynomials of different shapes");
    }
  }
}

}  // namespace zelkfhe::rlwe::internal
