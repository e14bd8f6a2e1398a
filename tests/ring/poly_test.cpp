// Polynomials: row ownership, resizing, copies, the serialized form with its
// hostile-input checks, and the buffer pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "ring/pool.h"
#include "ring/ring.h"
#include "utils/buffer/buffer.h"
#include "utils/buffer/stream.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

// Word j of row i is base + 100 * i + j, so with base 1 row 1 word 2 holds 103. Values stay
// distinct across rows while n is at most 100, so a swapped row or column shows up in a
// comparison.
Poly counting(int n, int level, uint64_t base = 1) {
  Poly p = NewPoly(n, level);
  for (int i = 0; i <= level; i++)
    for (int j = 0; j < n; j++) p.Coeffs[i][j] = base + 100 * i + j;
  return p;
}

TEST(Row, AlignedSharedHandle) {
  Row r(13);
  EXPECT_EQ(r.size(), 13u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.data()) % 64, 0u);
  for (uint64_t v : r) EXPECT_EQ(v, 0u);
  Row alias = r;
  alias[3] = 7;
  EXPECT_EQ(r[3], 7u);
  EXPECT_TRUE(alias.SameArray(r));
  EXPECT_EQ(r.use_count(), 2);
  std::span<const uint64_t> cs = static_cast<const Row&>(r);
  std::span<uint64_t> ws = r;
  EXPECT_EQ(cs.size(), 13u);
  // The size lives in the handle and the capacity in the array. Thirteen words are rounded up to a
  // stride of 16, so resize(16) below fits in place, and the added words read as zero.
  EXPECT_EQ(ws.data(), r.data());
  // Growing within capacity keeps the array; beyond it detaches this handle.
  r.resize(16);
  EXPECT_TRUE(alias.SameArray(r));
  EXPECT_EQ(r[15], 0u);
  // Forty words exceed the capacity of 16, so r moves to a new array: its old words are carried
  // over, the new ones are zero, and alias still sees 13 words of the old array.
  r.resize(40);
  EXPECT_FALSE(alias.SameArray(r));
  EXPECT_EQ(r[3], 7u);
  EXPECT_EQ(r[39], 0u);
  EXPECT_EQ(alias.size(), 13u);
}

TEST(Row, BlockCarvesAlignedRowsFromOneArray) {
  std::vector<Row> rows = Row::Block(13, 3);  // 13 words round up to a stride of 16
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].size(), 13u);
    EXPECT_EQ(rows[i].capacity(), 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rows[i].data()) % Row::kAlignment, 0u);
    EXPECT_EQ(rows[i].data(), rows[0].data() + 16 * i);
    for (uint64_t w : rows[i]) EXPECT_EQ(w, 0u);
    // The count belongs to the whole block, so each row reports all the handles held by its
    // siblings too.
    EXPECT_EQ(rows[i].use_count(), 3);  // one array, three handles
  }
  for (size_t i = 0; i < rows.size(); i++) std::fill(rows[i].begin(), rows[i].end(), i + 1);
  for (size_t i = 0; i < rows.size(); i++)
    for (uint64_t w : rows[i]) EXPECT_EQ(w, i + 1);  // no row writes into another
  // The array outlives the handles dropped first.
  Row last = rows[2];
  rows.clear();
  EXPECT_EQ(last.use_count(), 1);
  EXPECT_EQ(last[12], 3u);
  // Growing a row past its slice moves it to its own array.
  std::vector<Row> two = Row::Block(8, 2);
  // Eight words fill a whole stride, so there is no spare capacity and a ninth word forces a move.
  // That drops one handle on the block, which leaves two[1] as its sole owner.
  two[0].resize(9);
  EXPECT_FALSE(two[0].data() + 8 == two[1].data());
  EXPECT_EQ(two[1].use_count(), 1);
  // Zero-length rows still count: four handles come back, so index 3 is valid.
  EXPECT_TRUE(Row::Block(0, 4)[3].empty());
}

