// AVX-512 twins of the fused gadget-product kernels (entered only after the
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

void MulAcc2LazyAVX512(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1,
                       size_t n, bool first, bool small) {
  if (small) {
    if (first) {
      for (size_t i = 0; i < n; i += 8) {
        const __m512i x = _mm512_loadu_si512(d + i);
        _mm512_storeu_si512(acc0 + i, _mm512_mul_epu32(_mm512_loadu_si512(k0 + i), x));
        _mm512_storeu_si512(acc1 + i, _mm512_mul_epu32(_mm512_loadu_si512(k1 + i), x));
      }
    } else {
      for (size_t i = 0; i < n; i += 8) {
        const __m512i x = _mm512_loadu_si512(d + i);
        const __m512i a0 =
            _mm512_add_epi64(_mm512_loadu_si512(acc0 + i), _mm512_mul_epu32(_mm512_loadu_si512(k0 + i), x));
        const __m512i a1 =
            _mm512_add_epi64(_mm512_loadu_si512(acc1 + i), _mm512_mul_epu32(_mm512_loadu_si512(k1 + i), x));
        _mm512_storeu_si512(acc0 + i, a0);
        _mm512_storeu_si512(acc1 + i, a1);
      }
    }
    return;
  }
  if (first) {
    for (size_t i = 0; i < n; i += 8) {
      const __m512i x = _mm512_loadu_si512(d + i);
      _mm512_storeu_si512(acc0 + i, _mm512_mullo_epi64(_mm512_loadu_si512(k0 + i), x));
      _mm512_storeu_si512(acc1 + i, _mm512_mullo_epi64(_mm512_loadu_si512(k1 + i), x));
    }
  } else {
    for (size_t i = 0; i < n; i += 8) {
      const __m512i x = _mm512_loadu_si512(d + i);
      const __m512i a0 =
          _mm512_add_epi64(_mm512_loadu_si512(acc0 + i), _mm512_mullo_epi64(_mm512_loadu_si512(k0 + i), x));
      const __m512i a1 =
          _mm512_add_epi64(_mm512_loadu_si512(acc1 + i), _mm512_mullo_epi64(_mm512_loadu_si512(k1 + i), x));
      _mm512_storeu_si512(acc0 + i, a0);
      _mm512_storeu_si512(acc1 + i, a1);
    }
  }
}

namespace {

// IMForm(a) = a·2^-64 mod q for q < 2^32: t = lo(a·qInv); h = hi(t·q) from
// 32-bit halves (t1·q + hi32(t0·q) cannot overflow); r = q - h, 0 when h = 0.
inline __m512i imform32(__m512i a, __m512i q, __m512i qInv) {
  const __m512i t = _mm512_mullo_epi64(a, qInv);
  const __m512i lo = _mm512_srli_epi64(_mm512_mul_epu32(t, q), 32);
  const __m512i hi = _mm512_mul_epu32(_mm512_srli_epi64(t, 32), q);
  const __m512i h = _mm512_srli_epi64(_mm512_add_epi64(hi, lo), 32);
  const __m512i r = _mm512_sub_epi64(q, h);
  return _mm512_mask_sub_epi64(r, _mm512_cmpeq_epi64_mask(h, _mm512_setzero_si512()), r, q);
}

template <bool Small>
inline __m512i mul(__m512i a, __m512i b) {
  if constexpr (Small) {
    return _mm512_mul_epu32(a, b);
  } else {
    return _mm512_mullo_epi64(a, b);
  }
}

template <bool Small>
void dot(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count, uint64_t* out0,
         uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vqi = _mm512_set1_epi64(static_cast<long long>(qInv));
  for (size_t i = 0; i < n; i += 8) {
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    for (int m = 0; m < count; m++) {
      const __m512i x = _mm512_loadu_si512(d[m] + i);
      a0 = _mm512_add_epi64(a0, mul<Small>(_mm512_loadu_si512(k0[m] + i), x));
      a1 = _mm512_add_epi64(a1, mul<Small>(_mm512_loadu_si512(k1[m] + i), x));
    }
    _mm512_storeu_si512(out0 + i, imform32(a0, vq, vqi));
    _mm512_storeu_si512(out1 + i, imform32(a1, vq, vqi));
  }
}

}  // namespace

void DotLazy2IMFormAVX512(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                          uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv, bool small) {
  if (small) {
    dot<true>(d, k0, k1, count, out0, out1, n, q, qInv);
  } else {
    dot<false>(d, k0, k1, count, out0, out1, n, q, qInv);
  }
}

void SplitDigitsAVX512(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n) {
  const __m512i vm = _mm512_set1_epi64(static_cast<long long>(mask));
  for (size_t i = 0; i < n; i += 8) {
    __m512i x = _mm512_loadu_si512(src + i);
    for (int j = 0; j < count; j++) {
      _mm512_storeu_si512(dst[j] + i, _mm512_and_si512(x, vm));
      x = _mm512_srli_epi64(x, static_cast<unsigned>(w));
    }
  }
}

}  // namespace zelkfhe::rlwe::detail::impl
