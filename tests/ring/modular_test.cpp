/*
 * Checks the one-word modular arithmetic by comparing each reduction with the remainder of a
 * 128-bit product or with a known answer. The precomputed constants are checked first, since the
 * products, form conversions and powers tested afterwards take them as arguments. Exact results
 * must equal the remainder, while lazy ones need only be congruent and below 2q. Random operands
 * come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>

#include "ring/modular_reduction.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

using u128 = unsigned __int128;

// Primes of 20 to 62 bits (and a few odd composites where only Barrett applies).
const uint64_t kPrimes[] = {
    786433ULL,                // 20 bits
    12289ULL,                 // 14 bits
    134215681ULL,             // 27 bits
    1152921504606584833ULL,   // 60 bits
    288230376151388161ULL,    // 58 bits
    2305843009213693951ULL,   // 2^61 - 1
    4611686018427387847ULL,   // 62 bits
};

// The constant is floor(2^128 / q), high word first. For q = 2^61 - 1 the quotient is 2^67 + 2^6,
// hence the words 8 and 0x40.
TEST(ModularTest, BarrettConstantKnownAnswers) {
  struct Case {
    uint64_t q, hi, lo;
  } cases[] = {
      {12289, 0x55538e425e9e0ULL, 0x75fd8ab7c6d68632ULL},
      {134215681, 0x20001ffc1fULL, 0xf82074217012ebe4ULL},
      {288230376151388161ULL, 0x40ULL, 0x4efff000ULL},
      {2305843009213693951ULL, 0x8ULL, 0x40ULL},
      {3, 0x5555555555555555ULL, 0x5555555555555555ULL},
      {1, 0, 0},  // 2^128 truncated to two words
  };
  for (const auto& c : cases) {
    auto u = GenBRedConstant(c.q);
    EXPECT_EQ(u[0], c.hi) << c.q;
    EXPECT_EQ(u[1], c.lo) << c.q;
  }
  EXPECT_THROW(GenBRedConstant(0), FatalError);
}

TEST(ModularTest, MontgomeryConstant) {
  EXPECT_EQ(GenMRedConstant(12289), 0xd050fe5008ffd001ULL);
  EXPECT_EQ(GenMRedConstant(288230376151388161ULL), 0x41395f086104f001ULL);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 200; i++) {
    // Only odd numbers have an inverse modulo 2^64, so the low bit is forced; q need not be prime.
    // The product below wraps, which is the reduction modulo 2^64.
    uint64_t q = rng() | 1;
    EXPECT_EQ(q * GenMRedConstant(q), 1ULL) << q;
  }
}

TEST(ModularTest, BarrettProducts) {
  std::mt19937_64 rng(2);
  const uint64_t edge[] = {0, 1, 2, ~0ULL, ~0ULL - 1, 1ULL << 63};
  for (uint64_t q : kPrimes) {
    const auto u = GenBRedConstant(q);
    auto check = [&](uint64_t x, uint64_t y) {
      const uint64_t want = static_cast<uint64_t>(static_cast<u128>(x) * y % q);
      // A failed ASSERT leaves only this lambda, so the loops go on with the next pair.
      ASSERT_EQ(BRed(x, y, q, u), want) << q << " " << x << " " << y;
      const uint64_t lazy = BRedLazy(x, y, q, u);
      ASSERT_LT(lazy, 2 * q);
      ASSERT_EQ(lazy % q, want);
    };
    for (uint64_t x : edge)
      for (uint64_t y : edge) check(x, y);
    for (int i = 0; i < 2000; i++) check(rng(), rng());
    for (uint64_t x : edge) {
      ASSERT_EQ(BRedAdd(x, q, u), x % q);
      ASSERT_LT(BRedAddLazy(x, q, u), 2 * q);
      ASSERT_EQ(BRedAddLazy(x, q, u) % q, x % q);
    }
    for (int i = 0; i < 2000; i++) {
      uint64_t x = rng();
      ASSERT_EQ(BRedAdd(x, q, u), x % q);
    }
  }
}

TEST(ModularTest, MontgomeryReductionAndForms) {
  std::mt19937_64 rng(3);
  for (uint64_t q : kPrimes) {
    const auto u = GenBRedConstant(q);
    const uint64_t qInv = GenMRedConstant(q);
    const uint64_t r64 = static_cast<uint64_t>((static_cast<u128>(1) << 64) % q);
    EXPECT_EQ(MForm(1, q, u), r64);
    // Lazy Montgomery results lie in 1 .. 2q - 1, so a zero product comes out as q; only MRed
    // brings it to 0.
    EXPECT_EQ(MRedLazy(0, 12345 % q, q, qInv), q);
    EXPECT_EQ(MRed(0, 12345 % q, q, qInv), 0u);
    for (int i = 0; i < 2000; i++) {
      const uint64_t a = rng();
      // Keeping b below q bounds a * b by q * 2^64, which the 2q bound on the lazy result needs
      // when a is any word.
      const uint64_t b = rng() % q;
      // MRed(MForm(a), b) = a*b mod q.
      const uint64_t am = MForm(a, q, u);
      ASSERT_EQ(am, static_cast<uint64_t>((static_cast<u128>(a % q) << 64) % q));
      const uint64_t aml = MFormLazy(a, q, u);
      ASSERT_LT(aml, 2 * q);
      ASSERT_EQ(aml % q, am);
      const uint64_t want = static_cast<uint64_t>(static_cast<u128>(a % q) * b % q);
      ASSERT_EQ(MRed(am, b, q, qInv), want);
      // one operand below q, the other any word
      const uint64_t lz = MRedLazy(a, b, q, qInv);
      ASSERT_GT(lz, 0u);
      ASSERT_LT(lz, 2 * q);
      ASSERT_EQ(lz % q, MRed(a, b, q, qInv));
      ASSERT_EQ(IMForm(am, q, qInv), a % q);
      // Leaving Montgomery form is a Montgomery product with 1, so the input need not be reduced.
      ASSERT_EQ(IMForm(a, q, qInv), MRed(a, 1, q, qInv));
    }
    // CRed subtracts q at most once, which covers inputs up to 2q - 1.
    EXPECT_EQ(CRed(q, q), 0u);
    EXPECT_EQ(CRed(q - 1, q), q - 1);
    EXPECT_EQ(CRed(2 * q - 1, q), q - 1);
  }
}

TEST(ModularTest, Exponentiation) {
  EXPECT_EQ(ModExp(7, 0, 1), 1u);
  EXPECT_EQ(ModExp(123456789, 0, 12289), 1u);
  // 6144 is (12289 - 1) / 2, so Euler's criterion gives 1 for squares and q - 1 for other nonzero
  // bases.
  EXPECT_EQ(ModExp(11, 6144, 12289), 12288u);  // 11 is not a square mod 12289
  EXPECT_EQ(ModExp(3, 6144, 12289), 1u);       // 3 is
  for (uint64_t q : kPrimes) {
    if (q == 4611686018427387847ULL) continue;
    for (uint64_t g : {2ULL, 3ULL, 5ULL, ~0ULL}) {
      if (g % q == 0) continue;
      // Fermat's little theorem, which needs a prime q and a g that q does not divide.
      EXPECT_EQ(ModExp(g, q - 1, q), 1u) << q << " " << g;
    }
  }
  // x may exceed p
  EXPECT_EQ(ModExp(12289 + 2, 10, 12289), 1024u);
  EXPECT_EQ(ModExpPow2(3, 5, 4096), 243u);
  // 5 has order 512 modulo 2048 and 12345 mod 512 = 57, so this equals 5^57 mod 2048.
  EXPECT_EQ(ModExpPow2(5, 12345, 2048), 421u);
  EXPECT_EQ(ModExpPow2(5, 0, 2048), 1u);

  for (uint64_t q : {12289ULL, 134215681ULL, 288230376151388161ULL}) {
    const auto u = GenBRedConstant(q);
    const uint64_t qInv = GenMRedConstant(q);
    for (uint64_t x : {2ULL, 11ULL, 123456ULL}) {
      for (int64_t e : {0LL, 1LL, 2LL, 17LL, 1000003LL}) {
        // Base and result are both in Montgomery form, so the plain power is converted before
        // comparing.
        EXPECT_EQ(ModexpMontgomery(MForm(x, q, u), e, q, qInv, u),
                  MForm(ModExp(x, static_cast<uint64_t>(e), q), q, u));
      }
      // A negative exponent gives one in Montgomery form, as exponent 0 does, and not a power of
      // the inverse.
      EXPECT_EQ(ModexpMontgomery(MForm(x, q, u), -5, q, qInv, u), MForm(1, q, u));
    }
  }
}

}  // namespace
}  // namespace zelkfhe::ring
