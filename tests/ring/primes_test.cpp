/*
 * Checks a 64-bit primality test and a stateful generator of primes equal to 1 modulo NthRoot
 * against independent references: a sieve, GMP and a plain walk over the candidates. The generator
 * starts at 2^BitSize + 1 and steps by NthRoot, upward through NextPrime and downward through
 * PrevPrime, with one flag per direction that tells whether it is still open. Each successful call
 * moves those fields past the prime it returns, so results depend on the order of calls, and
 * comparisons start from copies or fresh generators. Running out is reported by an exception whose
 * full text is compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <gmpxx.h>
#include <random>
#include <vector>

#include "ring/primes.h"

namespace zelkfhe::ring {
namespace {

// Imports the word in native byte order and asks GMP. The result is 0 for composite, 1 for
// probably prime and 2 for proven prime, so anything above 0 counts. With no extra rounds this
// rests on the Baillie-PSW test, which has no known failure and none below 2^64.
bool ReferencePrime(uint64_t x) {
  mpz_class z;
  mpz_import(z.get_mpz_t(), 1, -1, sizeof(x), 0, 0, &x);
  return mpz_probab_prime_p(z.get_mpz_t(), 0) > 0;
}

// The fallback text differs from both expected messages, so a call that fails to throw also fails
// the comparison.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

const char* const kDown =
    "cannot NextDownstreamPrime: prime list for downstream primes is exhausted (overlap with "
    "previous bit-size or prime < NthRoot";
const char* const kAlt =
    "cannot NextAlternatingPrime: prime list for both upstream and downstream primes is "
    "exhausted (overlap with previous/next bit-size or NthRoot > prime > 2^{64} ";

TEST(RingIsPrime, ExhaustiveBelow2To20) {
  constexpr uint64_t kLimit = 1 << 20;
  std::vector<bool> composite(kLimit, false);
  composite[0] = composite[1] = true;
  for (uint64_t i = 2; i * i < kLimit; i++) {
    if (!composite[i]) {
      // Marking can start at i * i because a smaller multiple of i has a smaller prime factor and
      // is already marked.
      for (uint64_t j = i * i; j < kLimit; j += i) composite[j] = true;
    }
  }
  // ASSERT stops at the first mismatch, where EXPECT could print up to a million lines.
  for (uint64_t x = 0; x < kLimit; x++) ASSERT_EQ(IsPrime(x), !composite[x]) << x;
}

TEST(RingIsPrime, KnownHardCases) {
  // The last value is 2^64 - 59, the largest prime that fits in a word, so products inside the
  // test must not lose their high half.
  for (uint64_t p : {uint64_t{12289}, uint64_t{65537}, uint64_t{134215681},
                     uint64_t{288230376151388161ULL}, uint64_t{2305843009213693951ULL},
                     uint64_t{18446744073709551557ULL}}) {
    EXPECT_TRUE(IsPrime(p)) << p;
  }
  // Carmichael numbers, strong pseudoprimes to many small bases, prime squares.
  for (uint64_t c : {uint64_t{561}, uint64_t{3215031751ULL}, uint64_t{2152302898747ULL},
                     uint64_t{3474749660383ULL}, uint64_t{341550071728321ULL},
                     uint64_t{3825123056546413051ULL}, uint64_t{18446744030759878681ULL},
                     uint64_t{288230376151449601ULL}, ~uint64_t{0}}) {
    EXPECT_FALSE(IsPrime(c)) << c;
  }
}

TEST(RingIsPrime, AgreesWithBailliePSWOnRandomWords) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 3000; i++) {
    uint64_t x = rng();
    if (i % 2 == 1) x = (x & ~uint64_t{0xFFF}) | 1;  // = 1 mod 4096: denser in primes
    ASSERT_EQ(IsPrime(x), ReferencePrime(x)) << x;
  }
}

TEST(NTTFriendlyPrimes, ConstructorFields) {
  NTTFriendlyPrimesGenerator g = NewNTTFriendlyPrimesGenerator(16, 1024);
  EXPECT_EQ(g.Size, 16.0);
  // The first upstream candidate is 2^16 + 1 = 65537, and the first downstream one is a step
  // lower, 65537 - 1024 = 64513.
  EXPECT_EQ(g.NextPrime, 65537u);
  EXPECT_EQ(g.PrevPrime, 64513u);
  EXPECT_EQ(g.NthRoot, 1024u);
  EXPECT_TRUE(g.CheckNextPrime);
  EXPECT_TRUE(g.CheckPrevPrime);
  // NthRoot above 2^BitSize + 1: the downstream direction is closed from the start.
  NTTFriendlyPrimesGenerator small = NewNTTFriendlyPrimesGenerator(4, 32);
  // Here 2^4 + 1 = 17 is less than the step of 32, so going down would pass below zero.
  EXPECT_FALSE(small.CheckPrevPrime);
  EXPECT_EQ(ErrorText([&] { small.NextDownstreamPrime(); }), kDown);
  // BitSize >= 64: the shift yields 0, so NextPrime = 1.
  NTTFriendlyPrimesGenerator wide = NewNTTFriendlyPrimesGenerator(64, 1 << 12);
  EXPECT_EQ(wide.NextPrime, 1u);
  EXPECT_FALSE(wide.CheckPrevPrime);
}

TEST(NTTFriendlyPrimes, DownstreamKnownPrimes) {
  NTTFriendlyPrimesGenerator g27 = NewNTTFriendlyPrimesGenerator(27, 2048);
  EXPECT_EQ(g27.NextDownstreamPrime(), 134215681u);  // 2^27 - 2^11 + 1
  // The largest prime = 1 mod 4096 below 2^58 - 2^18 + 1.
  NTTFriendlyPrimesGenerator g58 = NewNTTFriendlyPrimesGenerator(58, 4096);
  // PrevPrime is the next candidate to test, so setting it moves the walk. From here 14 composites
  // are passed before the prime, which lies 15 steps of 4096 below the starting constant.
  g58.PrevPrime = 288230376151449601ULL - 4096;
  EXPECT_EQ(g58.NextDownstreamPrime(), 288230376151388161ULL);
  EXPECT_EQ(g58.PrevPrime, 288230376151388161ULL - 4096);
}

TEST(NTTFriendlyPrimes, Downstream61BitPrimesAreConsecutive) {
  NTTFriendlyPrimesGenerator g = NewNTTFriendlyPrimesGenerator(61, 1 << 12);
  uint64_t prev = (uint64_t{1} << 61) + 1;
  for (int i = 0; i < 6; i++) {
    uint64_t p = g.NextDownstreamPrime();
    EXPECT_LT(p, prev);
    EXPECT_EQ(p % (1 << 12), 1u);
    EXPECT_TRUE(ReferencePrime(p));
    // Visits the candidates strictly between two results, which proves that nothing was skipped
    // and not just that each result is prime.
    for (uint64_t c = prev - (1 << 12); c > p; c -= (1 << 12)) {
      EXPECT_FALSE(ReferencePrime(c)) << "skipped prime " << c;
    }
    prev = p;
  }
}

TEST(NTTFriendlyPrimes, DownstreamExhaustionIsSticky) {
  // Window for 10 bits: (2^9.5, 2^10.5), candidates 1025 - 64k.
  NTTFriendlyPrimesGenerator g = NewNTTFriendlyPrimesGenerator(10, 64);
  std::vector<uint64_t> got;
  for (;;) {
    try {
      got.push_back(g.NextDownstreamPrime());
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kDown);
      break;
    }
  }
  std::vector<uint64_t> want;
  // 2^9.5 is about 724, so the candidates are 961, 897, 833 and 769, and 705 ends the loop. Only
  // 769 is prime.
  for (uint64_t c = 1025 - 64; std::log2(static_cast<double>(c)) > 9.5; c -= 64) {
    if (ReferencePrime(c)) want.push_back(c);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(g.CheckPrevPrime);
  uint64_t before = g.PrevPrime;
  EXPECT_EQ(ErrorText([&] { g.NextDownstreamPrime(); }), kDown);
  EXPECT_EQ(g.PrevPrime, before);
}

// Every prime = 1 mod step inside the half-bit window around 2^bits, in the
// order of one interleaved up/down walk.
std::vector<uint64_t> ReferenceAlternating(uint64_t bits, uint64_t step) {
  double size = static_cast<double>(bits);
  // down wraps around when step is larger than 2^bits + 1, and openDown then starts false so the
  // wrapped value is never used.
  uint64_t up = (uint64_t{1} << bits) + 1, down = up - step;
  bool openUp = true, openDown = up >= step;
  std::vector<uint64_t> out;
  while (openUp || openDown) {
    if (openUp) {
      if (std::log2(static_cast<double>(up)) - size < 0.5) {
        if (ReferencePrime(up)) out.push_back(up);
        up += step;
      } else {
        openUp = false;
      }
    }
    if (openDown) {
      // The down >= step part keeps the subtraction below from wrapping.
      if (size - std::log2(static_cast<double>(down)) < 0.5 && down >= step) {
        if (ReferencePrime(down)) out.push_back(down);
        down -= step;
      } else {
        openDown = false;
      }
    }
  }
  return out;
}

TEST(NTTFriendlyPrimes, AlternatingWalkOrderAndExhaustion) {
  NTTFriendlyPrimesGenerator g = NewNTTFriendlyPrimesGenerator(14, 1024);
  std::vector<uint64_t> got;
  for (;;) {
    try {
      got.push_back(g.NextAlternatingPrime());
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kAlt);
      break;
    }
  }
  // Each call starts its passes with the upstream candidate, so a prime found
  // upstream is followed by another upstream test: 19457 comes before 13313.
  EXPECT_EQ(got, (std::vector<uint64_t>{15361, 18433, 19457, 13313, 12289}));
  // Both lists are sorted because the reference tests one candidate on each side per pass and so
  // yields 13313 before 19457. Only the set of primes has to agree.
  std::vector<uint64_t> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint64_t> ref = ReferenceAlternating(14, 1024);
  std::sort(ref.begin(), ref.end());
  EXPECT_EQ(sorted, ref);
  // The failing call leaves the stored fields as they were; asking again fails alike.
  NTTFriendlyPrimesGenerator before = g;
  EXPECT_EQ(ErrorText([&] { g.NextAlternatingPrime(); }), kAlt);
  EXPECT_EQ(g.NextPrime, before.NextPrime);
  EXPECT_EQ(g.PrevPrime, before.PrevPrime);
  EXPECT_EQ(g.CheckNextPrime, before.CheckNextPrime);
  EXPECT_EQ(g.CheckPrevPrime, before.CheckPrevPrime);
}

TEST(NTTFriendlyPrimes, AlternatingStartsAtPowerOfTwoPlusOne) {
  NTTFriendlyPrimesGenerator g = NewNTTFriendlyPrimesGenerator(16, 1 << 16);
  EXPECT_EQ(g.NextAlternatingPrime(), 65537u);
  NTTFriendlyPrimesGenerator h = NewNTTFriendlyPrimesGenerator(16, 1 << 10);
  EXPECT_EQ(h.NextAlternatingPrime(), 65537u);
  // The upstream candidate is tried first, but 65537 + 1024 = 66561 is divisible by 3, so the call
  // falls through to the downstream one.
  EXPECT_EQ(h.NextAlternatingPrime(), 64513u);  // 2^16 + 1 - 2^10 is prime
}

TEST(NTTFriendlyPrimes, PluralFormsEqualSingleCalls) {
  for (bool alternating : {false, true}) {
    NTTFriendlyPrimesGenerator a = NewNTTFriendlyPrimesGenerator(40, 1 << 11);
    // The copy is taken before a advances, so both walks start from the same state and must also
    // end in the same one.
    NTTFriendlyPrimesGenerator b = a;
    std::vector<uint64_t> singles;
    for (int i = 0; i < 5; i++) {
      singles.push_back(alternating ? a.NextAlternatingPrime() : a.NextDownstreamPrime());
    }
    std::vector<uint64_t> plural = alternating ? b.NextAlternatingPrimes(5) : b.NextDownstreamPrimes(5);
    EXPECT_EQ(plural, singles);
    EXPECT_EQ(b.NextPrime, a.NextPrime);
    EXPECT_EQ(b.PrevPrime, a.PrevPrime);
  }
}

TEST(NTTFriendlyPrimes, PluralFormReportsPartialResult) {
  NTTFriendlyPrimesGenerator g = NewNTTFriendlyPrimesGenerator(10, 64);
  // With these arguments both walks give 1153, 1217, 769, 1409 in that order, so no sorting is
  // needed here.
  std::vector<uint64_t> all = ReferenceAlternating(10, 64);
  try {
    // Asks for two primes more than exist. The exception carries the list at its full requested
    // length, with 0 in the places that could not be filled.
    g.NextAlternatingPrimes(static_cast<int>(all.size()) + 2);
    FAIL() << "no error";
  } catch (const PrimesExhaustedError& e) {
    EXPECT_STREQ(e.what(), kAlt);
    std::vector<uint64_t> want = all;
    want.push_back(0);
    want.push_back(0);
    EXPECT_EQ(e.Primes, want);
  }
  EXPECT_TRUE(NewNTTFriendlyPrimesGenerator(10, 64).NextDownstreamPrimes(0).empty());
}

}  // namespace
}  // namespace zelkfhe::ring
