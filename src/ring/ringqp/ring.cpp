/*
 * Carries out arithmetic on Q×P polynomials and on RNS scalars by splitting the work between an
 * optional RingQ and an optional RingP. Polynomial operations mostly forward to each ring that is
 * present, so a pair with one side missing still works. Scalars are flat arrays with the Q entries
 * first and the P entries from OffsetP on, and the scalar methods check the length before they
 * index. Conversion to big integers joins the residues of both sides into one value, from which
 * the standard deviation is computed.
 */
#include "ring/ringqp/ring.h"

#include <mpfr.h>

#include "ring/modular_reduction.h"
#include "utils/errors.h"

namespace zelkfhe::ringqp {

int Ring::N() const {
  if (RingQ) return RingQ->N();
  if (RingP) return RingP->N();
  return 0;
}

// -1 marks an absent ring, which lets loops that run from 0 to the level do nothing.
int Ring::LevelQ() const { return RingQ ? RingQ->Level() : -1; }
int Ring::LevelP() const { return RingP ? RingP->Level() : -1; }
// P entries of a scalar start after the Q chain length, not after LevelQ() + 1. With a chain
// length of 5 and a Q level of 2, entries 0 to 2 are used, then those from 5 on.
int Ring::OffsetP() const { return RingQ ? RingQ->ModuliChainLength() : 0; }

// A negative level drops that side from the result, while a ring that is already absent stays
// absent at any level.
Ring Ring::AtLevel(int levelQ, int levelP) const {
  Ring r;
  if (RingQ && levelQ >= 0) r.RingQ = RingQ->AtLevel(levelQ);
  if (RingP && levelP >= 0) r.RingP = RingP->AtLevel(levelP);
  return r;
}

Poly Ring::NewPoly() const {
  Poly p;
  if (RingQ) p.Q = RingQ->NewPoly();
  if (RingP) p.P = RingP->NewPoly();
  return p;
}

// Halves whose ring is absent are not looked at, so differences there do not affect the result.
bool Ring::Equal(const Poly& p1, const Poly& p2) const {
  if (RingQ && !RingQ->Equal(p1.Q, p2.Q)) return false;
  if (RingP && !RingP->Equal(p1.P, p2.P)) return false;
  return true;
}

// Applies one ring operation to the Q halves with RingQ, then to the P halves
// with RingP, skipping an absent ring.
#define ZK_QP_UNARY(Name)                                          \
  void Ring::Name(const Poly& p1, Poly& p2) const {                \
    if (RingQ) RingQ->Name(p1.Q, p2.Q);                            \
    if (RingP) RingP->Name(p1.P, p2.P);                            \
  }
#define ZK_QP_BINARY(Name)                                         \
  void Ring::Name(const Poly& p1, const Poly& p2, Poly& p3) const { \
    if (RingQ) RingQ->Name(p1.Q, p2.Q, p3.Q);                      \
    if (RingP) RingP->Name(p1.P, p2.P, p3.P);                      \
  }

// Each line defines one member that calls the method of the same name on ring::Ring, so a new
// entry needs that name declared in both classes with matching parameters.
ZK_QP_BINARY(Add)
ZK_QP_BINARY(AddLazy)
ZK_QP_BINARY(Sub)
ZK_QP_UNARY(Neg)
ZK_QP_UNARY(NTT)
ZK_QP_UNARY(INTT)
ZK_QP_UNARY(NTTLazy)
ZK_QP_UNARY(INTTLazy)
ZK_QP_UNARY(MForm)
ZK_QP_UNARY(IMForm)
ZK_QP_UNARY(Reduce)
ZK_QP_BINARY(MulCoeffsMontgomery)
ZK_QP_BINARY(MulCoeffsMontgomeryLazy)
ZK_QP_BINARY(MulCoeffsMontgomeryLazyThenAddLazy)
ZK_QP_BINARY(MulCoeffsMontgomeryThenSub)
ZK_QP_BINARY(MulCoeffsMontgomeryLazyThenSubLazy)
ZK_QP_BINARY(MulCoeffsMontgomeryThenAdd)

#undef ZK_QP_UNARY
#undef ZK_QP_BINARY

void Ring::MulScalar(const Poly& p1, uint64_t scalar, Poly& p2) const {
  if (RingQ) RingQ->MulScalar(p1.Q, scalar, p2.Q);
  if (RingP) RingP->MulScalar(p1.P, scalar, p2.P);
}

void Ring::Automorphism(const Poly& p1, uint64_t galEl, Poly& p2) const {
  if (RingQ) RingQ->Automorphism(p1.Q, galEl, p2.Q);
  if (RingP) RingP->Automorphism(p1.P, galEl, p2.P);
}

void Ring::AutomorphismNTT(const Poly& p1, uint64_t galEl, Poly& p2) const {
  if (RingQ) RingQ->AutomorphismNTT(p1.Q, galEl, p2.Q);
  if (RingP) RingP->AutomorphismNTT(p1.P, galEl, p2.P);
}

// The same index table is applied to both halves, so it has to fit the degree of both rings.
void Ring::AutomorphismNTTWithIndex(const Poly& p1, std::span<const uint64_t> index, Poly& p2) const {
  if (RingQ) RingQ->AutomorphismNTTWithIndex(p1.Q, index, p2.Q);
  if (RingP) RingP->AutomorphismNTTWithIndex(p1.P, index, p2.P);
}

void Ring::AutomorphismNTTWithIndexThenAddLazy(const Poly& p1, std::span<const uint64_t> index, Poly& p2) const {
  if (RingQ) RingQ->AutomorphismNTTWithIndexThenAddLazy(p1.Q, index, p2.Q);
  if (RingP) RingP->AutomorphismNTTWithIndexThenAddLazy(p1.P, index, p2.P);
}

void Ring::EvalPolyScalar(std::span<const Poly> pol, uint64_t pt, Poly& p3) const {
  if (pol.empty()) throw FatalError("EvalPolyScalar: empty list of polynomials");
  if (RingQ) {
    std::vector<ring::Poly> q;
    q.reserve(pol.size());
    // Copying a ring::Poly record shares its rows, so these lists gather the halves without
    // duplicating coefficients.
    for (const Poly& p : pol) q.push_back(p.Q);
    RingQ->EvalPolyScalar(q, pt, p3.Q);
  }
  if (RingP) {
    std::vector<ring::Poly> p;
    p.reserve(pol.size());
    for (const Poly& x : pol) p.push_back(x.P);
    RingP->EvalPolyScalar(p, pt, p3.P);
  }
}

namespace {

// Fails fatally unless the scalar holds the entries the ring pair touches.
void checkScalar(const Ring& r, std::span<const uint64_t> s) {
  size_t need = 0;
  if (r.RingQ) need = static_cast<size_t>(r.LevelQ()) + 1;
  // P's last entry lies behind all Q entries, so this overwrites the Q requirement. With OffsetP
  // 5, Q level 2 and P level 1, the scalar needs 5 + 1 + 1 = 7 entries; without P it needs 3.
  if (r.RingP) need = static_cast<size_t>(r.OffsetP() + r.LevelP()) + 1;
  if (s.size() < need) throw FatalError("ringqp: RNS scalar too short for the rings' levels");
}

// Calls f(subring, index into the scalar) for the primes in use, Q part first.
template <class F>
void forEachPrime(const Ring& r, F&& f) {
  if (r.RingQ) {
    for (int i = 0; i <= r.RingQ->Level(); i++) f(r.RingQ->SubRingAt(i), static_cast<size_t>(i));
  }
  if (r.RingP) {
    const size_t off = static_cast<size_t>(r.OffsetP());
    for (int i = 0; i <= r.RingP->Level(); i++) f(r.RingP->SubRingAt(i), off + static_cast<size_t>(i));
  }
}

}  // namespace

void Ring::MulRNSScalarMontgomery(const Poly& p, std::span<const uint64_t> scalar, Poly& pOut) const {
  checkScalar(*this, scalar);
  if (RingQ) {
    for (int i = 0; i <= RingQ->Level(); i++) {
      const auto ii = static_cast<size_t>(i);
      // The length check covers only the scalar; at() throws if a polynomial half has fewer rows
      // than the ring's level asks for.
      RingQ->SubRingAt(i).MulScalarMontgomery(p.Q.Coeffs.at(ii), scalar[ii], pOut.Q.Coeffs.at(ii));
    }
  }
  if (RingP) {
    const size_t off = static_cast<size_t>(OffsetP());
    for (int i = 0; i <= RingP->Level(); i++) {
      const auto ii = static_cast<size_t>(i);
      RingP->SubRingAt(i).MulScalarMontgomery(p.P.Coeffs.at(ii), scalar[off + ii], pOut.P.Coeffs.at(ii));
    }
  }
}

ring::RNSScalar Ring::NewRNSScalar() const {
  // Sized by the chain lengths rather than the levels, so it has a slot for each prime at the
  // offsets that forEachPrime uses.
  return ring::RNSScalar(static_cast<size_t>(OffsetP() + (RingP ? RingP->ModuliChainLength() : 0)), 0);
}

ring::RNSScalar Ring::NewRNSScalarFromUInt64(uint64_t v) const {
  ring::RNSScalar s = NewRNSScalar();
  // Each entry is v reduced by its own prime: v = 10 gives 3 for modulus 7 and 0 for modulus 5.
  // Entries of primes above the current levels stay 0.
  forEachPrime(*this, [&](const ring::SubRing& sr, size_t k) { s[k] = ring::BRedAdd(v, sr.Modulus, sr.BRedConstant); });
  return s;
}

void Ring::SubRNSScalar(std::span<const uint64_t> s1, std::span<const uint64_t> s2, std::span<uint64_t> sout) const {
  checkScalar(*this, s1);
  checkScalar(*this, s2);
  checkScalar(*this, sout);
  forEachPrime(*this, [&](const ring::SubRing& sr, size_t k) {
    // The branch avoids unsigned wrap-around: with modulus 7, 2 - 5 is computed as 2 + 7 - 5 = 4.
    // Inputs must be below their modulus for the result to be so. sout may be s1 or s2, since
    // entry k depends on no other entry.
    sout[k] = s1[k] < s2[k] ? s1[k] + sr.Modulus - s2[k] : s1[k] - s2[k];
  });
}

void Ring::MulRNSScalar(std::span<const uint64_t> s1, std::span<const uint64_t> s2, std::span<uint64_t> sout) const {
  checkScalar(*this, s1);
  checkScalar(*this, s2);
  checkScalar(*this, sout);
  forEachPrime(*this, [&](const ring::SubRing& sr, size_t k) {
    sout[k] = ring::MRedLazy(s1[k], s2[k], sr.Modulus, sr.MRedConstant);
  });
}

// Inverts each entry in place through Fermat's little theorem, a^(q-2) = a^-1 modulo a prime q.
// For q = 7 and a = 3, 3^5 = 243 is 5 modulo 7, and 3 * 5 = 15 is 1. Entries are expected in
// Montgomery form and must not be zero modulo q, as zero has no inverse.
void Ring::Inverse(std::span<uint64_t> scalar) const {
  checkScalar(*this, scalar);
  forEachPrime(*this, [&](const ring::SubRing& sr, size_t k) {
    scalar[k] = ring::ModexpMontgomery(scalar[k], static_cast<int64_t>(sr.Modulus - 2), sr.Modulus, sr.MRedConstant,
                                       sr.BRedConstant);
  });
}

// Carries a polynomial with small coefficients from Q to P by reading only the row of the first Q
// prime. This holds only if each centered coefficient fits in that one prime and its magnitude is
// below every P prime in use.
void Ring::ExtendBasisSmallNormAndCenter(const ring::Poly& polyInQ, int levelP, ring::Poly& polyOutQ,
                                         ring::Poly& polyOutP) const {
  if (!RingQ || !RingP) throw FatalError("ExtendBasisSmallNormAndCenter: both rings are required");
  const ring::Ring rP = RingP->AtLevel(levelP);
  const int N = RingQ->N();
  if (polyInQ.Level() < 0 || polyInQ.Coeffs[0].size() < static_cast<size_t>(N) || polyOutP.Level() < levelP) {
    throw FatalError("ExtendBasisSmallNormAndCenter: polynomial shapes do not match the rings");
  }
  // The loop below writes through raw pointers, so the length of each target row is checked first.
  for (int i = 0; i <= levelP; i++) {
    if (polyOutP.Coeffs[static_cast<size_t>(i)].size() < static_cast<size_t>(N)) {
      throw FatalError("ExtendBasisSmallNormAndCenter: polynomial shapes do not match the rings");
    }
  }
  // Passing the same object as input and output is allowed; the copy is also skipped when the
  // output already holds equal words.
  if (&polyOutQ != &polyInQ && !polyOutQ.Equal(polyInQ)) polyOutQ.Copy(polyInQ);
  const uint64_t q0 = RingQ->SubRingAt(0).Modulus;
  const uint64_t half = q0 >> 1;
  const uint64_t* in = polyInQ.Coeffs[0].data();
  for (int i = 0; i <= levelP; i++) {
    const uint64_t p = rP.SubRingAt(i).Modulus;
    uint64_t* out = polyOutP.Coeffs[static_cast<size_t>(i)].data();
    for (int j = 0; j < N; j++) {
      const uint64_t c = in[j];
      // Words above half stand for negative values. With q0 = 17 and p = 13, 15 means -2 and
      // becomes 13 - 2 = 11, while 3 stays 3. The single subtraction is the only reduction, hence
      // the bound on the magnitude.
      out[j] = c > half ? p - (q0 - c) : c;
    }
  }
}

void Ring::PolyToBigintCentered(const Poly& p, int gap, std::span<mpz_class> out) const {
  if (gap <= 0) throw FatalError("PolyToBigintCentered: gap must be positive");
  // The primes in use and the residue rows they go with.
  std::vector<uint64_t> moduli;
  // rows[k] belongs to moduli[k]; the pointers refer into p, so no residues are copied.
  std::vector<const ring::Row*> rows;
  if (RingQ) {
    for (int i = 0; i <= RingQ->Level(); i++) {
      moduli.push_back(RingQ->SubRingAt(i).Modulus);
      rows.push_back(&p.Q.Coeffs.at(static_cast<size_t>(i)));
    }
  }
  if (RingP) {
    for (int i = 0; i <= RingP->Level(); i++) {
      moduli.push_back(RingP->SubRingAt(i).Modulus);
      rows.push_back(&p.P.Coeffs.at(static_cast<size_t>(i)));
    }
  }
  const int N = this->N();
  const size_t count = static_cast<size_t>((N + gap - 1) / gap);
  if (out.size() < count) throw FatalError("PolyToBigintCentered: output too short");
  // M covers the Q and P primes in use together, so the result is one integer modulo their
  // product, not a pair of values.
  mpz_class M = 1;
  for (uint64_t m : moduli) M *= mpz_class(static_cast<unsigned long>(m));
  const mpz_class halfM = M >> 1;
  // CRT basis: e_k = (M/m_k) · ((M/m_k)^-1 mod m_k).
  std::vector<mpz_class> basis(moduli.size());
  for (size_t k = 0; k < moduli.size(); k++) {
    mpz_class mk(static_cast<unsigned long>(moduli[k]));
    mpz_class Mk = M / mk, inv;
    // Needs pairwise coprime moduli. For 3 and 5 with M = 15, M/m_k is 5 and 3, both inverses are
    // 2, and the basis is 10 and 6.
    mpz_invert(inv.get_mpz_t(), Mk.get_mpz_t(), mk.get_mpz_t());
    basis[k] = Mk * inv;
  }
  mpz_class acc;
  // j steps through the coefficients by gap while o counts outputs, so out[o] holds coefficient o
  // * gap.
  for (int j = 0, o = 0; j < N; j += gap, o++) {
    acc = 0;
    for (size_t k = 0; k < moduli.size(); k++) {
      acc += basis[k] * mpz_class(static_cast<unsigned long>((*rows[k])[static_cast<size_t>(j)] % moduli[k]));
    }
    acc %= M;
    // acc is not negative, so the remainder lies in 0 … M-1 before it is centered: with M = 15, 8
    // becomes -7 and 6 stays.
    if (acc >= halfM) acc -= M;
    out[static_cast<size_t>(o)] = acc;
  }
}

double Ring::Log2OfStandardDeviation(const Poly& p) const {
  const int N = this->N();
  // The division by N - 1 needs at least two coefficients; this also covers a pair without rings,
  // where N is 0.
  if (N < 2) return 0;
  std::vector<mpz_class> coeffs(static_cast<size_t>(N));
  PolyToBigintCentered(p, 1, coeffs);
  mpfr_t mean, tmp, acc, x;
  mpfr_inits2(128, mean, tmp, acc, x, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_ui(mean, 0, MPFR_RNDN);
  for (const auto& c : coeffs) {
    mpfr_set_z(x, c.get_mpz_t(), MPFR_RNDN);
    mpfr_add(mean, mean, x, MPFR_RNDN);
  }
  mpfr_div_ui(mean, mean, static_cast<unsigned long>(N), MPFR_RNDN);
  mpfr_set_ui(acc, 0, MPFR_RNDN);
  // The second pass needs the finished mean. Coefficients 1 and 3 have mean 2 and squared
  // deviations summing to 2; divided by N - 1 = 1 the variance is 2, and the logarithm of its root
  // is 0.5.
  for (const auto& c : coeffs) {
    mpfr_set_z(x, c.get_mpz_t(), MPFR_RNDN);
    mpfr_sub(tmp, x, mean, MPFR_RNDN);
    mpfr_sqr(tmp, tmp, MPFR_RNDN);
    mpfr_add(acc, acc, tmp, MPFR_RNDN);
  }
  mpfr_div_ui(acc, acc, static_cast<unsigned long>(N - 1), MPFR_RNDN);
  mpfr_sqrt(acc, acc, MPFR_RNDN);
  mpfr_log2(acc, acc, MPFR_RNDN);
  const double r = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clears(mean, tmp, acc, x, static_cast<mpfr_ptr>(nullptr));
  return r;
}

}  // namespace zelkfhe::ringqp
