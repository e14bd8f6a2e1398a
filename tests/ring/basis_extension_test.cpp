// Basis extension between Q and P (mod up, mod down) and the RNS gadget
// decomposition, checked against big-integer arithmetic.
#include <gtest/gtest.h>

#include <functional>
#include <gmpxx.h>

#include "ring/basis_extension.h"
#include "ring/modular_reduction.h"
#include "ring/primes.h"
#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {
namespace {

constexpr int kN = 64;

// Turns the outcome of f into text: "fatal: " and the message for a FatalError, the bare message
// for an Error, and an empty string when nothing is thrown. Other exception types pass through.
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

// The second argument is the root order 2N = 128 that the transforms of degree kN need; a ring of
// another degree needs its own generator.
std::vector<uint64_t> primes(uint64_t bits, int k) {
  return NewNTTFriendlyPrimesGenerator(bits, 2 * kN).NextDownstreamPrimes(k);
}

// Q = (50-bit, 30-bit, 50-bit): the small middle prime exercises negative
// digits that are multiples of a modulus. P = three 55-bit primes, P > Q.
struct Rings {
  Ring Q, P;
  Rings() {
    // The two 50-bit primes come from one call so that they differ; the moduli of a basis must be
    // pairwise coprime.
    std::vector<uint64_t> q50 = primes(50, 2), q30 = primes(30, 1);
    Q = NewRing(kN, std::vector<uint64_t>{q50[0], q30[0], q50[1]});
    P = NewRing(kN, primes(55, 3));
  }
};

// Built once, on first use, and shared by the tests as const, so a test must keep its changes to
// its own polynomials.
const Rings& rings() {
  static const Rings r;
  return r;
}

mpz_class product(const Ring& r, int level) { return r.ModulusAtLevel()[static_cast<size_t>(level)]; }

// Floor division keeps the remainder in [0, q) for negative x as well: -1 gives q - 1. The tests
// rely on this for negative expected values. The modulus passes through unsigned long, which must
// hold 64 bits.
uint64_t modOf(const mpz_class& x, uint64_t q) { return mpz_fdiv_ui(x.get_mpz_t(), q); }

// Writes the residues of x into coefficient j of rows 0 … level.
void setCoeff(const Ring& r, int level, Poly& p, int j, const mpz_class& x) {
  for (int i = 0; i <= level; i++) p.Coeffs[i][j] = modOf(x, r.SubRingAt(i).Modulus);
}

// Centred representative r of x modulo M, r in [-floor(M/2), M - floor(M/2)).
mpz_class centred(const mpz_class& x, const mpz_class& M) {
  // Shifts by half, reduces, and shifts back. With M = 15, half is 7: x = 14 gives 21 mod 15 - 7 =
  // -1, x = 7 stays 7, and x = 8 gives 0 - 7 = -7.
  mpz_class half = M >> 1, y = x + half;
  mpz_fdiv_r(y.get_mpz_t(), y.get_mpz_t(), M.get_mpz_t());
  return y - half;
}

// Every row u of p (0 … level) holds a value congruent to want and below
// bound·q_u.
void expectCongruent(const Ring& r, int level, const Poly& p, int j, const mpz_class& want, uint64_t bound,
                     const std::string& what) {
  for (int u = 0; u <= level; u++) {
    const uint64_t q = r.SubRingAt(u).Modulus;
    // Results may be lazily reduced, so the size and the residue are checked apart. A failing
    // ASSERT only leaves this helper; the calling test goes on.
    ASSERT_LT(p.Coeffs[u][j], bound * q) << what << " row " << u;
    ASSERT_EQ(p.Coeffs[u][j] % q, modOf(want, q)) << what << " row " << u << " coeff " << j;
  }
}

// One generator serves all tests and is seeded once, so the numbers a test draws depend on which
// tests ran before it in the same process.
gmp_randclass& rng() {
  static gmp_randclass g(gmp_randinit_default);
  static bool seeded = false;
  if (!seeded) {
    g.seed(12345);
    seeded = true;
  }
  return g;
}

// The tables serve the CRT sum x = Σ y_i·(S/s_i) - v·S, with y_i = x·(S/s_i)^-1 mod s_i and v the
// floor of Σ y_i/s_i. For S = 3·5 and x = 7: y = (2, 4), the sum is 2·5 + 4·3 = 22, and v = 1
// brings it back to 7.
TEST(ModUpConstants, MatchDefinitions) {
  const std::vector<uint64_t> S = rings().Q.ModuliChain(), T = rings().P.ModuliChain();
  ModUpConstants c = GenModUpConstants(S, T);
  mpz_class Sp = 1;
  for (uint64_t s : S) Sp *= mpz_class(static_cast<unsigned long>(s));
  const mpz_class two64 = mpz_class(1) << 64;
  for (size_t i = 0; i < S.size(); i++) {
    mpz_class si(static_cast<unsigned long>(S[i])), inv, Si = Sp / si;
    mpz_invert(inv.get_mpz_t(), Si.get_mpz_t(), si.get_mpz_t());
    // Both factor tables carry the factor 2^64 (Montgomery form), so a Montgomery product with a
    // plain residue gives a plain residue. The multiples of S below are only added and carry no
    // such factor.
    EXPECT_EQ(c.qoverqiinvqi[i], modOf(inv * two64, S[i])) << i;
    for (size_t j = 0; j < T.size(); j++) EXPECT_EQ(c.qoverqimodp[j][i], modOf(Si * two64, T[j])) << i << "," << j;
  }
  for (size_t j = 0; j < T.size(); j++) {
    // The exact v is at most S.size() - 1, and a floating-point sum that rounds up can add one, so
    // v = S.size() needs an entry too.
    ASSERT_EQ(c.vtimesqmodp[j].size(), S.size() + 1);
    for (size_t v = 0; v <= S.size(); v++) {
      EXPECT_EQ(c.vtimesqmodp[j][v], modOf(-mpz_class(static_cast<unsigned long>(v)) * Sp, T[j])) << j << "," << v;
    }
  }
}

TEST(BasisExtender, ModUpQtoPEdgeValues) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  for (int levelQ = 0; levelQ <= 2; levelQ++) {
    const mpz_class M = product(Q, levelQ), half = M >> 1;
    struct Case {
      // M is odd, so half + 1 = M - half stands for -half, the most negative value. The largest
      // positive case stays M·2^-40 below half, well clear of the rounding zone near the top that
      // the next test covers.
      mpz_class x, want;
    } cases[] = {{M - 1, -1}, {1, 1}, {0, 0}, {half + 1, -half}, {half - (M >> 40), half - (M >> 40)}};
    Poly pq = Q.NewPoly(), pp = P.NewPoly();
    for (int j = 0; j < kN; j++) setCoeff(Q, levelQ, pq, j, cases[j % 5].x);
    be.ModUpQtoP(levelQ, 2, pq, pp);
    for (int j = 0; j < kN; j++) expectCongruent(P, 2, pp, j, cases[j % 5].want, 3, "level " + std::to_string(levelQ));
  }
}

