// Samplers (uniform, ternary, discrete Gaussian) and distribution records.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "ring/distribution.h"
#include "ring/modular_reduction.h"
#include "ring/ring.h"
#include "ring/sampler.h"
#include "utils/errors.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::ring {
namespace {

// Checks the random samplers coefficient by coefficient and the distribution records that
// configure them. Keyed generators make a byte stream repeatable, so reference routines can walk
// the same bytes independently and fix both the values and the number of bytes consumed. Where no
// exact reference is used, counts or variance are compared with wide tolerances. The last tests
// cover the JSON forms, their number format and the validation of parameters. Changing the order
// in which a sampler reads its stream breaks the exact tests even if the distribution stays right.
const uint64_t kQ27 = 134215681;  // = 1 mod 2048

// Returns the message of what f throws, with a prefix for fatal errors, and an empty string if
// nothing is thrown. FatalError must be caught first to keep its prefix.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return std::string("fatal: ") + e.what();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Each call starts a new stream at offset 0, so two calls with one seed yield identical bytes.
// Tests that check consumption must therefore keep and share a single generator.
std::shared_ptr<sampling::KeyedPRNG> keyed(uint8_t seed) {
  std::vector<uint8_t> key(32, seed);
  return sampling::NewKeyedPRNG(key);
}

// The first n bytes of the keyed stream of seed, starting at offset off.
std::vector<uint8_t> streamBytes(uint8_t seed, size_t off, size_t n) {
  // Starts again from the beginning of the stream and discards off bytes, so calls do not depend
  // on each other or on a generator held by a test.
  auto p = keyed(seed);
  std::vector<uint8_t> skip(off), out(n);
  if (off > 0) p->Read(skip);
  p->Read(out);
  return out;
}

// The first byte is the most significant, and p must have 8 readable bytes. This order is what
// fixes the expected uniform values.
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// Centred value of a residue.
int64_t centred(uint64_t v, uint64_t q) { return v > q / 2 ? -static_cast<int64_t>(q - v) : static_cast<int64_t>(v); }

// ------------------------------------------------------------------ uniform

TEST(UniformSampler, ByteConsumptionAndRange) {
  // 12289 has a 14-bit mask, so about a quarter of the words are rejected.
  Ring r = NewRing(1024, std::vector<uint64_t>{12289, kQ27});
  auto s = NewUniformSampler(keyed(1), r);
  Poly a = s->ReadNew();
  Poly b = s->ReadNew();

  // Reference: successive big-endian words of the stream, masked, rejected
  // above q; the second call starts at the next 1024-byte block.
  std::vector<uint8_t> st = streamBytes(1, 0, 1 << 16);
  // The position carries over from one polynomial to the next. Row 0 takes about 1365 words and
  // row 1 about 1024, near 19 KB per call, so the 64 KB fetched above covers both calls.
  size_t pos = 0;
  auto expect = [&](const Poly& p) {
    const size_t start = pos;
    for (int j = 0; j < 2; j++) {
      const SubRing& sr = r.SubRingAt(j);
      for (int k = 0; k < 1024; k++) {
        uint64_t v;
        do {
          // A word at or above the modulus is dropped and not reduced, since reducing it would
          // favour small residues. Dropped words still count as consumed bytes.
          v = be64(&st[pos]) & sr.Mask;
          pos += 8;
        } while (v >= sr.Modulus);
        ASSERT_EQ(p.Coeffs[j][k], v) << "row " << j << " coeff " << k;
      }
    }
    // Rounds the bytes used by this call up to whole 1024-byte blocks. For example, 19000 bytes
    // become 19 blocks, or 19456, and the unused tail is never handed to the next call.
    pos = start + ((pos - start + 1023) / 1024) * 1024;
  };
  // a has to be checked before b because pos moves on with each check.
  expect(a);
  expect(b);
  // 12289 lies between 2^13 and 2^14, so 14 bits are kept and the mask is 16383.
  EXPECT_EQ(r.SubRingAt(0).Mask, (uint64_t(1) << 14) - 1);

  // Same key, same polynomial; another key, another one.
  EXPECT_TRUE(NewUniformSampler(keyed(1), r)->ReadNew().Equal(a));
  EXPECT_FALSE(NewUniformSampler(keyed(2), r)->ReadNew().Equal(a));
}

TEST(UniformSampler, ReadAndAddStaysReduced) {
  Ring r = NewRing(1024, std::vector<uint64_t>{12289, kQ27});
  Poly p = r.NewPoly();
  for (int j = 0; j < 2; j++) {
    // Starting at q - 1, the largest residue, makes each nonzero sample wrap around, so a missing
    // reduction would show at once.
    for (auto& v : p.Coeffs[j]) v = r.SubRingAt(j).Modulus - 1;
  }
  NewUniformSampler(keyed(3), r)->ReadAndAdd(p);
  Poly s = NewUniformSampler(keyed(3), r)->ReadNew();
  for (int j = 0; j < 2; j++) {
    const uint64_t q = r.SubRingAt(j).Modulus;
    for (int k = 0; k < 1024; k++) {
      ASSERT_LT(p.Coeffs[j][k], q);
      // Adding q - 1 is subtracting 1: a sample of 0 leaves q - 1, and a sample of 5 leaves 4.
      ASSERT_EQ(p.Coeffs[j][k], (s.Coeffs[j][k] + q - 1) % q);
    }
  }
}

TEST(UniformSampler, AtLevelWritesOnlyItsRows) {
  Ring r = NewRing(1024, std::vector<uint64_t>{12289, kQ27});
  auto s0 = NewSampler(keyed(4), r, Uniform{}, false)->AtLevel(0);
  Poly p = r.NewPoly();
  s0->Read(p);
  // Row 0 is drawn first, so the sampler lowered to level 0 sees the same bytes for it as the full
  // one.
  Poly full = NewUniformSampler(keyed(4), r)->ReadNew();
  EXPECT_TRUE(std::equal(p.Coeffs[0].begin(), p.Coeffs[0].end(), full.Coeffs[0].begin()));
  for (uint64_t v : p.Coeffs[1]) ASSERT_EQ(v, 0u);
  EXPECT_EQ(s0->ReadNew().Level(), 0);
  EXPECT_EQ(errorOf([&] { s0->AtLevel(2); }), "fatal: level cannot be larger than max level");
  EXPECT_EQ(errorOf([&] { s0->AtLevel(-1); }), "fatal: level cannot be negative");
}

// ------------------------------------------------------------------ ternary

TEST(TernarySampler, HalfProbabilityBitsAndConsumption) {
  const int N = 512;
  Ring r = NewRing(N, std::vector<uint64_t>{12289, kQ27});
  auto prng = keyed(5);
  auto s = NewTernarySampler(prng, r, Ternary{0.5, 0}, false);
  Poly p = s->ReadNew();
  // N/4 = 128 bytes: 64 bytes of coefficient bits, then 64 bytes of sign bits. The 16 extra bytes
  // serve to find where the sampler stopped.
  std::vector<uint8_t> st = streamBytes(5, 0, N / 4 + 16);
  int zeros = 0;
  for (int i = 0; i < N; i++) {
    // Coefficient 10, for example, takes bit 2 of byte 1 for zero or nonzero and bit 2 of byte 65
    // for its sign. The sign bit is ignored when the coefficient is zero.
    const int c = (st[i / 8] >> (i % 8)) & 1, sg = (st[N / 8 + i / 8] >> (i % 8)) & 1;
    const int64_t want = c == 0 ? 0 : (sg == 0 ? 1 : -1);
    zeros += want == 0;
    for (int j = 0; j < 2; j++) ASSERT_EQ(centred(p.Coeffs[j][i], r.SubRingAt(j).Modulus), want);
  }
  // 512 fair bits have a standard deviation of about 11.3, so 60 is more than five deviations.
  EXPECT_NEAR(zeros, N / 2, 60);
  // Exactly N/4 bytes were used.
  std::vector<uint8_t> next(16);
  // Reads on from the generator the sampler used. Finding byte 128 here shows that nothing more
  // was taken and nothing was left over.
  prng->Read(next);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), st.begin() + N / 4));
}

