/*
 * Does point arithmetic on curves modulo N, which need not be prime, and draws random curves for
 * elliptic-curve factoring. Add uses the chord and tangent formulas and divides through InvMod, so
 * its caller must first check that the denominator is invertible.
 */
#include "utils/factorization/weierstrass.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "utils/bignum/int.h"
#include "utils/errors.h"

namespace zelkfhe::factorization {

namespace {

// Fills out from the operating system's random source; a failing source is fatal.
void OSRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at done.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

mpz_class Mod(const mpz_class& a, const mpz_class& n) {
  mpz_class r;
  // The result lies in 0..n-1 even for negative a, so reduced coordinates can be compared
  // directly.
  mpz_mod(r.get_mpz_t(), a.get_mpz_t(), n.get_mpz_t());
  return r;
}

mpz_class InvMod(const mpz_class& a, const mpz_class& n) {
  mpz_class r;
  mpz_class am = Mod(a, n);
  if (mpz_invert(r.get_mpz_t(), am.get_mpz_t(), n.get_mpz_t()) == 0) {
    throw FatalError("cannot Add: slope denominator is not invertible");
  }
  return r;
}

bool IsNeutral(const Point& P) { return P.X == 0 && P.Y == 1; }

}  // namespace

Point Weierstrass::Add(const Point& P, const Point& Q) const {
  if (IsNeutral(P)) return Q;
  if (IsNeutral(Q)) return P;
  mpz_class lambda;
  if (P.X == Q.X && P.Y == Q.Y) {
    // The tangent slope is (3x^2 + A) / 2y. With N = 97, A = 2 and P = (3, 6) it is 29 / 12 = 59,
    // and R is (80, 10).
    mpz_class num = Mod(Mod(P.X * P.X, N) * 3 + A, N);
    lambda = Mod(num * InvMod(P.Y + P.Y, N), N);
  } else {
    lambda = Mod((Q.Y - P.Y) * InvMod(Q.X - P.X, N), N);
  }
  Point R;
  R.X = Mod(Mod(lambda * lambda, N) - P.X - Q.X, N);
  R.Y = Mod(Mod((P.X - R.X) * lambda, N) - P.Y, N);
  return R;
}

std::pair<Weierstrass, Point> NewRandomWeierstrassCurve(const mpz_class& N) {
  const bignum::ByteSource src = OSRandom;
  for (;;) {
    mpz_class A = bignum::RandInt(src, N);
    mpz_class xG = bignum::RandInt(src, N);
    mpz_class yG = bignum::RandInt(src, N);
    // Drawing the point first and solving for B puts (xG, yG) on the curve without a modular
    // square root.
    mpz_class B = Mod(yG * yG - xG * xG * xG - A * xG, N);
    mpz_class D = Mod(4 * A * A * A + 27 * B * B, N);
    if (D == 0) continue;
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), N.get_mpz_t(), D.get_mpz_t());
    if (g != 1) continue;
    return {Weierstrass{A, B, N}, Point{xG, yG}};
  }
}

}  // namespace zelkfhe::factorization
