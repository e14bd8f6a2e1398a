// Vector, Matrix, Map serialized forms, hostile counts, comparison, copying,
// and the object pool.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"
#include "utils/errors.h"
#include "utils/structs/map.h"
#include "utils/structs/matrix.h"
#include "utils/structs/pool.h"
#include "utils/structs/vector.h"

namespace zelkfhe::structs {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the text of the exception f throws. A normal return gives "<no error>", so a comparison
// with an expected message fails visibly when nothing was thrown. Exceptions not derived from
// std::exception pass through to the test.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Builds the words of the expected serialized forms through PutUint64. The byte order itself is
// pinned by literal bytes elsewhere, such as ff ff 02 00 for the int16 values -1 and 2.
Bytes Le64(uint64_t v) {
  Bytes b(8);
  buffer::PutUint64(b.data(), v);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A small serializable value: one word, 8 bytes.
struct Word {
  // Shows up in error texts: a failed element read is reported as "*structs.Word.ReadFrom: EOF".
  static constexpr const char* TypeName = "*structs.Word";
  uint64_t v = 0;
  // Must equal what WriteTo emits, since containers add it up: two Words give 8 (count) + 2 * 8 =
  // 24.
  int64_t BinarySize() const { return 8; }
  int64_t WriteTo(buffer::Writer& w) const { return buffer::WriteUint64(w, v); }
  int64_t ReadFrom(buffer::Reader& r) { return buffer::ReadUint64(r, v); }
  // Word holds no pointer, so a plain copy is already independent of the original.
  Word CopyNew() const { return *this; }
  bool Equal(const Word& o) const { return v == o.v; }
};

// Offers none of the size, read, write, copy or equality methods, yet Vector<NoCaps> must still
// compile and fail only when such an operation is called.
struct NoCaps {
  static constexpr const char* TypeName = "structs.NoCaps";
  int x = 0;
};

TEST(Vector, KnownBytes) {
  Vector<uint64_t> v{1, 2};
  EXPECT_EQ(v.BinarySize(), 24);
  EXPECT_EQ(v.MarshalBinary(), Cat({Le64(2), Le64(1), Le64(2)}));
  // An empty vector still writes its count, hence eight zero bytes rather than none.
  EXPECT_EQ(Vector<uint64_t>{}.MarshalBinary(), Bytes(8, 0));

  Vector<int16_t> s{-1, 2};
  // Elements keep their own width without padding: the count takes 8 bytes and each int16 takes 2,
  // with -1 stored in two's complement as ff ff.
  EXPECT_EQ(s.MarshalBinary(), Cat({Le64(2), Bytes{0xff, 0xff, 0x02, 0x00}}));
  Vector<double> d{1.0};
  // 1.0 is stored as its IEEE 754 bits: biased exponent 1023 (0x3FF) and a zero fraction.
  EXPECT_EQ(d.MarshalBinary(), Cat({Le64(1), Le64(0x3FF0000000000000ULL)}));
  Vector<uint8_t> u8{7, 8, 9};
  EXPECT_EQ(u8.MarshalBinary(), Cat({Le64(3), Bytes{7, 8, 9}}));
  Vector<int32_t> i32{-2};
  EXPECT_EQ(i32.MarshalBinary(), Cat({Le64(1), Bytes{0xfe, 0xff, 0xff, 0xff}}));
}

TEST(Vector, RoundTripsOfEachWidth) {
  Vector<uint64_t> a{0, ~0ULL, 5};
  Vector<float> b{1.5f, -0.0f};
  Vector<uint16_t> c{65535, 1};
  Vector<Word> d{Word{3}, Word{4}};
  Vector<uint64_t> a2;
  Vector<float> b2;
  Vector<uint16_t> c2;
  Vector<Word> d2;
  a2.UnmarshalBinary(a.MarshalBinary());
  b2.UnmarshalBinary(b.MarshalBinary());
  c2.UnmarshalBinary(c.MarshalBinary());
  d2.UnmarshalBinary(d.MarshalBinary());
  EXPECT_TRUE(a.Equal(a2));
  EXPECT_TRUE(b.Equal(b2));
  EXPECT_TRUE(c.Equal(c2));
  EXPECT_TRUE(d.Equal(d2));
  EXPECT_EQ(d.BinarySize(), 24);
  EXPECT_EQ(d.MarshalBinary(), Cat({Le64(2), Le64(3), Le64(4)}));
}

TEST(Vector, TruncatedAndForgedCounts) {
  // Count 3, two elements: end of data, wrapped, receiver unchanged.
  Vector<uint64_t> v{9};
  // The count promises 3 * 8 = 24 bytes, but only 16 follow.
  const Bytes b = Cat({Le64(3), Le64(1), Le64(2)});
  EXPECT_THROW(v.UnmarshalBinary(b), EOFError);
  EXPECT_EQ(What([&] { v.UnmarshalBinary(b); }), "buffer.ReadAsUint64Slice[uint64]: vector length 3 exceeds the remaining input");
  // Both failed reads above must leave the old contents in place, so the elements cannot be stored
  // in v before the input has proved long enough.
  EXPECT_EQ(v, (Vector<uint64_t>{9}));
  // Count that overflows the byte size, and a huge one: errors, not allocations.
  EXPECT_THROW(v.UnmarshalBinary(Cat({Le64(uint64_t{1} << 62), Le64(1)})), Error);
  // Eight times this count wraps to 2^64 - 8, and eight times the 2^62 above wraps to 0, so a
  // check on the product alone could be fooled.
  EXPECT_THROW(v.UnmarshalBinary(Cat({Le64(~0ULL)})), Error);
  Vector<Word> w;
  EXPECT_THROW(w.UnmarshalBinary(Cat({Le64(uint64_t{1} << 50), Le64(1)})), Error);
  // Through a stream of unknown length: EOF after the data runs out.
  const Bytes forged = Cat({Le64(uint64_t{1} << 40), Bytes(100, 0)});
  // After the count, 100 bytes hold 12 whole words and 4 spare bytes, so the data runs out long
  // before 2^40 elements.
  std::istringstream is(std::string(forged.begin(), forged.end()));
  buffer::BufferedReader r(is);
  EXPECT_THROW(v.ReadFrom(r), EOFError);
  // The failed read has consumed the first stream, so the Word case needs a fresh one.
  std::istringstream is2(std::string(forged.begin(), forged.end()));
  buffer::BufferedReader r2(is2);
  EXPECT_EQ(What([&] { w.ReadFrom(r2); }), "*structs.Word.ReadFrom: EOF");
  // Missing count.
  EXPECT_EQ(What([&] { v.UnmarshalBinary(Bytes{1, 2}); }), "buffer.ReadAsUint64[int]: EOF");
}

TEST(Vector, TruncatedElementsOfTheCountedSizeAreEndOfData) {
  // The count fits the input but the input ends inside the elements.
  Vector<uint64_t> v;
  // Twenty bytes with the first set to 3: a count of 3, then 12 bytes, which is one and a half of
  // the three elements.
  std::istringstream is(std::string(20, '\0').replace(0, 1, "\x03"));
  buffer::BufferedReader r(is);
  EXPECT_THROW(v.ReadFrom(r), EOFError);
}

TEST(Vector, EqualAndCopyNew) {
  Vector<uint64_t> a{1, 2, 3}, prefix{1, 2}, other{1, 2, 4};
  // Compared in both directions, because a loop over the receiver's length alone would accept the
  // shorter vector against the longer one.
  EXPECT_FALSE(a.Equal(prefix));
  EXPECT_FALSE(prefix.Equal(a));
  EXPECT_FALSE(a.Equal(other));
  EXPECT_TRUE(a.Equal(a));
  Vector<Word> w{Word{1}, Word{2}}, wp{Word{1}};
  EXPECT_FALSE(w.Equal(wp));
  auto c = w.CopyNew();
  EXPECT_TRUE(c.Equal(w));
  // Writing through the copy and then reading the original shows that no element is shared.
  c[0].v = 100;
  EXPECT_EQ(w[0].v, 1u);
  EXPECT_FALSE(c.Equal(w));
}

TEST(Vector, ElementsWithoutCapabilitiesFailWithTheComplianceMessage) {
  Vector<NoCaps> v(2);
  EXPECT_EQ(What([&] { (void)v.BinarySize(); }),
            "vector component of type structs.NoCaps does not comply to structs.BinarySizer");
  EXPECT_THROW((void)v.CopyNew(), FatalError);
  EXPECT_THROW((void)v.Equal(v), FatalError);
  buffer::Buffer b = buffer::NewBufferSize(64);
  EXPECT_THROW(v.WriteTo(b), FatalError);
}

TEST(Matrix, KnownBytesAndRowLengths) {
  Matrix<uint64_t> m{{5}, {}};
  // 8 for the row count, 8 + 8 for the row holding 5, and 8 for the empty row's own count.
  EXPECT_EQ(m.BinarySize(), 32);
  const Bytes want = Cat({Le64(2), Le64(1), Le64(5), Le64(0)});
  EXPECT_EQ(m.MarshalBinary(), want);
  // Starts with a different shape, so leftovers from the old row would show after the read.
  Matrix<uint64_t> back{{1, 2, 3}};
  back.UnmarshalBinary(want);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], std::vector<uint64_t>{5});
  EXPECT_TRUE(back[1].empty());
  EXPECT_TRUE(back.Equal(m));
}

