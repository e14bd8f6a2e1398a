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

void SplitDigitsAVX2(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n) {
  const __m256i vm = _mm256_set1_epi64x(static_cast<long long>(mask));
  const __m128i sh = _mm_cvtsi32_si128(w);
  for (size_t i = 0; i < n; i += 4) {
    __m256i x = ld(src + i);
    for (int j = 0; j < count; j++) {
      // The rows are written ahead of their reuse by the transforms: fetch
      // them for writing a few lines ahead (12 store streams outrun the
      // hardware's).
      if ((i & 7) == 0) __builtin_prefetch(dst[j] + i + 128, 1, 3);
      st(dst[j] + i, _mm256_and_si256(x, vm));
      x = _mm256_srl_epi64(x, sh);
    }
  }
}

bool DotLazy2MRed128FitsAVX2(uint64_t q, int count) {
  // Keys below 2^58 split at bit 29, digits below 8q < 2^61 at bit 31: every
  // partial product is below 2^60, so 16 of them fit a 64-bit accumulator.
  return q >= 3 && q < (uint64_t{1} << 58) && (q & 1) != 0 && count >= 1 && count <= 16;
}

namespace {

// Σ k·d in four accumulators of 32x32-bit partial products, with
// k = k1·2^29 + k0 and d = d1·2^31 + d0: a = Σ k0·d0, b = Σ k1·d0 (weight
// 2^29), c = Σ k0·d1 (weight 2^31), e = Σ k1·d1 (weight 2^60).
struct Acc4 {
  __m256i a, b, c, e;
};

inline void mac4(Acc4& s, __m256i k, __m256i d0, __m256i d1, __m256i m29) {
  const __m256i k0 = _mm256_and_si256(k, m29), k1 = _mm256_srli_epi64(k, 29);
  s.a = _mm256_add_epi64(s.a, _mm256_mul_epu32(k0, d0));
  s.b = _mm256_add_epi64(s.b, _mm256_mul_epu32(k1, d0));
  s.c = _mm256_add_epi64(s.c, _mm256_mul_epu32(k0, d1));
  s.e = _mm256_add_epi64(s.e, _mm256_mul_epu32(k1, d1));
}

// S·2^-64 mod q, fully reduced, for the sum S held in s (S < 16·8q·q, so its
// high word is below 2q).
inline __m256i finish4(const Acc4& s, __m256i q, __m256i qh, __m256i qiLo, __m256i qiHi) {
  const __m256i m32 = _mm256_set1_epi64x(0xffffffffLL);
  // The low word as two 32-bit columns, then the high word with their carry.
  const __m256i b = _mm256_slli_epi64(s.b, 29), c = _mm256_slli_epi64(s.c, 31), e = _mm256_slli_epi64(s.e, 60);
  const __m256i L = _mm256_add_epi64(_mm256_and_si256(s.a, m32),
                                     _mm256_add_epi64(_mm256_and_si256(b, m32), _mm256_and_si256(c, m32)));
  const __m256i H = _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(s.a, 32), _mm256_srli_epi64(b, 32)),
                                     _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(c, 32), _mm256_srli_epi64(e, 32)),
                                                      _mm256_srli_epi64(L, 32)));
  const __m256i lo = _mm256_blend_epi32(L, _mm256_slli_epi64(H, 32), 0xaa);
  const __m256i hi = _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(s.b, 35), _mm256_srli_epi64(s.c, 33)),
                                      _mm256_add_epi64(_mm256_srli_epi64(s.e, 4), _mm256_srli_epi64(H, 32)));
  // hi mod q (hi < 2q < 2^63: signed comparisons hold).
  const __m256i r = _mm256_sub_epi64(hi, _mm256_andnot_si256(_mm256_cmpgt_epi64(q, hi), q));
  // Montgomery step on the low word: (r·2^64 + lo)·2^-64 = r - hi(t·q) mod q
  // with t = lo·q^-1 mod 2^64.
  const __m256i loH = _mm256_srli_epi64(lo, 32);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(loH, qiLo), _mm256_mul_epu32(lo, qiHi));
  const __m256i t = _mm256_add_epi64(_mm256_mul_epu32(lo, qiLo), _mm256_slli_epi64(cross, 32));
  const __m256i tH = _mm256_srli_epi64(t, 32);
  const __m256i ll = _mm256_mul_epu32(t, q), lh = _mm256_mul_epu32(t, qh);
  const __m256i hl = _mm256_mul_epu32(tH, q), hh = _mm256_mul_epu32(tH, qh);
  const __m256i mid = _mm256_add_epi64(_mm256_srli_epi64(ll, 32),
                                       _mm256_add_epi64(_mm256_and_si256(lh, m32), _mm256_and_si256(hl, m32)));
  const __m256i h = _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
                                     _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
  const __m256i out = _mm256_sub_epi64(r, h);
  return _mm256_add_epi64(out, _mm256_and_si256(_mm256_cmpgt_epi64(h, r), q));
}

constexpr size_t kAhead = 64;  // words

}  // namespace

void DotLazy2MRed128AVX2(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                         uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  const __m256i vq = _mm256_set1_epi64x(static_cast<long long>(q));
  const __m256i vqh = _mm256_set1_epi64x(static_cast<long long>(q >> 32));
  const __m256i vqiLo = _mm256_set1_epi64x(static_cast<long long>(qInv & 0xffffffffu));
  const __m256i vqiHi = _mm256_set1_epi64x(static_cast<long long>(qInv >> 32));
  const __m256i m29 = _mm256_set1_epi64x((1LL << 29) - 1), m31 = _mm256_set1_epi64x((1LL << 31) - 1);
  const __m256i zero = _mm256_setzero_si256();
  // Four coefficients; the key rows are streamed once: fetch them a few
  // cache lines ahead, once per line.
  auto group = [&](size_t i, bool fetch) {
    Acc4 a{zero, zero, zero, zero}, b{zero, zero, zero, zero};
    for (int m = 0; m < count; m++) {
      const __m256i x = ld(d[m] + i);
      const __m256i x0 = _mm256_and_si256(x, m31), x1 = _mm256_srli_epi64(x, 31);
      if (fetch) {
        _mm_prefetch(reinterpret_cast<const char*>(k0[m] + i + kAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(k1[m] + i + kAhead), _MM_HINT_T0);
      }
      mac4(a, ld(k0[m] + i), x0, x1, m29);
      mac4(b, ld(k1[m] + i), x0, x1, m29);
    }
    st(out0 + i, finish4(a, vq, vqh, vqiLo, vqiHi));
    st(out1 + i, finish4(b, vq, vqh, vqiLo, vqiHi));
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    group(i, true);
    group(i + 4, false);
  }
  for (; i < n; i += 4) group(i, false);
}

}  // namespace zelkfhe::rlwe::detail::impl
