// Galois automorphisms in both domains and both ring types, the index tables,
// folding/unfolding between the ring types.
#include <gtest/gtest.h>

#include <random>

#include "ring/modular_reduction.h"
#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

// Both moduli are 1 modulo 4096, so each has the roots of unity for the largest order used with
// them here, 128. A 14-bit row next to a 58-bit row covers very different word sizes.
const std::vector<uint64_t> kModuli = {12289, 288230376151388161ULL};

// Each row is drawn on its own, so the rows do not encode one common integer; the checks below
// work row by row and do not need that.
Poly randomPoly(const Ring& r, std::mt19937_64& rng) {
  Poly p = r.NewPoly();
  for (int k = 0; k <= r.Level(); k++)
    for (int j = 0; j < r.N(); j++) p.Coeffs[k][j] = rng() % r.SubRingAt(k).Modulus;
  return p;
}

// Brute-force inverse for small m. The callers pass a power of two, so an inverse must be odd and
// only odd x are tried: g = 5, m = 32 stops at x = 13, since 65 = 2·32 + 1. Returns 0 when no
// inverse is found.
uint64_t inverseMod(uint64_t g, uint64_t m) {
  for (uint64_t x = 1; x < m; x += 2)
    if ((g * x) % m == 1) return x;
  return 0;
}

TEST(Automorphism, IndexTableBasics) {
  auto id = AutomorphismNTTIndex(1024, 2048, 1);
  for (uint64_t i = 0; i < 1024; i++) EXPECT_EQ(id[i], i);
  // Known table for N = 8, X -> X^5 (NTT slot k holds the point psi^(2 rev3(k) + 1)).
  EXPECT_EQ(AutomorphismNTTIndex(8, 16, 5), (std::vector<uint64_t>{2, 3, 1, 0, 7, 6, 4, 5}));
  // 15 is -1 modulo 16, so the point psi^(2r + 1) goes to psi^(2(7 - r) + 1); as rev3(7 - k) = 7 -
  // rev3(k), the table is the plain reversal of the slots.
  EXPECT_EQ(AutomorphismNTTIndex(8, 16, 15), (std::vector<uint64_t>{7, 6, 5, 4, 3, 2, 1, 0}));
  // Neither 12 nor 24 is a power of two, so the expected text also fixes that N is checked before
  // NthRoot. FAIL() is reached only when nothing was thrown.
  try {
    AutomorphismNTTIndex(12, 24, 5);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "N must be a power of two");
  }
  try {
    AutomorphismNTTIndex(8, 24, 5);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "NthRoot must be w power of two");
  }
}

TEST(Automorphism, NTTTableMatchesCoefficientDomainStandard) {
  for (int N : {16, 64}) {
    Ring r = NewRing(N, kModuli);
    std::mt19937_64 rng(N);
    const Poly a = randomPoly(r, rng);
    const uint64_t twoN = 2 * static_cast<uint64_t>(N);
    // 5 and 25 are 1 modulo 4, while 2N - 1, 3 and 2N - 5 are 3 modulo 4, so exponents outside the
    // powers of 5 are exercised too.
    for (uint64_t g : {uint64_t{5}, uint64_t{25}, twoN - 1, uint64_t{3}, twoN - 5}) {
      Poly coeff = r.NewPoly();
      r.Automorphism(a, g, coeff);
      Poly fa = r.NewPoly(), fo = r.NewPoly(), back = r.NewPoly();
      r.NTT(a, fa);
      auto index = AutomorphismNTTIndex(N, twoN, g);
      r.AutomorphismNTTWithIndex(fa, index, fo);
      r.INTT(fo, back);
      EXPECT_TRUE(back.Equal(coeff)) << "N=" << N << " g=" << g;
      Poly fo2 = r.NewPoly();
      r.AutomorphismNTT(fa, g, fo2);
      EXPECT_TRUE(fo2.Equal(fo));

      // g then g^-1 returns the input, in both domains.
      const uint64_t gi = inverseMod(g, twoN);
      Poly undo = r.NewPoly();
      r.AutomorphismNTTWithIndex(fo, AutomorphismNTTIndex(N, twoN, gi), undo);
      EXPECT_TRUE(undo.Equal(fa));
      r.Automorphism(coeff, gi, undo);
      EXPECT_TRUE(undo.Equal(a));
    }
  }
}