// Fractions of all coefficients, except pairNonZero, which is the fraction of adjacent pairs with
// both members nonzero.
struct TernaryStats {
  double zero, plus, minus, pairNonZero;
};

// Takes the value from row 0 and requires the other rows to encode the same centred value. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
TernaryStats ternaryStats(const Sampler& s, const Ring& r, int polys) {
  const uint64_t q = r.SubRingAt(0).Modulus;
  const int N = r.N();
  double z = 0, pl = 0, mi = 0, pair = 0, total = 0, pairs = 0;
  for (int t = 0; t < polys; t++) {
    Poly p = s.ReadNew();
    for (int i = 0; i < N; i++) {
      const int64_t v = centred(p.Coeffs[0][i], q);
      for (int j = 1; j <= r.Level(); j++) EXPECT_EQ(centred(p.Coeffs[j][i], r.SubRingAt(j).Modulus), v);
      z += v == 0;
      pl += v == 1;
      mi += v == -1;
      EXPECT_LE(std::llabs(v), 1);
      total++;
      // Pairs stay inside one polynomial, so each contributes N - 1 of them.
      if (i + 1 < N) {
        pair += v != 0 && p.Coeffs[0][i + 1] != 0;
        pairs++;
      }
    }
  }
  return {z / total, pl / total, mi / total, pair / pairs};
}

TEST(TernarySampler, ProbabilityModeProportions) {
  Ring r = NewRing(2048, std::vector<uint64_t>{12289});
  struct Case {
    double P;
  } cases[] = {{2.0 / 3}, {0.1}, {0.9}};
  for (const auto& c : cases) {
    auto s = NewTernarySampler(keyed(6), r, Ternary{c.P, 0}, false);
    TernaryStats st = ternaryStats(*s, r, 8);  // 16384 coefficients
    // With 16384 coefficients the standard deviation of this fraction is below 0.004, so 0.02
    // leaves about five deviations.
    EXPECT_NEAR(st.zero, 1 - c.P, 0.02) << c.P;
    EXPECT_NEAR(st.plus, c.P / 2, 0.02) << c.P;
    EXPECT_NEAR(st.minus, c.P / 2, 0.02) << c.P;
    // Consecutive coefficients are independent.
    EXPECT_NEAR(st.pairNonZero, c.P * c.P, 0.02) << c.P;
  }
}

