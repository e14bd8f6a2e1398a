// Discrete Gaussian sampling: a standard normal draw by the Ziggurat method
// (128 strips), scaled by sigma, rounded, and rejected above the bound.
#include <cmath>
#include <gmpxx.h>

#include "ring/modular_reduction.h"
#include "ring/sampler.h"
#include "ring/sampler_internal.h"

namespace zelkfhe::ring {

namespace {

constexpr double kR = 3.442619855899;
constexpr double kV = 9.91256303526217e-3;
constexpr double kM1 = 2147483648.0;  // 2^31

ZigguratTables buildTables() {
  ZigguratTables t{};
  double dn = kR, tn = dn;
  const double q = kV / std::exp(-.5 * dn * dn);
  t.kn[0] = static_cast<uint32_t>((dn / q) * kM1);
  t.kn[1] = 0;
  t.wn[0] = static_cast<float>(q / kM1);
  t.wn[127] = static_cast<float>(dn / kM1);
  t.fn[0] = 1.0f;
  t.fn[127] = static_cast<float>(std::exp(-.5 * dn * dn));
  for (int i = 126; i >= 1; i--) {
    dn = std::sqrt(-2 * std::log(kV / dn + std::exp(-.5 * dn * dn)));
    t.kn[static_cast<size_t>(i + 1)] = static_cast<uint32_t>((dn / tn) * kM1);
    tn = dn;
    t.fn[static_cast<size_t>(i)] = static_cast<float>(std::exp(-.5 * dn * dn));
    t.wn[static_cast<size_t>(i)] = static_cast<float>(dn / kM1);
  }
  return t;
}

// Reads 8-byte slots from a 1024-byte block refilled whole when exhausted.
class SlotReader {
 public:
  explicit SlotReader(sampling::PRNG& prng) : prng_(prng) { detail::readPRNG(prng_, buf_); }

  // Low 4 bytes of the next slot, little-endian (the upper 4 are skipped).
  uint32_t next32() {
    refill();
    uint32_t w = detail::loadLE32(buf_ + p_);
    p_ += 8;
    return w;
  }
  // A 53-bit uniform in [0, 1] from the next slot.
  double uniform() {
    refill();
    constexpr uint64_t mask = (uint64_t(1) << 53) - 1;
    uint64_t v = detail::loadLE64(buf_ + p_) & mask;
    p_ += 8;
    return static_cast<double>(v) / static_cast<double>(mask);
  }

 private:
  void refill() {
    if (p_ == kBlock) {
      detail::readPRNG(prng_, buf_);
      p_ = 0;
    }
  }
  static constexpr size_t kBlock = 1024;
  sampling::PRNG& prng_;
  alignas(64) uint8_t buf_[kBlock];
  size_t p_ = 0;
};

// Standard normal draw: magnitude x >= 0 and sign (true = positive).
inline void normFloat64(SlotReader& r, const ZigguratTables& t, double& x, bool& positive) {
  for (;;) {
    const uint32_t w = r.next32();
    const uint32_t j = w & 0x7FFFFFFFu;
    positive = (w >> 31) != 0;
    const size_t i = w & 0x7F;
    x = static_cast<double>(j) * static_cast<double>(t.wn[i]);
    if (j < t.kn[i]) return;
    if (i == 0) {
      double y;
      do {
        x = -std::log(r.uniform()) * 0.29047645161474317;
        y = -std::log(r.uniform());
      } while (!(y + y >= x * x));
      x += kR;
      return;
    }
    const float u = static_cast<float>(r.uniform());
    const float lhs = t.fn[i] + u * (t.fn[i - 1] - t.fn[i]);
    if (lhs < static_cast<float>(std::exp(-.5 * x * x))) return;
  }
}

// Uniform integer in [0, m) (m > 0) drawn from prng: ceil(bitlen/8) bytes per
// attempt, big-endian, top byte masked to the bit length, until below m.
void randBigBelow(sampling::PRNG& prng, const mpz_class& m, mpz_class& out) {
  const size_t bits = mpz_sizeinbase(m.get_mpz_t(), 2);
  const size_t nbytes = (bits + 7) / 8;
  unsigned topBits = static_cast<unsigned>(bits % 8);
  if (topBits == 0) topBits = 8;
  std::vector<uint8_t> b(nbytes);
  for (;;) {
    try {
      prng.Read(b);
    } catch (const std::exception&) {
      throw FatalError("error: crypto/rand/bigint");
    }
    b[0] &= static_cast<uint8_t>((1u << topBits) - 1);
    mpz_import(out.get_mpz_t(), nbytes, 1, 1, 1, 0, b.data());
    if (out < m) return;
  }
}

}  // namespace

const ZigguratTables& NormalZigguratTables() {
  static const ZigguratTables t = buildTables();
  return t;
}

GaussianSampler::GaussianSampler(std::shared_ptr<sampling::PRNG> p, Ring r, DiscreteGaussian X, bool mont)
    : baseSampler(std::move(p), std::move(r)), xe(X), montgomery(mont) {
  if (!prng) throw FatalError("NewGaussianSampler: prng is nil");
  ValidateDistribution(&xe);
}

std::shared_ptr<GaussianSampler> NewGaussianSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing,
                                                    const DiscreteGaussian& X, bool montgomery) {
  return std::make_shared<GaussianSampler>(std::move(prng), baseRing, X, montgomery);
}