TEST(Automorphism, InverseGeneratorMapsToNegatedMirror) {
  const int N = 32;
  Ring r = NewRing(N, kModuli);
  std::mt19937_64 rng(3);
  Poly a = randomPoly(r, rng);
  // Plants a zero in row 0 to cover the negation of 0, which the last check of this test looks at.
  a.Coeffs[0][4] = 0;
  Poly out = r.NewPoly();
  // Sends X^i to X^-i = -X^(N - i), because X^N = -1: coefficient 4 lands negated at 28, and the
  // constant term stays as it is.
  r.Automorphism(a, 2 * N - 1, out);
  for (int k = 0; k < 2; k++) {
    const uint64_t q = kModuli[k];
    EXPECT_EQ(out.Coeffs[k][0], a.Coeffs[k][0]);
    for (int i = 1; i < N; i++) EXPECT_EQ(out.Coeffs[k][N - i], q - a.Coeffs[k][i]) << i;
  }
  EXPECT_EQ(out.Coeffs[0][N - 4], 12289u);  // an input 0 gives q
}

TEST(Automorphism, ThenAddLazyAccumulatesAndAliasingIsRefused) {
  const int N = 16;
  Ring r = NewRing(N, kModuli);
  std::mt19937_64 rng(4);
  Poly a = randomPoly(r, rng), acc = randomPoly(r, rng);
  const Poly before = acc.CopyNew();
  auto index = AutomorphismNTTIndex(N, 2 * N, 5);
  // The sum is left unreduced, so in the row of 12289 it can reach 2·12288 = 24576; the check
  // therefore compares plain integers.
  r.AutomorphismNTTWithIndexThenAddLazy(a, index, acc);
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < N; i++) EXPECT_EQ(acc.Coeffs[k][i], before.Coeffs[k][i] + a.Coeffs[k][index[i]]);
  EXPECT_THROW(r.AutomorphismNTTWithIndex(a, index, a), FatalError);
  EXPECT_THROW(r.Automorphism(a, 5, a), FatalError);
  // The output is a separate polynomial here, so the table of 8 entries for 16 slots is what must
  // be refused.
  EXPECT_THROW(r.AutomorphismNTTWithIndex(a, std::span<const uint64_t>(index).first(8), acc), FatalError);
}

TEST(Automorphism, ConjugateInvariantIndicesStayInRange) {
  for (int N : {8, 32}) {
    const uint64_t fourN = 4 * static_cast<uint64_t>(N);
    for (uint64_t g = 1; g < fourN; g += 2) {
      auto index = AutomorphismNTTIndex(N, fourN, g);
      std::vector<bool> seen(static_cast<size_t>(N), false);
      for (uint64_t v : index) {
        // Has to be an ASSERT: it leaves the test before an index out of range is used to write
        // into seen.
        ASSERT_LT(v, static_cast<uint64_t>(N)) << "g=" << g;
        seen[v] = true;
      }
      // Still a permutation of the N slots.
      for (bool s : seen) EXPECT_TRUE(s) << "g=" << g;
    }
  }
}

TEST(Automorphism, ConjugateInvariantNTTMatchesCoefficientDomain) {
  const int N = 32;
  Ring r = NewRingFromType(N, kModuli, Type::ConjugateInvariant);
  std::mt19937_64 rng(5);
  const Poly a = randomPoly(r, rng);
  const uint64_t fourN = 4 * static_cast<uint64_t>(N);
  // Conjugate-invariant elements are fixed by X -> X^-1, so g and 4N - g act alike on them: 4N - 1
  // is the identity and 4N - 5 acts as 5.
  for (uint64_t g : {uint64_t{5}, uint64_t{25}, uint64_t{3}, fourN - 1, fourN - 5, uint64_t{7}}) {
    Poly coeff = r.NewPoly();
    r.Automorphism(a, g, coeff);
    Poly fa = r.NewPoly(), fo = r.NewPoly(), back = r.NewPoly();
    r.NTT(a, fa);
    r.AutomorphismNTT(fa, g, fo);
    r.INTT(fo, back);
    EXPECT_TRUE(back.Equal(coeff)) << "g=" << g;
  }
}

