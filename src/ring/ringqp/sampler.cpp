/*
 * Holds one uniform sampler per ring that is present and forwards calls to them; a null pointer
 * marks a missing half.
 */
#include "ring/ringqp/sampler.h"

#include "utils/errors.h"

namespace zelkfhe::ringqp {

UniformSampler NewUniformSampler(std::shared_ptr<sampling::PRNG> prng, const Ring& r) {
  UniformSampler s;
  // prng is copied, not moved, because the P sampler below must draw from the same source.
  if (r.RingQ) s.samplerQ = ring::NewUniformSampler(prng, *r.RingQ);
  if (r.RingP) s.samplerP = ring::NewUniformSampler(prng, *r.RingP);
  return s;
}

UniformSampler UniformSampler::AtLevel(int levelQ, int levelP) const {
  UniformSampler s;
  if (samplerQ && levelQ >= 0) s.samplerQ = samplerQ->AtLevelUniform(levelQ);
  if (samplerP && levelP >= 0) s.samplerP = samplerP->AtLevelUniform(levelP);
  return s;
}

void UniformSampler::Read(Poly& p) const {
  // A skipped Q half draws no bytes, so P then starts earlier in the stream.
  if (samplerQ && p.Q.Level() >= 0) samplerQ->Read(p.Q);
  if (samplerP && p.P.Level() >= 0) samplerP->Read(p.P);
}

Poly UniformSampler::ReadNew() const {
  Poly p;
  if (samplerQ) p.Q = samplerQ->ReadNew();
  if (samplerP) p.P = samplerP->ReadNew();
  return p;
}

}  // namespace zelkfhe::ringqp