TEST(BasisExtender, ModUpQtoPAtTheTopEdge) {
  // floor(Q/2) shifts to Q - 1, the top of the range: the overflow count is a
  // double-precision sum of fractions, and within about Q·2^-52 of Q it may
  // round up to the next integer. The result is then floor(Q/2) - Q: still
  // congruent modulo Q, off by Q as an integer. One modulus is always exact.
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  for (int levelQ = 0; levelQ <= 2; levelQ++) {
    const mpz_class M = product(Q, levelQ), half = M >> 1;
    Poly pq = Q.NewPoly(), pp = P.NewPoly();
    setCoeff(Q, levelQ, pq, 0, half);
    be.ModUpQtoP(levelQ, 2, pq, pp);
    const uint64_t p0 = P.SubRingAt(0).Modulus;
    const uint64_t got = pp.Coeffs[0][0] % p0;
    // A single fraction (q - 1)/q is about 1 - 2^-50 for a 50-bit q, which a double still tells
    // apart from 1, so nothing rounds up.
    if (levelQ == 0) {
      EXPECT_EQ(got, modOf(half, p0));
    } else {
      // With these primes the sum rounds up (checked with exact arithmetic).
      EXPECT_EQ(got, modOf(half - M, p0)) << levelQ;
    }
  }
}

