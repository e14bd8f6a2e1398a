// AVX-512 forms of the gadget-product kernels (see gadget_kernels_simd.h).
// gcc 12 reports the unused upper halves of some intrinsics' temporaries.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "core/rgsw/blindrot/gadget_kernels_simd.h"

namespace zelkfhe::blindrot::detail {

void macPlainAVX512(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                    bool first) {
  if (first) {
    for (size_t i = 0; i < n; i += 8) {
      const __m512i x = _mm512_loadu_si512(d + i);
      _mm512_storeu_si512(a0 + i, _mm512_mul_epu32(_mm512_loadu_si512(kb + i), x));
      _mm512_storeu_si512(a1 + i, _mm512_mul_epu32(_mm512_loadu_si512(ka + i), x));
    }
    return;
  }
  for (size_t i = 0; i < n; i += 8) {
    const __m512i x = _mm512_loadu_si512(d + i);
    const __m512i p0 = _mm512_mul_epu32(_mm512_loadu_si512(kb + i), x);
    const __m512i p1 = _mm512_mul_epu32(_mm512_loadu_si512(ka + i), x);
    _mm512_storeu_si512(a0 + i, _mm512_add_epi64(_mm512_loadu_si512(a0 + i), p0));
    _mm512_storeu_si512(a1 + i, _mm512_add_epi64(_mm512_loadu_si512(a1 + i), p1));
  }
}

void macPackedAVX512(const uint32_t* k, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n, bool first) {
  for (size_t i = 0; i < n; i += 16) {
    // Keys are read once per gate: fetch ahead without polluting the caches.
    _mm_prefetch(reinterpret_cast<const char*>(k + 2 * i + 1024), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(k + 2 * i + 1040), _MM_HINT_NTA);
    for (size_t h = 0; h < 16; h += 8) {
      const __m512i x = _mm512_loadu_si512(d + i + h);
      const __m512i kb = _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + 2 * i + h)));
      const __m512i ka =
          _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + 2 * i + 16 + h)));
      __m512i p0 = _mm512_mul_epu32(kb, x);
      __m512i p1 = _mm512_mul_epu32(ka, x);
      if (!first) {
        p0 = _mm512_add_epi64(_mm512_loadu_si512(a0 + i + h), p0);
        p1 = _mm512_add_epi64(_mm512_loadu_si512(a1 + i + h), p1);
      }
      _mm512_storeu_si512(a0 + i + h, p0);
      _mm512_storeu_si512(a1 + i + h, p1);
    }
  }
}

namespace {
// a·2^-64 mod q for q < 2^32.
inline __m512i imform(__m512i a, __m512i vq, __m512i vqInv) {
  const __m512i t = _mm512_mullo_epi64(a, vqInv);
  // hi64(t·q) = (t_hi·q + (t_lo·q >> 32)) >> 32 with 32-bit halves of t.
  const __m512i lo = _mm512_srli_epi64(_mm512_mul_epu32(t, vq), 32);
  const __m512i hi = _mm512_mul_epu32(_mm512_srli_epi64(t, 32), vq);
  const __m512i h = _mm512_srli_epi64(_mm512_add_epi64(hi, lo), 32);
  const __m512i r = _mm512_sub_epi64(vq, h);
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));  // r >= q ? r - q : r
}
}  // namespace

// The sums of 16 coefficients over the rows: per row one 512-bit load of the
// 16 kb words and one of the 16 ka words; the even coefficients multiply
// straight from the low halves of the 64-bit lanes, the odd ones after a
// shift of both operands by 32. The four sums (kb, ka x even, odd) are
// reduced and interleaved back into coefficient order at the end.
namespace {
struct Sums16 {
  __m512i be, bo, ae, ao;
};
// Adds a row's products: kr the row's 32 key words of the block, xe / xo the
// factors of the even / odd coefficients in the low halves of 64-bit lanes.
inline void addRow(Sums16& s, const uint32_t* kr, __m512i xe, __m512i xo) {
  const __m512i kb = _mm512_loadu_si512(kr), ka = _mm512_loadu_si512(kr + 16);
  s.be = _mm512_add_epi64(s.be, _mm512_mul_epu32(kb, xe));
  s.bo = _mm512_add_epi64(s.bo, _mm512_mul_epu32(_mm512_srli_epi64(kb, 32), xo));
  s.ae = _mm512_add_epi64(s.ae, _mm512_mul_epu32(ka, xe));
  s.ao = _mm512_add_epi64(s.ao, _mm512_mul_epu32(_mm512_srli_epi64(ka, 32), xo));
}
// 16 words of 64 bits as the even / odd coefficients' lanes.
inline void split64(const uint64_t* x, __m512i& xe, __m512i& xo) {
  const __m512i lo = _mm512_loadu_si512(x), hi = _mm512_loadu_si512(x + 8);
  xe = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), hi);
  xo = _mm512_permutex2var_epi64(lo, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), hi);
}
inline void store16(uint64_t* o, __m512i e, __m512i od, __m512i vq, __m512i vqInv) {
  e = imform(e, vq, vqInv);
  od = imform(od, vq, vqInv);
  _mm512_storeu_si512(o, _mm512_permutex2var_epi64(e, _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0), od));
  _mm512_storeu_si512(o + 8, _mm512_permutex2var_epi64(e, _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4), od));
}
}  // namespace