TEST(TernarySampler, DigitTables) {
  Ring r = NewRing(16, std::vector<uint64_t>{12289});
  auto s = NewTernarySampler(keyed(7), r, Ternary{0.25, 0}, false);
  // 1 - P = 0.75 = 0.11b, P = 0.01b.
  EXPECT_DOUBLE_EQ(s->invDensity, 0.75);
  // Row 0 holds the binary digits of 1 - P and row 1 those of P, with column 0 worth 1/2 and
  // column 1 worth 1/4. So 0.75 gives 1, 1 and 0.25 gives 0, 1.
  EXPECT_EQ(s->matrixProba[0][0], 1);
  EXPECT_EQ(s->matrixProba[0][1], 1);
  EXPECT_EQ(s->matrixProba[1][0], 0);
  EXPECT_EQ(s->matrixProba[1][1], 1);
  for (int i = 2; i < 55; i++) EXPECT_EQ(s->matrixProba[0][i] + s->matrixProba[1][i], 0) << i;
  // The values stored for 0, +1 and -1 modulo 12289, in plain form since the Montgomery flag is
  // off.
  EXPECT_EQ((*s->matrixValues)[0], (TernarySampler::ValueTriple{0, 1, 12288}));
}

// Reference Knuth–Yao walk over the bit stream (bit 0 to 7 of each byte),
// with the digit rows of 1-P and P; returns the values and the bits used.
std::vector<int> referenceWalk(const std::vector<uint8_t>& st, int N, double P, size_t& bitsUsed) {
  // Scaling by 2^56 puts the digit worth 1/2 in bit 55, so column i reads bit 55 - i. For P =
  // 0.25, a has bits 55 and 54 set and b has only bit 54.
  const uint64_t a = static_cast<uint64_t>(std::ldexp(1 - P, 56)), b = static_cast<uint64_t>(std::ldexp(P, 56));
  int M[2][55];
  for (int i = 0; i < 55; i++) {
    M[0][i] = (a >> (55 - i)) & 1;
    M[1][i] = (b >> (55 - i)) & 1;
  }
  auto bit = [&](size_t k) { return (st[k / 8] >> (k % 8)) & 1; };
  size_t pos = 0;
  std::vector<int> out(N);
  for (int i = 0; i < N; i++) {
    int64_t d = 0;
    int col = 0, outcome = -1;
    // Descends one tree level per bit, and d counts the nodes to the left of the current one. With
    // P = 0.25, a first bit of 1 gives d = 0, and row 0 takes it to -1: outcome zero, with chance
    // 1/2. The bits 0, 1 give d = 1, then 0, then d = 0 again, and row 1 ends the walk: nonzero,
    // with chance 1/4.
    while (outcome < 0) {
      d = 2 * d + 1 - bit(pos);
      // Off the tree, the walk restarts at the root. The bit is not consumed, because pos has not
      // moved yet, and it is read again with d = 0, where d can be at most 1.
      if (d > 1) {
        d = 0;
        col = 0;
        continue;
      }
      pos++;
      // Row 1 is subtracted before row 0. The order decides which outcome a node belongs to, so it
      // must match the sampler's for the values to agree.
      for (int row = 1; row >= 0 && outcome < 0; row--) {
        d -= M[row][col];
        if (d == -1) outcome = row;
      }
      col++;
    }
    // The sign bit is consumed even for a zero coefficient. Skipping it would shift the bits of
    // all later coefficients.
    const int sg = bit(pos++);
    out[i] = outcome == 0 ? 0 : (sg == 0 ? 1 : -1);
  }
  bitsUsed = pos;
  return out;
}

TEST(TernarySampler, KnuthYaoWalkAndConsumption) {
  const int N = 16;
  Ring r = NewRing(N, std::vector<uint64_t>{12289, kQ27});
  // Neither value is 0.5, the case that reads plain coefficient and sign bits in the test above.
  for (double P : {2.0 / 3, 0.3}) {
    auto prng = keyed(20);
    auto s = NewTernarySampler(prng, r, Ternary{P, 0}, false);
    // Each read draws one fresh N-byte block (a walk needs about 3 bits per
    // coefficient, so one block suffices).
    for (int call = 0; call < 2; call++) {
      Poly p = s->ReadNew();
      // The second call starts at byte 16 wherever the first walk ended, so leftover bits of a
      // block are not carried over.
      std::vector<uint8_t> st = streamBytes(20, static_cast<size_t>(call * N), 64);
      size_t bits = 0;
      std::vector<int> want = referenceWalk(st, N, P, bits);
      // The reference may use at most the 128 bits of one block, otherwise the offsets assumed
      // here would be wrong.
      ASSERT_LE(bits, static_cast<size_t>(8 * N));
      for (int i = 0; i < N; i++) {
        for (int j = 0; j < 2; j++) {
          ASSERT_EQ(centred(p.Coeffs[j][i], r.SubRingAt(j).Modulus), want[i]) << P << " " << call << " " << i;
        }
      }
    }
    // Two reads of N bytes each leave the generator at byte 32.
    std::vector<uint8_t> next(8), st = streamBytes(20, 2 * N, 8);
    prng->Read(next);
    EXPECT_EQ(next, st) << P;
  }
}

