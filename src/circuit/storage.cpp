#include "circuit/storage.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ring/poly.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZK_STORE_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZK_STORE_HEAP 1
#endif
#endif

namespace zelkfhe::circuit {

namespace {

// Fixed-size blocks carved from anonymous mappings. Every block on the free
// list reads as zeros: fresh mappings are zero, and a freed block is dropped
// with MADV_DONTNEED, which also returns its pages to the system. The last
// few freed blocks are kept as they are (cleared on reuse) to spare a system
// call per gate; Release drops them too.
class BlockPool {
 public:
  explicit BlockPool(size_t bytes) : bytes_(bytes), perChunk_(std::max<size_t>(1, (size_t{2} << 20) / bytes)) { free_.reserve(1 << 20); }

  std::shared_ptr<uint64_t[]> Get() {
    void* p = nullptr;
    bool dirty = false;
    {
      std::lock_guard lk(mu_);
      if (!dirty_.empty()) {
        p = dirty_.back();
        dirty_.pop_back();
        dirty = true;
      } else {
        if (free_.empty()) grow();
        p = free_.back();
        free_.pop_back();
      }
      inUse_++;
    }
    if (dirty) std::memset(p, 0, bytes_);
    return std::shared_ptr<uint64_t[]>(static_cast<uint64_t*>(p), [this](uint64_t* q) { put(q); });
  }

  size_t InUse() {
    std::lock_guard lk(mu_);
    return inUse_;
  }

  // Drops the pages of every cached block.
  void Release() {
    std::vector<void*> d;
    {
      std::lock_guard lk(mu_);
      d.swap(dirty_);
    }
    for (void* p : d) madvise(p, bytes_, MADV_DONTNEED);
    std::lock_guard lk(mu_);
    free_.insert(free_.end(), d.begin(), d.end());
  }

 private:
  void grow() {
    size_t len = perChunk_ * bytes_;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    free_.reserve(free_.size() + perChunk_);
    for (size_t i = perChunk_; i-- > 0;) free_.push_back(static_cast<char*>(m) + i * bytes_);
  }

  // A few freed blocks stay mapped for quick reuse (they are cleared when
  // handed out again); beyond that a freed block's pages go back at once.
  void put(void* p) {
    {
      std::lock_guard lk(mu_);
      inUse_--;
      if (dirty_.size() < kDirtyCap) {
        dirty_.push_back(p);
        return;
      }
    }
    madvise(p, bytes_, MADV_DONTNEED);
    std::lock_guard lk(mu_);
    free_.push_back(p);
  }

  static constexpr size_t kDirtyCap = 64;
  const size_t bytes_;
  const size_t perChunk_;
  std::mutex mu_;
  std::vector<void*> free_;   // zero pages
  std::vector<void*> dirty_;  // freed, still resident
  size_t inUse_ = 0;
};

// One pool per block size for the life of the process (ciphertexts outlive
// every run and store); never destroyed, so late frees stay valid.
std::mutex poolsMu;
std::map<size_t, BlockPool*>* pools = new std::map<size_t, BlockPool*>();

[[maybe_unused]] BlockPool* poolFor(size_t bytes) {
  std::lock_guard lk(poolsMu);
  auto& p = (*pools)[bytes];
  if (p == nullptr) p = new BlockPool(bytes);
  return p;
}

size_t pageSize() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

}  // namespace

CiphertextStore::CiphertextStore(const boolgate::Parameters& params)
    : n_(static_cast<size_t>(params.N())), rowsPerPoly_(static_cast<size_t>(params.paramsLWE.MaxLevelQ()) + 1) {
  const size_t stride = (n_ + 7) & ~size_t{7};
  const size_t page = pageSize();
  blockBytes_ = (2 * rowsPerPoly_ * stride * 8 + page - 1) / page * page;
#ifndef ZK_STORE_HEAP
  pool_ = poolFor(blockBytes_);
#endif
}

boolgate::Ciphertext CiphertextStore::New() const {
  const size_t count = 2 * rowsPerPoly_;
  std::vector<ring::Row> rows = pool_ != nullptr ? ring::Row::Adopt(static_cast<BlockPool*>(pool_)->Get(), n_, count)
                                                 : ring::Row::Block(n_, count);
  rlwe::Ciphertext ct;
  ct.MetaData = std::make_shared<rlwe::MetaData>();
  ct.MetaData->IsNTT = true;
  ct.Value.reserve(2);
  for (size_t p = 0; p < 2; p++) {
    auto first = rows.begin() + static_cast<std::ptrdiff_t>(p * rowsPerPoly_);
    ct.Value.emplace_back(std::vector<ring::Row>(first, first + static_cast<std::ptrdiff_t>(rowsPerPoly_)));
  }
  return boolgate::Ciphertext(std::move(ct));
}

size_t CiphertextStore::BlocksInUse() const {
  return pool_ != nullptr ? static_cast<BlockPool*>(pool_)->InUse() : 0;
}

void ReleaseFreedMemory() {
  {
    std::lock_guard lk(poolsMu);
    for (auto& [bytes, pool] : *pools) pool->Release();
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace zelkfhe::circuit
