// Arithmetic on RNS scalars: one residue per prime for levels 0 … level.
#include "ring/modular_reduction.h"
#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

// Computes on scalars held as one residue per prime, from level 0 up to the ring's current level.
// The constructors size their result to level + 1 residues, while the other methods write into a
// scalar the caller supplies and first check that every operand has at least that many. Residue i
// of a result depends only on residue i of the inputs, so a target may also be an operand.
// Residues beyond the level are neither read nor written.
void need(const RNSScalar& s, int level) {
  if (s.size() < static_cast<size_t>(level) + 1) throw FatalError("invalid RNSScalar: fewer residues than level+1");
}

}  // namespace

RNSScalar Ring::NewRNSScalar() const { return RNSScalar(static_cast<size_t>(level_) + 1, 0); }

RNSScalar Ring::NewRNSScalarFromUInt64(uint64_t v) const {
  RNSScalar s(static_cast<size_t>(level_) + 1);
  for (int i = 0; i <= level_; i++) {
    const SubRing& r = SubRingAt(i);
    s[static_cast<size_t>(i)] = BRedAdd(v, r.Modulus, r.BRedConstant);
  }
  return s;
}

RNSScalar Ring::NewRNSScalarFromBigint(const mpz_class& v) const {
  RNSScalar s(static_cast<size_t>(level_) + 1);
  // mpz_fdiv_ui takes the floor remainder, so negative values also land in [0, q): -1 becomes q -
  // 1.
  for (int i = 0; i <= level_; i++)
    s[static_cast<size_t>(i)] = mpz_fdiv_ui(v.get_mpz_t(), static_cast<unsigned long>(SubRingAt(i).Modulus));
  return s;
}

void Ring::MFormRNSScalar(const RNSScalar& s1, RNSScalar& s2) const {
  need(s1, level_);
  need(s2, level_);
  for (int i = 0; i <= level_; i++) {
    const SubRing& r = SubRingAt(i);
    s2[static_cast<size_t>(i)] = ring::MForm(s1[static_cast<size_t>(i)], r.Modulus, r.BRedConstant);
  }
}

void Ring::NegRNSScalar(const RNSScalar& s1, RNSScalar& s2) const {
  need(s1, level_);
  need(s2, level_);
  for (int i = 0; i <= level_; i++) s2[static_cast<size_t>(i)] = SubRingAt(i).Modulus - s1[static_cast<size_t>(i)];
}

void Ring::SubRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const {
  need(s1, level_);
  need(s2, level_);
  need(sout, level_);
  for (int i = 0; i <= level_; i++) {
    const size_t k = static_cast<size_t>(i);
    const uint64_t a = s1[k], b = s2[k];
    // Adding the modulus before subtracting b keeps the unsigned result from wrapping: 3 - 5
    // modulo 17 gives 3 + 17 - 5 = 15.
    sout[k] = a < b ? a + SubRingAt(i).Modulus - b : a - b;
  }
}

void Ring::MulRNSScalar(const RNSScalar& s1, const RNSScalar& s2, RNSScalar& sout) const {
  need(s1, level_);
  need(s2, level_);
  need(sout, level_);
  for (int i = 0; i <= level_; i++) {
    const SubRing& r = SubRingAt(i);
    const size_t k = static_cast<size_t>(i);
    sout[k] = MRedLazy(s1[k], s2[k], r.Modulus, r.MRedConstant);
  }
}

void Ring::Inverse(RNSScalar& a) const {
  need(a, level_);
  for (int i = 0; i <= level_; i++) {
    const SubRing& r = SubRingAt(i);
    const size_t k = static_cast<size_t>(i);
    // For a prime q, a^(q-2) is the inverse of a by Fermat's little theorem: modulo 17, 3^15 = 6
    // and 3 * 6 = 18 = 1. Zero has no inverse.
    a[k] = ModexpMontgomery(a[k], static_cast<int64_t>(r.Modulus - 2), r.Modulus, r.MRedConstant, r.BRedConstant);
  }
}

}  // namespace zelkfhe::ring
