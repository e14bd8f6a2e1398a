// AVX2 forms of the gadget-product kernels (see gadget_kernels_simd.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <type_traits>

#include "core/rgsw/blindrot/gadget_kernels_simd.h"

namespace zelkfhe::blindrot::detail {

namespace {
inline __m256i ld(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void st(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m256i bc(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
inline __m256i ld32(const uint32_t* p) {
  return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// y·w mod q in [0, 2q) for y < 2^32 (Shoup, ws = floor(w·2^32/q)).
inline __m256i shoup32(__m256i y, __m256i w, __m256i ws, __m256i q) {
  const __m256i qt = _mm256_srli_epi64(_mm256_mul_epu32(y, ws), 32);
  return _mm256_sub_epi64(_mm256_mul_epu32(y, w), _mm256_mul_epu32(qt, q));
}
// Low 64 bits of a·b.
inline __m256i mullo64(__m256i a, __m256i b) {
  const __m256i ll = _mm256_mul_epu32(a, b);
  const __m256i hl = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b);
  const __m256i lh = _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32));
  return _mm256_add_epi64(ll, _mm256_slli_epi64(_mm256_add_epi64(hl, lh), 32));
}
// y·w - hi64(y·ws)·q (mod 2^64): in [0, 2q) for any y, ws = floor(w·2^64/q)
// (ws1: ws >> 32, qs: q with its halves swapped). hi64(y·ws) exactly from
// four 32-bit products (t = y_hi·ws_lo plus the carry of the low one, then
// y_lo·ws_hi on t's low half). The low words of y·w and hi·q are the
// low-by-low products plus the cross terms mod 2^32 shifted up: the two of a
// product from one 32-bit multiply with one factor's halves swapped, those of
// both summed in one register.
inline __m256i shoup64(__m256i y, __m256i w, __m256i ws, __m256i ws1, __m256i q, __m256i qs) {
  const __m256i m32 = bc(0xffffffffu);
  const __m256i ys = _mm256_shuffle_epi32(y, 0xB1);
  const __m256i ll = _mm256_mul_epu32(y, ws), lh = _mm256_mul_epu32(y, ws1);
  const __m256i t = _mm256_add_epi64(_mm256_mul_epu32(ys, ws), _mm256_srli_epi64(ll, 32));
  const __m256i u = _mm256_add_epi64(lh, _mm256_and_si256(t, m32));
  const __m256i hi = _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(ys, ws1), _mm256_srli_epi64(t, 32)),
                                      _mm256_srli_epi64(u, 32));
  const __m256i d = _mm256_sub_epi32(_mm256_mullo_epi32(ys, w), _mm256_mullo_epi32(hi, qs));
  const __m256i ds = _mm256_slli_epi64(d, 32);
  const __m256i cross = _mm256_add_epi64(ds, _mm256_blend_epi32(d, ds, 0x55));
  return _mm256_add_epi64(_mm256_sub_epi64(_mm256_mul_epu32(y, w), _mm256_mul_epu32(hi, q)), cross);
}
// The same for w = 2^s with a companion ws below 2^32: hi64(y·ws) from two
// 32-bit products, and below 2^32 itself. hi·q's cross term comes from one
// 32-bit multiply of the sum, whose upper half holds hi, by qhi (q with its
// lower half cleared).
inline __m256i shoupPow2(__m256i y, __m128i s, __m256i ws, __m256i q, __m256i qhi) {
  const __m256i lo = _mm256_srli_epi64(_mm256_mul_epu32(y, ws), 32);
  const __m256i sum = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(y, 32), ws), lo);
  const __m256i hq = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(sum, 32), q), _mm256_mullo_epi32(sum, qhi));
  return _mm256_sub_epi64(_mm256_sll_epi64(y, s), hq);
}
// a·2^-64 mod q for q < 2^32.
inline __m256i imform(__m256i a, __m256i vq, __m256i vqInv) {
  const __m256i sign = bc(uint64_t{1} << 63);
  const __m256i t = mullo64(a, vqInv);
  const __m256i lo = _mm256_srli_epi64(_mm256_mul_epu32(t, vq), 32);
  const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(t, 32), vq);
  const __m256i h = _mm256_srli_epi64(_mm256_add_epi64(hi, lo), 32);
  const __m256i r = _mm256_sub_epi64(vq, h);
  // r >= q ? r - q : r (unsigned compare through the sign flip).
  const __m256i ge = _mm256_cmpgt_epi64(_mm256_xor_si256(vq, sign), _mm256_xor_si256(r, sign));
  return _mm256_blendv_epi8(_mm256_sub_epi64(r, vq), r, ge);
}
}  // namespace

