// The gate path allocates nothing once an evaluator has run its first gate:
// every heap allocation of the calling thread is counted around the gates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "boolgate/fixture.h"

namespace {
thread_local bool tCount = false;
thread_local long tAllocs = 0;

void* countedAlloc(std::size_t n, std::size_t align) {
  if (tCount) tAllocs++;
  if (n == 0) n = 1;
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n, 0); }
void* operator new[](std::size_t n) { return countedAlloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return countedAlloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAlloc(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace zelkfhe::boolgate {
namespace {

TEST(Allocation, GatesWithOutputAllocateNothing) {
  auto& k = testing::Keys(0);
  Evaluator ev(k.params, k.bsk);
  const Ciphertext t = k.enc->Encrypt(true), f = k.enc->Encrypt(false);
  Ciphertext out = ev.NewCiphertext();
  ev.AND(t, f, out);  // first gate: resolves and caches the key pointers
  tAllocs = 0;
  tCount = true;
  ev.AND(t, t, out);
  ev.XOR(t, f, out);
  ev.NAND(f, f, out);
  ev.MUX(t, f, t, out);
  ev.MAJORITY(t, f, t, out);
  ev.Refresh(t, out);
  tCount = false;
  EXPECT_EQ(tAllocs, 0);
  EXPECT_TRUE(k.dec->Decrypt(out));
  // The counter sees allocations: the form returning a new ciphertext makes one.
  tCount = true;
  const Ciphertext fresh = ev.AND(t, t);
  tCount = false;
  EXPECT_GT(tAllocs, 0);
  EXPECT_TRUE(k.dec->Decrypt(fresh));
}

}  // namespace
}  // namespace zelkfhe::boolgate
