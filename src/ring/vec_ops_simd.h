// Internal: entry points of the SIMD kernels (vec_ops_avx2.cpp,
// vec_ops_avx512.cpp). They take raw pointers and a length that is a multiple
// of 8, and may run only when utils::ActiveSimdLevel() allows their level.
// These units include no library headers with inline functions, so no code
// built with wider instruction sets leaks into portable callers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkfhe::ring::simd {

// Montgomery kernel variants: r = MRed(a, b) or MRedLazy(a, b), then
enum MontMode : int {
  kMontStore = 0,         // p3 = MRed
  kMontLazyStore,         // p3 = MRedLazy
  kMontThenAdd,           // p3 = CRed(p3 + MRed)
  kMontThenAddLazy,       // p3 += MRed
  kMontLazyThenAddLazy,   // p3 += MRedLazy
  kMontThenSub,           // p3 = CRed(p3 + q - MRed)
  kMontThenSubLazy,       // p3 += q - MRed
  kMontLazyThenSubLazy,   // p3 += 2q - MRedLazy
  kMontLazyThenNeg,       // p3 = 2q - MRedLazy
};

#define ZK_SIMD_DECLS                                                                                  \
  void add(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q);                  \
  void addlazy(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n);                          \
  void sub(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q);                  \
  void sublazy(const uint64_t* a, const uint64_t* b, uint64_t* c, size_t n, uint64_t q);              \
  void neg(const uint64_t* a, uint64_t* c, size_t n, uint64_t q);                                     \
  void mask(const uint64_t* a, unsigned w, uint64_t m, uint64_t* c, size_t n);                        \
  void reduce(const uint64_t* a, uint64_t* c, size_t n, uint64_t q, uint64_t u0, bool lazy);          \
  /* b == nullptr: multiply by the scalar s */                                                         \
  void mulmont(const uint64_t* a, const uint64_t* b, uint64_t s, uint64_t* c, size_t n, uint64_t q,   \
               uint64_t qInv, int mode);

namespace avx2 {
ZK_SIMD_DECLS
}
namespace avx512 {
ZK_SIMD_DECLS
}

#undef ZK_SIMD_DECLS

}  // namespace zelkfhe::ring::simd
