/*
 * Allocates, shares, copies, compares and serializes the word arrays behind polynomials. Arrays
 * come from one aligned allocator or from the caller, and reference-counted handles keep them
 * alive; a block of rows is one array cut into slices. Views share those arrays, so in-place
 * copying and zeroing show through every view, while a deep copy or a decode gives the polynomial
 * arrays of its own. The stream and in-memory writers produce the same layout, and both decoding
 * routes end in the same checked reader.
 */
#include "ring/poly.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "utils/buffer/buffer.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

// Memory from the aligned operator new must be released by the matching aligned delete, which a
// default shared_ptr deleter would not call.
struct AlignedDelete {
  void operator()(uint64_t* p) const { ::operator delete(p, std::align_val_t(Row::kAlignment)); }
};

// Rounds n words up to a whole number of 64-byte lines.
size_t roundedWords(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

std::shared_ptr<uint64_t[]> allocWords(size_t n) {
  // Keeps both the rounding and the multiplication by 8 from overflowing, which would yield an
  // array shorter than asked for.
  if (n > (SIZE_MAX / 8) - 8) throw std::bad_alloc();
  size_t words = roundedWords(n);
  void* p = ::operator new(words * 8, std::align_val_t(Row::kAlignment));
  return std::shared_ptr<uint64_t[]>(static_cast<uint64_t*>(p), AlignedDelete{});
}

}  // namespace

Row Row::Uninitialized(size_t n) {
  Row r;
  // Empty rows own no array and have a null pointer, so any two of them count as SameArray.
  if (n == 0) return r;
  r.buf_ = allocWords(n);
  r.ptr_ = r.buf_.get();
  r.size_ = n;
  // The rounding slack is usable: a row of 13 words has capacity 16 and can grow to that without a
  // new array.
  r.capacity_ = roundedWords(n);
  return r;
}

std::vector<Row> Row::Block(size_t n, size_t count) {
  if (n == 0 || count == 0) return std::vector<Row>(count);
  const size_t stride = roundedWords(n);
  // Dividing the limit by the stride tests the product without computing it, since stride * count
  // could itself overflow.
  if (count > (SIZE_MAX / 8 - 8) / stride) throw std::bad_alloc();
  std::shared_ptr<uint64_t[]> buf = allocWords(stride * count);
  std::memset(buf.get(), 0, stride * count * 8);
  return Adopt(std::move(buf), n, count);
}

std::vector<Row> Row::Adopt(std::shared_ptr<uint64_t[]> array, size_t n, size_t count) {
  std::vector<Row> rows(count);
  if (n == 0 || count == 0) return rows;
  if (!array || reinterpret_cast<uintptr_t>(array.get()) % kAlignment != 0)
    throw FatalError("cannot Adopt: array absent or not aligned");
  const size_t stride = roundedWords(n);
  for (size_t i = 0; i < count; i++) {
    // The aliasing constructor shares ownership of the whole array while pointing at one slice.
    // With n = 10 the stride is 16, so row 2 starts at word 32 and stays 64-byte aligned.
    // use_count therefore counts the handles to all slices together.
    rows[i].buf_ = std::shared_ptr<uint64_t[]>(array, array.get() + i * stride);
    rows[i].ptr_ = rows[i].buf_.get();
    rows[i].size_ = n;
    rows[i].capacity_ = stride;
  }
  return rows;
}

Row::Row(size_t n) {
  if (n == 0) return;
  *this = Uninitialized(n);
  // Clears the padding up to the capacity as well, not just the n visible words.
  std::memset(ptr_, 0, capacity_ * 8);
}

void Row::resize(size_t n) {
  if (n <= capacity_) {
    // Words past the current length may be left over from before a shrink. Going from 16 to 4 to
    // 10 words clears words 4 to 9, also for other handles to the array.
    if (n > size_) std::memset(ptr_ + size_, 0, (n - size_) * 8);
    size_ = n;
    return;
  }
  Row fresh(n);
  if (size_ > 0) std::memcpy(fresh.ptr_, ptr_, size_ * 8);
  *this = std::move(fresh);
}

