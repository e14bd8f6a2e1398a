// Ring operations: coefficient-wise kernels over rows, scalars, monomials,
// rotations, RNS scalars and the non-modifying equality.
#include <gtest/gtest.h>

#include <random>

#include "ring/modular_reduction.h"
#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

// Each modulus is a prime congruent to 1 modulo 2 * kN = 32. Products of two residues stay near
// 2^31 at most, so the expected values below can use plain 64-bit arithmetic followed by % q
// without overflowing.
constexpr int kN = 16;
const std::vector<uint64_t> kModuli = {12289, 40961};

// GoogleTest builds a new fixture for each test, so the generator restarts from the same seed and
// the inputs of a test do not depend on which tests ran before it.
class Ops : public ::testing::Test {
 protected:
  Ring r = NewRing(kN, kModuli);
  std::mt19937_64 rng{7};
  // Draws each coefficient below the modulus of its own row, so the operands start out fully
  // reduced. Tests that need an unreduced or zero coefficient patch it in afterwards.
  Poly random() {
    Poly p = r.NewPoly();
    // Level() is the index of the last row, not the row count, hence the inclusive bound: two
    // moduli give level 1 and rows 0 and 1.
    for (int k = 0; k <= r.Level(); k++)
      for (int j = 0; j < kN; j++) p.Coeffs[k][j] = rng() % kModuli[k];
    return p;
  }
  // Calls f(row, column, modulus) for each coefficient of the fixture's ring r. The range follows
  // r, so a test working with a lower-level ring would still visit both rows here.
  template <class F>
  void forEach(F f) {
    for (int k = 0; k <= r.Level(); k++)
      for (int j = 0; j < kN; j++) f(k, j, kModuli[k]);
  }
};

TEST_F(Ops, AddSubNegMatchPlainArithmetic) {
  Poly a = random(), b = random(), c = r.NewPoly();
  r.Add(a, b, c);
  forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], (a.Coeffs[k][j] + b.Coeffs[k][j]) % q); });
  r.Sub(a, b, c);
  // Adding q before subtracting keeps the unsigned difference from wrapping: with q = 12289, a = 3
  // and b = 5 this gives 12287.
  forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], (a.Coeffs[k][j] + q - b.Coeffs[k][j]) % q); });
  // Plants a zero, because negation computes q - a without a final reduction. Its output therefore
  // lies in [1, q] instead of [0, q).
  a.Coeffs[0][0] = 0;
  r.Neg(a, c);
  forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], q - a.Coeffs[k][j]); });
  EXPECT_EQ(c.Coeffs[0][0], 12289u);  // zero becomes q
  // In place equals out of place.
  Poly d = a.CopyNew();
  // The output aliases the first operand. The out-of-place result is recomputed into c next, since
  // c still holds the negation.
  r.Add(d, b, d);
  r.Add(a, b, c);
  EXPECT_TRUE(d.Equal(c));
}

TEST_F(Ops, ProductsAndMontgomery) {
  Poly a = random(), b = random(), c = r.NewPoly(), bm = r.NewPoly(), back = r.NewPoly();
  r.MulCoeffsBarrett(a, b, c);
  forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], a.Coeffs[k][j] * b.Coeffs[k][j] % q); });
  // With b stored as b * R mod q, a Montgomery product, which divides by R, yields the plain a *
  // b. That is why back must equal the Barrett result word for word and not merely modulo q.
  r.MForm(b, bm);
  r.MulCoeffsMontgomery(a, bm, back);
  EXPECT_TRUE(back.Equal(c));
  r.IMForm(bm, back);
  EXPECT_TRUE(back.Equal(b));
  // The accumulator starts as a itself, so the expected result is a - a * b. The product is
  // reduced before it is subtracted from a + q, which keeps the intermediate non-negative.
  Poly acc = a.CopyNew();
  r.MulCoeffsMontgomeryThenSub(a, bm, acc);
  forEach([&](int k, int j, uint64_t q) {
    EXPECT_EQ(acc.Coeffs[k][j], (a.Coeffs[k][j] + q - a.Coeffs[k][j] * b.Coeffs[k][j] % q) % q);
  });
}

