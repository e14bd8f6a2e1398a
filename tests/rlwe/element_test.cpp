/*
 * Checks the containers that hold ciphertexts and plaintexts: their byte format, their shape rules
 * and which views share memory. The binary tests fix the layout (flag, metadata text, polynomial
 * count, polynomials) by exact sizes and offsets, and later tests patch bytes at those offsets to
 * forge bad input. A failed read must throw and leave the receiver as it was. The remaining tests
 * cover resizing, the level limits and the difference between a view and a copy.
 */
#include <gtest/gtest.h>

#include "core/rlwe/element.h"
#include "rlwe/rlwe_test_util.h"
#include "utils/buffer/stream.h"
#include "utils/buffer/writer.h"

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

// Fills the rows from a linear congruential sequence that wraps modulo 2^64. The full state is
// carried on and only the stored value is reduced, so equal seeds give equal contents below q.
void fill(Element<ring::Poly>& el, uint64_t seed, uint64_t q) {
  for (auto& p : el.Value)
    for (auto& row : p.Coeffs)
      for (auto& c : row) c = (seed = seed * 6364136223846793005ull + 1442695040888963407ull) % q;
}

TEST(Element, BinaryFormOfACiphertext) {
  Parameters params = MakeParams(9, {12289});
  Ciphertext ct = NewCiphertext(params, 1, 0);
  ASSERT_EQ(ct.Value.size(), 2u);
  EXPECT_EQ(ct.Level(), 0);
  EXPECT_EQ(ct.N(), 512);
  EXPECT_EQ(ct.LogN(), 9);
  EXPECT_TRUE(ct.IsNTT());
  fill(ct, 1, 12289);
  // Flag, metadata text, polynomial count, then two polynomials of row count, row length and 512
  // words: 286 + 2 · 4112 = 8510 bytes.
  const int64_t want = 1 + 277 + 8 + 2 * (8 + 8 + 8 * 512);
  EXPECT_EQ(ct.BinarySize(), want);
  std::vector<uint8_t> bin = ct.MarshalBinary();
  ASSERT_EQ(static_cast<int64_t>(bin.size()), want);
  EXPECT_EQ(bin[0], 1);
  EXPECT_EQ(std::string(bin.begin() + 1, bin.begin() + 278), ct.MarshalJSON());
  EXPECT_EQ(bin[278], 2);  // polynomial count
  Ciphertext back;
  back.UnmarshalBinary(bin);
  EXPECT_TRUE(back.Equal(ct));

  // Flag 0: the receiver keeps its metadata.
  Element<ring::Poly> bare(nullptr, ct.Value);
  std::vector<uint8_t> noMeta = bare.MarshalBinary();
  EXPECT_EQ(noMeta.size(), static_cast<size_t>(want - 277));
  // The receiver starts with one polynomial and a flag the sender never had. Reading must grow it
  // to two polynomials yet keep IsMontgomery, as the input carries no metadata.
  Ciphertext other = NewCiphertext(params, 0);
  other.MetaData->IsMontgomery = true;
  other.UnmarshalBinary(noMeta);
  EXPECT_TRUE(other.MetaData->IsMontgomery);
  EXPECT_TRUE(other.Value[1].Equal(ct.Value[1]));
}

TEST(Element, QPElementBinaryRoundTrip) {
  Parameters params = MakeGenParams(9, {30, 30}, {31});
  Element<ringqp::Poly> el(std::make_shared<MetaData>(), {params.RingQP().NewPoly(), params.RingQP().NewPoly()});
  // A nonzero word in the P part of the second polynomial makes the comparison fail if the P rows
  // get lost on the way.
  el.Value[1].P.Coeffs[0][3] = 77;
  EXPECT_EQ(el.LevelQ(), 1);
  EXPECT_EQ(el.LevelP(), 0);
  Element<ringqp::Poly> back;
  back.UnmarshalBinary(el.MarshalBinary());
  EXPECT_TRUE(back.Equal(el));
  EXPECT_THROW(back.Resize(1, 0), FatalError);
  Ciphertext ct = NewCiphertext(params, 1);
  EXPECT_EQ(ThrownMessage<FatalError>([&] { (void)ct.LevelP(); }), "cannot levelP on Element[ring.Poly]");
}

TEST(Element, MalformedBytesAreRefused) {
  Parameters params = MakeParams(9, {12289});
  Ciphertext ct = NewCiphertext(params, 1);
  std::vector<uint8_t> bin = ct.MarshalBinary();
  // Each variant is the valid encoding with one byte changed, so a refusal can be traced to that
  // byte alone.
  auto withByte = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b = bin;
    b[at] = v;
    return b;
  };
  // Second polynomial with two rows (a shape that differs from the first).
  Element<ring::Poly> mixed(nullptr, {ring::NewPoly(512, 0), ring::NewPoly(512, 1)});
  // Rows of 12 words: not a ring degree.
  Element<ring::Poly> odd(nullptr, {ring::NewPoly(12, 0)});
  // Byte 10 lies inside the metadata text, which spans bytes 1 to 277. The count fills bytes 278
  // to 285 in little-endian order, so 0x10 in its top byte gives 2^60 + 2 polynomials.
  const std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(bin.begin(), bin.end() - 1),  // truncated
      withByte(0, 2),                                    // bad flag
      withByte(278 + 7, 0x10),                           // huge polynomial count
      withByte(10, '!'),                                 // broken metadata text
      mixed.MarshalBinary(),
      odd.MarshalBinary(),
      {},
  };
  for (size_t i = 0; i < bad.size(); i++) {
    Ciphertext target = ct.CopyNew();
    EXPECT_THROW(target.UnmarshalBinary(bad[i]), Error) << i;
    // The receiver held valid data before the call, so this detects a reader that stores fields
    // before the whole input has been accepted.
    EXPECT_TRUE(target.Equal(ct)) << i;
  }
}