TEST(Matrix, EqualCopyAndForgedRows) {
  Matrix<uint32_t> a{{1, 2}, {3}}, b{{1, 2}}, c{{1, 2}, {4}};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  EXPECT_FALSE(a.Equal(c));
  auto d = a.CopyNew();
  EXPECT_TRUE(d.Equal(a));
  d[1][0] = 9;
  EXPECT_EQ(a[1][0], 3u);
  // Row count beyond what the bytes can hold; a bad row inside.
  Matrix<uint64_t> m{{7}};
  // Each row needs at least its own 8-byte count, so the 8 bytes left can hold one row at most,
  // far below 2^58.
  EXPECT_EQ(What([&] { m.UnmarshalBinary(Cat({Le64(uint64_t{1} << 58), Le64(0)})); }),
            "matrix row count 288230376151711744 exceeds the remaining input");
  // The single row claims two elements and has one. The message nests the row reader's prefix
  // around the buffer's own error.
  EXPECT_EQ(What([&] { m.UnmarshalBinary(Cat({Le64(1), Le64(2), Le64(0)})); }),
            "structs.Vector[uint64].ReadFrom: buffer.ReadAsUint64Slice[uint64]: vector length 2 exceeds the "
            "remaining input");
  EXPECT_EQ(m, (Matrix<uint64_t>{{7}}));
}