void macPackedRowsAVX2(const uint32_t* k, const uint64_t* const* d, int rows, uint64_t* out0, uint64_t* out1,
                       size_t n, uint64_t q, uint64_t qInv) {
  const __m256i vq = bc(q), vqInv = bc(qInv);
  const size_t stride = 2 * n;
  for (size_t i = 0; i < n; i += 8) {
    __m256i s0l = _mm256_setzero_si256(), s0h = s0l, s1l = s0l, s1h = s0l;
    // Keys of coefficient i: word i % 16 of the block's kb, 16 further ka.
    const uint32_t* kr = k + 2 * (i & ~size_t{15}) + (i & 15);
    // One stride is 2n 32-bit words, a full row of kb and ka, so kr stays on the same coefficients
    // while r advances.
    for (int r = 0; r < rows; r++, kr += stride) {
      // 256 words is eight 32-word blocks further along the same row; past the row's end this
      // remains a mere hint, as a prefetch does not fault.
      _mm_prefetch(reinterpret_cast<const char*>(kr + 256), _MM_HINT_NTA);
      const __m256i xl = ld(d[r] + i), xh = ld(d[r] + i + 4);
      s0l = _mm256_add_epi64(s0l, _mm256_mul_epu32(ld32(kr), xl));
      s0h = _mm256_add_epi64(s0h, _mm256_mul_epu32(ld32(kr + 4), xh));
      // For i = 24, kr is k + 40 (block start 32 plus 8), so the ka words begin at k + 56.
      s1l = _mm256_add_epi64(s1l, _mm256_mul_epu32(ld32(kr + 16), xl));
      s1h = _mm256_add_epi64(s1h, _mm256_mul_epu32(ld32(kr + 20), xh));
    }
    // Reduction happens once per sum, after all rows. A sum that wrapped past 2^64 would have lost
    // a multiple of 2^64 and reduce to the wrong residue.
    st(out0 + i, imform(s0l, vq, vqInv));
    st(out0 + i + 4, imform(s0h, vq, vqInv));
    st(out1 + i, imform(s1l, vq, vqInv));
    st(out1 + i + 4, imform(s1h, vq, vqInv));
  }
}

void macPlainRowsAVX2(const uint64_t* const* kb, const uint64_t* const* ka, const uint64_t* const* d, int rows,
                      uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  const __m256i vq = bc(q), vqInv = bc(qInv);
  for (size_t i = 0; i < n; i += 4) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    for (int r = 0; r < rows; r++) {
      const __m256i x = ld(d[r] + i);
      s0 = _mm256_add_epi64(s0, _mm256_mul_epu32(ld(kb[r] + i), x));
      s1 = _mm256_add_epi64(s1, _mm256_mul_epu32(ld(ka[r] + i), x));
    }
    // Stores wait until the row loop has read this block of every d[r]; moving them inside would
    // break a call whose output is also an input row.
    st(out0 + i, imform(s0, vq, vqInv));
    st(out1 + i, imform(s1, vq, vqInv));
  }
}

void macPlainAVX2(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                  bool first) {
  for (size_t i = 0; i < n; i += 4) {
    const __m256i x = ld(d + i);
    __m256i p0 = _mm256_mul_epu32(ld(kb + i), x), p1 = _mm256_mul_epu32(ld(ka + i), x);
    // Accumulators are read only when first is false, so they may start uninitialized. Nothing is
    // reduced here: the caller must bound the number of accumulated products so that each sum fits
    // 64 bits.
    if (!first) p0 = _mm256_add_epi64(ld(a0 + i), p0), p1 = _mm256_add_epi64(ld(a1 + i), p1);
    st(a0 + i, p0);
    st(a1 + i, p1);
  }
}

