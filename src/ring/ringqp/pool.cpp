/*
 * Lends scratch polynomials over Q×P by delegating to one ring pool per side and skipping a side
 * that is absent. The single-ring operations go to the Q side and fail without it, while the QP
 * operations work with either side alone. A borrowed buffer goes back through the matching recycle
 * call, on a pool with the same sides.
 */
#include "ring/ringqp/pool.h"

#include "utils/errors.h"

namespace zelkfhe::ringqp {

namespace {
const ring::BufferPool& qSide(const BufferPool& p) {
  if (!p.PoolQ) throw FatalError("ringqp.BufferPool: no Q pool");
  return *p.PoolQ;
}
}  // namespace

ring::Poly BufferPool::GetBuffPoly() const { return qSide(*this).GetBuffPoly(); }
void BufferPool::RecycleBuffPoly(ring::Poly p) const { qSide(*this).RecycleBuffPoly(std::move(p)); }
ring::Row BufferPool::GetBuffUintArray() const { return qSide(*this).GetBuffUintArray(); }
void BufferPool::RecycleBuffUintArray(ring::Row r) const { qSide(*this).RecycleBuffUintArray(std::move(r)); }
int BufferPool::GetLevel() const { return qSide(*this).GetLevel(); }

BufferPool BufferPool::AtLevel(std::span<const int> levels) const {
  if (levels.size() > 2) throw FatalError("atlevel takes 2 parameters at most");
  // Levels left out count as 0, not as the pool's current level.
  const int levelQ = levels.size() > 0 ? levels[0] : 0;
  const int levelP = levels.size() > 1 ? levels[1] : 0;
  BufferPool out;
  if (PoolQ) out.PoolQ = PoolQ->AtLevel(levelQ);
  if (PoolP) out.PoolP = PoolP->AtLevel(levelP);
  return out;
}

Poly BufferPool::GetBuffPolyQP() const {
  Poly p;
  if (PoolQ) p.Q = PoolQ->GetBuffPoly();
  if (PoolP) p.P = PoolP->GetBuffPoly();
  return p;
}

void BufferPool::RecycleBuffPolyQP(Poly p) const {
  // An empty half has no rows to give back and is skipped.
  if (PoolQ && p.Q.Level() >= 0) PoolQ->RecycleBuffPoly(std::move(p.Q));
  if (PoolP && p.P.Level() >= 0) PoolP->RecycleBuffPoly(std::move(p.P));
}

BufferPool NewPool(const Ring& r, std::shared_ptr<ring::UintPool> pool) {
  // The storage is created before the sides so that both share it; its arrays have r.N() words, so
  // RingQ and RingP must have the same N.
  if (!pool) pool = std::make_shared<ring::UintPool>(r.N());
  BufferPool out;
  if (r.RingQ) out.PoolQ = ring::NewPool(*r.RingQ, pool);
  if (r.RingP) out.PoolP = ring::NewPool(*r.RingP, pool);
  return out;
}

BufferPool NewPool(const Ring& r) { return NewPool(r, nullptr); }

BufferPool NewPool(const Ring& r, std::span<const std::shared_ptr<ring::UintPool>> pools) {
  if (pools.size() > 1) {
    throw FatalError(Sprintf("the method takes at most 1 argument but %d were given", static_cast<int>(pools.size())));
  }
  return NewPool(r, pools.empty() ? nullptr : pools[0]);
}

}  // namespace zelkfhe::ringqp
