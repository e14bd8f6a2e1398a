/*
 * Checks the big-integer and big-float helpers: conversion from text and machine types, rounding,
 * logarithms, formatting and random draws. Many cases use values just past 64 bits or 53 bits,
 * where a detour through a machine word or a double would lose digits. Bad input to most
 * conversions raises FatalError, but SetString on a float returns false and keeps the old value.
 * Precision 0 passed to NewFloat means that the precision is taken from the argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "utils/bignum/bignum.h"

namespace zelkfhe::bignum {
namespace {

mpz_class Pow2(unsigned e) {
  mpz_class r = 1;
  mpz_mul_2exp(r.get_mpz_t(), r.get_mpz_t(), e);
  return r;
}

// The fallback text differs from the messages expected here, so a call that fails to throw shows
// up as a mismatch. Other exception types are not caught and fail the test by themselves.
template <class F>
std::string FatalMessage(F&& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no fatal error>";
}

TEST(NewInt, TextWithBaseDetection) {
  struct Case {
    const char* text;
    mpz_class want;
  };
  // Underscores may separate digits and may also follow a base prefix, as in "0x_ff". A leading
  // zero without a letter means octal: "017" is 15. Two entries exceed 64 bits, so the text can't
  // be parsed through a machine word.
  const std::vector<Case> cases = {
      {"0x100000000000000000000000000000000", Pow2(128)},
      {"17", 17},
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-17", -17},
      {"0xff", 255},
      {"0XFF", 255},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B11", 3},
      {"0o17", 15},
      {"017", 15},
      {"00", 0},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"18446744073709551616", Pow2(64)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewInt(c.text), c.want) << c.text;
    EXPECT_EQ(NewInt(std::string(c.text)), c.want) << c.text;
  }
}

// A literal is a char array rather than a pointer, so it goes through overload resolution
// separately from the const char* values above and must not end up as a bool.
TEST(NewInt, StringLiteralsAreText) {
  EXPECT_EQ(NewInt("17"), 17);
  EXPECT_EQ(NewInt("0x100000000000000000000000000000000"), Pow2(128));
}

TEST(NewInt, UnparsableTextIsFatal) {
  // "08" fails because the leading zero selects octal, which has no digit 8. Underscores must sit
  // singly between digits, and surrounding spaces are not skipped.
  for (const char* bad : {"", "-", "0x", "0b", "abc", "08", "0b2", "1.5", "1__0", "_1", "1_", " 1",
                          "1 ", "0x1g"}) {
    EXPECT_THROW(NewInt(bad), FatalError) << '"' << bad << '"';
  }
}

TEST(NewInt, MachineIntegersFloatsAndCopies) {
  EXPECT_EQ(NewInt(), 0);
  EXPECT_EQ(NewInt(nullptr), 0);
  EXPECT_EQ(NewInt(-5), -5);
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(NewInt(int64_t{-9223372036854775807LL - 1}), NewInt("-9223372036854775808"));
  EXPECT_EQ(NewInt(uint64_t{18446744073709551615ULL}), Pow2(64) - 1);
  EXPECT_EQ(NewInt(7u), 7);
  // Fractions are cut toward zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(NewInt(NewFloat(2.9, 53)), 2);
  EXPECT_EQ(NewInt(NewFloat(-2.9, 53)), -2);
  // 2^100 + 1 needs 101 bits; at precision 200 it is held exactly, so the conversion back must
  // return the final 1.
  Float big = NewFloat(Pow2(100) + 1, 200);
  EXPECT_EQ(NewInt(big), Pow2(100) + 1);
  mpz_class src = 123;
  mpz_class cp = NewInt(src);
  cp += 1;
  EXPECT_EQ(src, 123);
  EXPECT_EQ(NewInt(src * 2 + 1), 247);  // integer expressions are evaluated
  EXPECT_EQ(NewFloat(src * 2, 0).Float64(), 246.0);
}

TEST(NewInt, OtherKindsAreFatal) {
  EXPECT_EQ(FatalMessage([] { NewInt(1.5); }),
            "cannot Newint: accepted types are string, uint, uint64, int, int64, *big.Float, "
            "*big.Int, but is float64");
  EXPECT_EQ(FatalMessage([] { NewInt(true); }),
            "cannot Newint: accepted types are string, uint, uint64, int, int64, *big.Float, "
            "*big.Int, but is bool");
}

TEST(DivRound, Table) {
  struct Case {
    long a, b, want;
  };
  // Halves round away from zero, whatever the signs of the operands: 7/2 = 3.5 gives 4, -7/2 gives
  // -4 and -10/-4 = 2.5 gives 3. Other quotients go to the nearest integer, so 9/-4 = -2.25 gives
  // -2.
  const std::vector<Case> cases = {
      {7, 2, 4},  {-7, 2, -4}, {5, 3, 2},  {4, 3, 1},  {-5, -2, 3}, {7, -2, -4},
      {6, 3, 2},  {0, 5, 0},   {1, 3, 0},  {-1, 3, 0}, {1, 2, 1},   {-1, 2, -1},
      {2, 3, 1},  {-2, 3, -1}, {9, -4, -2}, {-10, -4, 3},
  };
  for (const Case& c : cases) {
    mpz_class i;
    DivRound(mpz_class(c.a), mpz_class(c.b), i);
    EXPECT_EQ(i, c.want) << c.a << "/" << c.b;
  }
}

TEST(DivRound, ResultMayAliasDividendAndZeroIsFatal) {
  mpz_class a = Pow2(130) + Pow2(65);  // (2^130 + 2^65) / 2^66 = 2^64 + 0.5 -> 2^64 + 1
  DivRound(a, Pow2(66), a);
  EXPECT_EQ(a, Pow2(64) + 1);
  mpz_class i;
  EXPECT_THROW(DivRound(mpz_class(1), mpz_class(0), i), FatalError);
}

TEST(Float, Log2MatchesLn2) {
  EXPECT_EQ(Log2(53).Float64(), 0.693147180559945309417232121458176568);
  EXPECT_EQ(Log2(53).Prec(), 53u);
  // The stored expansion is exact to the last bit at 4000 bits.
  for (unsigned prec : {64u, 128u, 1000u, 4000u}) {
    mpfr_t ref;
    mpfr_init2(ref, prec);
    mpfr_const_log2(ref, MPFR_RNDN);
    // Both values have the same precision, so comparing for equality is a check of every bit,
    // including the rounding of the last one.
    EXPECT_EQ(mpfr_cmp(ref, Log2(prec).raw()), 0) << prec;
    mpfr_clear(ref);
  }
}

TEST(Float, LogAndBase2Logarithm) {
  Float x = NewFloat(1024, 128);
  // Log2(prec) is the constant ln 2 at that precision, not a base-2 logarithm. Dividing the
  // natural logarithm by it changes the base: ln 1024 / ln 2 = 10.
  Float l2 = Log(x) / Log2(128);
  EXPECT_NEAR(l2.Float64(), 10.0, 1e-30);
  EXPECT_NEAR(Log(NewFloat(1.0, 64)).Float64(), 0.0, 0.0);
  EXPECT_NEAR(Exp(NewFloat(1.0, 64)).Float64(), std::exp(1.0), 1e-15);
}

TEST(NewFloat, KindsAndPrecision) {
  EXPECT_EQ(NewFloat(nullptr, 100).Sign(), 0);
  EXPECT_EQ(NewFloat(nullptr, 100).Prec(), 100u);
  EXPECT_EQ(NewFloat(-3, 10).Float64(), -3.0);
  // With precision 0, an int64_t gets 64 bits, a double 53, a big integer its own bit length
  // (2^200 + 1 needs 201) and a Float keeps what it had. A nonzero precision overrides this and
  // may round, as 20 bits does to 1/3.
  EXPECT_EQ(NewFloat(int64_t{1} << 62, 0).Prec(), 64u);
  EXPECT_EQ(NewFloat(0.1, 0).Prec(), 53u);
  EXPECT_EQ(NewFloat(0.1, 0).Float64(), 0.1);
  // 2^64 - 1 rounded to 53 bits is 2^64.
  EXPECT_EQ(NewFloat(uint64_t{18446744073709551615ULL}, 53).Int(), Pow2(64));
  EXPECT_EQ(NewFloat(uint64_t{18446744073709551615ULL}, 64).Int(), Pow2(64) - 1);
  EXPECT_EQ(NewFloat(Pow2(200) + 1, 0).Prec(), 201u);
  EXPECT_EQ(NewFloat(Pow2(200) + 1, 0).Int(), Pow2(200) + 1);
  Float f = NewFloat(1.0 / 3.0, 53);
  EXPECT_EQ(NewFloat(f, 0).Prec(), 53u);
  EXPECT_EQ(NewFloat(f, 20).Prec(), 20u);
  EXPECT_NE(NewFloat(f, 20).Float64(), f.Float64());
  EXPECT_EQ(FatalMessage([] { NewFloat(true, 53); }),
            "invalid x.(type): valide types are int, int64, uint, uint64, float64, *big.Int or "
            "*big.Float but is bool");
}

TEST(Float, ArithmeticUsesLargerPrecision) {
  Float a = NewFloat(1, 200);
  Float b = NewFloat(3, 10);
  Float q = a / b;
  EXPECT_EQ(q.Prec(), 200u);
  // The quotient 1/3 is rounded to 200 bits, yet multiplying by 3 rounds back to exactly 1.
  // Working at b's 10 bits would not give the precision checked above.
  Float back = q * b;
  EXPECT_EQ(back, a);
  Float s = NewFloat(2, 128);
  // The receiver is also the operand, so Sqrt must cope with overwriting its own input. At 128
  // bits, squaring the root again misses 2 by less than 1e-37.
  s.Sqrt(s);
  Float d = s * s - NewFloat(2, 128);
  d.Abs(d);
  EXPECT_LT(d.Float64(), 1e-37);
  EXPECT_NE(s.Float64(), 0.0);
  EXPECT_TRUE(NewFloat(1, 64) < NewFloat(2, 64));
  EXPECT_EQ((-NewFloat(5, 64)).Int(), -5);
}

TEST(Float, TextAndParse) {
  EXPECT_EQ(NewFloat(1, 128).Text('e', 39), "1.000000000000000000000000000000000000000e+00");
  EXPECT_EQ(NewFloat(nullptr, 128).Text('e', 39),
            "0.000000000000000000000000000000000000000e+00");
  EXPECT_EQ(NewFloat(-1234.5, 64).Text('e', 3), "-1.234e+03");  // ties to even
  EXPECT_EQ(NewFloat(2.5, 64).Text('f', 2), "2.50");
  Float third = NewFloat(1, 128) / NewFloat(3, 128);
  Float back = NewFloat(nullptr, 128);
  // Hexadecimal text with 39 digits after the point carries 156 bits, more than the 128 stored, so
  // the round trip is exact even though 1/3 was rounded.
  ASSERT_TRUE(back.SetString(third.Text('x', 39)));
  EXPECT_EQ(back, third);
  ASSERT_TRUE(back.SetString("-2.5e3"));
  EXPECT_EQ(back.Float64(), -2500.0);
  // Unlike NewInt, this parser takes no underscores. The start value 7 shows that a failed parse
  // writes nothing.
  for (const char* bad : {"", "abc", "1.5x", "nan", " 1", "1_0"}) {
    Float f = NewFloat(7, 64);
    EXPECT_FALSE(f.SetString(bad)) << bad;
    EXPECT_EQ(f.Float64(), 7.0);
  }
}

TEST(Float, WordConversionsSaturate) {
  EXPECT_EQ(NewFloat(-2.9, 53).Int64(), -2);
  // 2^70 is clamped to the largest value of the target type instead of wrapping, and negative
  // values become 0 in Uint64. 2^63 is too big for int64_t but still fits uint64_t, so it must
  // come through unchanged.
  EXPECT_EQ(NewFloat(Pow2(70), 0).Int64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(NewFloat(-1.0, 53).Uint64(), 0u);
  EXPECT_EQ(NewFloat(Pow2(70), 0).Uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(NewFloat(Pow2(63), 0).Uint64(), uint64_t{1} << 63);
}

TEST(RandInt, RejectsDrawsAtOrAboveMax) {
  // max = 1000: 10 bits, two bytes with the top byte masked to 2 bits.
  std::vector<uint8_t> stream = {0xFF, 0xFF, 0x01, 0x02};
  size_t pos = 0;
  ByteSource src = [&](std::span<uint8_t> out) {
    // at() throws once the four bytes are used up, so an extra draw would fail the test instead of
    // reading past the end.
    for (uint8_t& b : out) b = stream.at(pos++);
  };
  // The first draw, 0xFF 0xFF, masks to 0x3FF = 1023, which is not below 1000 and is dropped. The
  // second is read big-endian as 0x0102 = 258 and accepted, so all four bytes are consumed.
  EXPECT_EQ(RandInt(src, mpz_class(1000)), 258);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(RandInt(src, mpz_class(1)), 0);  // reads nothing
  EXPECT_EQ(pos, 4u);
}

TEST(RandInt, FailingSourceAndBadBoundAreFatal) {
  ByteSource failing = [](std::span<uint8_t>) { throw Error("boom"); };
  // The source's own text, "boom", does not reach the caller: its Error is replaced by a
  // FatalError with a fixed message. A bound of 0 is fatal even with a working source, as no
  // integer lies in [0, 0).
  EXPECT_EQ(FatalMessage([&] { RandInt(failing, mpz_class(10)); }), "error: crypto/rand/bigint");
  ByteSource zeros = [](std::span<uint8_t> out) { std::memset(out.data(), 0, out.size()); };
  EXPECT_THROW(RandInt(zeros, mpz_class(0)), FatalError);
}

TEST(WordConversions, Uint64OfAndFromUint64) {
  // Uint64Of returns the low 64 bits of the absolute value: 2^64 + 5 gives 5, and -7 gives 7
  // rather than the two's complement 2^64 - 7.
  EXPECT_EQ(Uint64Of(Pow2(64) + 5), 5u);
  EXPECT_EQ(Uint64Of(mpz_class(-7)), 7u);
  EXPECT_EQ(Uint64Of(mpz_class(0)), 0u);
  EXPECT_EQ(FromUint64(~uint64_t{0}), Pow2(64) - 1);
}

}  // namespace
}  // namespace zelkfhe::bignum