// Reference Hamming-weight draw from the byte stream: sign bytes, then 4-byte
// big-endian attempts masked to the bit length of the remaining count.
std::vector<int> referenceSparse(uint8_t seed, int N, int h) {
  std::vector<uint8_t> st = streamBytes(seed, 0, 1 << 16);
  // One sign bit per nonzero coefficient, rounded up to whole bytes: h = 64 takes 8 bytes, h = 100
  // takes 13 and h = 1 takes 1. The index draws start right after them.
  size_t pos = static_cast<size_t>((h + 7) / 8);
  std::vector<int> index(N), out(N, 0);
  for (int k = 0; k < N; k++) index[k] = k;
  for (int i = 0; i < h; i++) {
    const uint32_t n = static_cast<uint32_t>(N - i);
    // For n = 512 the mask is 1023 and for n = 511 it is 511. n stays at least 1 while h does not
    // exceed N, which matters because __builtin_clz is undefined for 0.
    const uint32_t mask = (uint32_t(1) << (32 - __builtin_clz(n))) - 1;
    uint32_t b;
    // Draws again until the masked value is below n, so the remaining positions are equally
    // likely. Each attempt costs 4 bytes, accepted or not.
    do {
      b = (uint32_t(st[pos]) << 24 | uint32_t(st[pos + 1]) << 16 | uint32_t(st[pos + 2]) << 8 | st[pos + 3]) & mask;
      pos += 4;
    } while (b >= n);
    // The sign belongs to the i-th draw, not to the coefficient index.
    out[index[b]] = ((st[i / 8] >> (i % 8)) & 1) == 0 ? 1 : -1;
    // The last remaining position fills the gap and the next round looks at n - 1 entries. The
    // chosen position cannot come up again, so the weight is exactly h.
    index[b] = index[n - 1];
  }
  return out;
}

TEST(TernarySampler, HammingWeightExact) {
  const int N = 512;
  Ring r = NewRing(N, std::vector<uint64_t>{12289, kQ27});
  struct Case {
    int64_t H;
    // The weight really used: H = 600 exceeds N = 512 and is capped at N, without an error.
    int nonZero;
  } cases[] = {{64, 64}, {1, 1}, {512, 512}, {600, 512}};
  for (const auto& c : cases) {
    auto s = NewTernarySampler(keyed(8), r, Ternary{0, c.H}, false);
    EXPECT_EQ(s->hw, c.nonZero);
    Poly p = r.NewPoly();
    for (auto& row : p.Coeffs) std::fill(row.begin(), row.end(), 7);  // overwritten by Read
    s->Read(p);
    std::vector<int> want = referenceSparse(8, N, c.nonZero);
    int nz = 0;
    for (int i = 0; i < N; i++) {
      // Each row must match the reference, so the old value 7 has to be gone from unchosen
      // coefficients as well.
      for (int j = 0; j < 2; j++) ASSERT_EQ(centred(p.Coeffs[j][i], r.SubRingAt(j).Modulus), want[i]) << i;
      nz += want[i] != 0;
    }
    EXPECT_EQ(nz, c.nonZero) << c.H;
  }
}

TEST(TernarySampler, HammingWeightReadAndAddKeepsUnchosen) {
  const int N = 512;
  Ring r = NewRing(N, std::vector<uint64_t>{12289});
  auto s = NewTernarySampler(keyed(9), r, Ternary{0, 64}, false);
  Poly p = r.NewPoly();
  // Nonzero start values tell adding from overwriting: chosen coefficients end at 4 or 6, the
  // others stay at 5.
  for (auto& v : p.Coeffs[0]) v = 5;
  s->ReadAndAdd(p);
  std::vector<int> want = referenceSparse(9, N, 64);
  for (int i = 0; i < N; i++) ASSERT_EQ(centred(p.Coeffs[0][i], 12289), 5 + want[i]) << i;
}

TEST(TernarySampler, MontgomeryValues) {
  Ring r = NewRing(512, std::vector<uint64_t>{12289, kQ27});
  auto s = NewTernarySampler(keyed(10), r, Ternary{0, 100}, true);
  Poly p = s->ReadNew();
  std::vector<int> want = referenceSparse(10, 512, 100);
  for (int j = 0; j < 2; j++) {
    const SubRing& sr = r.SubRingAt(j);
    // In Montgomery form +1 is stored as MForm(1) and -1 as its negative, q minus that value. Zero
    // is the same in both forms.
    const uint64_t one = MForm(1, sr.Modulus, sr.BRedConstant);
    for (int i = 0; i < 512; i++) {
      const uint64_t w = want[i] == 0 ? 0 : (want[i] == 1 ? one : sr.Modulus - one);
      ASSERT_EQ(p.Coeffs[j][i], w);
    }
  }
}

