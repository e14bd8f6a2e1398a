// Buffer pool: mutex-guarded free lists of rows and whole polynomials.
#include "ring/pool.h"

#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

Row UintPool::Get() {
  {
    // The lock covers only the pop. A fresh row is allocated after this scope closes, so one
    // thread's allocation does not hold up the others.
    std::lock_guard<std::mutex> lk(mu_);
    if (!rows_.empty()) {
      Row r = std::move(rows_.back());
      rows_.pop_back();
      return r;
    }
  }
  return Row::Uninitialized(static_cast<size_t>(n_));
}

void UintPool::Put(Row r) {
  // Capacity counts here, not size, so a row that its user shortened still passes; the resize
  // below then restores the N words that Get hands out.
  if (r.capacity() < static_cast<size_t>(n_))
    throw FatalError("cannot recycle: the array is not of the pool's degree");
  r.resize(static_cast<size_t>(n_));
  std::lock_guard<std::mutex> lk(mu_);
  rows_.push_back(std::move(r));
}

Poly UintPool::GetPoly(int rows) {
  if (rows < 0) throw FatalError("cannot GetBuffPoly: negative level");
  const size_t k = static_cast<size_t>(rows);
  {
    // This scope must close before the loop below, because Get locks the same non-recursive mutex
    // and would deadlock. Only a polynomial with exactly k rows is reused; otherwise one is built
    // from single rows.
    std::lock_guard<std::mutex> lk(mu_);
    if (k < polys_.size() && !polys_[k].empty()) {
      Poly p = std::move(polys_[k].back());
      polys_[k].pop_back();
      return p;
    }
  }
  Poly p;
  p.Coeffs.reserve(k);
  for (size_t i = 0; i < k; i++) p.Coeffs.push_back(Get());
  return p;
}

void UintPool::PutPoly(Poly p) {
  // Every row is checked before the lock is taken, so a bad row throws without changing the free
  // lists.
  for (auto& r : p.Coeffs) {
    if (r.capacity() < static_cast<size_t>(n_))
      throw FatalError("cannot recycle: the polynomial is not of the pool's degree");
    r.resize(static_cast<size_t>(n_));
  }
  const size_t k = p.Coeffs.size();
  std::lock_guard<std::mutex> lk(mu_);
  // The row count is the index: a polynomial of 4 rows needs at least 5 entries, and slots created
  // on the way start as empty lists.
  if (polys_.size() <= k) polys_.resize(k + 1);
  polys_[k].push_back(std::move(p));
}

Row BufferPool::GetBuffUintArray() const { return bufferPool_->Get(); }

void BufferPool::RecycleBuffUintArray(Row arr) const { bufferPool_->Put(std::move(arr)); }

Poly BufferPool::GetBuffPoly() const { return bufferPool_->GetPoly(level_ + 1); }

void BufferPool::RecycleBuffPoly(Poly pol) const { bufferPool_->PutPoly(std::move(pol)); }

BufferPool NewPool(const Ring& r) { return BufferPool(r.Level(), std::make_shared<UintPool>(r.N())); }

BufferPool NewPool(const Ring& r, std::shared_ptr<UintPool> pool) {
  if (!pool) throw FatalError("cannot NewPool: absent pool");
  return BufferPool(r.Level(), std::move(pool));
}

BufferPool NewPool(const Ring& r, std::span<const std::shared_ptr<UintPool>> pools) {
  if (pools.empty()) return NewPool(r);
  if (pools.size() == 1) return NewPool(r, pools[0]);
  throw FatalError(Sprintf("the method takes at most 1 argument but %zu were given", pools.size()));
}

}  // namespace zelkfhe::ring
