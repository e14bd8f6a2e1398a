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

// Constants of the reduction: q, its halves, q' = -q^-1 mod 2^32, the sign
// bit and the low-word mask.
struct Red {
  __m256i q, qLo, qHi, qp, sign, m32;
};

inline __m256i condSub(__m256i x, __m256i m) {  // x - m if that is not negative (x, m < 2^63)
  const __m256i y = _mm256_sub_epi64(x, m);
  return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(y), _mm256_castsi256_pd(x), _mm256_castsi256_pd(y)));
}

// S·2^-64 mod q, fully reduced, for the sum S held in s (S < 16·8q·q, so
// a, b < 2^64 and c, e < 2^63).
//
// S = lo + hi·2^64: lo is the wrapped sum a + (b<<29) + (c<<31) + (e<<60) and
// hi gathers the bits shifted out, b>>35 + c>>33 + e>>4, plus one per wrap of
// that sum (found by signed comparisons of the sums offset by 2^63); hi < 2q.
// Then two Montgomery steps of 32 bits on lo: with t = lo·q' mod 2^32 the
// value lo + t·q is a multiple of 2^32, so Z = (lo + t·q)/2^32 < 2^32 + q
// is exact, and W = (Z + t'·q)/2^32 for t' = Z·q' mod 2^32 is congruent to
// lo·2^-64 and at most (2^64 - 1 + (2^64 - 1)·q)/2^64 < q + 1 (every 32x32
// product plus a 32-bit word fits 64 bits). hi + W < 3q leaves two
// conditional subtractions of q.
inline __m256i finish4(const Acc4& s, const Red& k) {
  const __m256i A = _mm256_xor_si256(s.a, k.sign);
  const __m256i L1 = _mm256_add_epi64(A, _mm256_slli_epi64(s.b, 29));
  const __m256i L2 = _mm256_add_epi64(L1, _mm256_slli_epi64(s.c, 31));
  const __m256i L3 = _mm256_add_epi64(L2, _mm256_slli_epi64(s.e, 60));
  const __m256i wraps = _mm256_add_epi64(_mm256_add_epi64(_mm256_cmpgt_epi64(A, L1), _mm256_cmpgt_epi64(L1, L2)),
                                         _mm256_cmpgt_epi64(L2, L3));  // minus the wrap count
  const __m256i shifted = _mm256_add_epi64(_mm256_srli_epi64(s.c, 33), _mm256_srli_epi64(s.e, 4));
  const __m256i hi = _mm256_sub_epi64(_mm256_add_epi64(_mm256_srli_epi64(s.b, 35), shifted), wraps);
  const __m256i lo = _mm256_xor_si256(L3, k.sign);
  const __m256i t = _mm256_mul_epu32(lo, k.qp);
  const __m256i u = _mm256_add_epi64(_mm256_and_si256(lo, k.m32), _mm256_mul_epu32(t, k.qLo));
  const __m256i Z = _mm256_add_epi64(_mm256_add_epi64(_mm256_srli_epi64(lo, 32), _mm256_srli_epi64(u, 32)),
                                     _mm256_mul_epu32(t, k.qHi));
  const __m256i t2 = _mm256_mul_epu32(Z, k.qp);
  const __m256i u2 = _mm256_add_epi64(_mm256_and_si256(Z, k.m32), _mm256_mul_epu32(t2, k.qLo));
  const __m256i V = _mm256_add_epi64(_mm256_add_epi64(hi, _mm256_srli_epi64(Z, 32)),
                                     _mm256_add_epi64(_mm256_srli_epi64(u2, 32), _mm256_mul_epu32(t2, k.qHi)));
  return condSub(condSub(V, k.q), k.q);
}

constexpr size_t kAhead = 8;  // words
constexpr size_t kBlock = 64;  // coefficients summed before their reductions

}  // namespace

void DotLazy2MRed128AVX2(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                         uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  auto bc = [](uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); };
  const Red red{bc(q), bc(q & 0xffffffffu), bc(q >> 32), bc((0 - qInv) & 0xffffffffu), bc(uint64_t{1} << 63),
                bc(0xffffffffu)};
  const __m256i m29 = _mm256_set1_epi64x((1LL << 29) - 1), m31 = _mm256_set1_epi64x((1LL << 31) - 1);
  const __m256i zero = _mm256_setzero_si256();
  // The sums of a block of coefficients are parked, then reduced in a loop
  // of their own: a reduction is a long dependency chain, and following each
  // group's rows with it left the multipliers idle (the independent
  // reductions of a block overlap instead).
  alignas(32) Acc4 acc[kBlock / 4][2];
  // Four coefficients. The rows are read once, from the second-level cache
  // or beyond: fetch the next line of each, once per line (farther ahead, or
  // the key rows only, measured slower in a gate).
  auto group = [&](size_t i, bool fetch, Acc4* sums) {
    Acc4 a{zero, zero, zero, zero}, b{zero, zero, zero, zero};
    for (int m = 0; m < count; m++) {
      const __m256i x = ld(d[m] + i);
      const __m256i x0 = _mm256_and_si256(x, m31), x1 = _mm256_srli_epi64(x, 31);
      if (fetch) {
        _mm_prefetch(reinterpret_cast<const char*>(k0[m] + i + kAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(k1[m] + i + kAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(d[m] + i + kAhead), _MM_HINT_T0);
      }
      mac4(a, ld(k0[m] + i), x0, x1, m29);
      mac4(b, ld(k1[m] + i), x0, x1, m29);
    }
    sums[0] = a;
    sums[1] = b;
  };
  for (size_t i0 = 0; i0 < n; i0 += kBlock) {
    const size_t len = n - i0 < kBlock ? n - i0 : kBlock;
    size_t j = 0;
    for (; j + 8 <= len; j += 8) {
      group(i0 + j, true, acc[j / 4]);
      group(i0 + j + 4, false, acc[j / 4 + 1]);
    }
    for (; j < len; j += 4) group(i0 + j, false, acc[j / 4]);
    for (j = 0; j < len; j += 4) {
      st(out0 + i0 + j, finish4(acc[j / 4][0], red));
      st(out1 + i0 + j, finish4(acc[j / 4][1], red));
    }
  }
}

}  // namespace zelkfhe::rlwe::detail::impl