TEST(TernarySampler, Refused) {
  Ring r = NewRing(512, std::vector<uint64_t>{12289});
  auto prng = keyed(11);
  const std::string both = "invalid TernaryDistribution: at exactly one of (H, P) should be > 0";
  // P and H are alternatives: setting both and setting neither are refused with the same message.
  EXPECT_EQ(errorOf([&] { NewTernarySampler(prng, r, Ternary{0.5, 64}, false); }), both);
  EXPECT_EQ(errorOf([&] { NewTernarySampler(prng, r, Ternary{}, false); }), both);
  EXPECT_EQ(errorOf([&] { NewTernarySampler(prng, r, Ternary{1.5, 0}, false); }),
            "invalid TernaryDistribution: P must be in (0, 1]");
  EXPECT_EQ(errorOf([&] { NewTernarySampler(prng, r, Ternary{-0.5, 0}, false); }),
            "invalid TernaryDistribution: P must be in (0, 1]");
  // NaN compares false with everything, so it needs handling of its own. It is reported as a bad P
  // and not as a missing one.
  EXPECT_EQ(errorOf([&] { NewTernarySampler(prng, r, Ternary{std::nan(""), 0}, false); }),
            "invalid TernaryDistribution: P must be in (0, 1]");
  EXPECT_EQ(errorOf([&] { NewTernarySampler(prng, r, Ternary{0, -3}, false); }),
            "invalid TernaryDistribution: H must be in [0, N]");
  // P = 1 is a valid record whose reads stop fatally.
  auto s = NewTernarySampler(prng, r, Ternary{1, 0}, false);
  // The constructor accepts P = 1, and the failure appears only when a polynomial is drawn.
  EXPECT_EQ(errorOf([&] { s->ReadNew(); }), "fatal: cannot sample -> p = 0");
}

// ------------------------------------------------------------------ Gaussian

TEST(GaussianSampler, ZigguratTables) {
  // The entries are compared exactly and not within a tolerance, because a small change in a table
  // could alter the samples that a given key produces.
  const ZigguratTables& t = NormalZigguratTables();
  EXPECT_EQ(t.kn[0], 1991057938u);
  EXPECT_EQ(t.kn[1], 0u);
  EXPECT_EQ(t.kn[2], 0x600f1b53u);
  EXPECT_EQ(t.kn[3], 0x6ce447a6u);
  EXPECT_EQ(t.wn[0], 1.7290405e-09f);
  EXPECT_EQ(t.fn[1], 0.9635997f);
  // 3.442619855899 is the edge where the tail begins in the 128-layer normal ziggurat. wn[127]
  // scales a 31-bit integer to that edge, and fn[127] below is exp(-x^2/2) at it.
  EXPECT_EQ(t.wn[127], static_cast<float>(3.442619855899 / 2147483648.0));
  EXPECT_EQ(t.fn[0], 1.0f);
  EXPECT_EQ(t.fn[127], static_cast<float>(std::exp(-3.442619855899 * 3.442619855899 / 2)));
  // The density must fall strictly from 1 at the centre to the tail, which also catches swapped
  // entries.
  for (int i = 1; i < 128; i++) EXPECT_LT(t.fn[i], t.fn[i - 1]) << i;
}

TEST(GaussianSampler, Statistics) {
  Ring r = NewRing(1024, std::vector<uint64_t>{12289, kQ27});
  // The first number is Sigma and the second is Bound, here six times Sigma.
  auto s = NewSampler(keyed(12), r, DiscreteGaussian{3.2, 19.2}, false);
  double sum = 0, sum2 = 0, n = 0;
  int64_t maxAbs = 0;
  for (int t = 0; t < 32; t++) {  // 32768 samples
    Poly p = s->ReadNew();
    for (int i = 0; i < 1024; i++) {
      const int64_t v = centred(p.Coeffs[0][i], 12289);
      ASSERT_LT(p.Coeffs[0][i], 12289u);  // a zero is stored as 0, never q
      ASSERT_LT(p.Coeffs[1][i], kQ27);
      // One signed sample is drawn per coefficient and written to both rows, so the centred values
      // must agree.
      ASSERT_EQ(centred(p.Coeffs[1][i], kQ27), v);
      maxAbs = std::max<int64_t>(maxAbs, std::llabs(v));
      sum += static_cast<double>(v);
      sum2 += static_cast<double>(v * v);
      n++;
    }
  }
  const double mean = sum / n, var = sum2 / n - mean * mean;
  // The standard error of the mean is 3.2 / sqrt(32768), about 0.018, so 0.15 is a wide margin.
  EXPECT_NEAR(mean, 0, 0.15);
  // Rounding adds 1/12 to sigma^2 = 10.24.
  EXPECT_NEAR(var, 10.24 + 1.0 / 12, 0.5);
  // Samples are integers, so a bound of 19.2 allows at most 19.
  EXPECT_LE(maxAbs, 19);
  // Values of 10 and more, about three sigma, are certain in practice among 32768 samples. Their
  // absence would mean the tails are cut too early.
  EXPECT_GE(maxAbs, 10);
}

TEST(GaussianSampler, ReducesSamplesBelowSmallModuli) {
  // Bound above q: every stored residue is still reduced.
  Ring r = NewRing(1024, std::vector<uint64_t>{12289});
  auto s = NewGaussianSampler(keyed(13), r, DiscreteGaussian{20000, 100000}, false);
  Poly p = s->ReadNew();
  bool sawLarge = false;
  for (uint64_t v : p.Coeffs[0]) ASSERT_LT(v, 12289u);
  // Same key with a large prime: the residues agree modulo 12289.
  Ring big = NewRing(1024, std::vector<uint64_t>{kQ27});
  Poly pb = NewGaussianSampler(keyed(13), big, DiscreteGaussian{20000, 100000}, false)->ReadNew();
  for (int i = 0; i < 1024; i++) {
    // Half of this prime is about 67 million, far above the bound of 100000, so centring recovers
    // the signed sample itself.
    const int64_t c = centred(pb.Coeffs[0][i], kQ27);
    // Without a sample larger than 12289 the comparison would not exercise the reduction, so the
    // test requires at least one.
    sawLarge |= std::llabs(c) > 12289;
    // A sample of -13000 leaves remainder -711, and adding 12289 gives 11578, the residue expected
    // in the small ring.
    ASSERT_EQ(static_cast<uint64_t>(((c % 12289) + 12289) % 12289), p.Coeffs[0][i]);
  }
  EXPECT_TRUE(sawLarge);
}