// The first conversion gives the centred integer, at most M/2 in size. P is larger than Q, so that
// integer is also centred modulo P, and converting back must return the very residues it started
// from.
TEST(BasisExtender, QtoPtoQExactOnRandomInputs) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  for (int levelQ = 0; levelQ <= 2; levelQ++) {
    const mpz_class M = product(Q, levelQ);
    Poly pq = Q.NewPoly(), pp = P.NewPoly(), back = Q.NewPoly();
    std::vector<mpz_class> xs(kN);
    for (int j = 0; j < kN; j++) {
      xs[j] = rng().get_z_range(M);
      setCoeff(Q, levelQ, pq, j, xs[j]);
    }
    be.ModUpQtoP(levelQ, 2, pq, pp);
    for (int j = 0; j < kN; j++) expectCongruent(P, 2, pp, j, centred(xs[j], M), 3, "up");
    // The first result may be as large as 3p, so it is brought below p before it serves as input
    // again; the second Reduce does the same for the word-by-word comparison.
    P.Reduce(pp, pp);
    be.ModUpPtoQ(2, levelQ, pp, back);
    Q.AtLevel(levelQ).Reduce(back, back);
    for (int i = 0; i <= levelQ; i++) {
      for (int j = 0; j < kN; j++) ASSERT_EQ(back.Coeffs[i][j], pq.Coeffs[i][j]) << levelQ << " " << i << " " << j;
    }
  }
}

TEST(BasisExtender, ModUpPtoQOfSmallValues) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  Poly pp = P.NewPoly(), pq = Q.NewPoly();
  // Signed values from -32·1000003 to 31·1000003, far below half of the two P primes in use, so
  // the conversion must keep the sign and value as an integer.
  for (int j = 0; j < kN; j++) setCoeff(P, 1, pp, j, mpz_class(j - kN / 2) * 1000003);
  be.ModUpPtoQ(1, 2, pp, pq);
  for (int j = 0; j < kN; j++) expectCongruent(Q, 2, pq, j, mpz_class(j - kN / 2) * 1000003, 3, "PtoQ");
}

struct ModDownCase {
  int levelQ, levelP;
  bool inPlace;
};

// Builds x = P·a + e with |e| at most about P/4, below one half after division by P, so rounding
// x/P must give a exactly. The integer x is written in both bases, and the expected rows are fully
// reduced residues of a.
TEST(BasisExtender, ModDownQPtoQRoundsDivisionByP) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  const ModDownCase cases[] = {{2, 2, false}, {2, 2, true}, {1, 0, false}, {0, 1, true}};
  for (const auto& c : cases) {
    const mpz_class MQ = product(Q, c.levelQ), MP = product(P, c.levelP);
    Poly p1Q = Q.NewPoly(), p1P = P.NewPoly(), out = Q.NewPoly();
    std::vector<mpz_class> as(kN);
    for (int j = 0; j < kN; j++) {
      as[j] = rng().get_z_range(MQ);
      // Small error e (|e| < P/4 for the odd coefficients, 0 for the even).
      mpz_class e = j % 2 ? mpz_class(rng().get_z_range(MP / 2) - MP / 4) : mpz_class(0);
      const mpz_class x = MP * as[j] + e;
      setCoeff(Q, c.levelQ, p1Q, j, x);
      setCoeff(P, c.levelP, p1P, j, x);
    }
    // In the in-place cases the result overwrites the Q input, so each row must be read before it
    // is replaced.
    Poly& dst = c.inPlace ? p1Q : out;
    be.ModDownQPtoQ(c.levelQ, c.levelP, p1Q, p1P, dst);
    for (int i = 0; i <= c.levelQ; i++) {
      for (int j = 0; j < kN; j++) {
        ASSERT_EQ(dst.Coeffs[i][j], modOf(as[j], Q.SubRingAt(i).Modulus)) << c.levelQ << c.levelP << " " << i << " " << j;
      }
    }
  }
}

