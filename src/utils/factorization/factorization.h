// Primality and factorization of big integers: trial division by the primes
// below 100 000, then Pollard's rho, then Lenstra's elliptic-curve method.
#pragma once

#include <cstdint>
#include <gmpxx.h>
#include <utility>
#include <vector>

#include "utils/factorization/weierstrass.h"

namespace zelkfhe::factorization {

// Baillie-PSW (exact below 2^64); 64 extra Miller-Rabin rounds above.
bool IsPrime(const mpz_class& m);

// The distinct prime factors of m (m >= 1) in increasing order; GetFactors(1) is
// empty. Every factor found by rho or by the elliptic-curve stage is tested and
// factored further when composite, so each entry is prime.
std::vector<mpz_class> GetFactors(const mpz_class& m);
// The same for a word (m >= 1).
std::vector<uint64_t> GetFactors(uint64_t m);

// One factor of m by Floyd's cycle search with x^2 + 1 (possibly m itself);
// a copy of m when m is prime.
mpz_class GetFactorPollardRho(const mpz_class& m);
// (x^2 + c) mod N.
mpz_class polynomialPollardsRho(const mpz_class& x, const mpz_class& c, const mpz_class& N);

// One factor of N greater than 1 by the elliptic-curve method (a copy of N when
// N is prime). A curve whose result would be N itself counts as failed.
mpz_class GetFactorECM(const mpz_class& N);

// State of one elliptic-curve factoring run.
struct ecm {
  Weierstrass Curve;
  mpz_class N;
  double B = 0;  // scalar-multiplication steps per curve

  // (S = P + Q, gcd): g != 1 when the slope's denominator is not invertible
  // (S is then the empty point (0, 0)).
  std::pair<Point, mpz_class> checkThenAdd(const Point& P, const Point& Q) const;
  // (Q = k*P, gcd) by right-to-left double-and-add with gcd checks.
  std::pair<Point, mpz_class> checkThenMul(uint64_t k, const Point& P) const;
};

ecm newECM(const mpz_class& N);

}  // namespace zelkfhe::factorization