namespace {
// The row sums over the packed keys k, the factors of row r from row(r, i)
// (the even / odd coefficients' lanes of the 16 at i).
template <class Row>
inline void sumPackedRows(const uint32_t* k, int rows, uint64_t* out0, uint64_t* out1, size_t n, uint64_t q,
                          uint64_t qInv, Row&& row) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vqInv = _mm512_set1_epi64(static_cast<long long>(qInv));
  const size_t stride = 2 * n;
  for (size_t i = 0; i < n; i += 16) {
    Sums16 s{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    const uint32_t* kr = k + 2 * i;
    for (int r = 0; r < rows; r++, kr += stride) {
      // Keys are read once per gate: fetch ahead without polluting the caches.
      _mm_prefetch(reinterpret_cast<const char*>(kr + 256), _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(kr + 272), _MM_HINT_NTA);
      __m512i xe, xo;
      row(r, i, xe, xo);
      addRow(s, kr, xe, xo);
    }
    store16(out0 + i, s.be, s.bo, vq, vqInv);
    store16(out1 + i, s.ae, s.ao, vq, vqInv);
  }
}
}  // namespace

void macPackedRowsAVX512(const uint32_t* k, const uint64_t* const* d, int rows, uint64_t* out0, uint64_t* out1,
                         size_t n, uint64_t q, uint64_t qInv) {
  sumPackedRows(k, rows, out0, out1, n, q, qInv,
                [d](int r, size_t i, __m512i& xe, __m512i& xo) { split64(d[r] + i, xe, xo); });
}

void macPackedRowsMixedAVX512(const uint32_t* k, const uint32_t* const* d32, const uint64_t* const* d64, int rows,
                              uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  sumPackedRows(k, rows, out0, out1, n, q, qInv, [d32, d64](int r, size_t i, __m512i& xe, __m512i& xo) {
    if (d64[r] != nullptr) {
      split64(d64[r] + i, xe, xo);
    } else {
      xe = _mm512_loadu_si512(d32[r] + i);
      xo = _mm512_srli_epi64(xe, 32);
    }
  });
}

void macPlainRowsAVX512(const uint64_t* const* kb, const uint64_t* const* ka, const uint64_t* const* d, int rows,
                        uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vqInv = _mm512_set1_epi64(static_cast<long long>(qInv));
  for (size_t i = 0; i < n; i += 8) {
    __m512i s0 = _mm512_setzero_si512(), s1 = _mm512_setzero_si512();
    for (int r = 0; r < rows; r++) {
      const __m512i x = _mm512_loadu_si512(d[r] + i);
      s0 = _mm512_add_epi64(s0, _mm512_mul_epu32(_mm512_loadu_si512(kb[r] + i), x));
      s1 = _mm512_add_epi64(s1, _mm512_mul_epu32(_mm512_loadu_si512(ka[r] + i), x));
    }
    _mm512_storeu_si512(out0 + i, imform(s0, vq, vqInv));
    _mm512_storeu_si512(out1 + i, imform(s1, vq, vqInv));
  }
}

namespace {
// y·w mod q in [0, 2q) for y < 2^32 (Shoup, ws = floor(w·2^32/q)).
inline __m512i shoup32(__m512i y, __m512i w, __m512i ws, __m512i q) {
  const __m512i qt = _mm512_srli_epi64(_mm512_mul_epu32(y, ws), 32);
  return _mm512_sub_epi64(_mm512_mul_epu32(y, w), _mm512_mul_epu32(qt, q));
}
}  // namespace