TEST(BasisExtender, ModDownQPtoQNTTAgreesWithCoefficientForm) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  Poly p1Q = Q.NewPoly(), p1P = P.NewPoly(), want = Q.NewPoly(), got = Q.NewPoly();
  for (int j = 0; j < kN; j++) {
    // The Q and P parts can be drawn independently: by the CRT every such pair is one integer
    // modulo Q·P, so the inputs are not limited to near multiples of P.
    setCoeff(Q, 2, p1Q, j, rng().get_z_range(product(Q, 2)));
    setCoeff(P, 2, p1P, j, rng().get_z_range(product(P, 2)));
  }
  be.ModDownQPtoQ(2, 2, p1Q, p1P, want);
  Q.NTT(want, want);
  // The inputs are transformed in place only after the coefficient-form call has used them. That
  // call must leave p1Q and p1P unchanged, or the two results would come from different integers.
  Q.NTT(p1Q, p1Q);
  P.NTT(p1P, p1P);
  be.ModDownQPtoQNTT(2, 2, p1Q, p1P, got);
  EXPECT_TRUE(got.Equal(want));
}

TEST(BasisExtender, ModDownQPtoPRoundsDivisionByQ) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  for (int levelQ = 0; levelQ <= 2; levelQ++) {
    const mpz_class MQ = product(Q, levelQ), MP = product(P, 2);
    Poly p1Q = Q.NewPoly(), p1P = P.NewPoly();
    std::vector<mpz_class> bs(kN);
    for (int j = 0; j < kN; j++) {
      bs[j] = rng().get_z_range(MP);
      // The mirror of the division by P: the error lies in [-Q/4, Q/4), so rounding x/Q must give
      // b. The output below is the P input itself, which covers the in-place use.
      const mpz_class x = MQ * bs[j] + (rng().get_z_range(MQ / 2) - MQ / 4);
      setCoeff(Q, levelQ, p1Q, j, x);
      setCoeff(P, 2, p1P, j, x);
    }
    be.ModDownQPtoP(levelQ, 2, p1Q, p1P, p1P);
    for (int i = 0; i <= 2; i++) {
      for (int j = 0; j < kN; j++) ASSERT_EQ(p1P.Coeffs[i][j], modOf(bs[j], P.SubRingAt(i).Modulus));
    }
  }
}

TEST(BasisExtender, BadLevelsAreFatal) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  Poly pq = Q.NewPoly(), pp = P.NewPoly();
  EXPECT_EQ(errorOf([&] { be.ModUpQtoP(3, 0, pq, pp); }), "fatal: level cannot be larger than max level");
  EXPECT_EQ(errorOf([&] { be.ModUpQtoP(0, -1, pq, pp); }), "fatal: level cannot be negative");
  EXPECT_EQ(errorOf([&] { be.ModDownQPtoQ(0, 3, pq, pp, pq); }), "fatal: level cannot be larger than max level");
  // Has one row only, while levelP = 2 asks for three. Just the "fatal: " prefix is checked here,
  // not the wording.
  Poly shortP = NewPoly(kN, 0);
  EXPECT_EQ(errorOf([&] { be.ModUpQtoP(0, 2, pq, shortP); }).rfind("fatal: ", 0), 0u);
}

