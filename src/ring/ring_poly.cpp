// Ring-level helpers on polynomials: monomials, conversion to and from big
// integers, equality and the standard deviation of the coefficients.
#include <mpfr.h>

#include "ring/modular_reduction.h"
#include "ring/ring.h"
#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

// Imports the word as one native-endian 8-byte limb, which does not depend on the width of
// unsigned long.
mpz_class fromWord(uint64_t v) {
  mpz_class z;
  mpz_import(z.get_mpz_t(), 1, -1, sizeof(uint64_t), 0, 0, &v);
  return z;
}

// Non-negative remainder of x modulo the word q.
uint64_t modWord(const mpz_class& x, uint64_t q) {
  static_assert(sizeof(unsigned long) == 8, "64-bit unsigned long expected");
  // Floor division keeps the remainder in 0 … q-1 for negative x too: -3 modulo 7 gives 4. q must
  // not be zero.
  return mpz_fdiv_ui(x.get_mpz_t(), static_cast<unsigned long>(q));
}

}  // namespace

Poly Ring::NewPoly() const { return ring::NewPoly(N(), level_); }

// Builds X^i under the rule X^N = -1, so exponents repeat with period 2N and negative ones are
// allowed.
Poly Ring::NewMonomialXi(int i) const {
  Poly p = NewPoly();
  const int64_t n = N();
  // The mask is a modulo by 2N only because N is a power of two. With N = 8, i = 9 becomes 9 and
  // then -7, which sets index 1 to q-1, that is -X; i = -1 becomes -1 and sets index 7 to q-1.
  int64_t k = static_cast<int64_t>(i) & (2 * n - 1);
  if (k >= n) k -= 2 * n;
  for (int r = 0; r <= level_; r++) {
    const uint64_t q = SubRingAt(r).Modulus;
    if (k >= 0)
      p.Coeffs[static_cast<size_t>(r)][static_cast<size_t>(k)] = 1;
    else
      p.Coeffs[static_cast<size_t>(r)][static_cast<size_t>(k + n)] = q - 1;
  }
  return p;
}

void Ring::SetCoefficientsBigint(std::span<const mpz_class> coeffs, Poly& p1) const {
  checkPoly(p1);
  // Surplus input coefficients are ignored; with a shorter input, the remaining words of each row
  // keep their old values.
  const size_t n = std::min(coeffs.size(), static_cast<size_t>(N()));
  for (int k = 0; k <= level_; k++) {
    const uint64_t q = SubRingAt(k).Modulus;
    Row& row = p1.Coeffs[static_cast<size_t>(k)];
    for (size_t j = 0; j < n; j++) row[j] = modWord(coeffs[j], q);
  }
}

namespace {

// CRT reconstruction of coefficient j of p at the ring's level into out.
struct CRT {
  // c[k] is 1 modulo the k-th prime and 0 modulo the others, so a sum of residue times c[k] has
  // the wanted residue in each row. For moduli 3 and 5, c is 10 and 6; residues (2, 3) give 20 +
  // 18 = 38, which is 8 modulo 15.
  std::vector<mpz_class> c;
  mpz_class Q;
  // Scratch value overwritten by at(), so one CRT object must not serve two threads at once.
  mpz_class tmp;
  CRT(const Ring& r) : Q(r.Modulus()) {
    for (int k = 0; k <= r.Level(); k++) {
      const mpz_class qk = fromWord(r.SubRingAt(k).Modulus);
      mpz_class Qk = Q / qk;
      mpz_class inv;
      mpz_class Qkmod = Qk % qk;
      // The inverse exists only if the moduli are pairwise coprime; the return value is not
      // checked.
      mpz_invert(inv.get_mpz_t(), Qkmod.get_mpz_t(), qk.get_mpz_t());
      c.push_back(Qk * inv);
    }
  }
  void at(const Poly& p, size_t j, mpz_class& out) {
    out = 0;
    for (size_t k = 0; k < c.size(); k++) {
      tmp = fromWord(p.Coeffs[k][j]);
      mpz_addmul(out.get_mpz_t(), tmp.get_mpz_t(), c[k].get_mpz_t());
    }
    // One reduction at the end is enough, and it also absorbs words that are not fully reduced
    // modulo their prime.
    mpz_mod(out.get_mpz_t(), out.get_mpz_t(), Q.get_mpz_t());
  }
};

// Rounds N/gap up: N = 8 and gap = 3 give 3 outputs, for coefficients 0, 3 and 6. gap must already
// be known to be positive, as it is the divisor.
size_t outCount(int N, int gap) { return (static_cast<size_t>(N) + static_cast<size_t>(gap) - 1) / static_cast<size_t>(gap); }

}  // namespace

// Output t receives coefficient t * gap in the range 0 … Q-1; entries beyond the needed count are
// not touched.
void Ring::PolyToBigint(const Poly& p1, int gap, std::span<mpz_class> coeffsBigint) const {
  checkPoly(p1);
  if (gap <= 0) throw FatalError("cannot PolyToBigint: gap must be positive");
  if (coeffsBigint.size() < outCount(N(), gap))
    throw FatalError("cannot PolyToBigint: coeffsBigint is shorter than ceil(N/gap)");
  CRT crt(*this);
  const size_t n = static_cast<size_t>(N());
  size_t t = 0;
  for (size_t j = 0; j < n; j += static_cast<size_t>(gap), t++) {
    mpz_class v;
    crt.at(p1, j, v);
    coeffsBigint[t] = std::move(v);
  }
}