TEST(Row, AdoptKeepsTheCallersArrayUntilTheLastRowGoes) {
  int deleted = 0;
  // Two rows of 10 words need two strides of 16, exactly these 32 words. The array is static, so
  // the deleter passed below frees nothing and only counts its calls.
  alignas(64) static uint64_t words[32];
  std::fill(std::begin(words), std::end(words), 7);
  {
    std::vector<Row> rows =
        Row::Adopt(std::shared_ptr<uint64_t[]>(words, [&deleted](uint64_t*) { deleted++; }), 10, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].data(), words);
    EXPECT_EQ(rows[1].data(), words + 16);
    EXPECT_EQ(rows[1].size(), 10u);
    EXPECT_EQ(rows[0][3], 7u);  // not cleared
    // keep holds the shared array after rows is cleared, so the deleter may run only when keep
    // leaves this scope.
    Row keep = rows[1];
    rows.clear();
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);
  // One word past an aligned address is 8 bytes off the 64-byte boundary, and Adopt refuses such
  // an array rather than copying it.
  EXPECT_THROW(Row::Adopt(std::shared_ptr<uint64_t[]>(words + 1, [](uint64_t*) {}), 4, 1), FatalError);
}

TEST(Poly, CopiesShareViewsAndDeepCopies) {
  Poly p = counting(8, 2);
  EXPECT_EQ(p.N(), 8);
  EXPECT_EQ(p.Level(), 2);
  Poly shared = p;  // copy of the record shares the rows
  shared.Coeffs[1][2] = 999;
  EXPECT_EQ(p.Coeffs[1][2], 999u);
  Poly deep = p.CopyNew();
  deep.Coeffs[1][2] = 5;
  EXPECT_EQ(p.Coeffs[1][2], 999u);
  Poly view = p.View(0);
  EXPECT_EQ(view.Level(), 0);
  EXPECT_TRUE(view.Coeffs[0].SameArray(p.Coeffs[0]));
  // A view keeps its rows alive after the source is gone.
  Poly survivor;
  {
    Poly tmp = counting(8, 1, 50);
    survivor = tmp.View(1);
  }
  EXPECT_EQ(survivor.Coeffs[1][7], 50u + 100 + 7);

  Poly dst = NewPoly(8, 0);
  // The destination starts with one row and grows to the source's three, while its rows stay
  // separate arrays.
  dst.Copy(p);
  EXPECT_EQ(dst.Level(), 2);
  EXPECT_TRUE(dst.Equal(p));
  EXPECT_FALSE(dst.Coeffs[0].SameArray(p.Coeffs[0]));
  Poly lvl = NewPoly(8, 2);
  // Level 1 means rows 0 and 1. Row 2 is left as it was, and asking for level 3 fails because
  // neither polynomial has a fourth row.
  lvl.CopyLvl(1, p);
  EXPECT_EQ(lvl.Coeffs[1][2], 999u);
  EXPECT_EQ(lvl.Coeffs[2][0], 0u);
  EXPECT_THROW(lvl.CopyLvl(3, p), FatalError);
  p.Copy(shared);  // same arrays: left alone
  EXPECT_EQ(p.Coeffs[1][2], 999u);
  // Zero writes through the shared arrays instead of replacing them, so the zeros appear in shared
  // as well.
  p.Zero();
  for (const auto& row : shared.Coeffs)
    for (uint64_t v : row) EXPECT_EQ(v, 0u);
}

TEST(Poly, Resize) {
  Poly p = counting(8, 1);
  p.Resize(3);
  ASSERT_EQ(p.Level(), 3);
  EXPECT_EQ(p.Coeffs[3].size(), 8u);
  for (uint64_t v : p.Coeffs[3]) EXPECT_EQ(v, 0u);
  EXPECT_EQ(p.Coeffs[1][1], 102u);
  p.Resize(0);
  EXPECT_EQ(p.Level(), 0);
  p.Resize(1);
  for (uint64_t v : p.Coeffs[1]) EXPECT_EQ(v, 0u);  // zero rows, not the old contents
  p.Resize(1);
  EXPECT_EQ(p.Level(), 1);
  Poly empty;
  EXPECT_EQ(empty.N(), 0);
  EXPECT_EQ(empty.Level(), -1);
  // New rows take their length from N(), which is 0 here, so the level rises while the rows stay
  // empty.
  empty.Resize(1);
  EXPECT_EQ(empty.Level(), 1);
  EXPECT_EQ(empty.N(), 0);
}