TEST(BasisExtender, ModUpExactAndPools) {
  const Ring &Q = rings().Q, &P = rings().P;
  BasisExtender be(Q, P);
  // Rings of equal degree share one buffer pool; the next pair differs in degree (64 and 128), so
  // each side needs its own storage with buffers of the right length.
  EXPECT_EQ(be.PoolQ().Storage(), be.PoolP().Storage());
  Ring P2 = NewRing(2 * kN, NewNTTFriendlyPrimesGenerator(55, 4 * kN).NextDownstreamPrimes(2));
  BasisExtender be2(Q, P2);
  EXPECT_NE(be2.PoolQ().Storage(), be2.PoolP().Storage());
  EXPECT_EQ(be2.PoolP().Storage()->N(), 2 * kN);

  // Plain (uncentred) conversion of values in [0, q0·q1) to p0.
  Poly src = Q.NewPoly(), dst = P.NewPoly();
  const mpz_class M = product(Q, 1);
  std::vector<mpz_class> xs(kN);
  for (int j = 0; j < kN; j++) {
    // The values 0 and 1 are set by hand as the low edge. There is no centring here: M - 1
    // converts to M - 1, not to -1 as in ModUpQtoP.
    xs[j] = j < 2 ? mpz_class(j) : mpz_class(rng().get_z_range(M));
    setCoeff(Q, 1, src, j, xs[j]);
  }
  const std::span<const uint64_t> in[2] = {src.Coeffs[0], src.Coeffs[1]};
  const std::span<uint64_t> out[1] = {dst.Coeffs[0]};
  ModUpExact(in, out, Q, P, be.constantsQtoP[1]);
  for (int j = 0; j < kN; j++) expectCongruent(P, 0, dst, j, xs[j], 3, "ModUpExact");
  // Three outputs, one for each modulus of P, are accepted with the same constants, so the number
  // of rows written follows the output list.
  const std::span<uint64_t> tooMany[3] = {dst.Coeffs[0], dst.Coeffs[1], dst.Coeffs[2]};
  EXPECT_NO_THROW(ModUpExact(in, tooMany, Q, P, be.constantsQtoP[1]));
  // A single input row does not match constants made for the two source moduli q0 and q1, and must
  // be refused.
  EXPECT_EQ(errorOf([&] { ModUpExact(std::span<const std::span<const uint64_t>>(in, 1), out, Q, P, be.constantsQtoP[1]); })
                .rfind("fatal: ", 0),
            0u);
}

TEST(Decomposer, SingleModulusDigits) {
  const Ring &Q = rings().Q, &P = rings().P;
  Decomposer d(Q, P);
  // nbPi = 1: digit 1 is the centred residue modulo the 30-bit prime s.
  const uint64_t s = Q.SubRingAt(1).Modulus, q0 = Q.SubRingAt(0).Modulus;
  // Needed by the last part of this test: q0 - s must lie in the upper half of [0, q0) to be read
  // as the negative digit -s.
  ASSERT_LT(s, q0 / 2);
  // The cut is at floor(s/2), which already counts as negative. For s = 17: 7 stays 7, 8 becomes
  // -9 and 9 becomes -8. This differs at that one point from centred(), which would keep 8.
  struct Case {
    uint64_t c;
    int64_t digit;
  } cases[] = {{0, 0}, {1, 1}, {s - 1, -1}, {s / 2 - 1, static_cast<int64_t>(s / 2 - 1)},
               {s / 2, -static_cast<int64_t>(s - s / 2)}, {s / 2 + 1, -static_cast<int64_t>(s - s / 2 - 1)}};
  Poly p0 = Q.NewPoly(), p1Q = Q.NewPoly(), p1P = P.NewPoly();
  // Only row 1 is filled, since with nbPi = 1 digit 1 depends on that row alone; its value must
  // then appear in every row of Q and P.
  for (int j = 0; j < kN; j++) p0.Coeffs[1][j] = cases[j % 6].c;
  d.DecomposeAndSplit(2, 2, 1, 1, p0, p1Q, p1P);
  for (int j = 0; j < kN; j++) {
    const mpz_class want(static_cast<long>(cases[j % 6].digit));
    expectCongruent(Q, 2, p1Q, j, want, 2, "Q");
    expectCongruent(P, 2, p1P, j, want, 2, "P");
  }
  // A negative digit whose magnitude is a multiple of a prime is written as
  // that prime, not 0: digit 0 (modulo q0) of q0 - s is -s, 0 modulo s.
  Poly p0b = Q.NewPoly();
  for (int j = 0; j < kN; j++) p0b.Coeffs[0][j] = q0 - s;
  d.DecomposeAndSplit(2, 2, 1, 0, p0b, p1Q, p1P);
  EXPECT_EQ(p1Q.Coeffs[1][0], s);
  EXPECT_EQ(p1Q.Coeffs[0][0], q0 - s);
}

