// Thread-safe pools of reusable objects (scratch arrays). SyncPool keeps a
// mutex-guarded free list: Get pops an object (or makes a new one with the
// factory when the list is empty); a pooled object keeps the contents its
// last user left. Put pushes it back. Objects are moved in and out, so a
// pool of std::vector<uint64_t> hands its arrays around without copying or
// allocating once warm.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/errors.h"

namespace zelkfhe::structs {

template <class T>
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  virtual T Get() = 0;
  virtual void Put(T x) = 0;
};

template <class T>
class SyncPool final : public BufferPool<T> {
 public:
  explicit SyncPool(std::function<T()> factory) : factory_(std::move(factory)) {
    if (!factory_) throw FatalError("cannot NewSyncPool: factory is nil");
  }
  T Get() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        T x = std::move(free_.back());
        free_.pop_back();
        return x;
      }
    }
    return factory_();
  }
  void Put(T x) override {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(x));
  }
  // Number of objects waiting in the free list.
  size_t Idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return free_.size();
  }

 private:
  std::function<T()> factory_;
  mutable std::mutex mu_;
  std::vector<T> free_;
};

template <class T>
std::shared_ptr<SyncPool<T>> NewSyncPool(std::function<T()> f) {
  return std::make_shared<SyncPool<T>>(std::move(f));
}

// A pool whose fresh objects are arrays of N zero words (N < 0 fails fatally).
inline std::shared_ptr<SyncPool<std::vector<uint64_t>>> NewSyncPoolUint64(int N) {
  if (N < 0) throw FatalError("cannot NewSyncPoolUint64: N is negative");
  return NewSyncPool<std::vector<uint64_t>>(
      [N]() { return std::vector<uint64_t>(static_cast<size_t>(N)); });
}

}  // namespace zelkfhe::structs