TEST_F(Ops, Scalars) {
  Poly a = random(), c = r.NewPoly();
  // 12345 exceeds the first modulus but not the second, so the scalar must be reduced per row: row
  // 0 multiplies by 56 and row 1 by 12345.
  r.MulScalar(a, 12345, c);
  forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], a.Coeffs[k][j] * (12345 % q) % q); });
  // AddScalarBigint with a negative integer adds its non-negative residue.
  r.AddScalarBigint(a, mpz_class(-5), c);
  forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], (a.Coeffs[k][j] + q - 5) % q); });
  // Subtracting -10^20 is the same as adding 10^20. The value does not fit in 64 bits, so it is
  // built from a string and reduced with mpz arithmetic; the residue m is then small enough for
  // get_ui().
  r.SubScalarBigint(a, mpz_class("-100000000000000000000"), c);
  forEach([&](int k, int j, uint64_t q) {
    mpz_class m = mpz_class("100000000000000000000") % q;
    EXPECT_EQ(c.Coeffs[k][j], (a.Coeffs[k][j] + m.get_ui()) % q);
  });
  Poly acc = a.CopyNew();
  r.MulScalarThenSub(random(), 0, acc);  // scalar 0 leaves a reduced p2 unchanged
  EXPECT_TRUE(acc.Equal(a));
  Poly b = random();
  acc = a.CopyNew();
  // The expected value writes -3 * b as 3 * (q - b), which is congruent to it and stays
  // non-negative.
  r.MulScalarThenSub(b, 3, acc);
  forEach(
      [&](int k, int j, uint64_t q) { EXPECT_EQ(acc.Coeffs[k][j], (a.Coeffs[k][j] + 3 * (q - b.Coeffs[k][j])) % q); });
  acc = a.CopyNew();
  // Adding -1 times b must match a plain subtraction exactly, which checks that a negative big
  // integer is mapped to its residue and that the accumulated result is fully reduced.
  r.MulScalarBigintThenAdd(b, mpz_class(-1), acc);
  r.Sub(a, b, c);
  EXPECT_TRUE(acc.Equal(c));
}

TEST_F(Ops, DoubleRNSScalarHalves) {
  Poly a = random(), c = r.NewPoly();
  // Each scalar holds one residue per modulus, indexed by row. Columns 0 to 7 take s0 and columns
  // 8 to 15 take s1, so row 1, column 9 is combined with 20.
  RNSScalar s0 = {1, 2}, s1 = {10, 20};
  r.AddDoubleRNSScalar(a, s0, s1, c);
  forEach([&](int k, int j, uint64_t q) {
    EXPECT_EQ(c.Coeffs[k][j], (a.Coeffs[k][j] + (j < kN / 2 ? s0[k] : s1[k])) % q);
  });
  r.MulDoubleRNSScalar(a, s0, s1, c);
  forEach(
      [&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], a.Coeffs[k][j] * (j < kN / 2 ? s0[k] : s1[k]) % q); });
}

TEST_F(Ops, MultByMonomial) {
  // The lambda is invoked on the spot so that a can be const while still getting a zero at row 0,
  // column 3. That zero exposes the exact output of a negated coefficient, which is q and not 0.
  const Poly a = [&] {
    Poly p = random();
    p.Coeffs[0][3] = 0;
    return p;
  }();
  // want receives the untouched input, a row, a column and the modulus, and returns the exact word
  // expected there, including q where a zero is negated.
  struct Case {
    int k;
    std::function<uint64_t(const Poly&, int, int, uint64_t)> want;
  };
  // Multiplying by X^(2N) changes nothing because X^N = -1 in this ring, so the shifts 0, 32 and
  // -32 share this expectation.
  auto copy = [](const Poly& p, int k, int j, uint64_t) { return p.Coeffs[k][j]; };
  // A coefficient changes sign each time it crosses the end of the row. For k = 1 the coefficient
  // at 15 moves to 0 negated; for k = -1 the one at 0 moves to 15 negated; for k = 18 the one at
  // 14 lands on exponent 32, crosses twice and keeps its sign at column 0.
  const std::vector<Case> cases = {
      {0, copy},
      {2 * kN, copy},
      {-2 * kN, copy},
      {kN, [](const Poly& p, int k, int j, uint64_t q) { return q - p.Coeffs[k][j]; }},  // 0 becomes q
      {-1,
       [](const Poly& p, int k, int j, uint64_t q) { return j == kN - 1 ? q - p.Coeffs[k][0] : p.Coeffs[k][j + 1]; }},
      {1,
       [](const Poly& p, int k, int j, uint64_t q) { return j == 0 ? q - p.Coeffs[k][kN - 1] : p.Coeffs[k][j - 1]; }},
      {kN + 2,
       [](const Poly& p, int k, int j, uint64_t q) {
         // X^(N+2) = -X^2: coefficients shift by 2 and negate; wrapped ones keep their sign.
         return j < 2 ? p.Coeffs[k][j + kN - 2] % q : (q - p.Coeffs[k][j - 2]);
       }},
  };
  for (const auto& c : cases) {
    Poly out = r.NewPoly();
    r.MultByMonomial(a, c.k, out);
    // Input and output are the same polynomial here, so the operation must not overwrite
    // coefficients it has yet to move.
    Poly inPlace = a.CopyNew();
    r.MultByMonomial(inPlace, c.k, inPlace);
    EXPECT_TRUE(inPlace.Equal(out)) << c.k;
    forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(out.Coeffs[k][j], c.want(a, k, j, q)) << c.k << " " << j; });
  }
  Poly sink = r.NewPoly();
  // -32 is accepted in the table above, so -33 is the first negative exponent outside the
  // supported range and must raise FatalError.
  EXPECT_THROW(r.MultByMonomial(a, -2 * kN - 1, sink), FatalError);
}

