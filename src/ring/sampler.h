// Samplers: fill RNS polynomials with random coefficients of one distribution
// (uniform modulo each prime, ternary, discrete Gaussian).
//
// Every sampled integer v is written into all residue rows at once: row j
// receives v mod q_j, for j = 0 … level of the sampler's ring. Read overwrites
// rows 0 … level; ReadAndAdd adds the sample modulo q_j (inputs reduced);
// ReadNew returns a new polynomial of level+1 rows.
//
// Ownership and threads: a sampler shares its random source (a
// std::shared_ptr<sampling::PRNG>) and its ring (a cheap value sharing the
// ring's immutable data). Sampling keeps no state in the sampler, so one
// sampler over a thread-safe source may serve several threads at once. Byte
// buffers are per call on the stack (uniform, Gaussian) or per thread and
// reused (ternary: the N-byte bit buffer, the index table of the Hamming-weight
// mode), so steady-state sampling allocates nothing.
//
// Reproducibility: the bytes drawn from the source, and their order, are fixed
// (uniform: 1024-byte blocks, a fresh block per call; ternary P = 1/2: N/8
// coefficient bytes then N/8 sign bytes; other P: N-byte blocks; Hamming
// weight: sign bytes then 4-byte draws; Gaussian: 1024-byte blocks). A sampler
// over a KeyedPRNG used by one thread in a fixed order reproduces its output.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ring/distribution.h"
#include "ring/poly.h"
#include "ring/ring.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::ring {

class Sampler {
 public:
  virtual ~Sampler() = default;
  // A sampler of the same distribution over the ring restricted to level,
  // sharing the random source. Fails fatally with "level cannot be negative" /
  // "level cannot be larger than max level".
  virtual std::shared_ptr<Sampler> AtLevel(int level) const = 0;
  // Overwrites rows 0 … level of pol (at least level+1 rows of N words).
  virtual void Read(Poly& pol) const = 0;
  // Adds a fresh sample to rows 0 … level of pol, modulo each q_j.
  virtual void ReadAndAdd(Poly& pol) const = 0;
  // A new polynomial of level+1 rows of N words holding a fresh sample.
  virtual Poly ReadNew() const = 0;
};

// Fields shared by all samplers.
struct baseSampler {
  std::shared_ptr<sampling::PRNG> prng;  // shared, not owned
  Ring baseRing;                          // its level is the sampler's level

  baseSampler() = default;
  baseSampler(std::shared_ptr<sampling::PRNG> p, Ring r) : prng(std::move(p)), baseRing(std::move(r)) {}
};

class UniformSampler final : public Sampler, public baseSampler {
 public:
  UniformSampler(std::shared_ptr<sampling::PRNG> prng, Ring baseRing);

  std::shared_ptr<Sampler> AtLevel(int level) const override;
  // Typed form of AtLevel.
  std::shared_ptr<UniformSampler> AtLevelUniform(int level) const;
  void Read(Poly& pol) const override;
  void ReadAndAdd(Poly& pol) const override;
  Poly ReadNew() const override;

 private:
  template <bool Add>
  void read(Poly& pol) const;
};

class TernarySampler final : public Sampler, public baseSampler {
 public:
  // Residues encoding 0, +1 and -1 for one prime (Montgomery forms when the
  // sampler was built with the flag).
  using ValueTriple = std::array<uint64_t, 3>;
  enum class Mode { Probability, HammingWeight };

  std::array<std::array<uint8_t, 55>, 2> matrixProba{};  // base-2 digits of (1-P, P)
  std::shared_ptr<const std::vector<ValueTriple>> matrixValues;  // one per sub-ring, shared by AtLevel
  double invDensity = 0;  // 1 - P
  int64_t hw = 0;         // Hamming weight (already lowered to N)
  Mode sample = Mode::Probability;

  std::shared_ptr<Sampler> AtLevel(int level) const override;
  void Read(Poly& pol) const override;
  void ReadAndAdd(Poly& pol) const override;
  Poly ReadNew() const override;

 private:
  TernarySampler() = default;
  friend std::shared_ptr<TernarySampler> NewTernarySampler(std::shared_ptr<sampling::PRNG>, const Ring&,
                                                           const Ternary&, bool);
  template <bool Add>
  void read(Poly& pol) const;
  template <bool Add>
  void sampleProbaHalf(Poly& pol) const;
  template <bool Add>
  void sampleProba(Poly& pol) const;
  template <bool Add>
  void sampleSparse(Poly& pol) const;
  void computeMatrixTernary(double p);
};

class GaussianSampler final : public Sampler, public baseSampler {
 public:
  DiscreteGaussian xe;
  bool montgomery = false;

  GaussianSampler(std::shared_ptr<sampling::PRNG> prng, Ring baseRing, DiscreteGaussian X, bool montgomery);

  std::shared_ptr<Sampler> AtLevel(int level) const override;
  void Read(Poly& pol) const override;
  void ReadAndAdd(Poly& pol) const override;
  Poly ReadNew() const override;

 private:
  template <bool Add>
  void read(Poly& pol) const;
  template <bool Add>
  void readWide(Poly& pol) const;
};

// Dispatches on the dynamic kind of X: Uniform -> UniformSampler (flag
// ignored), Ternary -> NewTernarySampler, DiscreteGaussian -> GaussianSampler.
// Throws Error "invalid distribution: want ring.DiscreteGaussianDistribution,
// ring.TernaryDistribution or ring.UniformDistribution but have %T" for any
// other kind or null, and the ValidateDistribution errors for bad values.
std::shared_ptr<Sampler> NewSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing,
                                    const DistributionParameters* X, bool montgomery);
inline std::shared_ptr<Sampler> NewSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing,
                                           const DistributionParameters& X, bool montgomery) {
  return NewSampler(std::move(prng), baseRing, &X, montgomery);
}

std::shared_ptr<UniformSampler> NewUniformSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing);

// Throws Error "invalid TernaryDistribution: at exactly one of (H, P) should be
// > 0" unless exactly one of P, H is non-zero, and the ValidateDistribution
// errors for P outside (0, 1] or H < 0. A Hamming weight above N is lowered to
// N here (so sampling writes nothing into the sampler). P = 1 is accepted; its
// reads fail fatally with "cannot sample -> p = 0".
std::shared_ptr<TernarySampler> NewTernarySampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing,
                                                  const Ternary& X, bool montgomery);

// Throws the ValidateDistribution errors for bad Sigma/Bound.
std::shared_ptr<GaussianSampler> NewGaussianSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing,
                                                    const DiscreteGaussian& X, bool montgomery);

// The Ziggurat tables of the standard normal draw (128 strips,
// r = 3.442619855899), exposed for tests.
struct ZigguratTables {
  std::array<uint32_t, 128> kn;
  std::array<float, 128> wn;
  std::array<float, 128> fn;
};
const ZigguratTables& NormalZigguratTables();

}  // namespace zelkfhe::ring
