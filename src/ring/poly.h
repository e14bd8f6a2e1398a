// Polynomials in residue-number-system form.
//
// OWNERSHIP OF ROWS (every layer relies on this):
//
//  * A `Row` is a HANDLE to a 64-byte-aligned array of 64-bit words. The array
//    is reference counted: it lives as long as at least one handle to it
//    exists, and is freed by the last handle that lets go of it. Nobody frees a
//    row explicitly.
//  * Copying a `Row` copies the handle: both handles name the same words.
//    Writing through one is seen through the other.
//  * A `Poly` is a record holding `Coeffs`, a std::vector of row handles; row i
//    holds the N residues modulo the i-th prime of a ring's chain.
//    Copying a `Poly` record (copy constructor / assignment) copies the handles,
//    so the copy SHARES the rows with the original (it is a view).
//    `CopyNew()` makes a deep copy; `Copy(p)` / `CopyLvl(l, p)` copy the words
//    of p into the rows the receiver already has.
//  * A view at a lower level is a `Poly` holding copies of the first rows'
//    handles: `p.View(level)` (rows 0 … level). A view of another object's row
//    (e.g. a plaintext over a ciphertext's first polynomial) is a `Poly` whose
//    `Coeffs` holds copies of those handles. The view keeps the rows alive, so
//    it never dangles, even when the original is destroyed.
//  * Constness is deep: through a `const Row&` / `const Poly&` the words are
//    read-only (`data()` gives `const uint64_t*`, the row converts only to
//    std::span<const uint64_t>). Copying the record out of a const reference
//    yields a writable view: this is the explicit way to alias.
//  * Rows handed out by a BufferPool are ordinary rows; returning them to the
//    pool while another handle still uses them is a contract violation.
//
// Whether a polynomial holds coefficients or NTT values, and whether it is in
// Montgomery form, is recorded by its owner, not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::ring {

// Handle to a shared, 64-byte-aligned array of words (see the comment above).
class Row {
 public:
  static constexpr size_t kAlignment = 64;

  Row() = default;
  // A fresh row of n zero words.
  explicit Row(size_t n);
  // A fresh row of n words with unspecified contents (scratch, pools).
  static Row Uninitialized(size_t n);
  // count zeroed rows of n words each, carved from ONE aligned array (row i
  // starts at word i·(n rounded up to 8)): one allocation for all of them.
  // The array lives while any of the rows does; each row's capacity is its
  // own slice, so resizing one never reaches into another.
  static std::vector<Row> Block(size_t n, size_t count);
  // The same rows over an array the caller provides (64-byte aligned, at
  // least count·(n rounded up to 8) words), kept alive by the rows' handles;
  // its deleter decides where the memory goes back to. The words are not cleared.
  static std::vector<Row> Adopt(std::shared_ptr<uint64_t[]> array, size_t n, size_t count);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Number of words the underlying array can hold (>= size()).
  size_t capacity() const { return capacity_; }

  uint64_t* data() { return ptr_; }
  const uint64_t* data() const { return ptr_; }
  uint64_t& operator[](size_t i) { return ptr_[i]; }
  const uint64_t& operator[](size_t i) const { return ptr_[i]; }
  uint64_t* begin() { return ptr_; }
  uint64_t* end() { return ptr_ + size_; }
  const uint64_t* begin() const { return ptr_; }
  const uint64_t* end() const { return ptr_ + size_; }

  std::span<uint64_t> span() { return {ptr_, size_}; }
  std::span<const uint64_t> span() const { return {ptr_, size_}; }
  operator std::span<uint64_t>() { return span(); }
  operator std::span<const uint64_t>() const { return span(); }

  // Sets the length of THIS handle. Keeps the words when n <= capacity(); a
  // larger n gives this handle a new zeroed array holding the old words
  // (other handles keep the old array). New words beyond the old length are 0.
  void resize(size_t n);

  // True when both handles name the same array at the same start.
  bool SameArray(const Row& o) const { return ptr_ == o.ptr_; }
  // Number of handles sharing the array (0 for an empty handle).
  long use_count() const { return buf_.use_count(); }

 private:
  std::shared_ptr<uint64_t[]> buf_;
  uint64_t* ptr_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class Poly {
 public:
  // Row i holds the residues modulo q_i (see the ownership comment above).
  std::vector<Row> Coeffs;

  Poly() = default;
  explicit Poly(std::vector<Row> rows) : Coeffs(std::move(rows)) {}

  // Length of row 0 (0 without rows).
  int N() const { return Coeffs.empty() ? 0 : static_cast<int>(Coeffs[0].size()); }
  // Number of rows - 1 (-1 without rows).
  int Level() const { return static_cast<int>(Coeffs.size()) - 1; }

  // A view (shared rows) of rows 0 … level. level must be <= Level().
  Poly View(int level) const;

  // Fewer rows: keep rows 0 … level. More rows: append zero rows of length N().
  void Resize(int level);
  // Sets every word of every row to 0.
  void Zero();
  // Deep copy of every row.
  Poly CopyNew() const;
  // Resize(p1.Level()), then copy min(len) words of every row (rows that are
  // the same array as their source are left alone). Rows appended by the
  // Resize have the receiver's N(): an empty receiver gets empty rows, so use
  // CopyNew() for a fresh copy.
  void Copy(const Poly& p1);
  // Copies rows 0 … level of p1 without resizing (both need level+1 rows).
  void CopyLvl(int level, const Poly& p1);
  // Same number of rows, same row lengths, same words.
  bool Equal(const Poly& other) const;
  bool operator==(const Poly& other) const { return Equal(other); }

  // True when the polynomial has exactly level+1 rows of exactly n words each.
  bool HasShape(int level, int n) const;
  // Throws zelkfhe::Error("<what>: invalid polynomial shape: ...") unless
  // HasShape(level, n). Readers of objects holding polynomials call this after
  // decoding, before any kernel touches the rows.
  void CheckShape(int level, int n, const std::string& what = "invalid polynomial") const;

  // Serialized form: u64 row count R, then per row u64 length L and L words
  // (all little-endian).
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  // Reads into fresh rows (row count and lengths bounded by the input); on
  // error the receiver is left unchanged.
  int64_t ReadFrom(buffer::Reader& r);
  // The same, but the polynomial must have exactly level+1 rows of n words
  // each (a negative level or n accepts any): the row count and every row
  // length are checked as soon as they are read, before any row is
  // allocated, and a mismatch throws Error (receiver unchanged).
  int64_t ReadFrom(buffer::Reader& r, int level, int n);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> p);
};

// A polynomial of level+1 rows of N zero words.
Poly NewPoly(int N, int level);

// An array of residues, one per prime, for levels 0 … level.
using RNSScalar = std::vector<uint64_t>;

}  // namespace zelkfhe::ring
