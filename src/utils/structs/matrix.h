// structs::Matrix<T>: rows of possibly different lengths. Serialized form:
// an 8-byte row count, then each row in the vector form (vector.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/structs/vector.h"

namespace zelkfhe::structs {

// Adds sizing, serialization, deep copying and comparison to a vector of rows by passing each row
// to the free vector functions, which choose between raw values and element members. Rows are
// therefore encoded independently, each with its own count. Errors raised while reading or writing
// a count or row gain a prefix naming the step, and end-of-data errors keep their type.
template <class T>
class Matrix : public std::vector<std::vector<T>> {
 public:
  using Row = std::vector<T>;
  using std::vector<Row>::vector;
  Matrix() = default;
  Matrix(std::vector<Row> m) : std::vector<Row>(std::move(m)) {}  // NOLINT: implicit by design

  // Rows of 3 and 0 uint64 values take 8 + (8 + 24) + (8 + 0) = 48 bytes.
  int64_t BinarySize() const {
    int64_t n = 8;
    for (const Row& row : *this) n += VectorBinarySize<T>(row);
    return n;
  }

  int64_t WriteTo(buffer::Writer& w) const {
    int64_t n = 0;
    try {
      n += buffer::WriteUint64(w, this->size());
    } catch (const Error& e) {
      detail::Rewrap("buffer.WriteAsUint64[int]: ", e);
    }
    for (const Row& row : *this) {
      try {
        n += WriteVectorTo<T>(w, row);
      } catch (const Error& e) {
        detail::Rewrap(Sprintf("structs.Vector[%s].WriteTo: ", TypeName<T>()), e);
      }
    }
    // Each row write already flushes; this one covers a matrix without rows, where only the count
    // was written.
    w.Flush();
    return n;
  }

  // Replaces the matrix by the rows read from r; unchanged on error.
  int64_t ReadFrom(buffer::Reader& r) {
    uint64_t rows = 0;
    int64_t n = 0;
    try {
      n += buffer::ReadUint64(r, rows);
    } catch (const Error& e) {
      detail::Rewrap("buffer.ReadAsUint64[int]: ", e);
    }
    // Every row holds at least its 8-byte count.
    buffer::CheckCount(r, rows, 8, "matrix row count");
    // Rows collect here and storage grows as they are parsed, not from the claimed count. A throw
    // part way discards them before the swap can touch the matrix.
    std::vector<Row> tmp;
    try {
      for (uint64_t i = 0; i < rows; i++) {
        Row row;
        n += ReadVectorFrom<T>(r, row);
        tmp.push_back(std::move(row));
      }
    } catch (const Error& e) {
      detail::Rewrap(Sprintf("structs.Vector[%s].ReadFrom: ", TypeName<T>()), e);
    }
    this->swap(tmp);
    return n;
  }

  std::vector<uint8_t> MarshalBinary() const { return buffer::MarshalBinaryOf(*this); }
  void UnmarshalBinary(std::span<const uint8_t> data) { buffer::UnmarshalBinaryInto(*this, data); }

  Matrix CopyNew() const {
    // Decided at compile time but reported at run time: the class still compiles for such a T, and
    // the call throws even on an empty matrix.
    if constexpr (!Primitive<T> && !CopyNewer<T>) {
      detail::NotComply<T>("matrix", "structs.CopyNewer");
    } else {
      Matrix out;
      out.reserve(this->size());
      for (const Row& row : *this) out.push_back(VectorCopyNew<T>(row));
      return out;
    }
  }

  bool Equal(const Matrix& other) const {
    if constexpr (!Primitive<T> && !Equatable<T>) {
      detail::NotComply<T>("matrix", "structs.Equatable");
    } else {
      if (this->size() != other.size()) return false;
      // With sizes equal, a shared data pointer means the same matrix or two without storage, so
      // the rows need no walk.
      if (this->data() == other.data()) return true;
      for (size_t i = 0; i < this->size(); i++) {
        if (!VectorEqual<T>((*this)[i], other[i])) return false;
      }
      return true;
    }
  }
  bool Equal(const Matrix* other) const { return other != nullptr && Equal(*other); }
};

}  // namespace zelkfhe::structs
