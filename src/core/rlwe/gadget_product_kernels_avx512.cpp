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


namespace {

// Exact sum of products k·d in three 52-bit limbs (weights 2^0, 2^52,
// 2^104): k = kh·2^52 + kl, d = dh·2^52 + dl, every partial product through
// the 52-bit multiply-add (kh·dh fits 52 bits). The middle and high limbs
// are split over two accumulators each, which halves their dependency chains.
struct Acc3 {
  __m512i l, m, m2, h, h2;
};

inline void mac3(Acc3& a, __m512i kl, __m512i kh, __m512i dl, __m512i dh) {
  a.l = _mm512_madd52lo_epu64(a.l, kl, dl);
  a.m = _mm512_madd52hi_epu64(a.m, kl, dl);
  a.m2 = _mm512_madd52lo_epu64(a.m2, kl, dh);
  a.h = _mm512_madd52hi_epu64(a.h, kl, dh);
  a.m2 = _mm512_madd52lo_epu64(a.m2, kh, dl);
  a.h = _mm512_madd52hi_epu64(a.h, kh, dl);
  a.h2 = _mm512_madd52lo_epu64(a.h2, kh, dh);
}

// High word of t·q, exactly, from 32-bit halves.
inline __m512i mulhi64(__m512i t, __m512i q, __m512i qh) {
  const __m512i m32 = _mm512_set1_epi64(0xffffffffLL);
  const __m512i th = _mm512_srli_epi64(t, 32);
  const __m512i ll = _mm512_mul_epu32(t, q), lh = _mm512_mul_epu32(t, qh);
  const __m512i hl = _mm512_mul_epu32(th, q), hh = _mm512_mul_epu32(th, qh);
  const __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32),
                                       _mm512_add_epi64(_mm512_and_si512(lh, m32), _mm512_and_si512(hl, m32)));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}

// S·2^-64 mod q, fully reduced, for the sum S < 2^128 held in a.
inline __m512i finish3(Acc3 a, __m512i q, __m512i qh, __m512i qInv, __m512d invq) {
  const __m512i m52 = _mm512_set1_epi64((int64_t{1} << 52) - 1);
  a.m = _mm512_add_epi64(_mm512_add_epi64(a.m, a.m2), _mm512_srli_epi64(a.l, 52));
  a.h = _mm512_add_epi64(a.h, a.h2);
  const __m512i l = _mm512_and_si512(a.l, m52);
  a.h = _mm512_add_epi64(a.h, _mm512_srli_epi64(a.m, 52));
  const __m512i m = _mm512_and_si512(a.m, m52);
  const __m512i lo = _mm512_or_si512(l, _mm512_slli_epi64(m, 52));
  const __m512i hi = _mm512_or_si512(_mm512_srli_epi64(m, 12), _mm512_slli_epi64(a.h, 40));
  // hi mod q: a quotient estimate in double precision is off by at most one
  // (hi < 2^64, q >= 2^20), so hi - qt·q lies in [-q, 2q).
  const __m512i qt = _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(hi), invq));
  __m512i r = _mm512_sub_epi64(hi, _mm512_mullo_epi64(qt, q));
  r = _mm512_mask_add_epi64(r, _mm512_movepi64_mask(r), r, q);
  r = _mm512_min_epu64(r, _mm512_sub_epi64(r, q));
  // Montgomery step on the low word: (r·2^64 + lo)·2^-64 = r - hi(t·q) mod q
  // with t = lo·qInv.
  const __m512i h = mulhi64(_mm512_mullo_epi64(lo, qInv), q, qh);
  const __m512i out = _mm512_sub_epi64(r, h);
  return _mm512_mask_add_epi64(out, _mm512_cmplt_epu64_mask(r, h), out, q);
}

}  // namespace

constexpr size_t kAhead = 64;  // words

void DotLazy2MRed128AVX512(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                           uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<int64_t>(q));
  const __m512i vqh = _mm512_set1_epi64(static_cast<int64_t>(q >> 32));
  const __m512i vqInv = _mm512_set1_epi64(static_cast<int64_t>(qInv));
  const __m512d invq = _mm512_set1_pd(1.0 / static_cast<double>(q));
  const __m512i m52 = _mm512_set1_epi64((int64_t{1} << 52) - 1);
  const __m512i zero = _mm512_setzero_si512();
  for (size_t i = 0; i < n; i += 8) {
    Acc3 a{zero, zero, zero, zero, zero}, b{zero, zero, zero, zero, zero};
    for (int m = 0; m < count; m++) {
      const __m512i x = _mm512_loadu_si512(d[m] + i);
      const __m512i xl = _mm512_and_si512(x, m52), xh = _mm512_srli_epi64(x, 52);
      const __m512i y0 = _mm512_loadu_si512(k0[m] + i), y1 = _mm512_loadu_si512(k1[m] + i);
      // The key rows are streamed once: fetch them a few blocks ahead.
      _mm_prefetch(reinterpret_cast<const char*>(k0[m] + i + kAhead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(k1[m] + i + kAhead), _MM_HINT_T0);
      mac3(a, _mm512_and_si512(y0, m52), _mm512_srli_epi64(y0, 52), xl, xh);
      mac3(b, _mm512_and_si512(y1, m52), _mm512_srli_epi64(y1, 52), xl, xh);
    }
    _mm512_storeu_si512(out0 + i, finish3(a, vq, vqh, vqInv, invq));
    _mm512_storeu_si512(out1 + i, finish3(b, vq, vqh, vqInv, invq));
  }
}

}  // namespace zelkfhe::rlwe::detail::impl