// On a stream of unknown length a forged count meets the end of the data,
// not a huge allocation.
TEST(Element, ForgedCountOnAStream) {
  Parameters params = MakeParams(9, {12289});
  Ciphertext ct = NewCiphertext(params, 1);
  std::vector<uint8_t> bin = ct.MarshalBinary();
  // Byte 5 of the little-endian count has weight 2^40 and 0x40 is 64, so the reader sees 2^46 + 2
  // polynomials.
  bin[278 + 5] = 0x40;  // count 2^40 + 2
  size_t off = 0;
  // Hands out what is left, at most the size asked for, and returns 0 once the data is used up.
  buffer::BufferedReader r([&](std::span<uint8_t> p) -> int64_t {
    size_t k = std::min(p.size(), bin.size() - off);
    std::copy_n(bin.begin() + static_cast<long>(off), k, p.begin());
    off += k;
    return static_cast<int64_t>(k);
  });
  // With the length unknown, the count cannot be compared with the remaining bytes beforehand;
  // without this the test would take another path.
  ASSERT_EQ(r.Remaining(), -1);
  Ciphertext target = ct.CopyNew();
  EXPECT_THROW(target.ReadFrom(r), Error);
  EXPECT_TRUE(target.Equal(ct));
}

TEST(Element, ResizeAndLevels) {
  Parameters params = MakeGenParams(9, {30, 30, 30}, {});
  Ciphertext ct = NewCiphertext(params, 1);
  ct.Resize(2, 2);
  EXPECT_EQ(ct.Degree(), 2);
  EXPECT_EQ(ct.Value[2].Level(), 2);
  // Shrinks both ways at once: one polynomial with two rows remains.
  ct.Resize(0, 1);
  EXPECT_EQ(ct.Degree(), 0);
  EXPECT_EQ(ct.Level(), 1);
  // Three moduli allow levels 0 to 2, so -1 and 3 are the nearest values outside on either side.
  EXPECT_EQ(ThrownMessage<FatalError>([&] { NewCiphertext(params, 1, -1); }), "level cannot be negative");
  EXPECT_EQ(ThrownMessage<FatalError>([&] { NewCiphertext(params, 1, 3); }), "level cannot be larger than max level");
  EXPECT_EQ(NewPlaintext(params).Level(), 2);
}

TEST(Element, ViewsShareRowsAndMetadata) {
  Parameters params = MakeGenParams(9, {30, 30}, {});
  Ciphertext ct = NewCiphertext(params, 1);
  // The plaintext is a view of polynomial 0: it holds the same metadata pointer and the same rows,
  // so a write through it changes the ciphertext.
  Plaintext pt = ct.Plaintext();
  EXPECT_EQ(pt.MetaData, ct.MetaData);
  pt.Value.Coeffs[1][5] = 99;
  EXPECT_EQ(ct.Value[0].Coeffs[1][5], 99u);
  EXPECT_TRUE(pt.Polys()[0].Coeffs[1].SameArray(pt.Value.Coeffs[1]));

  std::vector<ring::Poly> polys = {ring::NewPoly(512, 1), ring::NewPoly(512, 0)};
  // Each polynomial needs at least level + 1 rows. The second has one, so level 1 fails on index
  // 1, while level 0 works and uses the given rows without copying.
  EXPECT_EQ(ThrownMessage<Error>([&] { NewCiphertextAtLevelFromPoly(1, polys); }),
            "cannot NewCiphertextAtLevelFromPoly: cannot NewElementAtLevelFromPoly: provided ring.Poly[1] level is "
            "too small");
  Ciphertext v = NewCiphertextAtLevelFromPoly(0, polys);
  EXPECT_EQ(v.Level(), 0);
  EXPECT_TRUE(v.Value[0].Coeffs[0].SameArray(polys[0].Coeffs[0]));
  ASSERT_NE(v.MetaData, nullptr);

  Plaintext copy = pt.CopyNew();
  EXPECT_TRUE(copy.Equal(pt));
  // Only the copy may change here; its Polys() must also refer to its own rows and not to those of
  // pt.
  copy.Value.Coeffs[0][0] = 1;
  EXPECT_FALSE(copy.Equal(pt));
  EXPECT_EQ(copy.Polys()[0].Coeffs[0][0], 1u);
  Plaintext back;
  back.UnmarshalBinary(pt.MarshalBinary());
  EXPECT_TRUE(back.Equal(pt));
}

}  // namespace
}  // namespace zelkfhe::rlwe
