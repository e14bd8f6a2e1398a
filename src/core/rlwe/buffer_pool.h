// Thread-safe pool of scratch polynomials, ciphertexts and plaintexts over
// the Q×P ring, shared by encryptors, decryptors, key generators and
// evaluators. Q and P polynomials draw their rows from one shared storage of
// N-word arrays. Pooled buffers are not cleared: users overwrite them before
// reading.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/rlwe/element.h"
#include "core/rlwe/parameters.h"
#include "ring/pool.h"
#include "ring/ring.h"
#include "ring/ringqp/poly.h"
#include "ring/ringqp/pool.h"
#include "ring/ringqp/ring.h"

namespace zelkfhe::rlwe {

class BufferPool : public ringqp::BufferPool {
 public:
  BufferPool() = default;
  explicit BufferPool(ringqp::BufferPool p) : ringqp::BufferPool(std::move(p)) {}

  // Level of the P polynomials handed out (-1 without a P side).
  int GetLevelP() const { return PoolP ? PoolP->GetLevel() : -1; }
  // Same storage at other levels (a negative levelP gives no P half).
  BufferPool AtLevelQP(int levelQ, int levelP) const;

  // degree 2 at GetLevel(); (degree); (degree, level). Fatal "cannot create
  // new ciphertext: %w" on a failure.
  Ciphertext GetBuffCt() const { return GetBuffCt(2, GetLevel()); }
  Ciphertext GetBuffCt(int degree) const { return GetBuffCt(degree, GetLevel()); }
  Ciphertext GetBuffCt(int degree, int level) const;
  // Returns every row of every polynomial.
  void RecycleBuffCt(Ciphertext ct) const;
  Plaintext GetBuffPt() const { return GetBuffPt(GetLevel()); }
  Plaintext GetBuffPt(int level) const;
  void RecycleBuffPt(Plaintext pt) const;
  // params.BaseRNSDecompositionVectorSize(levelQ, levelP) pooled Q×P
  // polynomials at the pool's levels.
  std::vector<ringqp::Poly> GetBuffDecompQP(const Parameters& params, int levelQ, int levelP) const;
  void RecycleBuffDecompQP(std::vector<ringqp::Poly> list) const;
};

// A pool over the Q×P ring, with new storage or sharing the given storage.
// Call it qualified (rlwe::NewPool): ringqp::NewPool is found by ADL too.
// (at most one; more fails fatally with "the method takes
// at most 1 argument but %d were given").
std::shared_ptr<BufferPool> NewPool(const ringqp::Ring& ringQP,
                                    std::span<const std::shared_ptr<ring::UintPool>> pools = {});

// polP <- the small-norm centred extension of polQ (NTT, Montgomery) from q_0
// to the primes of rP; NTT and Montgomery form. polQ and polP may be the
// same polynomial; buff is scratch with one row.
void ExtendBasisSmallNormAndCenterNTTMontgomery(const ring::Ring& rQ, const ring::Ring& rP, const ring::Poly& polQ,
                                                ring::Poly& buff, ring::Poly& polP);

}  // namespace zelkfhe::rlwe