TEST(Poly, SerializedLayout152Bytes) {
  Poly p = counting(8, 1);
  // The size is 8 bytes for the row count plus, for each of two rows, 8 bytes of length and 8 * 8
  // bytes of words: 8 + 2 * 72 = 152.
  EXPECT_EQ(p.BinarySize(), 152);
  auto b = p.MarshalBinary();
  ASSERT_EQ(b.size(), 152u);
  const uint8_t head[16] = {2, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), head, 16), 0);
  EXPECT_EQ(b[16], 1u);        // row 0, word 0 = 1
  EXPECT_EQ(b[16 + 64], 8u);   // row 1 length
  EXPECT_EQ(b[16 + 72], 101u); // row 1, word 0
  Poly q;
  q.UnmarshalBinary(b);
  EXPECT_TRUE(q.Equal(p));

  // Through the stream interfaces, with a non-multiple-of-8 short row.
  Poly odd;
  // Rows of unequal length, one of them empty, still have a serialized form: 8 + (8 + 24) + 8 = 48
  // bytes.
  odd.Coeffs = {Row(3), Row(0)};
  odd.Coeffs[0][2] = 0xdeadbeefcafef00dULL;
  std::vector<uint8_t> sink;
  {
    // No flush is called, so sink is measured only after the writer has gone out of scope.
    buffer::BufferedWriter w(sink);
    EXPECT_EQ(odd.WriteTo(w), odd.BinarySize());
  }
  EXPECT_EQ(static_cast<int64_t>(sink.size()), odd.BinarySize());
  buffer::BufferedReader rd(std::span<const uint8_t>(sink), 64);
  Poly back = counting(8, 3);
  EXPECT_EQ(back.ReadFrom(rd), odd.BinarySize());
  EXPECT_TRUE(back.Equal(odd));

  Poly none;
  auto nb = none.MarshalBinary();
  EXPECT_EQ(nb.size(), 8u);
  Poly none2 = counting(8, 0);
  none2.UnmarshalBinary(nb);
  EXPECT_EQ(none2.Level(), -1);
}

