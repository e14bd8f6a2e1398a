/*
 * Checks integer factorization from the complete factor lists down to the parts beneath them:
 * primality, Pollard's rho, the elliptic curve method and the curve arithmetic. Factor lists hold
 * distinct primes in ascending order. Where curves are drawn at random, the tests check properties
 * such as the curve equation modulo N instead of fixed results. Point addition modulo a composite
 * N may meet a denominator without an inverse; the gcd it then returns in place of a sum is how a
 * divisor comes to light.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "utils/errors.h"
#include "utils/factorization/factorization.h"

namespace zelkfhe::factorization {
namespace {

// Parses decimal text, since values such as 2^128 - 1 do not fit an integer literal.
mpz_class Z(const char* s) { return mpz_class(s, 10); }

std::vector<mpz_class> Zs(std::initializer_list<const char*> l) {
  std::vector<mpz_class> out;
  for (const char* s : l) out.push_back(Z(s));
  return out;
}

// A repeated prime is listed once: 65536 = 2^16 gives just 2, and 12288 = 2^12 * 3 gives 2 and 3.
// The number 1 has no prime factors and gives an empty list.
TEST(GetFactors, KnownFactorLists) {
  struct Case {
    const char* m;
    std::vector<mpz_class> want;
  };
  const std::vector<Case> cases = {
      {"1", {}},
      {"2", Zs({"2"})},
      {"65536", Zs({"2"})},
      {"97", Zs({"97"})},
      {"12288", Zs({"2", "3"})},                           // 12289 - 1
      {"134215680", Zs({"2", "3", "5", "17", "257"})},     // 134215681 - 1
      // 2^61 - 2 = 2 * (2^60 - 1)
      {"2305843009213693950", Zs({"2", "3", "5", "7", "11", "13", "31", "41", "61", "151", "331", "1321"})},
      // 2^58 - 2^18 + 1: composite, one factor above the trial-division table
      {"288230376151449601", Zs({"67", "1447", "6571", "452444119"})},
      // the last two primes of the trial-division table
      {"9998000099", Zs({"99989", "99991"})},
      {"199982", Zs({"2", "99991"})},
      // two primes above 100 000
      {"1000036000099", Zs({"1000003", "1000033"})},
      {"18446743979220271189", Zs({"4294967279", "4294967291"})},
      // a square and a product of three primes above 100 000
      {"1000006000009", Zs({"1000003"})},
      {"1000650100302451", Zs({"100003", "100019", "100043"})},
      // 2^128 - 1
      {"340282366920938463463374607431768211455",
       Zs({"3", "5", "17", "257", "641", "65537", "274177", "6700417", "67280421310721"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFactors(Z(c.m)), c.want) << c.m;
  }
}

TEST(GetFactors, WordForm) {
  // q - 1 for the 58-bit prime 288230376151388161.
  EXPECT_EQ(GetFactors(uint64_t{288230376151388160}),
            (std::vector<uint64_t>{2, 3, 5, 7, 1021, 72932693}));
  EXPECT_EQ(GetFactors(uint64_t{2305843009213693950}),
            (std::vector<uint64_t>{2, 3, 5, 7, 11, 13, 31, 41, 61, 151, 331, 1321}));
  EXPECT_EQ(GetFactors(~uint64_t{0}), (std::vector<uint64_t>{3, 5, 17, 257, 641, 65537, 6700417}));
  EXPECT_EQ(GetFactors(uint64_t{1}), std::vector<uint64_t>{});
  // Every prime divides 0, so there is no finite list to return.
  EXPECT_THROW(GetFactors(uint64_t{0}), FatalError);
}

TEST(GetFactors, InputIsNotModified) {
  mpz_class m = Z("1000036000099");
  GetFactors(m);
  EXPECT_EQ(m, Z("1000036000099"));
}

TEST(FactorizationIsPrime, AgreesWithKnownValues) {
  for (const char* p : {"2", "3", "97", "12289", "65537", "134215681", "288230376151388161",
                        "2305843009213693951", "18446744073709551557",
                        "170141183460469231731687303715884105727"}) {
    EXPECT_TRUE(IsPrime(Z(p))) << p;
  }
  // 561 = 3 * 11 * 17 is a Carmichael number, and 3215031751 passes the strong test to bases 2, 3,
  // 5 and 7, so a weak primality test would accept them.
  for (const char* c : {"-7", "0", "1", "4", "561", "3215031751", "3825123056546413051",
                        "288230376151449601", "18446744073709551615",
                        "340282366920938463463374607431768211455"}) {
    EXPECT_FALSE(IsPrime(Z(c))) << c;
  }
}

TEST(PollardRho, SplitsOrReturnsInput) {
  // A prime cannot be split and comes back unchanged, so callers must compare the result with the
  // input.
  EXPECT_EQ(GetFactorPollardRho(Z("1000003")), Z("1000003"));
  mpz_class n = Z("1000036000099");
  mpz_class f = GetFactorPollardRho(n);
  EXPECT_TRUE(f == Z("1000003") || f == Z("1000033")) << f.get_str();
  // The arguments are x, c and the modulus of x^2 + c: 10 * 10 + 1 = 101 = 14 * 7 + 3.
  EXPECT_EQ(polynomialPollardsRho(10, 1, 7), 3);   // 101 mod 7
  EXPECT_EQ(polynomialPollardsRho(6, 5, 41), 0);   // 41 mod 41
}

TEST(ECM, FindsAProperFactor) {
  for (const char* s : {"1022117", "100160063"}) {  // 1009*1013, 10007*10009
    mpz_class n = Z(s);
    mpz_class f = GetFactorECM(n);
    // The curves are random, so which of the two primes turns up may vary between runs; either one
    // passes.
    EXPECT_TRUE(f > 1 && f < n && n % f == 0) << s << " -> " << f.get_str();
  }
  EXPECT_EQ(GetFactorECM(Z("1000003")), Z("1000003"));
}

TEST(ECM, BudgetFormula) {
  // L = 20 bits: logN = 21 ln 2; B = exp(sqrt(2 logN ln logN)).
  ecm e = newECM(Z("1022117"));
  // The divisor is log2(e), which turns a count of bits into a natural logarithm: 21 bits give
  // about 14.556.
  double logN = 21 / 1.4426950408889634;
  EXPECT_DOUBLE_EQ(e.B, std::exp(std::sqrt(2 * logN * std::log(logN))));
}

TEST(Weierstrass, AddOnAKnownCurve) {
  // y^2 = x^3 + 2x + 3 over Z_97, P = (3, 6).
  Weierstrass c{2, 3, 97};
  Point P{3, 6};
  // Equal points need the tangent slope (3 * 9 + 2) / (2 * 6) = 29 / 12. The inverse of 12 modulo
  // 97 is 89, so the slope is 59, X = 59^2 - 6 = 80 and Y = 59 * (3 - 80) - 6 = 10, all modulo 97.
  Point P2 = c.Add(P, P);
  EXPECT_EQ(P2.X, 80);
  EXPECT_EQ(P2.Y, 10);
  // The pair (0, 1) stands for the point at infinity, the neutral element of the addition.
  Point O{0, 1};
  EXPECT_EQ(c.Add(O, P).X, 3);
  EXPECT_EQ(c.Add(P, O).Y, 6);
  // P + 2P by the chord rule, checked against the curve equation.
  Point P3 = c.Add(P, P2);
  EXPECT_EQ((P3.Y * P3.Y - P3.X * P3.X * P3.X - 2 * P3.X - 3) % 97, 0);
}

TEST(Weierstrass, CheckThenMulMatchesRepeatedAddition) {
  mpz_class N = Z("1000003");  // a prime: no denominator fails before the point order
  auto [curve, P] = NewRandomWeierstrassCurve(N);
  mpz_class lhs = (P.Y * P.Y) % N;
  mpz_class rhs = (P.X * P.X * P.X + curve.A * P.X + curve.B) % N;
  EXPECT_EQ(lhs, rhs);
  ecm e;
  e.Curve = curve;
  e.N = N;
  Point acc = P;
  for (uint64_t k = 2; k <= 9; k++) {
    // On entry acc holds (k - 1)P, so this gives kP; the first round, with k = 2, is a doubling.
    auto [Q, g] = e.checkThenAdd(P, acc);
    if (g != 1) break;  // reached the point at infinity (vanishingly rare)
    acc = Q;
    auto [R, g2] = e.checkThenMul(k, P);
    ASSERT_EQ(g2, 1);
    EXPECT_EQ(R.X, acc.X) << k;
    EXPECT_EQ(R.Y, acc.Y) << k;
  }
}

TEST(Weierstrass, CheckThenAddReportsTheDenominatorGcd) {
  ecm e;
  e.Curve = Weierstrass{1, 1, 91};  // 91 = 7 * 13
  e.N = 91;
  // The points need not lie on the curve, because the gcd depends only on the denominator: 9 - 2
  // for different points, 2 * 7 for a doubling. If g is not 1, the returned point is no sum, so g
  // has to be looked at first.
  auto [S, g] = e.checkThenAdd(Point{2, 5}, Point{9, 4});  // gcd(7, 91) = 7
  EXPECT_EQ(g, 7);
  EXPECT_EQ(S.X, 0);
  auto [S2, g2] = e.checkThenAdd(Point{2, 7}, Point{2, 7});  // gcd(14, 91) = 7
  EXPECT_EQ(g2, 7);
}

TEST(Weierstrass, RandomCurvesAreNonSingular) {
  mpz_class N = Z("1000036000099");
  for (int i = 0; i < 5; i++) {
    auto [c, P] = NewRandomWeierstrassCurve(N);
    EXPECT_EQ((P.Y * P.Y - P.X * P.X * P.X - c.A * P.X - c.B) % N, 0);
    // A gcd of 1 means that neither prime factor of N divides the discriminant term, so the curve
    // is non-singular modulo both.
    mpz_class D = (4 * c.A * c.A * c.A + 27 * c.B * c.B) % N;
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), D.get_mpz_t(), N.get_mpz_t());
    EXPECT_EQ(g, 1);
    EXPECT_TRUE(c.A >= 0 && c.A < N && c.B >= 0 && c.B < N);
  }
}

}  // namespace
}  // namespace zelkfhe::factorization