TEST_F(Ops, Shift) {
  Poly a = random(), out = r.NewPoly();
  // A rotation by N is the identity. Unlike multiplication by a monomial, wrapped coefficients
  // keep their sign.
  r.Shift(a, kN, out);
  EXPECT_TRUE(out.Equal(a));
  r.Shift(a, -1, out);
  // Shift by k makes out[j] = a[j + k mod N]. Writing -1 as + kN - 1 keeps the index non-negative,
  // so column 0 reads column 15.
  forEach([&](int k, int j, uint64_t) { EXPECT_EQ(out.Coeffs[k][j], a.Coeffs[k][(j + kN - 1) % kN]); });
  r.Shift(a, 3, out);
  Poly inPlace = a.CopyNew();
  r.Shift(inPlace, 3, inPlace);
  EXPECT_TRUE(inPlace.Equal(out));
  forEach([&](int k, int j, uint64_t) { EXPECT_EQ(out.Coeffs[k][j], a.Coeffs[k][(j + 3) % kN]); });
}

TEST_F(Ops, EvalPolyScalar) {
  std::vector<Poly> ps = {random(), random(), random()};
  Poly out = r.NewPoly();
  // ps[i] is the coefficient of the i-th power, so at 7 the result is ps[0] + 7 * ps[1] + 49 *
  // ps[2], evaluated separately for each column.
  r.EvalPolyScalar(ps, 7, out);
  forEach([&](int k, int j, uint64_t q) {
    EXPECT_EQ(out.Coeffs[k][j], (ps[0].Coeffs[k][j] + 7 * ps[1].Coeffs[k][j] + 49 * ps[2].Coeffs[k][j]) % q);
  });
}

TEST_F(Ops, EqualDoesNotModify) {
  Poly a = random();
  Poly b = a.CopyNew();
  // Adding the modulus changes the stored word but not the residue. The ring comparison must
  // therefore accept b, while Poly's own Equal, which compares the stored words, must reject it.
  for (int k = 0; k < 2; k++) b.Coeffs[k][5] += kModuli[k];  // unreduced, congruent
  const Poly bSnapshot = b.CopyNew();
  EXPECT_TRUE(r.Equal(a, b));
  EXPECT_TRUE(b.Equal(bSnapshot));  // operands untouched
  EXPECT_FALSE(a.Equal(b));
  // Flipping the lowest bit moves the coefficient by exactly 1, so its residue changes whatever
  // the random value was.
  b.Coeffs[1][6] ^= 1;
  EXPECT_FALSE(r.Equal(a, b));
  Poly c = a.CopyNew();
  // Rows of different length must compare as unequal, even though the remaining eight coefficients
  // match.
  c.Coeffs[0].resize(8);
  EXPECT_FALSE(r.Equal(a, c));
  // Rows above the level are compared as they are.
  Ring r0 = r.AtLevel(0);
  Poly d = a.CopyNew();
  // Row 1 lies above level 0, so this congruent but different word makes the polynomials unequal.
  d.Coeffs[1][0] += kModuli[1];
  EXPECT_FALSE(r0.Equal(a, d));
  // Row 0 is within the level, so an extra modulus is tolerated there. Once row 1 is restored to
  // the same words, the comparison succeeds.
  d.Coeffs[0][0] += kModuli[0];
  d.Coeffs[1][0] -= kModuli[1];
  EXPECT_TRUE(r0.Equal(a, d));
}

