// Uniform sampling modulo each prime by rejection on masked 64-bit words.
#include "ring/sampler.h"
#include "ring/sampler_internal.h"

namespace zelkfhe::ring {

UniformSampler::UniformSampler(std::shared_ptr<sampling::PRNG> p, Ring r) : baseSampler(std::move(p), std::move(r)) {
  if (!prng) throw FatalError("NewUniformSampler: prng is nil");
}

std::shared_ptr<UniformSampler> NewUniformSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing) {
  return std::make_shared<UniformSampler>(std::move(prng), baseRing);
}

std::shared_ptr<UniformSampler> UniformSampler::AtLevelUniform(int level) const {
  return std::make_shared<UniformSampler>(prng, baseRing.AtLevel(level));
}

std::shared_ptr<Sampler> UniformSampler::AtLevel(int level) const { return AtLevelUniform(level); }

// Byte consumption is fixed: a fresh 1024-byte block per call, 8 bytes (one
// big-endian word) per attempt, rows in increasing order, coefficients in
// increasing order; the rest of the last block is discarded.
template <bool Add>
void UniformSampler::read(Poly& pol) const {
  const int level = baseRing.Level();
  const int N = baseRing.N();
  detail::checkTarget(pol, level, N);
  constexpr size_t kBlock = 1024;
  alignas(64) uint8_t buf[kBlock];
  detail::readPRNG(*prng, buf);
  size_t pos = 0;
  for (int j = 0; j <= level; j++) {
    const SubRing& s = baseRing.SubRingAt(j);
    const uint64_t q = s.Modulus, mask = s.Mask;
    uint64_t* row = pol.Coeffs[static_cast<size_t>(j)].data();
    for (int k = 0; k < N; k++) {
      uint64_t v;
      do {
        if (pos == kBlock) {
          detail::readPRNG(*prng, buf);
          pos = 0;
        }
        v = detail::loadBE64(buf + pos) & mask;
        pos += 8;
      } while (v >= q);
      detail::combine<Add>(row[k], v, q);
    }
  }
}

void UniformSampler::Read(Poly& pol) const { read<false>(pol); }
void UniformSampler::ReadAndAdd(Poly& pol) const { read<true>(pol); }

Poly UniformSampler::ReadNew() const {
  Poly p = NewPoly(baseRing.N(), baseRing.Level());
  read<false>(p);
  return p;
}

}  // namespace zelkfhe::ring
