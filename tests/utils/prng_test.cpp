// The keyed generator's stream, the operating-system generator and RandInt.
//
// How the keyed stream is checked against the published construction: the
// stream must be BLAKE2Xb with the output length left open (length field
// 2^32-1) and no input absorbed. The expected bytes below were produced by
// the reference BLAKE2Xb implementation that ships with the published test
// vectors (its XOF constructor called with the "output length unknown"
// argument, i.e. the same 2^32-1 length field, then read without writing any
// input). blake2_test.cpp separately checks our BLAKE2Xb against the
// published fixed-length and open-length vectors, and the tests here check
// that KeyedPRNG reads exactly that XOF.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/errors.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::sampling {
namespace {

std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Seq(size_t n, uint8_t start = 0, int step = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + step * static_cast<int>(i));
  return v;
}

struct StreamCase {
  std::vector<uint8_t> key;
  const char* hex;
};

// Open-length BLAKE2Xb streams of the reference implementation.
const std::vector<StreamCase>& Streams() {
  static const std::vector<StreamCase> cases = {
      // key 00 01 .. 1f (a 32-byte seed, as the library uses), 160 bytes
      {Seq(32),
       "81774c0b7d0ced259644243682535a5f118748f61ea4ebac47afcad2efdd2c10"
       "9e0fac79583a09169fa9e7fc88e567d7e1c9c2cca79e129bf58cb38d105ada85"
       "23f32bd5d751b521810fe9fd5f5237d2415d84fe244f1911bc4c4b9e9e4266b2"
       "b639263ad4ee5550ed373d43e5bab97a7a6856e4bfbebf021a62d8075a2833fa"
       "c9f560fdeb7e2fc1aeba3dda433cb4c0f9118a87a5555f29ae846850b2bdec2e"},
      // empty key (unkeyed), 96 bytes
      {{},
       "bc2cc15201a9ffc24e7d4a7c18543125b5ffec88826ec25b0083ab69ba9680c8"
       "362b9226cbc7e799d8274f220ed85a04c68db8c918fe7581b19eec57668b5768"
       "8cea87d8cd19baa8cc508f07edf6f46ce1830b92bb80294de9075eddeb9cbb97"},
      // 64-byte key ff fe .. c0 (the longest accepted), 64 bytes
      {Seq(64, 0xff, -1),
       "e44d70f3d21b7b8ec805a0ebbae2d05c931ff40064781d98bcf4518597412ab5"
       "9a01f428b15a1d85f124872056d79b1fd2f37ec392b7b2ebfa3d5450f295e9b6"},
  };
  return cases;
}

TEST(KeyedPRNG, EqualsReferenceOpenLengthStream) {
  for (const auto& c : Streams()) {
    SCOPED_TRACE(c.key.size());
    const auto want = FromHex(c.hex);
    auto prng = NewKeyedPRNG(c.key);
    std::vector<uint8_t> got(want.size());
    EXPECT_EQ(prng->Read(got), static_cast<int64_t>(got.size()));
    EXPECT_EQ(got, want);
    // Uneven segments (crossing the 64-byte output blocks) give the same bytes.
    prng->Reset();
    std::vector<uint8_t> seg;
    for (size_t len : {1, 10, 6, 63, 2}) {
      std::vector<uint8_t> piece(std::min(len, want.size() - seg.size()));
      prng->Read(piece);
      seg.insert(seg.end(), piece.begin(), piece.end());
    }
    while (seg.size() < want.size()) {
      uint8_t b;
      prng->Read(std::span(&b, 1));
      seg.push_back(b);
    }
    EXPECT_EQ(seg, want);
  }
}

TEST(KeyedPRNG, UnkeyedFixedLengthReference) {
  // Reference BLAKE2Xb, no key, input "abc", fixed length 100.
  Blake2x x(100, {});
  const uint8_t abc[] = {'a', 'b', 'c'};
  x.Write(abc);
  std::vector<uint8_t> out(100);
  x.Read(out);
  EXPECT_EQ(out, FromHex("e0f82b71c07860b65be612d2633becc46596a6c12a8772b561adec35721b7a5c"
                         "44a7e075e8a3bc8c4fc8390a197be2085b4aa4385c207f24e46415defc659afd"
                         "73bacb288080b10849aeea386c60cd3fa04c9bcbfeebaed6e98634d696b9d5bd"
                         "ef0ad2c5"));
}