Poly NewPoly(int N, int level) {
  if (N < 0 || level < -1) throw FatalError("cannot NewPoly: N and level must be non-negative");
  Poly p;
  p.Coeffs.reserve(static_cast<size_t>(level + 1));
  for (int i = 0; i <= level; i++) p.Coeffs.emplace_back(static_cast<size_t>(N));
  return p;
}

Poly Poly::View(int level) const {
  if (level < -1 || level > Level()) throw FatalError("cannot View: level out of range");
  return Poly(std::vector<Row>(Coeffs.begin(), Coeffs.begin() + (level + 1)));
}

// Shrinking drops only this polynomial's handles, so rows still held by a view survive.
void Poly::Resize(int level) {
  if (level < -1) throw FatalError("cannot Resize: level cannot be negative");
  int cur = Level();
  if (level < cur) {
    Coeffs.resize(static_cast<size_t>(level + 1));
  } else if (level > cur) {
    size_t n = static_cast<size_t>(N());
    for (int i = cur; i < level; i++) Coeffs.emplace_back(n);
  }
}

void Poly::Zero() {
  for (auto& r : Coeffs) {
    if (r.size() > 0) std::memset(r.data(), 0, r.size() * 8);
  }
}

Poly Poly::CopyNew() const {
  Poly p;
  p.Coeffs.reserve(Coeffs.size());
  for (const auto& r : Coeffs) {
    Row c = Row::Uninitialized(r.size());
    if (r.size() > 0) std::memcpy(c.data(), r.data(), r.size() * 8);
    p.Coeffs.push_back(std::move(c));
  }
  return p;
}

// Copies the shorter of the two lengths, so a longer destination keeps its tail. memmove allows
// for handles that start at different places in overlapping memory.
static void copyRow(Row& dst, const Row& src) {
  if (dst.SameArray(src)) return;
  size_t n = std::min(dst.size(), src.size());
  if (n > 0) std::memmove(dst.data(), src.data(), n * 8);
}

void Poly::Copy(const Poly& p1) {
  if (&p1 == this) return;
  // Resize touches only the receiver's row list, never p1's, so no
  // allocation is needed when the row counts already agree.
  Resize(p1.Level());
  for (size_t i = 0; i < p1.Coeffs.size(); i++) copyRow(Coeffs[i], p1.Coeffs[i]);
}

// Rows above level keep their contents, and a negative level copies nothing.
void Poly::CopyLvl(int level, const Poly& p1) {
  if (level > Level() || level > p1.Level())
    throw FatalError("cannot CopyLvl: level is larger than the polynomials' levels");
  for (int i = 0; i <= level; i++) copyRow(Coeffs[static_cast<size_t>(i)], p1.Coeffs[static_cast<size_t>(i)]);
}

// Compares raw words, so residues that are congruent but not equally reduced, such as 0 and q,
// count as different.
bool Poly::Equal(const Poly& other) const {
  if (Coeffs.size() != other.Coeffs.size()) return false;
  for (size_t i = 0; i < Coeffs.size(); i++) {
    const Row& a = Coeffs[i];
    const Row& b = other.Coeffs[i];
    if (a.size() != b.size()) return false;
    if (a.SameArray(b) || a.size() == 0) continue;
    if (std::memcmp(a.data(), b.data(), a.size() * 8) != 0) return false;
  }
  return true;
}

bool Poly::HasShape(int level, int n) const {
  // A polynomial without rows never matches, since a negative level is refused.
  if (level < 0 || n < 0 || Level() != level) return false;
  for (const auto& r : Coeffs)
    if (r.size() != static_cast<size_t>(n)) return false;
  return true;
}

void Poly::CheckShape(int level, int n, const std::string& what) const {
  if (HasShape(level, n)) return;
  size_t bad = 0;
  for (size_t i = 0; i < Coeffs.size(); i++)
    if (Coeffs[i].size() != static_cast<size_t>(n)) {
      bad = Coeffs[i].size();
      break;
    }
  throw Error(Sprintf("%s: invalid polynomial shape: %d rows (row length %zu), expected %d rows of %d words",
                      what.c_str(), Level() + 1, Coeffs.empty() ? size_t{0} : (bad ? bad : Coeffs[0].size()),
                      level + 1, n));
}

