// AVX-512 kernels (eight 64-bit lanes). Full 64x64-bit products are built from
// four 32x32-bit products, so every result equals the portable formula word
// for word.
// GCC 12 reports false "(may be) used uninitialized" warnings inside the AVX-512
// broadcast intrinsics (their undefined-value placeholder).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "ring/vec_ops_simd.h"

namespace zelkfhe::ring::simd::avx512 {

namespace {

using V = __m512i;

inline V ld(const uint64_t* p) { return _mm512_loadu_si512(p); }
inline void st(uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
inline V bc(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
inline V add(V a, V b) { return _mm512_add_epi64(a, b); }
inline V sub(V a, V b) { return _mm512_sub_epi64(a, b); }
// a >= q ? a - q : a
inline V csub(V a, V q) { return _mm512_min_epu64(a, _mm512_sub_epi64(a, q)); }

// High and low words of a*b.
inline void mul128(V a, V b, V& hi, V& lo) {
  const V m32 = bc(0xffffffffULL);
  V ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  V ll = _mm512_mul_epu32(a, b), lh = _mm512_mul_epu32(a, bh);
  V hl = _mm512_mul_epu32(ah, b), hh = _mm512_mul_epu32(ah, bh);
  V mid = add(_mm512_srli_epi64(ll, 32), add(_mm512_and_si512(lh, m32), _mm512_and_si512(hl, m32)));
  hi = add(add(hh, _mm512_srli_epi64(lh, 32)), add(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
  lo = _mm512_or_si512(_mm512_and_si512(ll, m32), _mm512_slli_epi64(mid, 32));
}

inline V mulhi(V a, V b) {
  const V m32 = bc(0xffffffffULL);
  V ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  V ll = _mm512_mul_epu32(a, b), lh = _mm512_mul_epu32(a, bh);
  V hl = _mm512_mul_epu32(ah, b), hh = _mm512_mul_epu32(ah, bh);
  V mid = add(_mm512_srli_epi64(ll, 32), add(_mm512_and_si512(lh, m32), _mm512_and_si512(hl, m32)));
  return add(add(hh, _mm512_srli_epi64(lh, 32)), add(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

// Montgomery reduction of a*b: returns mhi + q - h (lazy) or the reduced value.
inline V mullo(V a, V b) { return _mm512_mullo_epi64(a, b); }
inline V andv(V a, V b) { return _mm512_and_si512(a, b); }
inline V srlv(V a, __m128i c) { return _mm512_srl_epi64(a, c); }

template <bool Lazy>
inline V mred(V a, V b, V q, V qInv) {
  V mhi, mlo;
  mul128(a, b, mhi, mlo);
  V t = _mm512_mullo_epi64(mlo, qInv);
  V h = mulhi(t, q);
  if constexpr (Lazy) {
    return sub(add(mhi, q), h);
  } else {
    V r = sub(mhi, h);
    __mmask8 m = _mm512_cmplt_epu64_mask(mhi, h);
    return _mm512_mask_add_epi64(r, m, r, q);
  }
}

// True when every lane of x and y is below 2^32.
inline bool small32(V x, V y) {
  return _mm512_test_epi64_mask(_mm512_or_si512(x, y), bc(0xffffffff00000000ULL)) == 0;
}

// mred for q < 2^32 and a, b < 2^32: the product fits one word (mhi = 0) and
// hi(t*q) needs two 32x32-bit products; same words as mred.
template <bool Lazy>
inline V mredSmall(V a, V b, V q, V qInv) {
  V m = _mm512_mul_epu32(a, b);
  V t = _mm512_mullo_epi64(m, qInv);
  V h = _mm512_srli_epi64(
      add(_mm512_mul_epu32(_mm512_srli_epi64(t, 32), q), _mm512_srli_epi64(_mm512_mul_epu32(t, q), 32)), 32);
  if constexpr (Lazy) {
    return sub(q, h);
  } else {
    V r = sub(_mm512_setzero_si512(), h);
    return _mm512_mask_add_epi64(r, _mm512_test_epi64_mask(h, h), r, q);
  }
}

}  // namespace

#include "ring/vec_ops_simd_body.inc"

}  // namespace zelkfhe::ring::simd::avx512