TEST(Matrix, LargeMatrixThroughStreams) {
  Matrix<uint64_t> m(3, std::vector<uint64_t>(3000));
  for (size_t i = 0; i < 3; i++) {
    // The factor 1000003 exceeds the row length, so no value occurs in two rows and a misplaced
    // row cannot go unnoticed.
    for (size_t j = 0; j < 3000; j++) m[i][j] = i * 1000003 + j;
  }
  std::ostringstream os;
  buffer::BufferedWriter w(os);
  EXPECT_EQ(m.WriteTo(w), m.BinarySize());
  // No flush is called here, so WriteTo must already have passed all 72032 bytes on to os.
  std::istringstream is(os.str());
  buffer::BufferedReader r(is);
  Matrix<uint64_t> back;
  EXPECT_EQ(back.ReadFrom(r), m.BinarySize());
  EXPECT_TRUE(back.Equal(m));
}

using WordMap = Map<uint64_t, Word>;

// Each entry gets a Word of its own, so two maps built here never share values. A repeated key
// keeps its last value.
WordMap Make(std::initializer_list<std::pair<uint64_t, uint64_t>> kv) {
  WordMap m;
  for (auto [k, v] : kv) m[k] = std::make_shared<Word>(Word{v});
  return m;
}

TEST(Map, SortedKeysAndFourByteCount) {
  WordMap m;
  // Inserted as 9, 3, 7, but the expected bytes list 3, 7, 9: output order must not depend on
  // insertion order.
  for (uint64_t k : {9, 3, 7}) m[k] = std::make_shared<Word>(Word{k * 10});
  Bytes count = {3, 0, 0, 0};
  const Bytes want = Cat({count, Le64(3), Le64(30), Le64(7), Le64(70), Le64(9), Le64(90)});
  EXPECT_EQ(m.BinarySize(), 4 + 3 * 16);
  EXPECT_EQ(m.MarshalBinary(), want);
}