void macPackedAVX2(const uint32_t* k, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n, bool first) {
  for (size_t i = 0; i < n; i += 16) {
    // Keys are read once per gate: fetch ahead without polluting the caches.
    _mm_prefetch(reinterpret_cast<const char*>(k + 2 * i + 1024), _MM_HINT_NTA);
    // The second prefetch covers the ka half of the block, one 64-byte line after the kb half.
    _mm_prefetch(reinterpret_cast<const char*>(k + 2 * i + 1040), _MM_HINT_NTA);
    for (size_t h = 0; h < 16; h += 4) {
      const __m256i x = ld(d + i + h);
      __m256i p0 = _mm256_mul_epu32(ld32(k + 2 * i + h), x), p1 = _mm256_mul_epu32(ld32(k + 2 * i + 16 + h), x);
      if (!first) p0 = _mm256_add_epi64(ld(a0 + i + h), p0), p1 = _mm256_add_epi64(ld(a1 + i + h), p1);
      st(a0 + i + h, p0);
      st(a1 + i + h, p1);
    }
  }
}

void lastDigitAVX2(const uint64_t* x, const uint64_t* const* d, int m, const uint64_t* c, const uint64_t* cs,
                   uint64_t cx, uint64_t cxs, uint64_t q, uint64_t* out, size_t n) {
  // Each subtracted term is below 2q, so adding 2q·m first keeps the unsigned lanes from going
  // below zero without changing the residue. For q = 17 and m = 2 the offset is 68 and the terms
  // take at most 66.
  const __m256i vq = bc(q), vcx = bc(cx), vcxs = bc(cxs), off = bc(2 * q * static_cast<uint64_t>(m));
  for (size_t i = 0; i < n; i += 4) {
    __m256i r = _mm256_add_epi64(shoup32(ld(x + i), vcx, vcxs, vq), off);
    for (int j = 0; j < m; j++) r = _mm256_sub_epi64(r, shoup32(ld(d[j] + i), bc(c[j]), bc(cs[j]), vq));
    st(out + i, r);
  }
}

void lastDigitWideAVX2(const uint64_t* x, const uint64_t* const* d, int m, int w, uint64_t w2s, uint64_t cx,
                       uint64_t cxs, uint64_t q, uint64_t* out, size_t n, const uint64_t* pf0, const uint64_t* pf1) {
  const __m256i vq = bc(q), vqhi = bc(q & ~uint64_t{0xffffffff}), vqs = bc(q << 32 | q >> 32), vq10 = bc(10 * q);
  const __m256i vws = bc(w2s), vcx = bc(cx), vcxs = bc(cxs), vcxs1 = bc(cxs >> 32);
  const __m128i sw = _mm_cvtsi32_si128(w);
  // Blocks of 4 coefficients, K at a time: Horner's rule is one chain of
  // dependent products per block, so independent chains fill the pipes (K a
  // constant: the chains stay in registers).
  constexpr size_t K = 6;
  auto blocks = [&](size_t i, auto kc) {
    constexpr size_t k = decltype(kc)::value;
    __m256i h[k];
    for (size_t b = 0; b < k; b++) {
      if (b % 2 == 0 && pf0) _mm_prefetch(reinterpret_cast<const char*>(pf0 + i + 4 * b), _MM_HINT_T0);
      if (b % 2 == 0 && pf1) _mm_prefetch(reinterpret_cast<const char*>(pf1 + i + 4 * b), _MM_HINT_T0);
      h[b] = ld(d[m - 1] + i + 4 * b);
    }
    for (int j = m - 2; j >= 0; j--)
      for (size_t b = 0; b < k; b++) h[b] = _mm256_add_epi64(shoupPow2(h[b], sw, vws, vq, vqhi), ld(d[j] + i + 4 * b));
    for (size_t b = 0; b < k; b++) {
      const __m256i y = _mm256_sub_epi64(_mm256_add_epi64(ld(x + i + 4 * b), vq10), h[b]);
      st(out + i + 4 * b, shoup64(y, vcx, vcxs, vcxs1, vq, vqs));
    }
  };
  size_t i = 0;
  for (; i + 4 * K <= n; i += 4 * K) blocks(i, std::integral_constant<size_t, K>{});
  for (; i < n; i += 4) blocks(i, std::integral_constant<size_t, 1>{});
}