TEST(Poly, HostileBytes) {
  const Poly orig = counting(8, 1);
  const auto good = orig.MarshalBinary();
  // Overwrites one little-endian 64-bit field of a good encoding. Offset 0 is the row count and
  // offset 8 is the length of row 0.
  auto with = [&](size_t off, uint64_t v) {
    auto b = good;
    for (int i = 0; i < 8; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // Two of these need care. A length of 2^61 + 1 words is 2^64 + 8 bytes, which wraps to 8 and
  // would pass a check done on the product. A length of 9 makes row 0 swallow row 1's length field
  // at offset 80, so the word at offset 88, which is 101, is read as the next length and runs past
  // the end.
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {1, 2, 3},
      std::vector<uint8_t>(good.begin(), good.end() - 1),
      std::vector<uint8_t>(good.begin(), good.begin() + 20),
      with(0, ~uint64_t{0}),          // absurd row count
      with(0, uint64_t{1} << 40),
      with(0, 3),                     // one more row than present
      with(8, ~uint64_t{0}),          // absurd row length
      with(8, (uint64_t{1} << 61) + 1),  // length whose byte size overflows
      with(8, 9),
  };
  for (size_t i = 0; i < bad.size(); i++) {
    Poly p = orig.CopyNew();
    EXPECT_THROW(p.UnmarshalBinary(bad[i]), Error) << i;
    EXPECT_TRUE(p.Equal(orig)) << "receiver modified, case " << i;
  }
  // The same on a stream of unknown length: bounded growth, then EOF.
  for (size_t i = 4; i < bad.size(); i++) {
    size_t pos = 0;
    const auto& bytes = bad[i];
    // The callback returns 0 once pos reaches the end and never tells the total, so a count or
    // length cannot be checked against the remaining bytes up front.
    buffer::BufferedReader rd(
        [&](std::span<uint8_t> out) -> int64_t {
          size_t n = std::min(out.size(), bytes.size() - pos);
          std::memcpy(out.data(), bytes.data() + pos, n);
          pos += n;
          return static_cast<int64_t>(n);
        },
        64);
    Poly p = orig.CopyNew();
    EXPECT_THROW(p.ReadFrom(rd), Error) << i;
    EXPECT_TRUE(p.Equal(orig));
  }
}

TEST(Poly, ShapeCheck) {
  Poly p = counting(16, 1);
  EXPECT_TRUE(p.HasShape(1, 16));
  EXPECT_FALSE(p.HasShape(0, 16));
  EXPECT_FALSE(p.HasShape(1, 8));
  EXPECT_NO_THROW(p.CheckShape(1, 16));
  // Only the second row is shortened, so a check of row 0 alone would still pass.
  p.Coeffs[1].resize(8);
  EXPECT_FALSE(p.HasShape(1, 16));
  try {
    p.CheckShape(1, 16, "cannot read ciphertext");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot read ciphertext: invalid polynomial shape", 0), 0u) << e.what();
  }
  // Ring operations refuse short polynomials instead of reading past rows.
  Ring r = NewRing(16, std::vector<uint64_t>{12289, 40961});
  Poly out = r.NewPoly();
  EXPECT_THROW(r.Add(p, p, out), FatalError);
  EXPECT_THROW(r.NTT(NewPoly(16, 0), out), FatalError);
}

TEST(BufferPool, ReusesStorageAndIsThreadSafe) {
  Ring r = NewRing(64, std::vector<uint64_t>{12289, 40961, 61441});
  const BufferPool& pool = r.Pool();
  EXPECT_EQ(pool.GetLevel(), 2);
  Poly a = pool.GetBuffPoly();
  ASSERT_EQ(a.Level(), 2);
  ASSERT_EQ(a.N(), 64);
  // The addresses are saved first because a is moved from when it is recycled.
  const uint64_t* rows[3] = {a.Coeffs[0].data(), a.Coeffs[1].data(), a.Coeffs[2].data()};
  pool.RecycleBuffPoly(std::move(a));
  Poly b = pool.GetBuffPoly();
  for (int i = 0; i < 3; i++) EXPECT_EQ(b.Coeffs[i].data(), rows[i]);  // no new storage
  pool.RecycleBuffPoly(std::move(b));

  Row u = pool.GetBuffUintArray();
  EXPECT_EQ(u.size(), 64u);
  const uint64_t* up = u.data();
  pool.RecycleBuffUintArray(std::move(u));
  EXPECT_EQ(pool.GetBuffUintArray().data(), up);

  BufferPool low = pool.AtLevel(0);
  EXPECT_EQ(low.GetLevel(), 0);
  EXPECT_EQ(low.GetBuffPoly().Level(), 0);
  EXPECT_THROW(pool.RecycleBuffUintArray(Row(8)), FatalError);

  BufferPool own = NewPool(r.AtLevel(1));
  EXPECT_EQ(own.GetLevel(), 1);
  EXPECT_NE(own.Storage(), pool.Storage());
  BufferPool sharing = NewPool(r, pool.Storage());
  EXPECT_EQ(sharing.Storage(), pool.Storage());
  // The storage argument is optional but single: two entries are refused even though they are the
  // same pool.
  std::vector<std::shared_ptr<UintPool>> two = {pool.Storage(), pool.Storage()};
  try {
    NewPool(r, two);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "the method takes at most 1 argument but 2 were given");
  }

  std::vector<std::thread> ts;
  // Each thread repeatedly borrows a polynomial and an array, which the scoped wrappers hand back
  // at the end of every pass. The index t is captured by value because the loop changes it while
  // threads run.
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&pool, t] {
      for (int i = 0; i < 200; i++) {
        ScopedPoly p(pool);
        p->Coeffs[0][0] = static_cast<uint64_t>(t);
        ScopedUintArray a(pool);
        (*a)[1] = static_cast<uint64_t>(i);
      }
    });
  // All threads are joined before r goes out of scope, since they use its pool by reference.
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace zelkfhe::ring

namespace zelkfhe::ring {
namespace {

TEST(Poly, ReadWithExpectedShape) {
  const Poly p = counting(16, 1);
  const auto bytes = p.MarshalBinary();
  struct Case {
    int level, n;
    bool ok;
  };
  // The bytes hold level 1 and degree 16. An expected value of -1 leaves that field unchecked, and
  // any other value must match exactly, so both smaller and larger shapes are refused.
  for (const Case& c : {Case{1, 16, true}, Case{-1, -1, true}, Case{-1, 16, true}, Case{0, 16, false},
                        Case{2, 16, false}, Case{1, 8, false}, Case{1, 32, false}}) {
    Poly q = counting(8, 0);
    const Poly before = q.CopyNew();
    buffer::SpanReader rd(bytes);
    if (c.ok) {
      EXPECT_EQ(q.ReadFrom(rd, c.level, c.n), p.BinarySize());
      EXPECT_TRUE(q.Equal(p));
    } else {
      EXPECT_THROW(q.ReadFrom(rd, c.level, c.n), Error) << c.level << " " << c.n;
      EXPECT_TRUE(q.Equal(before));
    }
  }
}

}  // namespace
}  // namespace zelkfhe::ring
