// AVX2 twins of the fused gadget-product kernels (entered only after the
// run-time CPU check of the dispatcher).
// GCC 12 reports false maybe-uninitialized warnings inside the intrinsic
// headers (the undefined first operand of the unmasked forms).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "core/rlwe/gadget_product_kernels.h"

namespace zelkfhe::rlwe::detail::impl {

void MulAcc2LazyAVX2(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1,
                     size_t n, bool first, bool small) {
  if (!small) {  // AVX2 has no 64-bit low multiply: the portable loop is as fast
    MulAcc2LazyScalar(d, k0, k1, acc0, acc1, n, first);
    return;
  }
  auto ld = [](const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  auto st = [](uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); };
  if (first) {
    for (size_t i = 0; i < n; i += 4) {
      const __m256i x = ld(d + i);
      st(acc0 + i, _mm256_mul_epu32(ld(k0 + i), x));
      st(acc1 + i, _mm256_mul_epu32(ld(k1 + i), x));
    }
  } else {
    for (size_t i = 0; i < n; i += 4) {
      const __m256i x = ld(d + i);
      st(acc0 + i, _mm256_add_epi64(ld(acc0 + i), _mm256_mul_epu32(ld(k0 + i), x)));
      st(acc1 + i, _mm256_add_epi64(ld(acc1 + i), _mm256_mul_epu32(ld(k1 + i), x)));
    }
  }
}

namespace {

inline __m256i ld(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void st(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// IMForm(a) = a·2^-64 mod q for q < 2^32 (see the AVX-512 twin); the low
// 64 bits of a·qInv come from three 32x32-bit products.
inline __m256i imform32(__m256i a, __m256i q, __m256i qInvLo, __m256i qInvHi) {
  const __m256i aHi = _mm256_srli_epi64(a, 32);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(aHi, qInvLo), _mm256_mul_epu32(a, qInvHi));
  const __m256i t = _mm256_add_epi64(_mm256_mul_epu32(a, qInvLo), _mm256_slli_epi64(cross, 32));
  const __m256i lo = _mm256_srli_epi64(_mm256_mul_epu32(t, q), 32);
  const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(t, 32), q);
  const __m256i h = _mm256_srli_epi64(_mm256_add_epi64(hi, lo), 32);
  const __m256i r = _mm256_sub_epi64(q, h);
  const __m256i zero = _mm256_cmpeq_epi64(h, _mm256_setzero_si256());
  return _mm256_sub_epi64(r, _mm256_and_si256(zero, q));
}

}  // namespace

void DotLazy2IMFormAVX2(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                        uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  const __m256i vq = _mm256_set1_epi64x(static_cast<long long>(q));
  const __m256i vqiLo = _mm256_set1_epi64x(static_cast<long long>(qInv & 0xffffffffu));
  const __m256i vqiHi = _mm256_set1_epi64x(static_cast<long long>(qInv >> 32));
  for (size_t i = 0; i < n; i += 4) {
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    for (int m = 0; m < count; m++) {
      const __m256i x = ld(d[m] + i);
      a0 = _mm256_add_epi64(a0, _mm256_mul_epu32(ld(k0[m] + i), x));
      a1 = _mm256_add_epi64(a1, _mm256_mul_epu32(ld(k1[m] + i), x));
    }
    st(out0 + i, imform32(a0, vq, vqiLo, vqiHi));
    st(out1 + i, imform32(a1, vq, vqiLo, vqiHi));
  }
}

}  // namespace zelkfhe::rlwe::detail::impl