TEST(KeyedPRNG, SameKeySameStreamAndKeySensitivity) {
  auto key = Seq(32, 7);
  auto a = NewKeyedPRNG(key);
  auto b = NewKeyedPRNG(key);
  key[31] ^= 1;
  auto c = NewKeyedPRNG(key);
  std::vector<uint8_t> ra(1024), rb(1024), rc(1024);
  a->Read(ra);
  // 1024 bytes in one read equal 512 twice.
  b->Read(std::span(rb).first(512));
  b->Read(std::span(rb).subspan(512));
  c->Read(rc);
  EXPECT_EQ(ra, rb);
  EXPECT_NE(ra, rc);
}

TEST(KeyedPRNG, ResetRestartsAndKeyIsACopy) {
  const auto key = Seq(32, 1);
  auto p = NewKeyedPRNG(key);
  std::vector<uint8_t> first(100), later(100), again(100);
  p->Read(first);
  p->Read(later);
  EXPECT_NE(first, later);
  p->Reset();
  p->Read(again);
  EXPECT_EQ(first, again);

  auto k = p->Key();
  EXPECT_EQ(k, key);
  k[0] ^= 0xff;
  EXPECT_EQ(p->Key(), key);
}

TEST(KeyedPRNG, KeyLengthLimits) {
  EXPECT_THROW(NewKeyedPRNG(Seq(65)), Error);
  try {
    NewKeyedPRNG(Seq(65));
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "blake2b: invalid key size");
  }
  EXPECT_NO_THROW(NewKeyedPRNG({}));
}

TEST(KeyedPRNG, SharedByThreadsHandsOutDisjointSegments) {
  const auto key = Seq(32);
  auto shared = NewKeyedPRNG(key);
  constexpr int kThreads = 4, kReads = 64, kLen = 32;
  std::vector<std::vector<std::vector<uint8_t>>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kReads; i++) {
        std::vector<uint8_t> b(kLen);
        shared->Read(b);
        got[t].push_back(b);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every 32-byte segment of the single-reader stream was given out exactly once.
  auto ref = NewKeyedPRNG(key);
  std::multiset<std::string> want, have;
  for (int i = 0; i < kThreads * kReads; i++) {
    std::vector<uint8_t> b(kLen);
    ref->Read(b);
    want.insert(std::string(b.begin(), b.end()));
  }
  for (auto& v : got) {
    for (auto& b : v) have.insert(std::string(b.begin(), b.end()));
  }
  EXPECT_EQ(want, have);
}

TEST(ThreadSafePRNG, Reads) {
  auto p = NewThreadSafePRNG();
  EXPECT_EQ(p->Read(std::span<uint8_t>()), 0);
  std::vector<uint8_t> a(4096), b(4096);
  EXPECT_EQ(p->Read(a), 4096);
  p->Read(b);
  EXPECT_NE(a, b);
  // Not all zero and every byte value plausible: at least 200 distinct values.
  std::set<uint8_t> distinct(a.begin(), a.end());
  EXPECT_GT(distinct.size(), 200u);
  EXPECT_EQ(NewThreadSafePRNG().get(), p.get());
}

TEST(SamplingRandInt, RangeAndErrors) {
  EXPECT_THROW(RandInt(mpz_class(0)), FatalError);
  EXPECT_THROW(RandInt(mpz_class(-5)), FatalError);
  EXPECT_EQ(RandInt(mpz_class(1)), 0);
  std::set<long> seen;
  for (int i = 0; i < 400; i++) {
    mpz_class r = RandInt(mpz_class(5));
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 5);
    seen.insert(r.get_si());
  }
  EXPECT_EQ(seen.size(), 5u);
  mpz_class big = (mpz_class(1) << 200) + 12345;
  for (int i = 0; i < 50; i++) {
    mpz_class r = RandInt(big);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, big);
  }
}

TEST(RandUint64Below, DeterministicFromKeyedStream) {
  auto p1 = NewKeyedPRNG(Seq(32));
  auto p2 = NewKeyedPRNG(Seq(32));
  for (uint64_t bound : {uint64_t{1}, uint64_t{2}, uint64_t{12289}, ~uint64_t{0}}) {
    for (int i = 0; i < 20; i++) {
      uint64_t a = RandUint64Below(*p1, bound);
      EXPECT_LT(a, bound);
      EXPECT_EQ(a, RandUint64Below(*p2, bound));
    }
  }
  EXPECT_THROW(RandUint64Below(*p1, 0), FatalError);
}

}  // namespace
}  // namespace zelkfhe::sampling
