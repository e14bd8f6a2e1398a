// Thread-safe pool of scratch rows and polynomials of one ring degree.
//
// The underlying storage (UintPool) keeps free lists of rows of N words and of
// whole polynomials (per row count), guarded by one mutex. Once every buffer
// an evaluator needs has been taken and recycled once, Get/Recycle allocate
// nothing. Contents of buffers handed out are whatever their last user left.
//
// BufferPool is a cheap value (a level and a shared_ptr to the storage); the
// views of a ring at other levels share its pool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "ring/poly.h"

namespace zelkfhe::ring {

class Ring;

// Concurrent free lists of rows of N words and of polynomials built from them.
class UintPool {
 public:
  explicit UintPool(int N) : n_(N) {}
  UintPool(const UintPool&) = delete;
  UintPool& operator=(const UintPool&) = delete;

  int N() const { return n_; }
  // A row of N words (fresh only when the free list is empty).
  Row Get();
  // Returns a row; it must have capacity >= N (only rows of this degree).
  void Put(Row r);
  // A polynomial of rows rows of N words.
  Poly GetPoly(int rows);
  // Returns a whole polynomial (all its rows must be of this degree).
  void PutPoly(Poly p);

 private:
  int n_;
  std::mutex mu_;
  std::vector<Row> rows_;
  std::vector<std::vector<Poly>> polys_;  // indexed by row count
};

class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(int level, std::shared_ptr<UintPool> pool) : level_(level), bufferPool_(std::move(pool)) {}

  int GetLevel() const { return level_; }
  // Same storage, other level of the polynomials handed out.
  BufferPool AtLevel(int level) const { return BufferPool(level, bufferPool_); }
  // An array of N words (contents arbitrary).
  Row GetBuffUintArray() const;
  void RecycleBuffUintArray(Row arr) const;
  // A polynomial of GetLevel()+1 rows of N words (contents arbitrary).
  Poly GetBuffPoly() const;
  // Returns every row of pol to the pool; pol must not be used afterwards
  // (nor any other view of its rows).
  void RecycleBuffPoly(Poly pol) const;

  const std::shared_ptr<UintPool>& Storage() const { return bufferPool_; }

 private:
  int level_ = 0;
  std::shared_ptr<UintPool> bufferPool_;
};

// A pool at the ring's level over fresh storage for rows of the ring's N.
BufferPool NewPool(const Ring& r);
// A pool at the ring's level sharing `pool`.
BufferPool NewPool(const Ring& r, std::shared_ptr<UintPool> pool);
// Variadic form: 0 or 1 pools; more fails fatally with
// "the method takes at most 1 argument but %d were given".
BufferPool NewPool(const Ring& r, std::span<const std::shared_ptr<UintPool>> pools);

// A polynomial taken from a pool, recycled when the guard goes out of scope.
class ScopedPoly {
 public:
  explicit ScopedPoly(const BufferPool& pool) : pool_(pool), p_(pool.GetBuffPoly()) {}
  ~ScopedPoly() { pool_.RecycleBuffPoly(std::move(p_)); }
  ScopedPoly(const ScopedPoly&) = delete;
  ScopedPoly& operator=(const ScopedPoly&) = delete;
  Poly& operator*() { return p_; }
  Poly* operator->() { return &p_; }
  Poly& get() { return p_; }

 private:
  BufferPool pool_;  // a share of the storage: the guard never dangles
  Poly p_;
};

// A row taken from a pool, recycled when the guard goes out of scope.
class ScopedUintArray {
 public:
  explicit ScopedUintArray(const BufferPool& pool) : pool_(pool), r_(pool.GetBuffUintArray()) {}
  ~ScopedUintArray() { pool_.RecycleBuffUintArray(std::move(r_)); }
  ScopedUintArray(const ScopedUintArray&) = delete;
  ScopedUintArray& operator=(const ScopedUintArray&) = delete;
  Row& operator*() { return r_; }
  Row* operator->() { return &r_; }
  Row& get() { return r_; }

 private:
  BufferPool pool_;
  Row r_;
};

}  // namespace zelkfhe::ring