TEST(Map, ReadReplacesContentsAndLastDuplicateWins) {
  WordMap m = Make({{1, 11}, {2, 22}});
  // Three entries are announced but key 5 comes twice, so two remain, with 55 replacing 50. The
  // old keys 1 and 2 must vanish.
  const Bytes in = Cat({Bytes{3, 0, 0, 0}, Le64(5), Le64(50), Le64(6), Le64(60), Le64(5), Le64(55)});
  m.UnmarshalBinary(in);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.count(1), 0u);
  EXPECT_EQ(m.at(5)->v, 55u);
  EXPECT_EQ(m.at(6)->v, 60u);
}

TEST(Map, BadInputLeavesTheMapUnchanged) {
  WordMap m = Make({{1, 11}});
  // Count beyond the input, truncated entry, missing count.
  EXPECT_THROW(m.UnmarshalBinary(Cat({Bytes{0xff, 0xff, 0xff, 0xff}, Le64(1)})), Error);
  // The first entry (1 -> 2) is complete and the second lacks its value. Had entries been stored
  // as they were read, key 1 would now hold 2 instead of 11.
  EXPECT_THROW(m.UnmarshalBinary(Cat({Bytes{2, 0, 0, 0}, Le64(1), Le64(2), Le64(3)})), EOFError);
  EXPECT_THROW(m.UnmarshalBinary(Bytes{1, 0}), EOFError);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(1)->v, 11u);
}

TEST(Map, CopyNewEqualAndRoundTrip) {
  WordMap m = Make({{4, 1}, {2, 3}});
  WordMap c = m.CopyNew();
  EXPECT_TRUE(c.Equal(m));
  // The values are shared pointers, so copying the pointers alone would pass Equal but fail here.
  EXPECT_NE(c.at(4).get(), m.at(4).get());
  c.at(4)->v = 9;
  EXPECT_FALSE(c.Equal(m));
  EXPECT_FALSE(m.Equal(Make({{4, 1}})));
  WordMap back;
  back.UnmarshalBinary(m.MarshalBinary());
  EXPECT_TRUE(back.Equal(m));
  WordMap withNull;
  // The key exists but has no value to ask for its size, which must raise an error rather than
  // dereference null.
  withNull[1] = nullptr;
  EXPECT_THROW((void)withNull.BinarySize(), FatalError);
}

TEST(SyncPool, ReusesObjectsAndMakesFreshOnes) {
  int made = 0;
  // Counting factory calls tells a reused object from a new one. The lambda refers to made, which
  // must therefore outlive the pool's use of it.
  auto pool = NewSyncPool<std::vector<uint64_t>>([&] {
    made++;
    return std::vector<uint64_t>(4);
  });
  auto a = pool->Get();
  EXPECT_EQ(made, 1);
  a[0] = 77;
  // Moving a vector hands over its storage, so seeing this address again after Put and Get proves
  // reuse.
  const uint64_t* p = a.data();
  pool->Put(std::move(a));
  auto b = pool->Get();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b[0], 77u);  // a pooled object keeps its last contents
  // b is still held and the pool is empty, so the factory has to run a second time.
  auto c = pool->Get();
  EXPECT_EQ(made, 2);

  auto words = NewSyncPoolUint64(1024);
  auto w = words->Get();
  EXPECT_EQ(w, std::vector<uint64_t>(1024, 0));
  EXPECT_THROW(NewSyncPoolUint64(-1), FatalError);
}

TEST(SyncPool, ConcurrentGetPut) {
  auto pool = NewSyncPoolUint64(16);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    ts.emplace_back([&pool, t] {
      for (int i = 0; i < 1000; i++) {
        auto v = pool->Get();
        v[0] = static_cast<uint64_t>(t);
        pool->Put(std::move(v));
      }
    });
  }
  for (auto& t : ts) t.join();
  // Each thread holds one vector at a time and returns it, so four threads need at most four, and
  // at least one is idle after the joins.
  EXPECT_GE(pool->Idle(), 1u);
  EXPECT_LE(pool->Idle(), 4u);
}

}  // namespace
}  // namespace zelkfhe::structs