TEST(Decomposer, TwoModuliBlocksOnRandomInputs) {
  const Ring &Q = rings().Q, &P = rings().P;
  Decomposer d(Q, P);
  ASSERT_EQ(d.ModUpConstants.size(), 2u);     // block sizes 2 and 3
  ASSERT_EQ(d.ModUpConstants[0].size(), 2u);  // blocks {q0,q1}, {q2}
  // The inner size is the block length less one: a block of one modulus needs no CRT tables, while
  // {q0,q1,q2} has two entries.
  EXPECT_EQ(d.ModUpConstants[0][1].size(), 0u);
  ASSERT_EQ(d.ModUpConstants[1].size(), 1u);  // one block {q0,q1,q2}
  EXPECT_EQ(d.ModUpConstants[1][0].size(), 2u);

  struct Case {
    int levelQ, levelP, nbPi, digit;
  } cases[] = {{2, 1, 2, 0}, {1, 1, 2, 0}, {2, 1, 2, 1}, {2, 2, 3, 0}, {1, 2, 3, 0}};
  for (const auto& c : cases) {
    // The level cuts the last block short: levelQ = 2, nbPi = 2, digit 1 leaves {q2}, and levelQ =
    // 1, nbPi = 3, digit 0 leaves {q0,q1}. The digit is then centred modulo the product of the
    // moduli that remain.
    const int start = c.digit * c.nbPi, end = std::min(start + c.nbPi, c.levelQ + 1);
    mpz_class Qb = 1;
    for (int t = start; t < end; t++) Qb *= mpz_class(static_cast<unsigned long>(Q.SubRingAt(t).Modulus));
    Poly p0 = Q.NewPoly(), p1Q = Q.NewPoly(), p1P = P.NewPoly();
    std::vector<mpz_class> digits(kN);
    for (int j = 0; j < kN; j++) {
      // Coefficient 0 encodes Q_b - 1 (digit -1); the rest are random.
      const mpz_class x = j == 0 ? mpz_class(Qb - 1) : mpz_class(rng().get_z_range(product(Q, 2)));
      // All three rows are written even when levelQ is 1, so a result that took in rows above the
      // level would not match the digit.
      setCoeff(Q, 2, p0, j, x);
      digits[j] = centred(x, Qb);
    }
    d.DecomposeAndSplit(c.levelQ, c.levelP, c.nbPi, c.digit, p0, p1Q, p1P);
    const std::string what = "levelQ " + std::to_string(c.levelQ) + " nbPi " + std::to_string(c.nbPi) + " digit " +
                             std::to_string(c.digit);
    for (int j = 0; j < kN; j++) {
      for (int u = 0; u <= c.levelQ; u++) {
        if (u >= start && u < end) continue;  // the caller fills the block's own rows
        const uint64_t q = Q.SubRingAt(u).Modulus;
        ASSERT_EQ(p1Q.Coeffs[u][j] % q, modOf(digits[j], q)) << what << " Q row " << u << " coeff " << j;
      }
      expectCongruent(P, c.levelP, p1P, j, digits[j], 3, what + " P");
    }
  }
}

TEST(Decomposer, WithoutPRing) {
  const Ring& Q = rings().Q;
  Decomposer d(Q, std::nullopt);
  EXPECT_TRUE(d.ModUpConstants.empty());
  Poly p0 = Q.NewPoly(), p1Q = Q.NewPoly(), none;
  // Digit 0 of q0 - 1 is -1, which every row must show as its own modulus less one.
  p0.Coeffs[0][3] = Q.SubRingAt(0).Modulus - 1;
  d.DecomposeAndSplit(2, 0, 1, 0, p0, p1Q, none);
  for (int u = 0; u <= 2; u++) EXPECT_EQ(p1Q.Coeffs[u][3], Q.SubRingAt(u).Modulus - 1);
  // With nbPi = 2 the block needs conversion tables, and a Decomposer built without P has none, so
  // the call must be fatal.
  EXPECT_EQ(errorOf([&] { d.DecomposeAndSplit(2, 0, 2, 0, p0, p1Q, none); }).rfind("fatal: ", 0), 0u);
}

}  // namespace
}  // namespace zelkfhe::ring
