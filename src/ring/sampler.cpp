/*
 * Picks the concrete sampler from the runtime type of the distribution and returns it through the
 * common base.
 */
#include "ring/sampler.h"

#include "utils/errors.h"

namespace zelkfhe::ring {

std::shared_ptr<Sampler> NewSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& baseRing,
                                    const DistributionParameters* X, bool montgomery) {
  // A pointer dynamic_cast gives null on a mismatch, so a null X falls through to the throw.
  if (auto t = dynamic_cast<const Ternary*>(X)) return NewTernarySampler(std::move(prng), baseRing, *t, montgomery);
  if (auto g = dynamic_cast<const DiscreteGaussian*>(X)) {
    return NewGaussianSampler(std::move(prng), baseRing, *g, montgomery);
  }
  // montgomery can be dropped: uniform residues stay uniform in Montgomery form.
  if (dynamic_cast<const Uniform*>(X) != nullptr) return NewUniformSampler(std::move(prng), baseRing);
  throw Error(Sprintf(
      "invalid distribution: want ring.DiscreteGaussianDistribution, ring.TernaryDistribution or "
      "ring.UniformDistribution but have %s",
      DistributionTypeName(X).c_str()));
}

}  // namespace zelkfhe::ring