TEST_F(Ops, RNSScalars) {
  RNSScalar s = r.NewRNSScalarFromUInt64(50000);
  // The residues are 844 and 9039.
  EXPECT_EQ(s, (RNSScalar{50000 % 12289, 50000 % 40961}));
  EXPECT_EQ(r.NewRNSScalarFromBigint(mpz_class(-1)), (RNSScalar{12288, 40960}));
  EXPECT_EQ(r.NewRNSScalar(), (RNSScalar{0, 0}));
  RNSScalar z = {0, 5}, neg(2);
  r.NegRNSScalar(z, neg);
  // Scalar negation follows the same convention as the polynomial one: 0 becomes q = 12289, and 5
  // becomes 40961 - 5 = 40956.
  EXPECT_EQ(neg, (RNSScalar{12289, 40956}));
  RNSScalar d(2);
  r.SubRNSScalar(RNSScalar{3, 10}, RNSScalar{5, 4}, d);
  // In the first component 3 - 5 wraps to 12289 - 2 = 12287; in the second 10 - 4 needs no
  // correction.
  EXPECT_EQ(d, (RNSScalar{12287, 6}));
  RNSScalar m(2), inv(2), prod(2);
  r.MFormRNSScalar(RNSScalar{3, 7}, m);
  inv = m;
  // Inverse works in place on a scalar in Montgomery form and leaves the inverse in that form too,
  // which is what makes the product below come out as R mod q.
  r.Inverse(inv);
  r.MulRNSScalar(m, inv, prod);  // lazy Montgomery product of a and a^-1 = MForm(1)
  for (int k = 0; k < 2; k++) {
    const SubRing& sr = r.SubRingAt(k);
    // The lazy product may still carry an extra modulus, so CRed brings it into [0, q) before the
    // exact comparison.
    EXPECT_EQ(CRed(prod[k], sr.Modulus), MForm(1, sr.Modulus, sr.BRedConstant));
  }
  Poly a = random(), c = r.NewPoly();
  // m still holds 3 and 7 in Montgomery form, so the factor R cancels and the rows are multiplied
  // by plain 3 and 7.
  r.MulRNSScalarMontgomery(a, m, c);
  forEach([&](int k, int j, uint64_t q) { EXPECT_EQ(c.Coeffs[k][j], a.Coeffs[k][j] * (k ? 7 : 3) % q); });
}

TEST_F(Ops, LevelLimitsRows) {
  Ring r0 = r.AtLevel(0);
  Poly a = random(), c = r.NewPoly();
  // A marker value in the row above level 0; it survives if the addition stops at the ring's
  // level.
  c.Coeffs[1][0] = 77;
  r0.Add(a, a, c);
  EXPECT_EQ(c.Coeffs[1][0], 77u);  // row 1 untouched at level 0
  EXPECT_EQ(c.Coeffs[0][1], 2 * a.Coeffs[0][1] % 12289);
  // Operands cut down to row 0 suffice for a level-0 ring. The two-row ring must refuse such an
  // operand, even when the other operand and the output are complete.
  EXPECT_NO_THROW(r0.Add(a.View(0), a.View(0), c));
  EXPECT_THROW(r.Add(a.View(0), a, c), FatalError);
}

}  // namespace
}  // namespace zelkfhe::ring

