// Uniform sampling over Q×P: one ring::UniformSampler per present ring, both
// sharing one random source. A read samples the Q half completely (one whole
// uniform read over its rows), then the P half (a second whole read), so with
// a keyed generator the stream is consumed Q first; compressed keys rely on
// this order.
#pragma once

#include <memory>

#include "ring/ringqp/poly.h"
#include "ring/ringqp/ring.h"
#include "ring/sampler.h"
#include "utils/sampling/prng.h"

namespace zelkfhe::ringqp {

class UniformSampler {
 public:
  std::shared_ptr<ring::UniformSampler> samplerQ;  // may be null
  std::shared_ptr<ring::UniformSampler> samplerP;  // may be null

  // Samplers over the rings at those levels; a negative level gives an absent
  // half; a level above the largest fails fatally with "level cannot be
  // larger than max level".
  UniformSampler AtLevel(int levelQ, int levelP) const;
  // Q half (when the sampler and the half are present), then P half.
  void Read(Poly& p) const;
  Poly ReadNew() const;
};

UniformSampler NewUniformSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& r);

}  // namespace zelkfhe::ringqp