TEST(Automorphism, FoldAndUnfold) {
  const int N = 16;
  Ring std2N = NewRing(2 * N, kModuli);
  Ring ci = NewRingFromType(N, kModuli, Type::ConjugateInvariant);
  std::mt19937_64 rng(6);
  const Poly a = randomPoly(std2N, rng);
  // a(X) + a(X^-1) folded into the conjugate-invariant layout.
  Poly c = ci.NewPoly();
  for (int k = 0; k < 2; k++) {
    const uint64_t q = kModuli[k];
    // In degree 2N, X^-i = -X^(2N - i), so coefficient i of the sum is a_i - a_(2N-i), and the
    // constant term doubles.
    c.Coeffs[k][0] = 2 * a.Coeffs[k][0] % q;
    for (int i = 1; i < N; i++) c.Coeffs[k][i] = (a.Coeffs[k][i] + q - a.Coeffs[k][2 * N - i]) % q;
  }
  Poly fc = ci.NewPoly();
  ci.NTT(c, fc);

  Poly fa = std2N.NewPoly();
  std2N.NTT(a, fa);
  // The table belongs to the standard ring of degree 2N = 32, whose root order is 4N = 64; 63
  // stands for X -> X^-1.
  auto inv = AutomorphismNTTIndex(2 * N, 4 * N, 4 * N - 1);
  Poly folded = ci.NewPoly();
  ci.FoldStandardToConjugateInvariant(fa, inv, folded);
  EXPECT_TRUE(folded.Equal(fc));
  EXPECT_THROW(ci.FoldStandardToConjugateInvariant(folded, inv, fc), FatalError);

  Poly unfolded = std2N.NewPoly();
  ci.UnfoldConjugateInvariantToStandard(fc, unfolded);
  // Slots i and 2N - 1 - i hold values at inverse points, which are equal for an invariant
  // element, so the upper half is the lower one reversed.
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < N; i++) {
      EXPECT_EQ(unfolded.Coeffs[k][i], fc.Coeffs[k][i]);
      EXPECT_EQ(unfolded.Coeffs[k][N + i], fc.Coeffs[k][N - 1 - i]);
    }
  EXPECT_THROW(ci.UnfoldConjugateInvariantToStandard(fc, fc), FatalError);
}

TEST(Automorphism, PadAndMapToLargerDimension) {
  const int N = 8;
  Ring small = NewRing(N, kModuli);
  std::mt19937_64 rng(8);
  Poly a = randomPoly(small, rng);
  // Padding must write a negated 0 as 0, unlike Automorphism, which gives q.
  a.Coeffs[0][3] = 0;
  Poly padded = NewPoly(2 * N, 1);
  small.PadDefaultRingToConjugateInvariant(a, false, padded);
  for (int k = 0; k < 2; k++) {
    const uint64_t q = kModuli[k];
    for (int j = 0; j < N; j++) EXPECT_EQ(padded.Coeffs[k][j], a.Coeffs[k][j]);
    EXPECT_EQ(padded.Coeffs[k][N], 0u);
    for (int j = 1; j < N; j++)
      EXPECT_EQ(padded.Coeffs[k][2 * N - j], a.Coeffs[k][j] == 0 ? 0 : q - a.Coeffs[k][j]);
  }
  small.PadDefaultRingToConjugateInvariant(a, true, padded);
  for (int j = 0; j < N; j++) EXPECT_EQ(padded.Coeffs[1][N + j], a.Coeffs[1][N - 1 - j]);
  EXPECT_THROW(small.PadDefaultRingToConjugateInvariant(a, true, a), FatalError);

  Poly large = NewPoly(4 * N, 0);
  // These are the slots of a(X^4): in bit-reversed order the four points with the same fourth
  // power are neighbours, so each small slot fills a run of four.
  MapSmallDimensionToLargerDimensionNTT(a, large);
  for (int i = 0; i < N; i++)
    for (int g = 0; g < 4; g++) EXPECT_EQ(large.Coeffs[0][4 * i + g], a.Coeffs[0][i]);
}

}  // namespace
}  // namespace zelkfhe::ring
