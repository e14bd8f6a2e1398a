// structs::Vector<T>: a dynamic array with a length-prefixed serialized form:
// an 8-byte little-endian element count, then the elements (raw little-endian
// values for a primitive T, each element's own WriteTo form otherwise).
//
// The free functions (WriteVectorTo, ReadVectorFrom, ...) work on any
// contiguous array, so other containers and objects can reuse the form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/buffer/buffer.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"
#include "utils/structs/traits.h"

namespace zelkfhe::structs {

namespace detail {
inline const char* SliceName(size_t width, bool write) {
  switch (width) {
    case 1: return write ? "buffer.WriteAsUint8Slice" : "buffer.ReadAsUint8Slice";
    case 2: return write ? "buffer.WriteAsUint16Slice" : "buffer.ReadAsUint16Slice";
    case 4: return write ? "buffer.WriteAsUint32Slice" : "buffer.ReadAsUint32Slice";
    default: return write ? "buffer.WriteAsUint64Slice" : "buffer.ReadAsUint64Slice";
  }
}
}  // namespace detail

// Serialized size of the vector form of v.
template <class T>
int64_t VectorBinarySize(std::span<const T> v) {
  if constexpr (Primitive<T>) {
    return 8 + static_cast<int64_t>(v.size() * sizeof(T));
  } else if constexpr (BinarySizer<T>) {
    int64_t n = 8;
    for (const T& e : v) n += e.BinarySize();
    return n;
  } else {
    detail::NotComply<T>("vector", "structs.BinarySizer");
  }
}

// Writes the vector form of v (count, elements) and flushes w.
template <class T>
int64_t WriteVectorTo(buffer::Writer& w, std::span<const T> v) {
  if constexpr (!Primitive<T> && !WriterTo<T>) {
    detail::NotComply<T>("vector", "structs.WriterTo");
  } else {
    int64_t n = 0;
    try {
      n += buffer::WriteUint64(w, v.size());
    } catch (const Error& e) {
      detail::Rewrap("buffer.WriteAsUint64[int]: ", e);
    }
    if constexpr (Primitive<T>) {
      try {
        n += buffer::WriteSlice<T>(w, v);
      } catch (const Error& e) {
        detail::Rewrap(Sprintf("%s[%s]: ", detail::SliceName(sizeof(T), true), TypeName<T>()), e);
      }
    } else {
      try {
        for (const T& e : v) n += e.WriteTo(w);
      } catch (const Error& e) {
        detail::Rewrap(Sprintf("%s.WriteTo: ", TypeName<T>()), e);
      }
    }
    w.Flush();
    return n;
  }
}

// Replaces out by a vector form read from r. The count is checked against
// the bytes left (or the storage grows in bounded chunks on a stream); on
// error out is unchanged.
template <class T>
int64_t ReadVectorFrom(buffer::Reader& r, std::vector<T>& out) {
  if constexpr (!Primitive<T> && !ReaderFrom<T>) {
    detail::NotComply<T>("vector", "structs.ReaderFrom");
  } else {
    uint64_t count = 0;
    int64_t n = 0;
    try {
      n += buffer::ReadUint64(r, count);
    } catch (const Error& e) {
      detail::Rewrap("buffer.ReadAsUint64[int]: ", e);
    }
    if constexpr (Primitive<T>) {
      try {
        n += buffer::ReadSliceGrow<T>(r, out, count, "vector length");
      } catch (const Error& e) {
        detail::Rewrap(Sprintf("%s[%s]: ", detail::SliceName(sizeof(T), false), TypeName<T>()), e);
      }
    } else {
      std::vector<T> tmp;
      try {
        buffer::CheckCount(r, count, 1, "vector length");
        for (uint64_t i = 0; i < count; i++) {
          T e{};
          int64_t k = e.ReadFrom(r);
          if (k <= 0) throw Error("element consumed no bytes");
          n += k;
          tmp.push_back(std::move(e));
        }
      } catch (const Error& e) {
        detail::Rewrap(Sprintf("%s.ReadFrom: ", TypeName<T>()), e);
      }
      out.swap(tmp);
    }
    return n;
  }
}

// Element-wise equality; false when the lengths differ.
template <class T>
bool VectorEqual(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size()) return false;
  if constexpr (Primitive<T>) {
    if (a.data() == b.data()) return true;
    for (size_t i = 0; i < a.size(); i++) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  } else if constexpr (Equatable<T>) {
    for (size_t i = 0; i < a.size(); i++) {
      if (!EqualElement(a[i], b[i])) return false;
    }
    return true;
  } else {
    detail::NotComply<T>("vector", "structs.Equatable");
  }
}

template <class T>
std::vector<T> VectorCopyNew(std::span<const T> v) {
  if constexpr (Primitive<T>) {
    return std::vector<T>(v.begin(), v.end());
  } else if constexpr (CopyNewer<T>) {
    std::vector<T> out;
    out.reserve(v.size());
    for (const T& e : v) out.push_back(CopyElement(e));
    return out;
  } else {
    detail::NotComply<T>("vector", "structs.CopyNewer");
  }
}

template <class T>
class Vector : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  Vector() = default;
  Vector(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit by design

  std::span<const T> View() const { return std::span<const T>(this->data(), this->size()); }

  int64_t BinarySize() const { return VectorBinarySize<T>(View()); }
  int64_t WriteTo(buffer::Writer& w) const { return WriteVectorTo<T>(w, View()); }
  int64_t ReadFrom(buffer::Reader& r) { return ReadVectorFrom<T>(r, *this); }
  std::vector<uint8_t> MarshalBinary() const { return buffer::MarshalBinaryOf(*this); }
  void UnmarshalBinary(std::span<const uint8_t> data) { buffer::UnmarshalBinaryInto(*this, data); }
  Vector CopyNew() const { return Vector(VectorCopyNew<T>(View())); }
  bool Equal(const Vector& other) const { return VectorEqual<T>(View(), other.View()); }
  bool Equal(const Vector* other) const { return other != nullptr && Equal(*other); }
};

}  // namespace zelkfhe::structs