void lastDigitAVX512(const uint64_t* x, const uint64_t* const* d, int m, const uint64_t* c, const uint64_t* cs,
                     uint64_t cx, uint64_t cxs, uint64_t q, uint64_t* out, size_t n) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vcx = _mm512_set1_epi64(static_cast<long long>(cx));
  const __m512i vcxs = _mm512_set1_epi64(static_cast<long long>(cxs));
  const __m512i off = _mm512_set1_epi64(static_cast<long long>(2 * q * static_cast<uint64_t>(m)));
  for (size_t i = 0; i < n; i += 8) {
    __m512i r = _mm512_add_epi64(shoup32(_mm512_loadu_si512(x + i), vcx, vcxs, vq), off);
    for (int j = 0; j < m; j++) {
      const __m512i t = shoup32(_mm512_loadu_si512(d[j] + i), _mm512_set1_epi64(static_cast<long long>(c[j])),
                                _mm512_set1_epi64(static_cast<long long>(cs[j])), vq);
      r = _mm512_sub_epi64(r, t);
    }
    _mm512_storeu_si512(out + i, r);
  }
}

namespace {
// High 64 bits of a·b from four 32x32-bit products.
inline __m512i mulhi64(__m512i a, __m512i b) {
  const __m512i m32 = _mm512_set1_epi64(0xffffffffLL);
  const __m512i ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  const __m512i ll = _mm512_mul_epu32(a, b), lh = _mm512_mul_epu32(a, bh);
  const __m512i hl = _mm512_mul_epu32(ah, b), hh = _mm512_mul_epu32(ah, bh);
  const __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32),
                                       _mm512_add_epi64(_mm512_and_si512(lh, m32), _mm512_and_si512(hl, m32)));
  return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                          _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
}
// MRedLazy(x, y) = hi(x·y) + q - hi(lo(lo(x·y)·qInv)·q), in (0, 2q).
inline __m512i mredLazy(__m512i x, __m512i y, __m512i q, __m512i qInv) {
  const __m512i hi = mulhi64(x, y);
  const __m512i t = _mm512_mullo_epi64(_mm512_mullo_epi64(x, y), qInv);
  return _mm512_sub_epi64(_mm512_add_epi64(hi, q), mulhi64(t, q));
}
}  // namespace

namespace {
// y·w mod q in [0, 2q) for y < 2^64 (Shoup, ws = floor(w·2^64/q)).
inline __m512i shoup64(__m512i y, __m512i w, __m512i ws, __m512i q) {
  return _mm512_sub_epi64(_mm512_mullo_epi64(y, w), _mm512_mullo_epi64(mulhi64(y, ws), q));
}
// y·2^s mod q in [0, 2q) for y < 2^64 and a companion ws = floor(2^s·2^64/q)
// below 2^32: hi64(y·ws) from two 32-bit products.
inline __m512i shoupPow2(__m512i y, int s, __m512i ws, __m512i q) {
  const __m512i lo = _mm512_srli_epi64(_mm512_mul_epu32(y, ws), 32);
  const __m512i hi = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epu32(_mm512_srli_epi64(y, 32), ws), lo), 32);
  return _mm512_sub_epi64(_mm512_sll_epi64(y, _mm_cvtsi32_si128(s)), _mm512_mullo_epi64(hi, q));
}
}  // namespace

void lastDigitWideAVX512(const uint64_t* x, const uint64_t* const* d, int m, int w, uint64_t w2s, uint64_t cx,
                         uint64_t cxs, uint64_t q, uint64_t* out, size_t n, const uint64_t* pf0, const uint64_t* pf1) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vq10 = _mm512_set1_epi64(static_cast<long long>(10 * q));
  const __m512i vws = _mm512_set1_epi64(static_cast<long long>(w2s));
  const __m512i vcx = _mm512_set1_epi64(static_cast<long long>(cx)), vcxs = _mm512_set1_epi64(static_cast<long long>(cxs));
  // Blocks of 8 coefficients, K at a time: Horner's rule is one chain of
  // dependent products per block, so independent chains fill the pipes.
  constexpr size_t K = 4;
  auto blocks = [&](size_t i, size_t k) {
    __m512i h[K];
    for (size_t b = 0; b < k; b++) {
      if (pf0) _mm_prefetch(reinterpret_cast<const char*>(pf0 + i + 8 * b), _MM_HINT_T0);
      if (pf1) _mm_prefetch(reinterpret_cast<const char*>(pf1 + i + 8 * b), _MM_HINT_T0);
      h[b] = _mm512_loadu_si512(d[m - 1] + i + 8 * b);
    }
    for (int j = m - 2; j >= 0; j--)
      for (size_t b = 0; b < k; b++)
        h[b] = _mm512_add_epi64(shoupPow2(h[b], w, vws, vq), _mm512_loadu_si512(d[j] + i + 8 * b));
    for (size_t b = 0; b < k; b++) {
      const __m512i y = _mm512_sub_epi64(_mm512_add_epi64(_mm512_loadu_si512(x + i + 8 * b), vq10), h[b]);
      _mm512_storeu_si512(out + i + 8 * b, shoup64(y, vcx, vcxs, vq));
    }
  };
  size_t i = 0;
  for (; i + 8 * K <= n; i += 8 * K) blocks(i, K);
  for (; i < n; i += 8) blocks(i, 1);
}