TEST(GaussianSampler, MontgomeryReadAndAddConvertsOnlyTheSample) {
  Ring r = NewRing(1024, std::vector<uint64_t>{12289, kQ27});
  const DiscreteGaussian X{3.2, 19.2};
  // This sampler, the plain one and the one used for adding all start from key 14 and so draw the
  // same noise.
  Poly e = NewGaussianSampler(keyed(14), r, X, true)->ReadNew();
  Poly plain = NewGaussianSampler(keyed(14), r, X, false)->ReadNew();
  Poly acc = r.NewPoly();
  for (int j = 0; j < 2; j++) {
    // The accumulator is in plain form, with a different value in each of its 1024 places.
    for (int i = 0; i < 1024; i++) acc.Coeffs[j][i] = static_cast<uint64_t>(i) % r.SubRingAt(j).Modulus;
  }
  NewGaussianSampler(keyed(14), r, X, true)->ReadAndAdd(acc);
  for (int j = 0; j < 2; j++) {
    const SubRing& sr = r.SubRingAt(j);
    for (int i = 0; i < 1024; i++) {
      ASSERT_EQ(e.Coeffs[j][i], MForm(plain.Coeffs[j][i], sr.Modulus, sr.BRedConstant));
      // Only the noise e is in Montgomery form here. If the old content i were converted too, the
      // sum would differ.
      ASSERT_EQ(acc.Coeffs[j][i], (static_cast<uint64_t>(i) + e.Coeffs[j][i]) % sr.Modulus);
    }
  }
}

TEST(GaussianSampler, ZeroSigmaGivesZero) {
  Ring r = NewRing(64, std::vector<uint64_t>{12289});
  // Sigma 0 with Bound 0 is valid, since a positive bound is required only when Sigma is above 0.
  Poly p = NewGaussianSampler(keyed(15), r, DiscreteGaussian{0, 0}, false)->ReadNew();
  for (uint64_t v : p.Coeffs[0]) EXPECT_EQ(v, 0u);
}

TEST(GaussianSampler, WidePath) {
  // Sigma > 2^53 and Bound > 2^64: big-integer samples, exact in every row.
  std::vector<uint64_t> moduli = {kQ27, 288230376151388161ULL, 12289};
  // The product of the three primes is near 2^98, well above twice the bound of about 2^64.6, so
  // the signed samples can be rebuilt exactly from their residues.
  Ring r = NewRing(1024, moduli);
  const double sigma = std::ldexp(1.0, 60), bound = std::ldexp(1.0, 62) * 6;
  Poly p = NewGaussianSampler(keyed(16), r, DiscreteGaussian{sigma, bound}, false)->ReadNew();
  std::vector<mpz_class> c(1024);
  r.PolyToBigintCentered(p, 1, c);
  double sum2 = 0;
  for (const auto& v : c) {
    // The bound is written as the same product of powers of two, which a double holds exactly, so
    // the integer comparison has no rounding error.
    ASSERT_LE(abs(v), mpz_class(std::ldexp(1.0, 62) * 6));
    const double d = v.get_d();
    sum2 += d * d;
  }
  // The deviation estimated from 1024 samples has a relative error of about 2 percent, so 10
  // percent is more than four times that.
  EXPECT_NEAR(std::sqrt(sum2 / 1024) / sigma, 1.0, 0.1);
}

TEST(GaussianSampler, Refused) {
  Ring r = NewRing(64, std::vector<uint64_t>{12289});
  auto prng = keyed(17);
  struct Case {
    DiscreteGaussian X;
    std::string msg;
  } cases[] = {
      {{std::nan(""), 19.2}, "invalid DiscreteGaussian: Sigma must be finite and non-negative"},
      {{-1, 19.2}, "invalid DiscreteGaussian: Sigma must be finite and non-negative"},
      {{INFINITY, 19.2}, "invalid DiscreteGaussian: Sigma must be finite and non-negative"},
      {{3.2, -1}, "invalid DiscreteGaussian: Bound must be finite and non-negative"},
      {{3.2, INFINITY}, "invalid DiscreteGaussian: Bound must be finite and non-negative"},
      {{3.2, 0}, "invalid DiscreteGaussian: Bound must be > 0 when Sigma > 0"},
  };
  for (const auto& c : cases) {
    // The direct constructor and the general NewSampler must refuse a bad record with the same
    // text.
    EXPECT_EQ(errorOf([&] { NewGaussianSampler(prng, r, c.X, false); }), c.msg);
    EXPECT_EQ(errorOf([&] { NewSampler(prng, r, c.X, false); }), c.msg);
  }
}