namespace zelkfhe::ring {
namespace {

// Every per-modulus operation of a sub-ring against its formula.
TEST(SubRingOps, MatchFormulas) {
  // This modulus lies just below 2^58. Sums of a few residues fit in 64 bits, but a product of two
  // residues generally does not, so this test exercises much wider values than the small moduli
  // above.
  const uint64_t q = 288230376151388161ULL;
  Ring r = NewRing(16, std::vector<uint64_t>{q});
  const SubRing& s = r.SubRingAt(0);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> a(16), b(16), init(16);
  for (int j = 0; j < 16; j++) {
    a[j] = rng() % q;
    b[j] = rng() % q;
    init[j] = rng() % q;
  }
  // sc is the plain scalar and scM its Montgomery form. Operations that multiply through
  // Montgomery reduction receive scM, while the expected formulas use sc. Added scalars such as
  // sc0 are passed plain.
  const uint64_t sc = rng() % q, scM = MForm(sc, q, s.BRedConstant), sc0 = rng() % q;
  // Reference product, widened to 128 bits so that the reduction sees the full value.
  auto mul = [&](uint64_t x, uint64_t y) { return static_cast<uint64_t>(static_cast<unsigned __int128>(x) * y % q); };
  using Op = std::function<void(std::span<const uint64_t>, std::span<const uint64_t>, std::span<uint64_t>)>;
  using Want = std::function<uint64_t(uint64_t, uint64_t, uint64_t)>;  // (a, b, old out) -> congruence class
  // The name is more than a label: the loop below picks the kind of comparison and the range check
  // from it. A new entry must contain "Lazy" if its output may exceed q - 1, and begin with
  // "MulCoeffsLazy" if it returns unreduced words.
  struct Case {
    const char* name;
    Op op;
    Want want;
  };
  // Each op receives a, b and the output vector; unary and scalar operations ignore b. Operations
  // that accumulate read the old output, which want gets as its third argument.
  const std::vector<Case> cases = {
      {"Add", [&](auto x, auto y, auto z) { s.Add(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return (x + y) % q; }},
      {"AddLazy", [&](auto x, auto y, auto z) { s.AddLazy(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return (x + y) % q; }},
      {"Sub", [&](auto x, auto y, auto z) { s.Sub(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return (x + q - y) % q; }},
      {"SubLazy", [&](auto x, auto y, auto z) { s.SubLazy(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return (x + q - y) % q; }},
      {"Neg", [&](auto x, auto, auto z) { s.Neg(x, z); }, [&](uint64_t x, uint64_t, uint64_t) { return (q - x) % q; }},
      {"Reduce", [&](auto x, auto, auto z) { s.Reduce(x, z); }, [&](uint64_t x, uint64_t, uint64_t) { return x; }},
      {"ReduceLazy", [&](auto x, auto, auto z) { s.ReduceLazy(x, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return x; }},
      {"MulCoeffsBarrett", [&](auto x, auto y, auto z) { s.MulCoeffsBarrett(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return mul(x, y); }},
      {"MulCoeffsBarrettLazy", [&](auto x, auto y, auto z) { s.MulCoeffsBarrettLazy(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return mul(x, y); }},
      {"MulCoeffsBarrettThenAdd", [&](auto x, auto y, auto z) { s.MulCoeffsBarrettThenAdd(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t o) { return (mul(x, y) + o) % q; }},
      {"MulCoeffsBarrettThenAddLazy", [&](auto x, auto y, auto z) { s.MulCoeffsBarrettThenAddLazy(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t o) { return (mul(x, y) + o) % q; }},
      {"MulCoeffsMontgomery",
       [&](auto x, auto, auto z) {
         // The second operand is a constant vector of scM instead of b, so the Montgomery product
         // of x with it is x * sc mod q.
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomery(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t) { return mul(x, sc); }},
      {"MulCoeffsMontgomeryLazy",
       [&](auto x, auto, auto z) {
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryLazy(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t) { return mul(x, sc); }},
      {"MulCoeffsMontgomeryThenAdd",
       [&](auto x, auto, auto z) {
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryThenAdd(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t o) { return (mul(x, sc) + o) % q; }},
      {"MulCoeffsMontgomeryThenAddLazy",
       [&](auto x, auto, auto z) {
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryThenAddLazy(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t o) { return (mul(x, sc) + o) % q; }},
      {"MulCoeffsMontgomeryLazyThenAddLazy",
       [&](auto x, auto, auto z) {
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryLazyThenAddLazy(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t o) { return (mul(x, sc) + o) % q; }},
      {"MulCoeffsMontgomeryThenSub",
       [&](auto x, auto, auto z) {
         // The product is subtracted from the old output, not the other way round, so the
         // expectation is o - x * sc.
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryThenSub(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t o) { return (o + q - mul(x, sc)) % q; }},
      {"MulCoeffsMontgomeryThenSubLazy",
       [&](auto x, auto, auto z) {
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryThenSubLazy(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t o) { return (o + q - mul(x, sc)) % q; }},
      {"MulCoeffsMontgomeryLazyThenSubLazy",
       [&](auto x, auto, auto z) {
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryLazyThenSubLazy(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t o) { return (o + q - mul(x, sc)) % q; }},
      {"MulCoeffsMontgomeryLazyThenNeg",
       [&](auto x, auto, auto z) {
         // This variant overwrites the output with the negated product, so want ignores the old
         // value.
         std::vector<uint64_t> m(16, scM);
         s.MulCoeffsMontgomeryLazyThenNeg(x, m, z);
       },
       [&](uint64_t x, uint64_t, uint64_t) { return (q - mul(x, sc)) % q; }},
      {"AddLazyThenMulScalarMontgomery",
       [&](auto x, auto y, auto z) { s.AddLazyThenMulScalarMontgomery(x, y, scM, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return mul((x + y) % q, sc); }},
      {"AddScalarLazyThenMulScalarMontgomery",
       [&](auto x, auto, auto z) { s.AddScalarLazyThenMulScalarMontgomery(x, sc0, scM, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return mul((x + sc0) % q, sc); }},
      {"AddScalar", [&](auto x, auto, auto z) { s.AddScalar(x, sc, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return (x + sc) % q; }},
      {"AddScalarLazy", [&](auto x, auto, auto z) { s.AddScalarLazy(x, sc, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return (x + sc) % q; }},
      {"AddScalarLazyThenNegTwoModulusLazy",
       [&](auto x, auto, auto z) { s.AddScalarLazyThenNegTwoModulusLazy(x, sc, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return (sc + q - x) % q; }},
      {"SubScalar", [&](auto x, auto, auto z) { s.SubScalar(x, sc, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return (x + q - sc) % q; }},
      {"MulScalarMontgomery", [&](auto x, auto, auto z) { s.MulScalarMontgomery(x, scM, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return mul(x, sc); }},
      {"MulScalarMontgomeryLazy", [&](auto x, auto, auto z) { s.MulScalarMontgomeryLazy(x, scM, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return mul(x, sc); }},
      {"MulScalarMontgomeryThenAdd", [&](auto x, auto, auto z) { s.MulScalarMontgomeryThenAdd(x, scM, z); },
       [&](uint64_t x, uint64_t, uint64_t o) { return (mul(x, sc) + o) % q; }},
      {"MulScalarMontgomeryThenAddScalar",
       [&](auto x, auto, auto z) { s.MulScalarMontgomeryThenAddScalar(x, sc0, scM, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return (mul(x, sc) + sc0) % q; }},
      {"SubThenMulScalarMontgomeryTwoModulus",
       [&](auto x, auto y, auto z) { s.SubThenMulScalarMontgomeryTwoModulus(x, y, scM, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return mul((x + q - y) % q, sc); }},
      {"MForm", [&](auto x, auto, auto z) { s.MForm(x, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return MForm(x, q, s.BRedConstant); }},
      {"MFormLazy", [&](auto x, auto, auto z) { s.MFormLazy(x, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return MForm(x, q, s.BRedConstant); }},
      {"IMForm", [&](auto x, auto, auto z) { s.IMForm(x, z); },
       [&](uint64_t x, uint64_t, uint64_t) { return IMForm(x, q, s.MRedConstant); }},
      {"MulCoeffsLazy", [&](auto x, auto y, auto z) { s.MulCoeffsLazy(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t) { return x * y; }},
      {"MulCoeffsLazyThenAddLazy", [&](auto x, auto y, auto z) { s.MulCoeffsLazyThenAddLazy(x, y, z); },
       [&](uint64_t x, uint64_t y, uint64_t o) { return x * y + o; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of init, so accumulating operations see known old values
    // and no result leaks into the next case.
    std::vector<uint64_t> out = init;
    c.op(a, b, out);
    // rfind with position 0 is a prefix test. It selects MulCoeffsLazy and
    // MulCoeffsLazyThenAddLazy, whose results wrap modulo 2^64, and leaves out names such as
    // MulCoeffsMontgomeryLazy. Reducing a wrapped word modulo q would not give the residue of the
    // true product.
    const bool wrapping = std::string(c.name).rfind("MulCoeffsLazy", 0) == 0;
    for (int j = 0; j < 16; j++) {
      // Lazy outputs are compared by congruence; wrapping products exactly as words.
      const uint64_t got = wrapping ? out[j] : out[j] % q;
      ASSERT_EQ(got, c.want(a[j], b[j], init[j])) << c.name << " j=" << j;
      // Congruence alone would let an unreduced result pass, so operations without "Lazy" in their
      // name must also return a word below q.
      if (std::string(c.name).find("Lazy") == std::string::npos) {
        ASSERT_LT(out[j], q) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace zelkfhe::ring
