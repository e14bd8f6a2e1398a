// Short Weierstrass curves y^2 = x^3 + A*x + B over the integers modulo N.
#pragma once

#include <gmpxx.h>
#include <utility>

namespace zelkfhe::factorization {

// A point; the neutral element is (0, 1).
struct Point {
  mpz_class X;
  mpz_class Y;
};

struct Weierstrass {
  mpz_class A;
  mpz_class B;
  mpz_class N;

  // P + Q; called only when the slope's denominator is invertible modulo N.
  Point Add(const Point& P, const Point& Q) const;
};

// A random curve over Z_N with 4A^3 + 27B^2 invertible mod N, and a point on it.
// Coordinates are drawn from the operating system's random source.
std::pair<Weierstrass, Point> NewRandomWeierstrassCurve(const mpz_class& N);

}  // namespace zelkfhe::factorization