void extractDigitsAVX2(const uint64_t* x, int w, int m, uint64_t* const* out, size_t n) {
  // Shifting a 64-bit one by 64 is undefined in C++, so a full-width digit gets its all-ones mask
  // separately.
  const __m256i mask = bc((w >= 64) ? ~uint64_t{0} : ((uint64_t{1} << w) - 1));
  for (size_t i = 0; i < n; i += 4) {
    const __m256i v = ld(x + i);
    // Digits come out lowest first: x = 0x1234 with w = 8 and m = 2 gives out[0] = 0x34 and out[1]
    // = 0x12.
    for (int j = 0; j < m; j++) st(out[j] + i, _mm256_and_si256(_mm256_srl_epi64(v, _mm_cvtsi32_si128(w * j)), mask));
  }
}

// Repeats the steps of imform with the sign constant kept outside the loop; a change to one must
// be mirrored in the other, or the row kernels stop matching accumulation followed by this pass.
// Each block is loaded before it is stored, so out may equal a.
void imformSmallAVX2(const uint64_t* a, uint64_t* out, size_t n, uint64_t q, uint64_t qInv) {
  const __m256i vq = bc(q), vqInv = bc(qInv);
  const __m256i sign = bc(uint64_t{1} << 63);
  for (size_t i = 0; i < n; i += 4) {
    const __m256i t = mullo64(ld(a + i), vqInv);
    const __m256i lo = _mm256_srli_epi64(_mm256_mul_epu32(t, vq), 32);
    const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(t, 32), vq);
    const __m256i h = _mm256_srli_epi64(_mm256_add_epi64(hi, lo), 32);
    const __m256i r = _mm256_sub_epi64(vq, h);
    // r >= q ? r - q : r (unsigned compare through the sign flip).
    const __m256i ge = _mm256_cmpgt_epi64(_mm256_xor_si256(vq, sign), _mm256_xor_si256(r, sign));
    st(out + i, _mm256_blendv_epi8(_mm256_sub_epi64(r, vq), r, ge));
  }
}

void permutePairAVX2(const uint64_t* s0, const uint64_t* s1, const uint64_t* idx, uint64_t* o0, uint64_t* o1,
                     size_t n) {
  // The automorphisms' permutations map every aligned block of 4 onto one
  // block of 4 (the high bits of a bit-reversed index move only with the high
  // bits): such a block is one load and one lane permutation per row (the
  // 32-bit lanes 2k, 2k + 1 for word k); others are copied word by word.
  // Two blocks at a time, tested on the scalar side (the vector pipes do the
  // rest).
  const __m256i low = _mm256_set1_epi32(3), pairs = _mm256_set_epi32(1, 0, 1, 0, 1, 0, 1, 0);
  // Word k of each lane in both of its 32-bit halves, then 2k, 2k + 1.
  auto control = [&](const uint64_t* x) __attribute__((always_inline)) {
    const __m256i k = _mm256_and_si256(_mm256_shuffle_epi32(ld(x), 0xA0), low);
    return _mm256_add_epi32(_mm256_add_epi32(k, k), pairs);
  };
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t j0 = idx[i], j4 = idx[i + 4];
    uint64_t spread = 0;
    for (size_t l = 1; l < 4; l++) spread |= (idx[i + l] ^ j0) | (idx[i + 4 + l] ^ j4);
    if (spread < 4) {
      const uint64_t b0 = j0 & ~uint64_t{3}, b4 = j4 & ~uint64_t{3};
      const __m256i c0 = control(idx + i), c4 = control(idx + i + 4);
      st(o0 + i, _mm256_permutevar8x32_epi32(ld(s0 + b0), c0));
      st(o0 + i + 4, _mm256_permutevar8x32_epi32(ld(s0 + b4), c4));
      st(o1 + i, _mm256_permutevar8x32_epi32(ld(s1 + b0), c0));
      st(o1 + i + 4, _mm256_permutevar8x32_epi32(ld(s1 + b4), c4));
    } else {
      for (size_t l = i; l < i + 8; l++) {
        o0[l] = s0[idx[l]];
        o1[l] = s1[idx[l]];
      }
    }
  }
}

}  // namespace zelkfhe::blindrot::detail