void macMontAVX512(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                   bool first, uint64_t q, uint64_t qInv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vqInv = _mm512_set1_epi64(static_cast<long long>(qInv));
  for (size_t i = 0; i < n; i += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(kb + i + 512), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(ka + i + 512), _MM_HINT_NTA);
    const __m512i x = _mm512_loadu_si512(d + i);
    __m512i p0 = mredLazy(_mm512_loadu_si512(kb + i), x, vq, vqInv);
    __m512i p1 = mredLazy(_mm512_loadu_si512(ka + i), x, vq, vqInv);
    if (!first) {
      p0 = _mm512_add_epi64(_mm512_loadu_si512(a0 + i), p0);
      p1 = _mm512_add_epi64(_mm512_loadu_si512(a1 + i), p1);
    }
    _mm512_storeu_si512(a0 + i, p0);
    _mm512_storeu_si512(a1 + i, p1);
  }
}

void extractDigitsAVX512(const uint64_t* x, int w, int m, uint64_t* const* out, size_t n) {
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>((w >= 64) ? ~uint64_t{0} : ((uint64_t{1} << w) - 1)));
  for (size_t i = 0; i < n; i += 8) {
    const __m512i v = _mm512_loadu_si512(x + i);
    for (int j = 0; j < m; j++)
      _mm512_storeu_si512(out[j] + i,
                          _mm512_and_si512(_mm512_srl_epi64(v, _mm_cvtsi32_si128(w * j)), mask));
  }
}

void permutePairAVX512(const uint64_t* s0, const uint64_t* s1, const uint64_t* idx, uint64_t* o0, uint64_t* o1,
                       size_t n) {
  // The automorphisms' permutations map every aligned block of 8 onto one
  // block of 8 (the high bits of a bit-reversed index move only with the high
  // bits): such a block is one load and one lane permutation; others gather.
  const __m512i hi = _mm512_set1_epi64(~7LL);
  for (size_t i = 0; i < n; i += 8) {
    const __m512i x = _mm512_loadu_si512(idx + i);
    const uint64_t base = idx[i] & ~uint64_t{7};
    const __m512i blk = _mm512_and_si512(x, hi);
    if (_mm512_cmpneq_epu64_mask(blk, _mm512_set1_epi64(static_cast<long long>(base))) == 0) {
      _mm512_storeu_si512(o0 + i, _mm512_permutexvar_epi64(x, _mm512_loadu_si512(s0 + base)));
      _mm512_storeu_si512(o1 + i, _mm512_permutexvar_epi64(x, _mm512_loadu_si512(s1 + base)));
    } else {
      _mm512_storeu_si512(o0 + i, _mm512_i64gather_epi64(x, reinterpret_cast<const long long*>(s0), 8));
      _mm512_storeu_si512(o1 + i, _mm512_i64gather_epi64(x, reinterpret_cast<const long long*>(s1), 8));
    }
  }
}

void imformSmallAVX512(const uint64_t* a, uint64_t* out, size_t n, uint64_t q, uint64_t qInv) {
  const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
  const __m512i vqInv = _mm512_set1_epi64(static_cast<long long>(qInv));
  for (size_t i = 0; i < n; i += 8) {
    const __m512i t = _mm512_mullo_epi64(_mm512_loadu_si512(a + i), vqInv);
    // hi64(t·q) = (t_hi·q + (t_lo·q >> 32)) >> 32 with 32-bit halves of t.
    const __m512i lo = _mm512_srli_epi64(_mm512_mul_epu32(t, vq), 32);
    const __m512i hi = _mm512_mul_epu32(_mm512_srli_epi64(t, 32), vq);
    const __m512i h = _mm512_srli_epi64(_mm512_add_epi64(hi, lo), 32);
    __m512i r = _mm512_sub_epi64(vq, h);
    r = _mm512_min_epu64(r, _mm512_sub_epi64(r, vq));  // r >= q ? r - q : r
    _mm512_storeu_si512(out + i, r);
  }
}

}  // namespace zelkfhe::blindrot::detail