void Ring::PolyToBigintCentered(const Poly& p1, int gap, std::span<mpz_class> coeffsBigint) const {
  checkPoly(p1);
  if (gap <= 0) throw FatalError("cannot PolyToBigintCentered: gap must be positive");
  if (coeffsBigint.size() < outCount(N(), gap))
    throw FatalError("cannot PolyToBigintCentered: coeffsBigint is shorter than ceil(N/gap)");
  CRT crt(*this);
  const mpz_class half = crt.Q / 2;
  const size_t n = static_cast<size_t>(N());
  size_t t = 0;
  for (size_t j = 0; j < n; j += static_cast<size_t>(gap), t++) {
    mpz_class& v = coeffsBigint[t];
    crt.at(p1, j, v);
    // Maps the upper half of the range to negative values: with Q = 15, half is 7, so 6 stays 6
    // and 8 becomes -7.
    if (v >= half) v -= crt.Q;
  }
}

std::vector<std::string> Ring::PolyToString(const Poly& p1) const {
  std::vector<mpz_class> c(static_cast<size_t>(N()));
  PolyToBigint(p1, 1, c);
  std::vector<std::string> out;
  out.reserve(c.size());
  for (const auto& v : c) out.push_back(v.get_str());
  return out;
}

// Operands may hold words that are not fully reduced: with modulus 7, the words 9 and 2 count as
// equal in rows up to the level. Rows above the level are compared word for word, and both
// polynomials must have the same shape.
bool Ring::Equal(const Poly& p1, const Poly& p2) const {
  const size_t rows = static_cast<size_t>(level_) + 1;
  if (p1.Coeffs.size() < rows || p2.Coeffs.size() < rows) {
    // Fewer rows than the level: compare as they are.
    return p1.Equal(p2);
  }
  for (size_t i = 0; i < rows; i++)
    if (p1.Coeffs[i].size() != p2.Coeffs[i].size()) return false;
  if (p1.Coeffs.size() != p2.Coeffs.size()) return false;
  for (size_t i = 0; i < p1.Coeffs.size(); i++) {
    const Row& a = p1.Coeffs[i];
    const Row& b = p2.Coeffs[i];
    if (a.size() != b.size()) return false;
    if (i < rows) {
      // Canonical residues of both operands, without writing to them.
      const SubRing& s = SubRingAt(static_cast<int>(i));
      for (size_t j = 0; j < a.size(); j++)
        if (BRedAdd(a[j], s.Modulus, s.BRedConstant) != BRedAdd(b[j], s.Modulus, s.BRedConstant)) return false;
    } else {
      for (size_t j = 0; j < a.size(); j++)
        if (a[j] != b[j]) return false;
    }
  }
  return true;
}

// Works on centered values, since a small negative coefficient would otherwise look like one close
// to Q. Coefficients 0, 0, 0, 4 have mean 1 and squared deviations summing to 12; 12 / 3 = 4,
// whose root is 2, so the result is 1.
double Ring::Log2OfStandardDeviation(const Poly& poly) const {
  const size_t n = static_cast<size_t>(N());
  std::vector<mpz_class> c(n);
  PolyToBigintCentered(poly, 1, c);
  constexpr mpfr_prec_t prec = 128;
  mpfr_t mean, x, acc, tmp;
  // The typed null pointer ends the variadic list; the matching mpfr_clears must name the same
  // variables to release their memory.
  mpfr_inits2(prec, mean, x, acc, tmp, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_ui(mean, 0, MPFR_RNDN);
  for (const auto& v : c) {
    mpfr_set_z(x, v.get_mpz_t(), MPFR_RNDN);
    mpfr_add(mean, mean, x, MPFR_RNDN);
  }
  mpfr_div_ui(mean, mean, static_cast<unsigned long>(n), MPFR_RNDN);
  mpfr_set_ui(acc, 0, MPFR_RNDN);
  for (const auto& v : c) {
    mpfr_set_z(x, v.get_mpz_t(), MPFR_RNDN);
    mpfr_sub(tmp, x, mean, MPFR_RNDN);
    mpfr_mul(tmp, tmp, tmp, MPFR_RNDN);
    mpfr_add(acc, acc, tmp, MPFR_RNDN);
  }
  mpfr_div_ui(acc, acc, static_cast<unsigned long>(n - 1), MPFR_RNDN);
  mpfr_sqrt(acc, acc, MPFR_RNDN);
  // If all coefficients are equal the deviation is zero and the logarithm is minus infinity.
  mpfr_log2(acc, acc, MPFR_RNDN);
  const double out = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clears(mean, x, acc, tmp, static_cast<mpfr_ptr>(nullptr));
  return out;
}

}  // namespace zelkfhe::ring