TEST(Sampler, SharedAcrossThreads) {
  // One sampler per kind over the operating system's source, used by four
  // threads at once (sampling keeps no state in the sampler).
  Ring r = NewRing(512, std::vector<uint64_t>{12289, kQ27});
  // All samplers and threads draw from this one generator, so it has to be the thread-safe kind.
  auto prng = sampling::NewThreadSafePRNG();
  std::shared_ptr<Sampler> samplers[] = {NewSampler(prng, r, DiscreteGaussian{3.2, 19.2}, true),
                                         NewSampler(prng, r, Ternary{2.0 / 3, 0}, false),
                                         NewSampler(prng, r, Ternary{0, 64}, false), NewSampler(prng, r, Uniform{}, false)};
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    // The lambda captures local variables by reference, so the threads must be joined before the
    // test returns. Bad residues are added to an atomic counter and judged once, on the main
    // thread.
    threads.emplace_back([&] {
      for (int k = 0; k < 20; k++) {
        for (auto& s : samplers) {
          Poly p = s->ReadNew();
          for (int j = 0; j < 2; j++) {
            for (uint64_t v : p.Coeffs[j]) bad += v >= r.SubRingAt(j).Modulus;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(NewSampler, DispatchAndUnknownKind) {
  Ring r = NewRing(64, std::vector<uint64_t>{12289});
  auto prng = keyed(18);
  // A failed dynamic_cast gives null, so this checks which class was built. The temporary owner
  // lives until the end of the statement, long enough for the raw pointer.
  EXPECT_NE(dynamic_cast<UniformSampler*>(NewSampler(prng, r, Uniform{}, true).get()), nullptr);
  EXPECT_NE(dynamic_cast<TernarySampler*>(NewSampler(prng, r, Ternary{0.5, 0}, true).get()), nullptr);
  auto g = NewSampler(prng, r, DiscreteGaussian{3.2, 19.2}, true);
  ASSERT_NE(dynamic_cast<GaussianSampler*>(g.get()), nullptr);
  EXPECT_TRUE(dynamic_cast<GaussianSampler*>(g.get())->montgomery);
  // A null distribution is reported as an error that names the accepted kinds, and is not
  // dereferenced.
  EXPECT_EQ(errorOf([&] { NewSampler(prng, r, nullptr, false); }),
            "invalid distribution: want ring.DiscreteGaussianDistribution, ring.TernaryDistribution or "
            "ring.UniformDistribution but have <nil>");
}

TEST(Sampler, ShortTargetIsFatal) {
  Ring r = NewRing(64, std::vector<uint64_t>{12289, kQ27});
  auto s = NewSampler(keyed(19), r, DiscreteGaussian{3.2, 19.2}, false);
  // The target has one row while the ring has two.
  Poly p = NewPoly(64, 0);
  // rfind with start 0 matches only at the beginning, so a result other than npos means the
  // message starts with the prefix.
  EXPECT_NE(errorOf([&] { s->Read(p); }).rfind("fatal: ", 0), std::string::npos);
}

// ------------------------------------------------------------- distributions

TEST(Distribution, JSONForms) {
  struct Case {
    std::shared_ptr<DistributionParameters> X;
    std::string json;
  } cases[] = {
      {std::make_shared<DiscreteGaussian>(3.2, 19.2), R"({"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2})"},
      {std::make_shared<DiscreteGaussian>(0, 0), R"({"Type":"DiscreteGaussian"})"},
      {std::make_shared<Ternary>(2.0 / 3, 0), R"({"Type":"Ternary","P":0.6666666666666666})"},
      {std::make_shared<Ternary>(0, 64), R"({"Type":"Ternary","H":64})"},
      {std::make_shared<Uniform>(), R"({"Type":"Uniform"})"},
  };
  for (const auto& c : cases) {
    // Fields equal to zero are left out: Ternary(0, 64) writes no P, and a Gaussian with both
    // values 0 writes only its type.
    EXPECT_EQ(c.X->MarshalJSON(), c.json);
    if (c.json == R"({"Type":"DiscreteGaussian"})") continue;  // Sigma and Bound are required on input
    auto back = UnmarshalDistributionJSON(c.json);
    EXPECT_TRUE(DistributionEqual(back.get(), c.X.get())) << c.json;
    EXPECT_EQ(back->Type(), c.X->Type());
  }
  EXPECT_FALSE(DistributionEqual(std::make_shared<Ternary>(0.5, 0).get(), std::make_shared<Ternary>(0, 5).get()));
  // Comparing with null gives false and does not fail.
  EXPECT_FALSE(DistributionEqual(std::make_shared<Uniform>().get(), nullptr));
  DiscreteGaussian g;
  g.UnmarshalJSON(R"({"Type":"DiscreteGaussian","Sigma":3.2,"Bound":19.2})");
  EXPECT_EQ(g, DiscreteGaussian(3.2, 19.2));
  EXPECT_EQ(errorOf([&] { g.UnmarshalJSON(R"({"Type":"Uniform"})"); }),
            "cannot UnmarshalJSON: distribution type Uniform is not DiscreteGaussian");
  // The failed decode above must leave g as it was.
  EXPECT_EQ(g, DiscreteGaussian(3.2, 19.2));
  Ternary t;
  t.UnmarshalJSON(R"({"Type":"Ternary","H":192})");
  EXPECT_EQ(t, Ternary(0, 192));
}

TEST(Distribution, ShortestNumbers) {
  // Covers both switches to exponent form: 1e20 is written out in full and 1e21 is not, 1e-6 is a
  // decimal and 1e-7 is not. A positive exponent carries a plus sign and a one-digit exponent gets
  // no leading zero.
  struct Case {
    double v;
    const char* s;
  } cases[] = {{3.2, "3.2"},     {100, "100"},           {0.1, "0.1"},
               {1e21, "1e+21"},  {1e20, "100000000000000000000"},
               {1.2345678901234568e20, "123456789012345680000"},
               {1e-6, "0.000001"}, {1e-7, "1e-7"},      {-2.5e-10, "-2.5e-10"},
               {1.5e300, "1.5e+300"}, {-19.2, "-19.2"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.v), c.s) << c.v;
  // JSON numbers cannot express NaN or infinity, so both are refused and not written as text.
  EXPECT_EQ(errorOf([] { FormatJSONFloat(std::nan("")); }), "json: unsupported value: NaN");
  EXPECT_EQ(errorOf([] { DiscreteGaussian(INFINITY, 1).MarshalJSON(); }), "json: unsupported value: +Inf");
}

TEST(Distribution, ParametersFromMapErrors) {
  // Each input is compared with one exact message. P and H both 0 count as unset, just like
  // leaving them out. No ring degree is known here, so H is limited to 2^20 = 1048576, and 1048577
  // is the first value refused.
  struct Case {
    const char* json;
    const char* msg;
  } cases[] = {
      {R"({"Sigma":3.2})", "map specifies no distribution type"},
      {R"([1,2])", "map specifies no distribution type"},
      {R"({"Type":3})", "value for key Type of map should be of type string"},
      {R"({"Type":"Gaussian"})", "distribution type Gaussian does not exist"},
      {R"({"Type":"DiscreteGaussian","Sigma":3.2})", "map specifies no value for Bound"},
      {R"({"Type":"DiscreteGaussian","Bound":3.2})", "map specifies no value for Sigma"},
      {R"({"Type":"DiscreteGaussian","Sigma":"3.2","Bound":1})", "value for key Sigma in map should be of type float"},
      {R"({"Type":"Ternary","P":"x"})",
       "unable to parse ternary parameters P: value for key P in map should be of type float"},
      {R"({"Type":"Ternary","H":true})",
       "unable to parse ternary parameters H: value for key H in map should be an integer"},
      {R"({"Type":"Ternary","H":1e300})",
       "unable to parse ternary parameters H: value for key H in map is out of range"},
      {R"({"Type":"Ternary"})", "exactly one of the fields P or H need to be set"},
      {R"({"Type":"Ternary","P":0.5,"H":3})", "exactly one of the fields P or H need to be set"},
      {R"({"Type":"Ternary","P":0,"H":0})", "exactly one of the fields P or H need to be set"},
      // Validation of decoded values.
      {R"({"Type":"Ternary","P":1.0000001})", "invalid TernaryDistribution: P must be in (0, 1]"},
      {R"({"Type":"Ternary","P":-0.3})", "invalid TernaryDistribution: P must be in (0, 1]"},
      {R"({"Type":"Ternary","H":-4})", "invalid TernaryDistribution: H must be in [0, N]"},
      {R"({"Type":"Ternary","H":1048577})", "invalid TernaryDistribution: H must be in [0, N]"},
      {R"({"Type":"DiscreteGaussian","Sigma":-1,"Bound":2})",
       "invalid DiscreteGaussian: Sigma must be finite and non-negative"},
      {R"({"Type":"DiscreteGaussian","Sigma":3.2,"Bound":-2})",
       "invalid DiscreteGaussian: Bound must be finite and non-negative"},
      {R"({"Type":"DiscreteGaussian","Sigma":3.2,"Bound":0})",
       "invalid DiscreteGaussian: Bound must be > 0 when Sigma > 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { ParametersFromMap(nlohmann::json::parse(c.json)); }), c.msg) << c.json;
  }
  // H is truncated; P = 1 and a Hamming weight of 2^20 are valid.
  auto t = std::dynamic_pointer_cast<Ternary>(ParametersFromMap(nlohmann::json::parse(R"({"Type":"Ternary","H":64.9})")));
  // A null result would mean another distribution type was built, so the test stops before using
  // the pointer.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->H, 64);
  EXPECT_NO_THROW(ParametersFromMap(nlohmann::json::parse(R"({"Type":"Ternary","P":1})")));
  EXPECT_NO_THROW(ParametersFromMap(nlohmann::json::parse(R"({"Type":"Ternary","H":1048576})")));
  // With the ring degree known, H above N is refused.
  EXPECT_EQ(errorOf([] {
              // 600 is below 2^20 and fails only against the degree 512 passed in.
              // NewTernarySampler differs and caps the same H at N.
              Ternary x{0, 600};
              ValidateDistribution(&x, 512);
            }),
            "invalid TernaryDistribution: H must be in [0, N]");
  // Only the prefix is compared, since the rest of the message describes the parse failure in
  // detail.
  EXPECT_EQ(errorOf([] { UnmarshalDistributionJSON("{"); }).rfind("invalid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace zelkfhe::ring
