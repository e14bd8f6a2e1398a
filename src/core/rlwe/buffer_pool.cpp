/*
 * Hands out scratch ciphertexts, plaintexts and digit vectors built on pooled polynomials, and
 * takes their rows back afterwards. The Get methods wrap pooled rows in views rather than copying
 * them, so a buffer belongs to its borrower until the matching Recycle call. A separate helper
 * carries a small polynomial from the first Q prime over to the P primes.
 */
#include "core/rlwe/buffer_pool.h"

#include "ring/ringqp/pool.h"

namespace zelkfhe::rlwe {

BufferPool BufferPool::AtLevelQP(int levelQ, int levelP) const {
  // The copy shares the underlying storage; only the level settings differ, and this pool keeps
  // its own.
  BufferPool out(*this);
  if (out.PoolQ) out.PoolQ = out.PoolQ->AtLevel(levelQ);
  if (levelP < 0) out.PoolP.reset();
  else if (out.PoolP) out.PoolP = out.PoolP->AtLevel(levelP);
  return out;
}

Ciphertext BufferPool::GetBuffCt(int degree, int level) const {
  if (!PoolQ) throw FatalError("cannot create new ciphertext: pool has no Q side");
  ring::BufferPool q = PoolQ->AtLevel(level);
  std::vector<ring::Poly> polys;
  polys.reserve(static_cast<size_t>(degree) + 1);
  // Degree 2 takes three polynomials, c_0 to c_2.
  for (int i = 0; i <= degree; i++) polys.push_back(q.GetBuffPoly());
  try {
    return NewCiphertextAtLevelFromPoly(level, polys);
  } catch (const Error& e) {
    // Rows already drawn go back to the pool before the failure is reported, otherwise they would
    // be lost to it.
    for (ring::Poly& p : polys) q.RecycleBuffPoly(std::move(p));
    throw FatalError(std::string("cannot create new ciphertext: ") + e.what());
  }
}

// Needs a pool with a Q side. Move the ciphertext in: a copy kept by the caller would still refer
// to rows that the pool may hand out again.
void BufferPool::RecycleBuffCt(Ciphertext ct) const {
  for (ring::Poly& p : ct.Value) PoolQ->RecycleBuffPoly(std::move(p));
}

Plaintext BufferPool::GetBuffPt(int level) const {
  if (!PoolQ) throw FatalError("cannot create new plaintext: pool has no Q side");
  ring::BufferPool q = PoolQ->AtLevel(level);
  ring::Poly p = q.GetBuffPoly();
  try {
    return NewPlaintextAtLevelFromPoly(level, p);
  } catch (const Error& e) {
    q.RecycleBuffPoly(std::move(p));
    throw FatalError(std::string("cannot create new plaintext: ") + e.what());
  }
}

void BufferPool::RecycleBuffPt(Plaintext pt) const {
  pt.Polys().clear();  // drop the element's view so that only Value holds the rows
  PoolQ->RecycleBuffPoly(std::move(pt.Value));
}

std::vector<ringqp::Poly> BufferPool::GetBuffDecompQP(const Parameters& params, int levelQ, int levelP) const {
  int n = params.BaseRNSDecompositionVectorSize(levelQ, levelP);
  std::vector<ringqp::Poly> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out.push_back(GetBuffPolyQP());
  return out;
}

void BufferPool::RecycleBuffDecompQP(std::vector<ringqp::Poly> list) const {
  for (ringqp::Poly& p : list) RecycleBuffPolyQP(std::move(p));
}

std::shared_ptr<BufferPool> NewPool(const ringqp::Ring& ringQP, std::span<const std::shared_ptr<ring::UintPool>> pools) {
  return std::make_shared<BufferPool>(ringqp::NewPool(ringQP, pools));
}

void ExtendBasisSmallNormAndCenterNTTMontgomery(const ring::Ring& rQ, const ring::Ring& rP, const ring::Poly& polQ,
                                                ring::Poly& buff, ring::Poly& polP) {
  ring::Ring q0ring = rQ.AtLevel(0);
  const ring::SubRing& s0 = q0ring.SubRingAt(0);
  // The residue modulo q_0 is moved to buff before polP is written, which is what lets polQ and
  // polP be the same polynomial.
  ring::Row& b = buff.Coeffs[0];
  s0.INTT(polQ.Coeffs[0], b);
  s0.IMForm(b, b);
  const uint64_t q0 = s0.Modulus;
  const uint64_t half = q0 >> 1;
  const int N = rQ.N();
  for (int i = 0; i <= rP.Level(); i++) {
    const uint64_t pi = rP.SubRingAt(i).Modulus;
    ring::Row& dst = polP.Coeffs[static_cast<size_t>(i)];
    for (int j = 0; j < N; j++) {
      uint64_t c = b[static_cast<size_t>(j)];
      // Residues above q0/2 stand for negative values. With q0 = 17 and pi = 13, c = 15 means -2
      // and becomes 13 - 2 = 11, while c = 3 stays 3. No reduction modulo pi follows, so the
      // absolute values must be smaller than the primes of rP.
      dst[static_cast<size_t>(j)] = c > half ? pi - (q0 - c) : c;
    }
  }
  rP.NTT(polP, polP);
  rP.MForm(polP, polP);
}

}  // namespace zelkfhe::rlwe
