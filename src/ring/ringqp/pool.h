// Thread-safe scratch pools for the extended ring Q×P: one ring::BufferPool
// per present side, both drawing their rows from one shared storage of N-word
// arrays.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "ring/pool.h"
#include "ring/ringqp/poly.h"
#include "ring/ringqp/ring.h"

namespace zelkfhe::ringqp {

class BufferPool {
 public:
  // Q side (its operations are offered as this pool's own) and P side; an
  // absent side stays absent.
  std::optional<ring::BufferPool> PoolQ;
  std::optional<ring::BufferPool> PoolP;

  BufferPool() = default;
  BufferPool(std::optional<ring::BufferPool> q, std::optional<ring::BufferPool> p)
      : PoolQ(std::move(q)), PoolP(std::move(p)) {}

  // ---- the Q side's operations (fail fatally without a Q side)
  ring::Poly GetBuffPoly() const;
  void RecycleBuffPoly(ring::Poly p) const;
  ring::Row GetBuffUintArray() const;
  void RecycleBuffUintArray(ring::Row r) const;
  int GetLevel() const;

  // 0 levels -> (0, 0); 1 -> (levelQ, 0); 2 -> (levelQ, levelP); more fails
  // fatally with "atlevel takes 2 parameters at most". Same storage.
  BufferPool AtLevel(std::span<const int> levels) const;
  BufferPool AtLevel() const { return AtLevel(std::span<const int>{}); }
  BufferPool AtLevel(int levelQ) const { return AtLevel(std::span<const int>(&levelQ, 1)); }
  BufferPool AtLevel(int levelQ, int levelP) const {
    const int l[2] = {levelQ, levelP};
    return AtLevel(std::span<const int>(l, 2));
  }

  // Q half: level+1 pooled rows (Q pool level); P half likewise. Contents are
  // whatever the arrays last held.
  Poly GetBuffPolyQP() const;
  // Returns every row of p.Q to the Q side and of p.P to the P side. At most
  // once per buffer; the buffer must not be used afterwards.
  void RecycleBuffPolyQP(Poly p) const;
};

// One new storage of N-word arrays (N of RingQ, else RingP) shared by both
// sides.
BufferPool NewPool(const Ring& r);
// Both sides over the given storage.
BufferPool NewPool(const Ring& r, std::shared_ptr<ring::UintPool> pool);
// Variadic form: more than one pool fails fatally with "the method takes at
// most 1 argument but %d were given".
BufferPool NewPool(const Ring& r, std::span<const std::shared_ptr<ring::UintPool>> pools);

// A Q×P polynomial from a pool, recycled when the guard goes out of scope.
class ScopedPolyQP {
 public:
  explicit ScopedPolyQP(const BufferPool& pool) : pool_(&pool), p_(pool.GetBuffPolyQP()) {}
  ~ScopedPolyQP() { pool_->RecycleBuffPolyQP(std::move(p_)); }
  ScopedPolyQP(const ScopedPolyQP&) = delete;
  ScopedPolyQP& operator=(const ScopedPolyQP&) = delete;
  Poly& operator*() { return p_; }
  Poly* operator->() { return &p_; }
  Poly& get() { return p_; }

 private:
  const BufferPool* pool_;
  Poly p_;
};

}  // namespace zelkfhe::ringqp
