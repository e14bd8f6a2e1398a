/*
 * Checks the text and binary forms of ciphertext metadata, the number parser behind its flags, and
 * the scale type it embeds. The binary form is the JSON text itself, with a fixed length of 277
 * bytes, so several tests count characters as well as compare content. A typical test builds an
 * object, encodes it, reads the text back into a fresh object and compares the two. Failing reads
 * start from a receiver holding a known value, which shows whether a refused input changed it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/rlwe/element.h"
#include "core/rlwe/metadata.h"
#include "rlwe/rlwe_test_util.h"
#include "utils/buffer/stream.h"

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

// Zero with 39 decimals takes 45 characters: 2 for "0.", 39 digits and 4 for the exponent. An
// absent Mod is written as this same text, so it takes as much room as a present one.
const std::string kZero = "0.000000000000000000000000000000000000000e+00";

// The sizes nest. A scale is 10 + 45 + 9 + 45 + 2 = 111 characters, the plaintext part 195 and the
// ciphertext part 38. The outer braces, keys and comma add 44, which gives 277. Changing any key
// name or digit count shifts these totals and breaks the fixed-size read. IsNTT is "0x01" because
// MakeParams sets NTTFlag by default.
TEST(MetaData, FixedSizeTextsOfANewCiphertext) {
  Parameters params = MakeParams(9, {12289});
  Ciphertext ct = NewCiphertext(params, 1);
  const std::string want =
      "{\"PlaintextMetaData\":{\"Scale\":{\"Value\":\"" + kZero + "\",\"Mod\":\"" + kZero +
      "\"},\"IsBatched\":\"0x00\",\"IsBitReversed\":\"0x00\",\"LogDimensions\":[\"0x00\",\"0x00\"]},"
      "\"CiphertextMetaData\":{\"IsNTT\":\"0x01\",\"IsMontgomery\":\"0x00\"}}";
  EXPECT_EQ(ct.MarshalJSON(), want);
  EXPECT_EQ(want.size(), 277u);
  const MetaData& md = *ct.MetaData;
  EXPECT_EQ(md.BinarySize(), 277);
  EXPECT_EQ(md.PlaintextMetaData::MarshalJSON().size(), 195u);
  EXPECT_EQ(md.PlaintextMetaData::BinarySize(), 195);
  EXPECT_EQ(md.CiphertextMetaData::MarshalJSON(), "{\"IsNTT\":\"0x01\",\"IsMontgomery\":\"0x00\"}");
  EXPECT_EQ(md.CiphertextMetaData::BinarySize(), 38);
  EXPECT_EQ(md.Scale.MarshalJSON().size(), 111u);
  EXPECT_EQ(md.Scale.BinarySize(), 111);
  EXPECT_EQ(NewScale(1).MarshalJSON(),
            "{\"Value\":\"1.000000000000000000000000000000000000000e+00\",\"Mod\":\"" + kZero + "\"}");
}

TEST(MetaData, FlagsAndDimensionsRoundTrip) {
  MetaData md;
  md.IsNTT = true;
  md.IsBatched = true;
  // A negative log dimension is stored as its two's complement byte, so -1 becomes "0xff" and must
  // come back as -1, not 255. LogSlots adds both entries, -1 + 3 = 2, which gives 2^2 = 4 slots.
  md.LogDimensions = {-1, 3};
  md.Scale = NewScale(1 << 20);
  md.Scale.Mod = mpz_class(65537);
  std::string s = md.MarshalJSON();
  EXPECT_EQ(s.size(), 277u);
  EXPECT_NE(s.find("\"LogDimensions\":[\"0xff\",\"0x03\"]"), std::string::npos);
  EXPECT_NE(s.find("\"IsBatched\":\"0x01\""), std::string::npos);
  MetaData back;
  back.UnmarshalBinary(md.MarshalBinary());
  EXPECT_TRUE(back.Equal(md));
  EXPECT_EQ(back.LogDimensions, (Dimensions{-1, 3}));
  ASSERT_TRUE(back.Scale.Mod.has_value());
  EXPECT_EQ(*back.Scale.Mod, 65537);
  EXPECT_EQ(back.LogSlots(), 2);
  EXPECT_EQ(back.Slots(), 4);

  std::vector<uint8_t> out;
  buffer::BufferedWriter w(out);
  EXPECT_EQ(md.WriteTo(w), 277);
  // Flush moves whatever the writer still buffers into out; reading before it could find fewer
  // than 277 bytes.
  w.Flush();
  buffer::BufferedReader r{std::span<const uint8_t>(out)};
  MetaData back2;
  EXPECT_EQ(back2.ReadFrom(r), 277);
  EXPECT_TRUE(back2.Equal(md));
}

// The fixed-size binary read takes only the text the writer produces: a
// text that parses but re-encodes differently is refused and leaves the
// receiver as it was (the JSON reader stays lenient).
TEST(MetaData, ReadFromRefusesTextsTheWriterDoesNotProduce) {
  MetaData md;
  md.IsNTT = true;
  const std::string good = md.MarshalJSON();
  ASSERT_EQ(good.size(), 277u);
  struct Case {
    const char* name;
    std::string from, to;
  };
  // Each replacement has the length of the text it replaces, so the refusal can't come from a
  // wrong size. Each one also parses to a value that is written differently: "0x02" reads as a
  // cleared flag and would be written "0x00", while "0X01" would be written "0x01".
  const Case cases[] = {{"scale -.000", "\"Value\":\"0.", "\"Value\":\"-."},
                        {"flag 0x02", "\"IsBatched\":\"0x00\"", "\"IsBatched\":\"0x02\""},
                        {"flag 0X01", "\"IsNTT\":\"0x01\"", "\"IsNTT\":\"0X01\""},
                        {"dimension 0b00", "[\"0x00\"", "[\"0b00\""}};
  for (const Case& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    ASSERT_EQ(text.size(), good.size()) << c.name;
    MetaData lenient;
    EXPECT_NO_THROW(lenient.UnmarshalJSON(text)) << c.name;
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    buffer::SpanReader r{std::span<const uint8_t>(bytes)};
    MetaData back;
    // This is a marker: the text carries IsMontgomery as "0x00", so storing the parsed result
    // before the canonical check would clear it. IsNTT, false here, shows the same from the other
    // side wherever the text sets it.
    back.IsMontgomery = true;
    EXPECT_EQ(ThrownMessage<Error>([&] { back.ReadFrom(r); }),
              "MetaData: ReadFrom: metadata text not in its canonical form")
        << c.name;
    EXPECT_TRUE(back.IsMontgomery) << c.name;
    EXPECT_FALSE(back.IsNTT) << c.name;
  }
  const std::vector<uint8_t> bytes(good.begin(), good.end());
  buffer::SpanReader r{std::span<const uint8_t>(bytes)};
  MetaData back;
  EXPECT_EQ(back.ReadFrom(r), 277);
  EXPECT_TRUE(back.Equal(md));
}

// A flag is true only when its number equals 1, in whatever base it is written: "0b1" sets it,
// while "0x02" clears it even if it was set before. A text that is no number raises an error
// instead of reading as false.
TEST(MetaData, FlagTextsAreReadAsValueEqualsOne) {
  CiphertextMetaData c;
  c.IsNTT = true;
  c.UnmarshalJSON("{\"IsNTT\":\"0x00\",\"IsMontgomery\":\"0x01\"}");
  EXPECT_FALSE(c.IsNTT);
  EXPECT_TRUE(c.IsMontgomery);
  c.UnmarshalJSON("{\"IsNTT\":\"0x02\",\"IsMontgomery\":\"0b1\"}");
  EXPECT_FALSE(c.IsNTT);
  EXPECT_TRUE(c.IsMontgomery);
  EXPECT_EQ(ThrownMessage<Error>([&] { c.UnmarshalJSON("{\"IsNTT\":\"0xzz\",\"IsMontgomery\":\"0x01\"}"); }),
            "hexconv: unsuccessful SetString");
  EXPECT_TRUE(c.IsMontgomery);
}

TEST(MetaData, Hexconv) {
  struct C {
    const char* in;
    uint64_t want;
  };
  // The base follows the prefix, and a bare leading zero means octal, so "017" is 15. The sign is
  // dropped, and only the low 64 bits remain: 2^64 + 1 gives 1.
  for (const C& c : std::vector<C>{{"0x01", 1},
                                   {"0xff", 255},
                                   {"0o17", 15},
                                   {"0b101", 5},
                                   {"42", 42},
                                   {"017", 15},
                                   {"0", 0},
                                   {"-0x03", 3},
                                   {"0x10000000000000001", 1}}) {
    EXPECT_EQ(hexconv(c.in), c.want) << c.in;
  }
  for (const char* bad : {"", "0x", "abc", "0b2", "1 2"}) EXPECT_THROW(hexconv(bad), Error) << bad;
}

TEST(Scale, Arithmetic) {
  Scale a = NewScale(7);
  a.Mod = mpz_class(11);
  Scale b = NewScale(5);
  // Only a has a modulus, and the result takes it over. The product is 35 mod 11 = 2. Division
  // multiplies by the inverse: 5·9 = 45 = 1 mod 11, so 7/5 becomes 7·9 = 63 = 8 mod 11.
  Scale m = a.Mul(b);
  EXPECT_EQ(m.Float64(), 2.0);
  ASSERT_TRUE(m.Mod.has_value());
  EXPECT_EQ(*m.Mod, 11);
  EXPECT_EQ(a.Div(b).Float64(), 8.0);
  EXPECT_EQ(NewScale(3.0).Mul(NewScale(0.5)).Float64(), 1.5);
  EXPECT_EQ(NewScale(3.0).Div(NewScale(2.0)).Float64(), 1.5);
  // Log2Delta measures agreement in bits: a gap of 2^-20 between values near 1 gives about 20.
  // InDelta then accepts a demand of 19.9 bits.
  EXPECT_NEAR(NewScale(1.0).Log2Delta(NewScale(1.0 + std::ldexp(1.0, -20))), 20.0, 1e-5);
  EXPECT_TRUE(NewScale(1.0).InDelta(NewScale(1.0 + std::ldexp(1.0, -20)), 19.9));
  // BigInt rounds to the nearest integer, with the half going up here: 2.5 gives 3 and 2.4 gives
  // 2.
  EXPECT_EQ(NewScale(2.5).BigInt(), 3);
  EXPECT_EQ(NewScale(2.4).BigInt(), 2);
  EXPECT_EQ(NewScale(1024).Log2(), 10.0);
  EXPECT_EQ(NewScale(3).Cmp(NewScale(4)), -1);
  EXPECT_EQ(NewScale(3).Max(NewScale(4)).Float64(), 4.0);
  EXPECT_EQ(NewScale(3).Min(NewScale(4)).Float64(), 3.0);
  bignum::Float f;
  f.SetPrec(200);
  f.SetFloat64(1.5);
  EXPECT_TRUE(NewScale(1.5).Equal(NewScale(f)));
  EXPECT_TRUE(NewScale(mpz_class(9)).Equal(NewScale(9u)));
}

TEST(Scale, ConversionFailures) {
  EXPECT_EQ(ThrownMessage<FatalError>([] { NewScale(-1); }), "scale cannot be negative, but is -1.000000");
  EXPECT_EQ(ThrownMessage<FatalError>([] { NewScale(-1.0); }),
            "scale cannot be negative, NaN or Inf, but is -1.000000");
  EXPECT_THROW(NewScale(std::nan("")), FatalError);
  EXPECT_THROW(NewScale(mpz_class(-3)), FatalError);
  EXPECT_THROW(NewScale(std::string("x")), FatalError);
}

TEST(Scale, UnparsableTextIsAnErrorAndLeavesTheScale) {
  Scale s = NewScale(3.0);
  s.Mod = mpz_class(7);
  const std::string good = s.MarshalJSON();
  // In the third text Value is valid and only Mod fails, so both must be parsed before either is
  // stored. Comparing the whole JSON afterwards covers Value and Mod together.
  for (const std::string& bad : {std::string("{\"Value\":\"abc\",\"Mod\":\"0\"}"), std::string("{\"Value\":\"1\"}"),
                                std::string("{\"Value\":\"1\",\"Mod\":\"zz\"}"), std::string("[]"), std::string("{")}) {
    EXPECT_THROW(s.UnmarshalJSON(bad), Error) << bad;
    EXPECT_EQ(s.MarshalJSON(), good) << bad;
  }
  EXPECT_EQ(ThrownMessage<Error>([&] { s.UnmarshalJSON("{\"Value\":\"1\",\"Mod\":\"zz\"}"); }),
            "Scale: UnmarshalJSON: s.Mod != exact");
  // A zero modulus leaves Mod as it was.
  s.UnmarshalJSON("{\"Value\":\"5.0e+00\",\"Mod\":\"" + kZero + "\"}");
  EXPECT_EQ(s.Float64(), 5.0);
  ASSERT_TRUE(s.Mod.has_value());
  EXPECT_EQ(*s.Mod, 7);
}

}  // namespace
}  // namespace zelkfhe::rlwe
