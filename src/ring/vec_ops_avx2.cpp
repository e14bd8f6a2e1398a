// AVX2 kernels: a block of eight 64-bit lanes is held in two registers. Full
// 64x64-bit products are built from four 32x32-bit products, so every result
// equals the portable formula word for word. Values compared with signed
// instructions are all below 2^63 (moduli are below 2^62).
#include <immintrin.h>

#include "ring/vec_ops_simd.h"

namespace zelkfhe::ring::simd::avx2 {

namespace {

struct V {
  __m256i a, b;
};

template <class F>
inline V map2(V x, V y, F f) { return V{f(x.a, y.a), f(x.b, y.b)}; }

inline V ld(const uint64_t* p) {
  return V{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4))};
}
inline void st(uint64_t* p, V v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v.a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 4), v.b);
}
inline V bc(uint64_t x) {
  __m256i v = _mm256_set1_epi64x(static_cast<long long>(x));
  return V{v, v};
}
inline V add(V x, V y) { return map2(x, y, [](__m256i s, __m256i t) { return _mm256_add_epi64(s, t); }); }
inline V sub(V x, V y) { return map2(x, y, [](__m256i s, __m256i t) { return _mm256_sub_epi64(s, t); }); }
inline V andv(V x, V y) { return map2(x, y, [](__m256i s, __m256i t) { return _mm256_and_si256(s, t); }); }
inline V srlv(V x, __m128i c) { return V{_mm256_srl_epi64(x.a, c), _mm256_srl_epi64(x.b, c)}; }

// a >= q ? a - q : a, for a, q < 2^63.
inline __m256i csub1(__m256i a, __m256i q) {
  __m256i lt = _mm256_cmpgt_epi64(q, a);
  return _mm256_sub_epi64(a, _mm256_andnot_si256(lt, q));
}
inline V csub(V a, V q) { return V{csub1(a.a, q.a), csub1(a.b, q.b)}; }

inline __m256i mulhi1(__m256i a, __m256i b) {
  const __m256i m32 = _mm256_set1_epi64x(0xffffffffLL);
  __m256i ah = _mm256_srli_epi64(a, 32), bh = _mm256_srli_epi64(b, 32);
  __m256i ll = _mm256_mul_epu32(a, b), lh = _mm256_mul_epu32(a, bh);
  __m256i hl = _mm256_mul_epu32(ah, b), hh = _mm256_mul_epu32(ah, bh);
  __m256i mid = _mm256_add_epi64(_mm256_srli_epi64(ll, 32),
                                 _mm256_add_epi64(_mm256_and_si256(lh, m32), _mm256_and_si256(hl, m32)));
  return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                          _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
}

inline void mul128_1(__m256i a, __m256i b, __m256i& hi, __m256i& lo) {
  const __m256i m32 = _mm256_set1_epi64x(0xffffffffLL);
  __m256i ah = _mm256_srli_epi64(a, 32), bh = _mm256_srli_epi64(b, 32);
  __m256i ll = _mm256_mul_epu32(a, b), lh = _mm256_mul_epu32(a, bh);
  __m256i hl = _mm256_mul_epu32(ah, b), hh = _mm256_mul_epu32(ah, bh);
  __m256i mid = _mm256_add_epi64(_mm256_srli_epi64(ll, 32),
                                 _mm256_add_epi64(_mm256_and_si256(lh, m32), _mm256_and_si256(hl, m32)));
  hi = _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                        _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
  lo = _mm256_or_si256(_mm256_and_si256(ll, m32), _mm256_slli_epi64(mid, 32));
}

// Low word of a*b.
inline __m256i mullo1(__m256i a, __m256i b) {
  __m256i ll = _mm256_mul_epu32(a, b);
  __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)),
                                   _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b));
  return _mm256_add_epi64(ll, _mm256_slli_epi64(cross, 32));
}

inline V mulhi(V x, V y) { return V{mulhi1(x.a, y.a), mulhi1(x.b, y.b)}; }
inline V mullo(V x, V y) { return V{mullo1(x.a, y.a), mullo1(x.b, y.b)}; }

template <bool Lazy>
inline __m256i mred1(__m256i a, __m256i b, __m256i q, __m256i qInv) {
  __m256i mhi, mlo;
  mul128_1(a, b, mhi, mlo);
  __m256i h = mulhi1(mullo1(mlo, qInv), q);
  if constexpr (Lazy) {
    return _mm256_sub_epi64(_mm256_add_epi64(mhi, q), h);
  } else {
    // mhi, h < q < 2^62: the signed comparison is exact.
    __m256i lt = _mm256_cmpgt_epi64(h, mhi);
    return _mm256_add_epi64(_mm256_sub_epi64(mhi, h), _mm256_and_si256(lt, q));
  }
}

template <bool Lazy>
inline V mred(V x, V y, V q, V qInv) {
  return V{mred1<Lazy>(x.a, y.a, q.a, qInv.a), mred1<Lazy>(x.b, y.b, q.b, qInv.b)};
}

// True when every lane of x and y is below 2^32.
inline bool small32(V x, V y) {
  const __m256i hi = _mm256_set1_epi64x(static_cast<long long>(0xffffffff00000000ULL));
  return _mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(x.a, y.a), _mm256_or_si256(x.b, y.b)), hi) != 0;
}

// mred for q < 2^32 and a, b < 2^32: the product fits one word (mhi = 0) and
// hi(t*q) needs two 32x32-bit products; same words as mred.
template <bool Lazy>
inline __m256i mredSmall1(__m256i a, __m256i b, __m256i q, __m256i qInv) {
  __m256i m = _mm256_mul_epu32(a, b);
  __m256i t = mullo1(m, qInv);
  __m256i h = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(t, 32), q),
                                                 _mm256_srli_epi64(_mm256_mul_epu32(t, q), 32)),
                                32);
  if constexpr (Lazy) {
    return _mm256_sub_epi64(q, h);
  } else {
    __m256i zero = _mm256_setzero_si256();
    __m256i nz = _mm256_xor_si256(_mm256_cmpeq_epi64(h, zero), _mm256_set1_epi64x(-1));
    return _mm256_add_epi64(_mm256_sub_epi64(zero, h), _mm256_and_si256(nz, q));
  }
}

template <bool Lazy>
inline V mredSmall(V x, V y, V q, V qInv) {
  return V{mredSmall1<Lazy>(x.a, y.a, q.a, qInv.a), mredSmall1<Lazy>(x.b, y.b, q.b, qInv.b)};
}

}  // namespace

#include "ring/vec_ops_simd_body.inc"

}  // namespace zelkfhe::ring::simd::avx2