std::shared_ptr<Sampler> GaussianSampler::AtLevel(int level) const {
  return std::make_shared<GaussianSampler>(prng, baseRing.AtLevel(level), xe, montgomery);
}

void GaussianSampler::Read(Poly& pol) const {
  if (xe.Sigma > 0x1p53 && xe.Bound > 0x1p64) {
    readWide<false>(pol);
  } else {
    read<false>(pol);
  }
}

void GaussianSampler::ReadAndAdd(Poly& pol) const {
  if (xe.Sigma > 0x1p53 && xe.Bound > 0x1p64) {
    readWide<true>(pol);
  } else {
    read<true>(pol);
  }
}

Poly GaussianSampler::ReadNew() const {
  Poly p = baseRing.NewPoly();
  Read(p);
  return p;
}

// Ordinary path. Each sample c is reduced modulo q_j, negated for a negative
// sign (0 stays 0), converted to Montgomery form when the flag is set (only
// the new sample: an accumulated polynomial keeps its own form), then
// combined into row j.
template <bool Add>
void GaussianSampler::read(Poly& pol) const {
  const int level = baseRing.Level();
  const int N = baseRing.N();
  detail::checkTarget(pol, level, N);
  const ZigguratTables& t = NormalZigguratTables();
  SlotReader r(*prng);
  const double sigma = xe.Sigma, bound = xe.Bound;
  for (int i = 0; i < N; i++) {
    double x;
    bool positive;
    do {
      normFloat64(r, t, x, positive);
    } while (!(x * sigma <= bound));
    const double v = sigma * x + 0.5;
    const bool small = v < 0x1p64;
    const uint64_t c = small ? static_cast<uint64_t>(v) : 0;
    const unsigned __int128 cw = small ? 0 : static_cast<unsigned __int128>(v);
    for (int j = 0; j <= level; j++) {
      const SubRing& s = baseRing.SubRingAt(j);
      const uint64_t q = s.Modulus;
      uint64_t b = small ? (c < q ? c : c % q) : static_cast<uint64_t>(cw % q);
      if (!positive && b != 0) b = q - b;
      if (montgomery) b = MForm(b, q, s.BRedConstant);
      detail::combine<Add>(pol.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(i)], b, q);
    }
  }
}

// Wide path (Sigma > 2^53 and Bound > 2^64): the rounded value c is an
// arbitrary-precision integer; below 2^53 of relative precision it is
// completed by a uniform integer in [0, c >> 53).
template <bool Add>
void GaussianSampler::readWide(Poly& pol) const {
  const int level = baseRing.Level();
  const int N = baseRing.N();
  detail::checkTarget(pol, level, N);
  const ZigguratTables& t = NormalZigguratTables();
  SlotReader r(*prng);
  const double sigma = xe.Sigma;
  mpz_class boundInt, c, hi, extra;
  mpz_set_d(boundInt.get_mpz_t(), std::trunc(xe.Bound));
  for (int i = 0; i < N; i++) {
    for (;;) {
      double x;
      bool positive;
      normFloat64(r, t, x, positive);
      const double v = sigma * x + 0.5;
      if (!std::isfinite(v)) continue;
      mpz_set_d(c.get_mpz_t(), v);
      hi = c >> 53;
      if (hi > 0) {
        randBigBelow(*prng, hi, extra);
        c += extra;
      }
      if (!positive) c = -c;
      if (mpz_cmpabs(c.get_mpz_t(), boundInt.get_mpz_t()) <= 0) break;
    }
    for (int j = 0; j <= level; j++) {
      const SubRing& s = baseRing.SubRingAt(j);
      const uint64_t q = s.Modulus;
      uint64_t b = mpz_fdiv_ui(c.get_mpz_t(), q);
      if (montgomery) b = MForm(b, q, s.BRedConstant);
      detail::combine<Add>(pol.Coeffs[static_cast<size_t>(j)][static_cast<size_t>(i)], b, q);
    }
  }
}

}  // namespace zelkfhe::ring
