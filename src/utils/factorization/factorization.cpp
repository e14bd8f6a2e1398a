/*
 * Finds the distinct prime factors of an integer. GetFactors strips small primes, then repeatedly
 * takes a factor of the remaining cofactor from Pollard's rho, or from the elliptic-curve method
 * when rho yields nothing proper, and recurses on it if composite. Both methods rest on gcds: one
 * strictly between 1 and the modulus is a proper factor.
 */
#include "utils/factorization/factorization.h"

#include <cmath>
#include <set>

#include "utils/bignum/int.h"
#include "utils/errors.h"

namespace zelkfhe::factorization {

namespace {

// The 9 592 primes below 100 000, in increasing order.
const std::vector<unsigned long>& SmallPrimes() {
  static const std::vector<unsigned long> primes = [] {
    constexpr unsigned long kLimit = 100000;
    std::vector<bool> composite(kLimit, false);
    std::vector<unsigned long> out;
    out.reserve(9592);
    for (unsigned long i = 2; i < kLimit; i++) {
      if (composite[i]) continue;
      out.push_back(i);
      // Starts at i * i because smaller multiples of i have a smaller prime factor and are already
      // marked.
      for (unsigned long j = i * i; j < kLimit; j += i) composite[j] = true;
    }
    return out;
  }();
  return primes;
}

mpz_class Gcd(const mpz_class& a, const mpz_class& b) {
  mpz_class g;
  mpz_gcd(g.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
  return g;
}

// Divides w by p as long as p divides it; true when it divided at least once.
bool DivideOut(mpz_class& w, const mpz_class& p) {
  bool divided = false;
  while (mpz_divisible_p(w.get_mpz_t(), p.get_mpz_t())) {
    mpz_divexact(w.get_mpz_t(), w.get_mpz_t(), p.get_mpz_t());
    divided = true;
  }
  return divided;
}

}  // namespace

bool IsPrime(const mpz_class& m) {
  if (m < 2) return false;
  // Below 2^64 - 1 Baillie-PSW alone decides exactly; GMP adds (reps - 24)
  // Miller-Rabin rounds to its Baillie-PSW test.
  static const mpz_class kBound = bignum::FromUint64(~uint64_t{0});
  int reps = m < kBound ? 0 : 24 + 64;
  return mpz_probab_prime_p(m.get_mpz_t(), reps) > 0;
}

std::vector<mpz_class> GetFactors(const mpz_class& m) {
  if (m < 1) throw FatalError("cannot GetFactors: m must be positive");
  mpz_class w = m;
  if (IsPrime(w)) return {w};
  std::set<mpz_class> factors;
  for (unsigned long p : SmallPrimes()) {
    if (!mpz_divisible_ui_p(w.get_mpz_t(), p)) continue;
    // For m = 360 this removes 2 three times, 3 twice and 5 once, leaving w = 1, so the loop below
    // is skipped.
    do {
      mpz_divexact_ui(w.get_mpz_t(), w.get_mpz_t(), p);
    } while (mpz_divisible_ui_p(w.get_mpz_t(), p));
    factors.insert(mpz_class(p));
  }
  while (w != 1) {
    if (IsPrime(w)) {
      factors.insert(w);
      break;
    }
    mpz_class f = GetFactorPollardRho(w);
    // Rho returns w itself when its two sequences coincide modulo all of w at once.
    if (f == 1 || f == w) f = GetFactorECM(w);
    // f is a proper factor of w; split it further when it is composite.
    std::vector<mpz_class> primes;
    if (IsPrime(f)) primes.push_back(f);
    else primes = GetFactors(f);
    for (const mpz_class& p : primes) {
      // Removing every power of p shrinks w on each pass, so no prime is found twice.
      DivideOut(w, p);
      factors.insert(p);
    }
  }
  return std::vector<mpz_class>(factors.begin(), factors.end());
}

std::vector<uint64_t> GetFactors(uint64_t m) {
  std::vector<mpz_class> f = GetFactors(bignum::FromUint64(m));
  std::vector<uint64_t> out;
  out.reserve(f.size());
  for (const mpz_class& p : f) out.push_back(bignum::Uint64Of(p));
  return out;
}

mpz_class polynomialPollardsRho(const mpz_class& x, const mpz_class& c, const mpz_class& N) {
  mpz_class r;
  mpz_class two = 2;
  mpz_powm(r.get_mpz_t(), x.get_mpz_t(), two.get_mpz_t(), N.get_mpz_t());
  r += c;
  mpz_mod(r.get_mpz_t(), r.get_mpz_t(), N.get_mpz_t());
  return r;
}

mpz_class GetFactorPollardRho(const mpz_class& m) {
  if (m < 2 || IsPrime(m)) return m;
  const mpz_class one = 1;
  mpz_class x = 2, y = 2, d = 1;
  // y takes two steps for each step of x. For m = 8051 the pairs are (5, 26), (26, 7474) and (677,
  // 871); the last difference is -194, and its gcd with m is 97.
  while (d == 1) {
    x = polynomialPollardsRho(x, one, m);
    y = polynomialPollardsRho(polynomialPollardsRho(y, one, m), one, m);
    mpz_class diff = x - y;
    d = Gcd(diff, m);
  }
  return d;
}

ecm newECM(const mpz_class& N) {
  ecm e;
  e.N = N;
  double L = static_cast<double>(mpz_sizeinbase(N.get_mpz_t(), 2));
  double logN = (L + 1) / 1.4426950408889634;
  e.B = std::exp(std::sqrt(2 * logN * std::log(logN)));
  return e;
}

// g is the gcd of the slope's denominator with N, and only g = 1 lets Curve.Add invert it. Points
// with equal X but different Y give g = N.
std::pair<Point, mpz_class> ecm::checkThenAdd(const Point& P, const Point& Q) const {
  mpz_class g;
  if (P.X == Q.X && P.Y == Q.Y) {
    g = Gcd(P.Y + P.Y, N);
  } else {
    g = Gcd(Q.X - P.X, N);
  }
  if (g != 1) return {Point{}, g};
  return {Curve.Add(P, Q), g};
}

// Q starts at the neutral (0, 1) and collects the result while P doubles. For k = 6, P becomes 2P,
// Q takes 2P, P becomes 4P, and Q ends as 6P. When g is not 1 the returned point is not k*P and
// must not be used.
std::pair<Point, mpz_class> ecm::checkThenMul(uint64_t k, const Point& P0) const {
  Point P = P0;
  Point Q{0, 1};
  mpz_class g = 1;
  while (k != 0) {
    if (k & 1) {
      auto [Qn, gn] = checkThenAdd(P, Q);
      g = gn;
      if (g != 1) return {Qn, g};
      Q = std::move(Qn);
    }
    if (k >= 2) {
      auto [Pn, gn] = checkThenAdd(P, P);
      g = gn;
      if (g != 1) break;
      P = std::move(Pn);
    }
    k >>= 1;
  }
  return {Q, g};
}

mpz_class GetFactorECM(const mpz_class& N) {
  if (N < 4 || IsPrime(N)) return N;
  ecm e = newECM(N);
  for (;;) {
    auto [curve, P] = NewRandomWeierstrassCurve(N);
    e.Curve = curve;
    double steps = 0;
    // P carries over between rounds, so after round k it is k! times the starting point. Each
    // further k gives more chances that a denominator shares a prime with N.
    for (uint64_t k = 2; steps < e.B; k++, steps += 1) {
      auto [Pn, g] = e.checkThenMul(k, P);
      if (g != 1) {
        if (g != N) return g;
        break;  // the whole modulus: this curve failed
      }
      P = std::move(Pn);
    }
  }
}

}  // namespace zelkfhe::factorization