// Two rows of 4 words take 8 + 2·(8 + 32) = 88 bytes. MarshalBinary sizes its buffer from this, so
// a layout change must be made in both.
int64_t Poly::BinarySize() const {
  int64_t s = 8;
  for (const auto& r : Coeffs) s += 8 + 8 * static_cast<int64_t>(r.size());
  return s;
}

int64_t Poly::WriteTo(buffer::Writer& w) const {
  int64_t n = buffer::WriteUint64(w, static_cast<uint64_t>(Coeffs.size()));
  for (const auto& r : Coeffs) {
    n += buffer::WriteUint64(w, static_cast<uint64_t>(r.size()));
    n += buffer::WriteUint64Slice(w, r.span());
  }
  w.Flush();
  return n;
}

int64_t Poly::ReadFrom(buffer::Reader& r) { return ReadFrom(r, -1, -1); }

int64_t Poly::ReadFrom(buffer::Reader& r, int level, int expectN) {
  uint64_t rows = 0;
  int64_t n = buffer::ReadUint64(r, rows);
  if (level >= 0 && rows != static_cast<uint64_t>(level) + 1)
    throw Error(Sprintf("cannot ReadFrom: Poly: %llu rows, expected %d", static_cast<unsigned long long>(rows),
                        level + 1));
  // Every row needs at least its 8-byte length.
  buffer::CheckCount(r, rows, 8, "cannot ReadFrom: Poly");
  // The cap also keeps the row count within int, which Level() relies on.
  if (rows > (1u << 20)) throw Error(Sprintf("cannot ReadFrom: Poly: row count %llu too large",
                                             static_cast<unsigned long long>(rows)));
  std::vector<Row> out;
  std::vector<uint64_t> scratch;
  for (uint64_t i = 0; i < rows; i++) {
    uint64_t len = 0;
    n += buffer::ReadUint64(r, len);
    if (expectN >= 0 && len != static_cast<uint64_t>(expectN))
      throw Error(Sprintf("cannot ReadFrom: Poly: row of %llu words, expected %d",
                          static_cast<unsigned long long>(len), expectN));
    buffer::CheckCount(r, len, 8, "cannot ReadFrom: Poly row");
    // Decode into fresh rows, committed only when the whole polynomial was
    // read (a failed read leaves the receiver unchanged).
    Row row;
    if (r.Remaining() >= 0) {
      // CheckCount has verified that the input holds the whole row.
      row = Row::Uninitialized(static_cast<size_t>(len));
      n += buffer::ReadUint64Slice(r, row.span());
    } else {
      // Unknown length: grow in bounded chunks as the bytes arrive.
      n += buffer::ReadSliceGrow(r, scratch, len, "cannot ReadFrom: Poly row");
      row = Row::Uninitialized(static_cast<size_t>(len));
      if (len > 0) std::memcpy(row.data(), scratch.data(), static_cast<size_t>(len) * 8);
    }
    out.push_back(std::move(row));
  }
  // Replaces the handles instead of writing into the old arrays, so earlier views keep their old
  // words.
  Coeffs = std::move(out);
  return n;
}

std::vector<uint8_t> Poly::MarshalBinary() const {
  std::vector<uint8_t> out(static_cast<size_t>(BinarySize()));
  uint8_t* p = out.data();
  buffer::PutUint64(p, static_cast<uint64_t>(Coeffs.size()));
  p += 8;
  for (const auto& r : Coeffs) {
    buffer::PutUint64(p, static_cast<uint64_t>(r.size()));
    p += 8;
    // On a little-endian host the words in memory already have the serialized byte order, so a row
    // is copied whole; other hosts convert word by word.
    if constexpr (std::endian::native == std::endian::little) {
      if (r.size() > 0) std::memcpy(p, r.data(), r.size() * 8);
      p += r.size() * 8;
    } else {
      for (uint64_t v : r) {
        buffer::PutUint64(p, v);
        p += 8;
      }
    }
  }
  return out;
}

// Accepts any row count and lengths that ReadFrom allows, so a caller expecting a fixed shape
// should follow with CheckShape.
void Poly::UnmarshalBinary(std::span<const uint8_t> p) {
  buffer::SpanReader r(p);
  ReadFrom(r);
}

}  // namespace zelkfhe::ring
