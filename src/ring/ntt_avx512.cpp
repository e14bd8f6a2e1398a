// AVX-512 transforms of the standard ring layout: Harvey butterflies over
// Shoup twiddles, eight 64-bit lanes (32-bit products for q < 2^30, IFMA
// 52-bit products for q < 2^50, full 64-bit products otherwise). Stages with
// distance t >= 16 run in memory, two per pass where possible (three for the
// 64-bit products); the four stages t = 8, 4, 2, 1 run in registers on
// blocks of 16 words (for 64-bit products several blocks at once). Values
// stay below 8q (forward; 4q for moduli too large for that) or 2q (backward;
// 4q with 64-bit products); the final reduction (forward) and the
// multiplication by N^-1 (backward, merged into the last stage) happen once
// at the end.
//
// GCC 12 reports false "(may be) used uninitialized" warnings inside the AVX-512
// broadcast intrinsics (their undefined-value placeholder).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "ring/ntt_simd.h"

namespace zelkfhe::ring::simd::avx512 {

namespace {

using V = __m512i;

inline V ld(const uint64_t* p) { return _mm512_loadu_si512(p); }
inline void st(uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
inline V bc(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
inline V add(V a, V b) { return _mm512_add_epi64(a, b); }
inline V sub(V a, V b) { return _mm512_sub_epi64(a, b); }
// a >= m ? a - m : a
inline V csub(V a, V m) { return _mm512_min_epu64(a, _mm512_sub_epi64(a, m)); }

// Shoup products y*w - floor(y*ws / 2^W)*q, in [0, 2q), for the three widths.
struct Mul32 {  // y < 2^32, q < 2^30
  static inline V mul(V y, V w, V ws, V q) {
    V qt = _mm512_srli_epi64(_mm512_mul_epu32(y, ws), 32);
    return sub(_mm512_mul_epu32(y, w), _mm512_mul_epu32(qt, q));
  }
};

struct Mul52 {  // y < 2^52, q < 2^50 (IFMA)
  static inline V mul(V y, V w, V ws, V q) {
    const V zero = _mm512_setzero_si512();
    const V m52 = bc((uint64_t{1} << 52) - 1);
    V qt = _mm512_madd52hi_epu64(zero, y, ws);
    V a = _mm512_madd52lo_epu64(zero, y, w);
    V b = _mm512_madd52lo_epu64(zero, qt, q);
    return _mm512_and_si512(sub(a, b), m52);
  }
};

struct Mul64 {  // any y, q < 2^62
  // hi(y*ws) without the low-by-low partial product and its carries: at most
  // 2 below the exact quotient, so y*w - qt*q lies in [0, 4q); one
  // conditional subtraction of 2q brings it to [0, 2q) (a congruent value,
  // which is all the butterflies need).
  static inline V mul(V y, V w, V ws, V q) {
    V yh = _mm512_srli_epi64(y, 32), wh = _mm512_srli_epi64(ws, 32);
    V lh = _mm512_mul_epu32(y, wh), hl = _mm512_mul_epu32(yh, ws), hh = _mm512_mul_epu32(yh, wh);
    V qt = add(hh, add(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(hl, 32)));
    V t = sub(_mm512_mullo_epi64(y, w), _mm512_mullo_epi64(qt, q));
    return csub(t, add(q, q));
  }
};

struct Mul64L {  // any y, q < 2^62; product in [0, 4q) (Mul64 without its last step)
  static inline V mul(V y, V w, V ws, V q) {
    V yh = _mm512_srli_epi64(y, 32), wh = _mm512_srli_epi64(ws, 32);
    V lh = _mm512_mul_epu32(y, wh), hl = _mm512_mul_epu32(yh, ws), hh = _mm512_mul_epu32(yh, wh);
    V qt = add(hh, add(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(hl, 32)));
    return sub(_mm512_mullo_epi64(y, w), _mm512_mullo_epi64(qt, q));
  }
};

// Forward butterfly with T = V*w in [0, 2q): (U + T, U - T + 2q). `corr`
// first reduces U: mode 2 maps [0, 4q) to [0, 2q) (every stage, values below
// 4q); mode 1 maps [0, 8q) to [0, 4q) (every other stage, values below 8q);
// mode 0 leaves U.
template <class M>
inline void fwd(V& u, V& v, V w, V ws, V q, V q2, V corrBy, bool corr) {
  V U = corr ? csub(u, corrBy) : u;
  V T = M::mul(v, w, ws, q);
  u = add(U, T);
  v = sub(add(U, q2), T);
}

// Inverse butterfly: U, V in [0, 2q) -> (U + V reduced to [0, 2q), (U - V + 2q)*w in [0, 2q)).
template <class M>
inline void inv(V& u, V& v, V w, V ws, V q, V q2) {
  V X = csub(add(u, v), q2);
  v = M::mul(add(sub(u, v), q2), w, ws, q);
  u = X;
}

inline V idx(long long a, long long b, long long c, long long d, long long e, long long f, long long g,
             long long h) {
  return _mm512_set_epi64(h, g, f, e, d, c, b, a);
}

// Twiddle vector for groups g0 + pattern[i] from a table.
inline V tw(const uint64_t* p, __mmask8 m, V pattern) {
  return _mm512_permutexvar_epi64(pattern, _mm512_maskz_loadu_epi64(m, p));
}

template <class M>
struct Ctx {
  V q, q2;
  const uint64_t* W;
  const uint64_t* WS;
  inline V w(size_t i) const { return bc(W[i]); }
  inline V ws(size_t i) const { return bc(WS[i]); }
};

// Two forward stages in one pass: stage m pairs (k, k + t), stage 2m then
// pairs (k, k + t/2). C1, C2: whether each stage corrects U first.
template <class M, bool C1, bool C2>
void fwdPair(const uint64_t* src, uint64_t* out, size_t m, size_t t, const uint64_t* W, const uint64_t* WS, V q,
             V q2, V corrBy) {
  const size_t h = t / 2;
  for (size_t j = 0; j < m; j++) {
    const V w1 = bc(W[m + j]), s1 = bc(WS[m + j]);
    const V wa = bc(W[2 * m + 2 * j]), sa = bc(WS[2 * m + 2 * j]);
    const V wb = bc(W[2 * m + 2 * j + 1]), sb = bc(WS[2 * m + 2 * j + 1]);
    const uint64_t* s = src + 2 * j * t;
    uint64_t* o = out + 2 * j * t;
    for (size_t k = 0; k < h; k += 8) {
      V x0 = ld(s + k), x1 = ld(s + k + h), x2 = ld(s + k + t), x3 = ld(s + k + t + h);
      fwd<M>(x0, x2, w1, s1, q, q2, corrBy, C1);
      fwd<M>(x1, x3, w1, s1, q, q2, corrBy, C1);
      fwd<M>(x0, x1, wa, sa, q, q2, corrBy, C2);
      fwd<M>(x2, x3, wb, sb, q, q2, corrBy, C2);
      st(o + k, x0);
      st(o + k + h, x1);
      st(o + k + t, x2);
      st(o + k + t + h, x3);
    }
  }
}

template <class M, bool C>
void fwdSingle(const uint64_t* src, uint64_t* out, size_t m, size_t t, const uint64_t* W, const uint64_t* WS, V q,
               V q2, V corrBy) {
  for (size_t j = 0; j < m; j++) {
    const V w = bc(W[m + j]), ws = bc(WS[m + j]);
    const uint64_t* s = src + 2 * j * t;
    uint64_t* o = out + 2 * j * t;
    for (size_t k = 0; k < t; k += 8) {
      V u = ld(s + k), v = ld(s + k + t);
      fwd<M>(u, v, w, ws, q, q2, corrBy, C);
      st(o + k, u);
      st(o + k + t, v);
    }
  }
}

// Blocks of 16 words: stages t = 8, 4, 2, 1 in registers, then the optional
// reduction to [0, q) from below 8q.
template <class M, bool C8, bool C4, bool C2, bool C1>
void fwdTail(const uint64_t* src, uint64_t* out, size_t N, const uint64_t* W, const uint64_t* WS, V q, V q2,
             V q4, V corrBy, bool reduce) {
  const V i4u = idx(0, 1, 2, 3, 8, 9, 10, 11), i4v = idx(4, 5, 6, 7, 12, 13, 14, 15);
  const V i2u = idx(0, 1, 8, 9, 4, 5, 12, 13), i2v = idx(2, 3, 10, 11, 6, 7, 14, 15);
  const V iou = idx(0, 8, 1, 9, 2, 10, 3, 11), iov = idx(4, 12, 5, 13, 6, 14, 7, 15);
  const V p4 = idx(0, 0, 0, 0, 1, 1, 1, 1), p2 = idx(0, 0, 1, 1, 2, 2, 3, 3);
  const size_t m8 = N / 16, m4 = N / 8, m2 = N / 4, m1 = N / 2;
  for (size_t b = 0; b < N; b += 16) {
    V A = ld(src + b), B = ld(src + b + 8);
    fwd<M>(A, B, bc(W[m8 + b / 16]), bc(WS[m8 + b / 16]), q, q2, corrBy, C8);
    V u = _mm512_permutex2var_epi64(A, i4u, B), v = _mm512_permutex2var_epi64(A, i4v, B);
    fwd<M>(u, v, tw(W + m4 + b / 8, 0x03, p4), tw(WS + m4 + b / 8, 0x03, p4), q, q2, corrBy, C4);
    V u2 = _mm512_permutex2var_epi64(u, i2u, v), v2 = _mm512_permutex2var_epi64(u, i2v, v);
    fwd<M>(u2, v2, tw(W + m2 + b / 4, 0x0f, p2), tw(WS + m2 + b / 4, 0x0f, p2), q, q2, corrBy, C2);
    V u1 = _mm512_unpacklo_epi64(u2, v2), v1 = _mm512_unpackhi_epi64(u2, v2);
    fwd<M>(u1, v1, ld(W + m1 + b / 2), ld(WS + m1 + b / 2), q, q2, corrBy, C1);
    if (reduce) {
      u1 = csub(csub(csub(u1, q4), q2), q);
      v1 = csub(csub(csub(v1, q4), q2), q);
    }
    st(out + b, _mm512_permutex2var_epi64(u1, iou, v1));
    st(out + b + 8, _mm512_permutex2var_epi64(u1, iov, v1));
  }
}

// Stage s = 1 .. log2 N. With `skip` (values below 8q fit the products) the
// correction (by 4q) runs on the odd stages from 3 on and every value stays
// below 8q; otherwise it runs (by 2q) on every stage and values stay below 4q.
template <class M>
void forward(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool reduce, bool skip) {
  const size_t N = a.N;
  const V q = bc(a.q), q2 = bc(2 * a.q), q4 = bc(4 * a.q);
  const V corrBy = skip ? q4 : q2;
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  auto corr = [skip](int s) { return !skip || (s >= 3 && (s & 1) == 1); };
  const uint64_t* src = in;
  int stage = 1;
  size_t m = 1, t = N / 2;
  for (; t >= 32; m <<= 2, t >>= 2, stage += 2) {
    // The second stage of a pair is even: corrected only without skip.
    if (!skip) {
      fwdPair<M, true, true>(src, out, m, t, W, WS, q, q2, corrBy);
    } else if (corr(stage)) {
      fwdPair<M, true, false>(src, out, m, t, W, WS, q, q2, corrBy);
    } else {
      fwdPair<M, false, false>(src, out, m, t, W, WS, q, q2, corrBy);
    }
    src = out;
  }
  if (t == 16) {
    if (corr(stage)) {
      fwdSingle<M, true>(src, out, m, t, W, WS, q, q2, corrBy);
    } else {
      fwdSingle<M, false>(src, out, m, t, W, WS, q, q2, corrBy);
    }
    src = out;
    stage++;
  }
  if (!skip) {
    fwdTail<M, true, true, true, true>(src, out, N, W, WS, q, q2, q4, corrBy, reduce);
  } else if (stage == 1) {  // N = 16
    fwdTail<M, false, false, true, false>(src, out, N, W, WS, q, q2, q4, corrBy, reduce);
  } else if (corr(stage)) {
    fwdTail<M, true, false, true, false>(src, out, N, W, WS, q, q2, q4, corrBy, reduce);
  } else {
    fwdTail<M, false, true, false, true>(src, out, N, W, WS, q, q2, q4, corrBy, reduce);
  }
}

// Forward transform for moduli with room for every value of the transform
// (q·4(log2 N + 1) < 2^64): products in [0, 4q) (Mul64L), no correction
// before any butterfly, the bound growing by 4q per stage from 4q; the tail
// then brings the values below 8q (and to [0, q) when reducing). Here for
// N = 16; forwardWide32 runs larger rows.
inline V fwdWideButterflyV(V u, V& v, V w, V ws, V q, V q4) {
  V T = Mul64L::mul(v, w, ws, q);
  v = sub(add(u, q4), T);
  return add(u, T);
}

void forwardWide(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool reduce) {
  const size_t N = a.N;
  // One prefetch step per inner iteration: N/32 per pass of two stages, N/16
  // for the single stage and for the tail.
  size_t passes = 0, iters = N / 16;
  for (size_t t = N / 2; t >= 32; t >>= 2) passes++;
  iters += passes * (N / 32) + ((N >> (2 * passes)) == 32 ? N / 16 : 0);
  Prefetcher pf(a, iters);
  const V q = bc(a.q), q4 = bc(4 * a.q);
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  const uint64_t* src = in;
  size_t m = 1, t = N / 2;
  for (; t >= 32; m <<= 2, t >>= 2) {
    const size_t h = t / 2;
    for (size_t j = 0; j < m; j++) {
      const V w1 = bc(W[m + j]), s1 = bc(WS[m + j]);
      const V wa = bc(W[2 * m + 2 * j]), sa = bc(WS[2 * m + 2 * j]);
      const V wb = bc(W[2 * m + 2 * j + 1]), sb = bc(WS[2 * m + 2 * j + 1]);
      const uint64_t* s = src + 2 * j * t;
      uint64_t* o = out + 2 * j * t;
      for (size_t k = 0; k < h; k += 8) {
        V x0 = ld(s + k), x1 = ld(s + k + h), x2 = ld(s + k + t), x3 = ld(s + k + t + h);
        x0 = fwdWideButterflyV(x0, x2, w1, s1, q, q4);
        x1 = fwdWideButterflyV(x1, x3, w1, s1, q, q4);
        x0 = fwdWideButterflyV(x0, x1, wa, sa, q, q4);
        x2 = fwdWideButterflyV(x2, x3, wb, sb, q, q4);
        pf.step();
        st(o + k, x0);
        st(o + k + h, x1);
        st(o + k + t, x2);
        st(o + k + t + h, x3);
      }
    }
    src = out;
  }
  if (t == 16) {
    for (size_t j = 0; j < m; j++) {
      const V w = bc(W[m + j]), ws = bc(WS[m + j]);
      const uint64_t* s = src + 2 * j * t;
      uint64_t* o = out + 2 * j * t;
      for (size_t k = 0; k < t; k += 8) {
        V u = ld(s + k), v = ld(s + k + t);
        u = fwdWideButterflyV(u, v, w, ws, q, q4);
        pf.step();
        st(o + k, u);
        st(o + k + t, v);
      }
    }
    src = out;
  }
  const V i4u = idx(0, 1, 2, 3, 8, 9, 10, 11), i4v = idx(4, 5, 6, 7, 12, 13, 14, 15);
  const V i2u = idx(0, 1, 8, 9, 4, 5, 12, 13), i2v = idx(2, 3, 10, 11, 6, 7, 14, 15);
  const V iou = idx(0, 8, 1, 9, 2, 10, 3, 11), iov = idx(4, 12, 5, 13, 6, 14, 7, 15);
  const V p4 = idx(0, 0, 0, 0, 1, 1, 1, 1), p2 = idx(0, 0, 1, 1, 2, 2, 3, 3);
  // Values below 4(log2 N + 1)q; the subtraction of 32q only where they can
  // reach it (32q need not fit a word otherwise; csub by 0 leaves a value).
  int logN = 0;
  while ((size_t{1} << logN) < N) logN++;
  const V q32 = bc(4 * (logN + 1) > 32 ? 32 * a.q : 0);
  const V q16 = bc(16 * a.q), q8 = bc(8 * a.q), q2 = bc(2 * a.q);
  const size_t m8 = N / 16, m4 = N / 8, m2 = N / 4, m1 = N / 2;
  for (size_t b = 0; b < N; b += 16) {
    V A = ld(src + b), B = ld(src + b + 8);
    A = fwdWideButterflyV(A, B, bc(W[m8 + b / 16]), bc(WS[m8 + b / 16]), q, q4);
    pf.step();
    V u = _mm512_permutex2var_epi64(A, i4u, B), v = _mm512_permutex2var_epi64(A, i4v, B);
    u = fwdWideButterflyV(u, v, tw(W + m4 + b / 8, 0x03, p4), tw(WS + m4 + b / 8, 0x03, p4), q, q4);
    V u2 = _mm512_permutex2var_epi64(u, i2u, v), v2 = _mm512_permutex2var_epi64(u, i2v, v);
    u2 = fwdWideButterflyV(u2, v2, tw(W + m2 + b / 4, 0x0f, p2), tw(WS + m2 + b / 4, 0x0f, p2), q, q4);
    V u1 = _mm512_unpacklo_epi64(u2, v2), v1 = _mm512_unpackhi_epi64(u2, v2);
    u1 = fwdWideButterflyV(u1, v1, ld(W + m1 + b / 2), ld(WS + m1 + b / 2), q, q4);
    // Below 4(log2 N + 1)q <= 64q: down to 8q, then to [0, q) when reducing.
    u1 = csub(csub(csub(u1, q32), q16), q8);
    v1 = csub(csub(csub(v1, q32), q16), q8);
    if (reduce) {
      u1 = csub(csub(csub(u1, q4), q2), q);
      v1 = csub(csub(csub(v1, q4), q2), q);
    }
    st(out + b, _mm512_permutex2var_epi64(u1, iou, v1));
    st(out + b + 8, _mm512_permutex2var_epi64(u1, iov, v1));
  }
  pf.rest();
}

// The wide forward transform for N >= 32 over blocks of more butterflies:
// three stages per pass over memory, the last five stages (t = 16 .. 1) in
// registers on four blocks of 16 words at once (two for N = 32), their
// per-lane twiddles read from NTTArgs::tail when given. The products and
// bounds of forwardWide; fewer loads, stores and twiddle shuffles, more
// independent butterflies in flight.
struct WTw {  // one twiddle: w, its Shoup constant and that constant's high half
  V w, s, h;
};
inline WTw wtwB(const uint64_t* W, const uint64_t* WS, size_t i) {
  const uint64_t s = WS[i];
  return {bc(W[i]), bc(s), bc(s >> 32)};
}
inline WTw wtwV(V w, V s) { return {w, s, _mm512_srli_epi64(s, 32)}; }

// (u, v) -> (u + T, u - T + 4q) with T = v*w in [0, 4q) (Mul64L with the high
// half of the Shoup constant given).
inline void wbf(V& u, V& v, const WTw& t, V q, V q4) {
  const V yh = _mm512_srli_epi64(v, 32);
  const V lh = _mm512_mul_epu32(v, t.h), hl = _mm512_mul_epu32(yh, t.s), hh = _mm512_mul_epu32(yh, t.h);
  const V qt = add(hh, add(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(hl, 32)));
  const V T = sub(_mm512_mullo_epi64(v, t.w), _mm512_mullo_epi64(qt, q));
  v = sub(add(u, q4), T);
  u = add(u, T);
}

// Stages m, 2m, 4m (distances T, T/2, T/4; T/4 >= 8) in one pass.
void wpass3(const uint64_t* src, uint64_t* out, size_t m, size_t T, const uint64_t* W, const uint64_t* WS, V q,
            V q4, Prefetcher& pf) {
  const size_t e = T / 4;
  for (size_t j = 0; j < m; j++) {
    const WTw a = wtwB(W, WS, m + j);
    const WTw b0 = wtwB(W, WS, 2 * m + 2 * j), b1 = wtwB(W, WS, 2 * m + 2 * j + 1);
    const WTw c0 = wtwB(W, WS, 4 * m + 4 * j), c1 = wtwB(W, WS, 4 * m + 4 * j + 1);
    const WTw c2 = wtwB(W, WS, 4 * m + 4 * j + 2), c3 = wtwB(W, WS, 4 * m + 4 * j + 3);
    const uint64_t* s = src + 2 * j * T;
    uint64_t* o = out + 2 * j * T;
    for (size_t k = 0; k < e; k += 8) {
      V x0 = ld(s + k), x1 = ld(s + k + e), x2 = ld(s + k + 2 * e), x3 = ld(s + k + 3 * e);
      V x4 = ld(s + k + 4 * e), x5 = ld(s + k + 5 * e), x6 = ld(s + k + 6 * e), x7 = ld(s + k + 7 * e);
      wbf(x0, x4, a, q, q4);
      wbf(x1, x5, a, q, q4);
      pf.step();
      wbf(x2, x6, a, q, q4);
      wbf(x3, x7, a, q, q4);
      pf.step();
      wbf(x0, x2, b0, q, q4);
      wbf(x1, x3, b0, q, q4);
      wbf(x4, x6, b1, q, q4);
      wbf(x5, x7, b1, q, q4);
      pf.step();
      wbf(x0, x1, c0, q, q4);
      wbf(x2, x3, c1, q, q4);
      wbf(x4, x5, c2, q, q4);
      wbf(x6, x7, c3, q, q4);
      pf.step();
      st(o + k, x0);
      st(o + k + e, x1);
      st(o + k + 2 * e, x2);
      st(o + k + 3 * e, x3);
      st(o + k + 4 * e, x4);
      st(o + k + 5 * e, x5);
      st(o + k + 6 * e, x6);
      st(o + k + 7 * e, x7);
    }
  }
}

// Stages m, 2m (distances T, T/2; T/2 >= 8) in one pass.
void wpass2(const uint64_t* src, uint64_t* out, size_t m, size_t T, const uint64_t* W, const uint64_t* WS, V q,
            V q4, Prefetcher& pf) {
  const size_t h = T / 2;
  for (size_t j = 0; j < m; j++) {
    const WTw a = wtwB(W, WS, m + j);
    const WTw b0 = wtwB(W, WS, 2 * m + 2 * j), b1 = wtwB(W, WS, 2 * m + 2 * j + 1);
    const uint64_t* s = src + 2 * j * T;
    uint64_t* o = out + 2 * j * T;
    for (size_t k = 0; k < h; k += 8) {
      V x0 = ld(s + k), x1 = ld(s + k + h), x2 = ld(s + k + T), x3 = ld(s + k + T + h);
      wbf(x0, x2, a, q, q4);
      wbf(x1, x3, a, q, q4);
      pf.step();
      wbf(x0, x1, b0, q, q4);
      wbf(x2, x3, b1, q, q4);
      pf.step();
      st(o + k, x0);
      st(o + k + h, x1);
      st(o + k + T, x2);
      st(o + k + T + h, x3);
    }
  }
}

// Stage m (distance T >= 8) alone.
void wpass1(const uint64_t* src, uint64_t* out, size_t m, size_t T, const uint64_t* W, const uint64_t* WS, V q,
            V q4, Prefetcher& pf) {
  for (size_t j = 0; j < m; j++) {
    const WTw a = wtwB(W, WS, m + j);
    const uint64_t* s = src + 2 * j * T;
    uint64_t* o = out + 2 * j * T;
    for (size_t k = 0; k < T; k += 8) {
      V u = ld(s + k), v = ld(s + k + T);
      wbf(u, v, a, q, q4);
      pf.step();
      st(o + k, u);
      st(o + k + T, v);
    }
  }
}

// The last five stages (t = 16 .. 1) on NB blocks of 16 words at once (NB/2
// blocks of 32), stage by stage; outputs below 8q (or in [0, q) when reducing).
template <int NB>
void wtail(const uint64_t* src, uint64_t* out, const NTTArgs& a, V q, V q4, bool reduce, Prefetcher& pf) {
  const size_t N = a.N;
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  const V i4u = idx(0, 1, 2, 3, 8, 9, 10, 11), i4v = idx(4, 5, 6, 7, 12, 13, 14, 15);
  const V i2u = idx(0, 1, 8, 9, 4, 5, 12, 13), i2v = idx(2, 3, 10, 11, 6, 7, 14, 15);
  const V iou = idx(0, 8, 1, 9, 2, 10, 3, 11), iov = idx(4, 12, 5, 13, 6, 14, 7, 15);
  const V p4 = idx(0, 0, 0, 0, 1, 1, 1, 1), p2 = idx(0, 0, 1, 1, 2, 2, 3, 3);
  int logN = 0;
  while ((size_t{1} << logN) < N) logN++;
  // 32q need not fit a word where U cannot reach it (csub by 0 leaves a value).
  const V q32 = bc(4 * logN > 32 ? 32 * a.q : 0);
  const V q16 = bc(16 * a.q), q8 = bc(8 * a.q), q2 = bc(2 * a.q);
  const size_t m16 = N / 32, m8 = N / 16, m4 = N / 8, m2 = N / 4, m1 = N / 2;
  // U of the last stage, below 4q log2 N <= 64q, brought below 4q: both
  // outputs then lie below 8q.
  auto below4 = [&](V u) { return csub(csub(csub(csub(u, q32), q16), q8), q4); };
  for (size_t b = 0; b < N; b += 16 * NB) {
    V x[2 * NB], y[2 * NB];
#pragma GCC unroll 8
    for (int i = 0; i < 2 * NB; i++) x[i] = ld(src + b + 8 * i);
#pragma GCC unroll 8
    for (int i = 0; i < NB / 2; i++) {
      const WTw t = wtwB(W, WS, m16 + b / 32 + i);
      wbf(x[4 * i], x[4 * i + 2], t, q, q4);
      wbf(x[4 * i + 1], x[4 * i + 3], t, q, q4);
    }
    pf.step();
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) wbf(x[2 * i], x[2 * i + 1], wtwB(W, WS, m8 + b / 16 + i), q, q4);
    pf.step();
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      y[2 * i] = _mm512_permutex2var_epi64(x[2 * i], i4u, x[2 * i + 1]);
      y[2 * i + 1] = _mm512_permutex2var_epi64(x[2 * i], i4v, x[2 * i + 1]);
    }
    if (a.tail != nullptr) {
      // Per-lane twiddles (w, ws, high half of ws) of t = 4, 2, 1 per block of 16.
      const uint64_t* t4 = a.tail + 3 * (b / 2);
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++)
        wbf(y[2 * i], y[2 * i + 1], {ld(t4 + 24 * i), ld(t4 + 24 * i + 8), ld(t4 + 24 * i + 16)}, q, q4);
      pf.step();
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        x[2 * i] = _mm512_permutex2var_epi64(y[2 * i], i2u, y[2 * i + 1]);
        x[2 * i + 1] = _mm512_permutex2var_epi64(y[2 * i], i2v, y[2 * i + 1]);
      }
      const uint64_t* t2 = a.tail + 3 * (N / 2) + 3 * (b / 2);
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++)
        wbf(x[2 * i], x[2 * i + 1], {ld(t2 + 24 * i), ld(t2 + 24 * i + 8), ld(t2 + 24 * i + 16)}, q, q4);
      pf.step();
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        y[2 * i] = _mm512_unpacklo_epi64(x[2 * i], x[2 * i + 1]);
        y[2 * i + 1] = _mm512_unpackhi_epi64(x[2 * i], x[2 * i + 1]);
      }
      const uint64_t* t1 = a.tail + 3 * N + 3 * (b / 2);
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        y[2 * i] = below4(y[2 * i]);
        wbf(y[2 * i], y[2 * i + 1], {ld(t1 + 24 * i), ld(t1 + 24 * i + 8), ld(t1 + 24 * i + 16)}, q, q4);
      }
    } else {
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        const V w4 = _mm512_maskz_loadu_epi64(0x03, W + m4 + b / 8 + 2 * i);
        const V s4 = _mm512_maskz_loadu_epi64(0x03, WS + m4 + b / 8 + 2 * i);
        wbf(y[2 * i], y[2 * i + 1], wtwV(_mm512_permutexvar_epi64(p4, w4), _mm512_permutexvar_epi64(p4, s4)),
            q, q4);
      }
      pf.step();
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        x[2 * i] = _mm512_permutex2var_epi64(y[2 * i], i2u, y[2 * i + 1]);
        x[2 * i + 1] = _mm512_permutex2var_epi64(y[2 * i], i2v, y[2 * i + 1]);
      }
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        const V w2 = _mm512_maskz_loadu_epi64(0x0f, W + m2 + b / 4 + 4 * i);
        const V s2 = _mm512_maskz_loadu_epi64(0x0f, WS + m2 + b / 4 + 4 * i);
        wbf(x[2 * i], x[2 * i + 1], wtwV(_mm512_permutexvar_epi64(p2, w2), _mm512_permutexvar_epi64(p2, s2)),
            q, q4);
      }
      pf.step();
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        y[2 * i] = _mm512_unpacklo_epi64(x[2 * i], x[2 * i + 1]);
        y[2 * i + 1] = _mm512_unpackhi_epi64(x[2 * i], x[2 * i + 1]);
      }
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        y[2 * i] = below4(y[2 * i]);
        wbf(y[2 * i], y[2 * i + 1], wtwV(ld(W + m1 + b / 2 + 8 * i), ld(WS + m1 + b / 2 + 8 * i)), q, q4);
      }
    }
    // Below 8q (U was brought below 4q): to [0, q) when reducing.
    if (reduce) {
#pragma GCC unroll 8
      for (int i = 0; i < 2 * NB; i++) y[i] = csub(csub(csub(y[i], q4), q2), q);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      st(out + b + 16 * i, _mm512_permutex2var_epi64(y[2 * i], iou, y[2 * i + 1]));
      st(out + b + 16 * i + 8, _mm512_permutex2var_epi64(y[2 * i], iov, y[2 * i + 1]));
    }
  }
}

void forwardWide32(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool reduce) {
  const size_t N = a.N;  // >= 32
  int logN = 0;
  while ((size_t{1} << logN) < N) logN++;
  // Memory stages before the five of the tail: passes of three, the rest in
  // one pass of two (or two of two for four left, or one single stage).
  int passes[8], np = 0;
  for (int rem = logN - 5; rem > 0;) {
    const int k = rem >= 3 && rem != 4 ? 3 : (rem >= 2 ? 2 : 1);
    passes[np++] = k;
    rem -= k;
  }
  // Prefetch steps: N/16 per pass over memory and for the tail on blocks of
  // 64 (N/8 on blocks of 32): four per 16 NB words, after each stage but
  // the last.
  Prefetcher pf(a, N / 16 * static_cast<size_t>(np) + (N >= 64 ? N / 16 : N / 8));
  const V q = bc(a.q), q4 = bc(4 * a.q);
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  const uint64_t* src = in;
  size_t m = 1, T = N / 2;
  for (int i = 0; i < np; i++) {
    if (passes[i] == 3) {
      wpass3(src, out, m, T, W, WS, q, q4, pf);
    } else if (passes[i] == 2) {
      wpass2(src, out, m, T, W, WS, q, q4, pf);
    } else {
      wpass1(src, out, m, T, W, WS, q, q4, pf);
    }
    m <<= passes[i];
    T >>= passes[i];
    src = out;
  }
  if (N >= 64) {
    wtail<4>(src, out, a, q, q4, reduce, pf);
  } else {
    wtail<2>(src, out, a, q, q4, reduce, pf);
  }
  pf.rest();
}

// Output step of the backward transform: (0, 2q) when lazy (zero becomes q),
// else [0, q).
inline V finish(V x, V q, bool lazy) {
  if (lazy) return _mm512_mask_mov_epi64(x, _mm512_cmpeq_epi64_mask(x, _mm512_setzero_si512()), q);
  return csub(x, q);
}

// Last inverse stage (one group) with N^-1 merged: X*ninv, (U - V + 2q)*(w*ninv).
template <class M>
inline void invLast(V& u, V& v, V ni, V nis, V lw, V lws, V q, V q2, bool lazy) {
  V X = M::mul(csub(add(u, v), q2), ni, nis, q);
  V Y = M::mul(add(sub(u, v), q2), lw, lws, q);
  u = finish(X, q, lazy);
  v = finish(Y, q, lazy);
}

template <class M>
void backward(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool lazy) {
  const size_t N = a.N;
  const Ctx<M> c{bc(a.q), bc(2 * a.q), a.w, a.ws};
  const V q = c.q, q2 = c.q2;
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  const V ni = bc(a.ninv), nis = bc(a.ninvS), lw = bc(a.lastW), lws = bc(a.lastWS);
  // Stages t = 1, 2, 4 (and 8 unless it is the last) in registers, from `in` to `out`.
  const V ie = idx(0, 2, 4, 6, 8, 10, 12, 14), io = idx(1, 3, 5, 7, 9, 11, 13, 15);
  const V i4u = idx(0, 1, 8, 9, 4, 5, 12, 13), i4v = idx(2, 3, 10, 11, 6, 7, 14, 15);
  const V ia = idx(0, 1, 2, 3, 8, 9, 10, 11), ib = idx(4, 5, 6, 7, 12, 13, 14, 15);
  const V p4 = idx(0, 0, 0, 0, 1, 1, 1, 1), p2 = idx(0, 0, 1, 1, 2, 2, 3, 3);
  const size_t h1 = N / 2, h2 = N / 4, h4 = N / 8, h8 = N / 16;
  const bool last8 = N == 16;
  for (size_t b = 0; b < N; b += 16) {
    V A = ld(in + b), B = ld(in + b + 8);
    V u = _mm512_permutex2var_epi64(A, ie, B), v = _mm512_permutex2var_epi64(A, io, B);
    inv<M>(u, v, ld(W + h1 + b / 2), ld(WS + h1 + b / 2), q, q2);
    V u2 = _mm512_unpacklo_epi64(u, v), v2 = _mm512_unpackhi_epi64(u, v);
    inv<M>(u2, v2, tw(W + h2 + b / 4, 0x0f, p2), tw(WS + h2 + b / 4, 0x0f, p2), q, q2);
    V u4 = _mm512_permutex2var_epi64(u2, i4u, v2), v4 = _mm512_permutex2var_epi64(u2, i4v, v2);
    inv<M>(u4, v4, tw(W + h4 + b / 8, 0x03, p4), tw(WS + h4 + b / 8, 0x03, p4), q, q2);
    A = _mm512_permutex2var_epi64(u4, ia, v4);
    B = _mm512_permutex2var_epi64(u4, ib, v4);
    if (last8) {
      invLast<M>(A, B, ni, nis, lw, lws, q, q2, lazy);
    } else {
      inv<M>(A, B, c.w(h8 + b / 16), c.ws(h8 + b / 16), q, q2);
    }
    st(out + b, A);
    st(out + b + 8, B);
  }
  if (last8) return;
  // Stages t = 16 .. N/2 in memory, two per pass where possible: stage t
  // pairs (k, k + t), stage 2t then pairs (k, k + 2t). The last stage merges N^-1.
  size_t t = 16;
  for (; 4 * t <= N; t <<= 2) {
    const size_t h = N / (2 * t);  // groups of stage t
    const bool lastPair = 4 * t == N;
    for (size_t j = 0; j < h / 2; j++) {
      const V wa = c.w(h + 2 * j), sa = c.ws(h + 2 * j);
      const V wb = c.w(h + 2 * j + 1), sb = c.ws(h + 2 * j + 1);
      const V w2 = c.w(h / 2 + j), s2 = c.ws(h / 2 + j);
      uint64_t* o = out + 4 * j * t;
      for (size_t k = 0; k < t; k += 8) {
        V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
        inv<M>(x0, x1, wa, sa, q, q2);
        inv<M>(x2, x3, wb, sb, q, q2);
        if (lastPair) {
          invLast<M>(x0, x2, ni, nis, lw, lws, q, q2, lazy);
          invLast<M>(x1, x3, ni, nis, lw, lws, q, q2, lazy);
        } else {
          inv<M>(x0, x2, w2, s2, q, q2);
          inv<M>(x1, x3, w2, s2, q, q2);
        }
        st(o + k, x0);
        st(o + k + t, x1);
        st(o + k + 2 * t, x2);
        st(o + k + 3 * t, x3);
      }
    }
  }
  if (2 * t == N) {  // one stage left: the last
    for (size_t k = 0; k < t; k += 8) {
      V u = ld(out + k), v = ld(out + k + t);
      invLast<M>(u, v, ni, nis, lw, lws, q, q2, lazy);
      st(out + k, u);
      st(out + k + t, v);
    }
  }
}


// The backward transform with Mul64L products (q < 2^61): every value stays
// below 4q (8q fits a word). The stages t = 1, 2, 4, 8 run in registers on
// four blocks of 16 words at once, then the stages in memory three per pass
// (the last pass of two or one stage), the last stage with N^-1 merged.
inline V wmul(V y, const WTw& t, V q) {
  const V yh = _mm512_srli_epi64(y, 32);
  const V lh = _mm512_mul_epu32(y, t.h), hl = _mm512_mul_epu32(yh, t.s), hh = _mm512_mul_epu32(yh, t.h);
  const V qt = add(hh, add(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(hl, 32)));
  return sub(_mm512_mullo_epi64(y, t.w), _mm512_mullo_epi64(qt, q));
}

// (u, v) -> (u + v reduced below 4q, (u - v + 4q)*w in [0, 4q)).
inline void wibf(V& u, V& v, const WTw& t, V q, V q4) {
  const V X = csub(add(u, v), q4);
  v = wmul(add(sub(u, v), q4), t, q);
  u = X;
}

struct WLast {  // the last stage: X*ninv, (U - V + 4q)*lastW, then the output step
  WTw ni, lw;
  V q, q2, q4;
  bool lazy;
  // off: a multiple of q at least V.
  inline void operator()(V& u, V& v, V off) const {
    const V X = wmul(add(u, v), ni, q), Y = wmul(add(sub(u, v), off), lw, q);
    u = finish(csub(X, q2), q, lazy);
    v = finish(csub(Y, q2), q, lazy);
  }
  inline void operator()(V& u, V& v) const { (*this)(u, v, q4); }
};

// (u, v) -> (u + v, (u - v + off)*w in [0, 4q)), off a multiple of q at least v.
inline void wibfL(V& u, V& v, const WTw& t, V q, V off) {
  const V X = add(u, v);
  v = wmul(add(sub(u, v), off), t, q);
  u = X;
}

template <int NB>
void wihead(const uint64_t* in, uint64_t* out, const NTTArgs& a, V q, V q4, const WLast* last) {
  const size_t N = a.N;
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  const V ie = idx(0, 2, 4, 6, 8, 10, 12, 14), io = idx(1, 3, 5, 7, 9, 11, 13, 15);
  const V i4u = idx(0, 1, 8, 9, 4, 5, 12, 13), i4v = idx(2, 3, 10, 11, 6, 7, 14, 15);
  const V ia = idx(0, 1, 2, 3, 8, 9, 10, 11), ib = idx(4, 5, 6, 7, 12, 13, 14, 15);
  const V p4 = idx(0, 0, 0, 0, 1, 1, 1, 1), p2 = idx(0, 0, 1, 1, 2, 2, 3, 3);
  const size_t h1 = N / 2, h2 = N / 4, h4 = N / 8, h8 = N / 16;
  for (size_t b = 0; b < N; b += 16 * NB) {
    V x[2 * NB], y[2 * NB];
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      const V A = ld(in + b + 16 * i), B = ld(in + b + 16 * i + 8);
      x[2 * i] = _mm512_permutex2var_epi64(A, ie, B);
      x[2 * i + 1] = _mm512_permutex2var_epi64(A, io, B);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++)
      wibf(x[2 * i], x[2 * i + 1], wtwV(ld(W + h1 + b / 2 + 8 * i), ld(WS + h1 + b / 2 + 8 * i)), q, q4);
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      y[2 * i] = _mm512_unpacklo_epi64(x[2 * i], x[2 * i + 1]);
      y[2 * i + 1] = _mm512_unpackhi_epi64(x[2 * i], x[2 * i + 1]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      const V w2 = _mm512_maskz_loadu_epi64(0x0f, W + h2 + b / 4 + 4 * i);
      const V s2 = _mm512_maskz_loadu_epi64(0x0f, WS + h2 + b / 4 + 4 * i);
      wibf(y[2 * i], y[2 * i + 1], wtwV(_mm512_permutexvar_epi64(p2, w2), _mm512_permutexvar_epi64(p2, s2)), q, q4);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      x[2 * i] = _mm512_permutex2var_epi64(y[2 * i], i4u, y[2 * i + 1]);
      x[2 * i + 1] = _mm512_permutex2var_epi64(y[2 * i], i4v, y[2 * i + 1]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      const V w4 = _mm512_maskz_loadu_epi64(0x03, W + h4 + b / 8 + 2 * i);
      const V s4 = _mm512_maskz_loadu_epi64(0x03, WS + h4 + b / 8 + 2 * i);
      wibf(x[2 * i], x[2 * i + 1], wtwV(_mm512_permutexvar_epi64(p4, w4), _mm512_permutexvar_epi64(p4, s4)), q, q4);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      y[2 * i] = _mm512_permutex2var_epi64(x[2 * i], ia, x[2 * i + 1]);
      y[2 * i + 1] = _mm512_permutex2var_epi64(x[2 * i], ib, x[2 * i + 1]);
    }
    if (last != nullptr) {  // N = 16
      (*last)(y[0], y[1]);
    } else {
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) wibf(y[2 * i], y[2 * i + 1], wtwB(W, WS, h8 + b / 16 + i), q, q4);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 2 * NB; i++) st(out + b + 8 * i, y[i]);
  }
}

// Stages t, 2t, 4t (t >= 8) in one pass, in place; `last`: the stage 4t is the last.
void wipass3(uint64_t* out, size_t N, size_t t, const uint64_t* W, const uint64_t* WS, V q, V q4,
             const WLast* last) {
  const size_t h = N / (2 * t);  // groups of stage t
  for (size_t j = 0; j < h / 4; j++) {
    const WTw a0 = wtwB(W, WS, h + 4 * j), a1 = wtwB(W, WS, h + 4 * j + 1);
    const WTw a2 = wtwB(W, WS, h + 4 * j + 2), a3 = wtwB(W, WS, h + 4 * j + 3);
    const WTw b0 = wtwB(W, WS, h / 2 + 2 * j), b1 = wtwB(W, WS, h / 2 + 2 * j + 1);
    const WTw c = last != nullptr ? b0 : wtwB(W, WS, h / 4 + j);
    uint64_t* o = out + 8 * j * t;
    for (size_t k = 0; k < t; k += 8) {
      V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
      V x4 = ld(o + k + 4 * t), x5 = ld(o + k + 5 * t), x6 = ld(o + k + 6 * t), x7 = ld(o + k + 7 * t);
      wibf(x0, x1, a0, q, q4);
      wibf(x2, x3, a1, q, q4);
      wibf(x4, x5, a2, q, q4);
      wibf(x6, x7, a3, q, q4);
      wibf(x0, x2, b0, q, q4);
      wibf(x1, x3, b0, q, q4);
      wibf(x4, x6, b1, q, q4);
      wibf(x5, x7, b1, q, q4);
      if (last != nullptr) {
        (*last)(x0, x4);
        (*last)(x1, x5);
        (*last)(x2, x6);
        (*last)(x3, x7);
      } else {
        wibf(x0, x4, c, q, q4);
        wibf(x1, x5, c, q, q4);
        wibf(x2, x6, c, q, q4);
        wibf(x3, x7, c, q, q4);
      }
      st(o + k, x0);
      st(o + k + t, x1);
      st(o + k + 2 * t, x2);
      st(o + k + 3 * t, x3);
      st(o + k + 4 * t, x4);
      st(o + k + 5 * t, x5);
      st(o + k + 6 * t, x6);
      st(o + k + 7 * t, x7);
    }
  }
}

// wipass3 with the sums left unreduced inside the pass (q < 2^59: 32q fits a
// word). From inputs below 4q, x0 ends below 32q, x1 below 16q, x2 and x3
// below 8q (each sum doubles its inputs' bound, each product restarts at
// 4q); they are brought below 4q at the end: seven conditional subtractions
// instead of twelve.
void wipass3L(uint64_t* out, size_t N, size_t t, const uint64_t* W, const uint64_t* WS, V q, V q4,
              const WLast* last) {
  const size_t h = N / (2 * t);
  const V q8 = add(q4, q4), q16 = add(q8, q8);
  for (size_t j = 0; j < h / 4; j++) {
    const WTw a0 = wtwB(W, WS, h + 4 * j), a1 = wtwB(W, WS, h + 4 * j + 1);
    const WTw a2 = wtwB(W, WS, h + 4 * j + 2), a3 = wtwB(W, WS, h + 4 * j + 3);
    const WTw b0 = wtwB(W, WS, h / 2 + 2 * j), b1 = wtwB(W, WS, h / 2 + 2 * j + 1);
    const WTw c = last != nullptr ? b0 : wtwB(W, WS, h / 4 + j);
    uint64_t* o = out + 8 * j * t;
    for (size_t k = 0; k < t; k += 8) {
      V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
      V x4 = ld(o + k + 4 * t), x5 = ld(o + k + 5 * t), x6 = ld(o + k + 6 * t), x7 = ld(o + k + 7 * t);
      wibfL(x0, x1, a0, q, q4);  // x0, x2, x4, x6 below 8q
      wibfL(x2, x3, a1, q, q4);
      wibfL(x4, x5, a2, q, q4);
      wibfL(x6, x7, a3, q, q4);
      wibfL(x0, x2, b0, q, q8);  // x0, x4 below 16q; x1, x5 below 8q
      wibfL(x1, x3, b0, q, q4);
      wibfL(x4, x6, b1, q, q8);
      wibfL(x5, x7, b1, q, q4);
      if (last != nullptr) {
        (*last)(x0, x4, q16);
        (*last)(x1, x5, q8);
        (*last)(x2, x6, q4);
        (*last)(x3, x7, q4);
      } else {
        wibfL(x0, x4, c, q, q16);
        wibfL(x1, x5, c, q, q8);
        wibfL(x2, x6, c, q, q4);
        wibfL(x3, x7, c, q, q4);
        x0 = csub(csub(csub(x0, q16), q8), q4);
        x1 = csub(csub(x1, q8), q4);
        x2 = csub(x2, q4);
        x3 = csub(x3, q4);
      }
      st(o + k, x0);
      st(o + k + t, x1);
      st(o + k + 2 * t, x2);
      st(o + k + 3 * t, x3);
      st(o + k + 4 * t, x4);
      st(o + k + 5 * t, x5);
      st(o + k + 6 * t, x6);
      st(o + k + 7 * t, x7);
    }
  }
}

// Stages t, 2t in one pass, in place; `last`: the stage 2t is the last.
void wipass2(uint64_t* out, size_t N, size_t t, const uint64_t* W, const uint64_t* WS, V q, V q4,
             const WLast* last) {
  const size_t h = N / (2 * t);
  for (size_t j = 0; j < h / 2; j++) {
    const WTw a0 = wtwB(W, WS, h + 2 * j), a1 = wtwB(W, WS, h + 2 * j + 1);
    const WTw b = last != nullptr ? a0 : wtwB(W, WS, h / 2 + j);
    uint64_t* o = out + 4 * j * t;
    for (size_t k = 0; k < t; k += 8) {
      V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
      wibf(x0, x1, a0, q, q4);
      wibf(x2, x3, a1, q, q4);
      if (last != nullptr) {
        (*last)(x0, x2);
        (*last)(x1, x3);
      } else {
        wibf(x0, x2, b, q, q4);
        wibf(x1, x3, b, q, q4);
      }
      st(o + k, x0);
      st(o + k + t, x1);
      st(o + k + 2 * t, x2);
      st(o + k + 3 * t, x3);
    }
  }
}

void backwardWide(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool lazy) {
  const size_t N = a.N;
  const V q = bc(a.q), q4 = bc(4 * a.q);
  const WLast last{wtwV(bc(a.ninv), bc(a.ninvS)), wtwV(bc(a.lastW), bc(a.lastWS)), q, bc(2 * a.q), q4, lazy};
  if (N == 16) return wihead<1>(in, out, a, q, q4, &last);
  if (N >= 64) {
    wihead<4>(in, out, a, q, q4, nullptr);
  } else {
    wihead<2>(in, out, a, q, q4, nullptr);
  }
  int rem = 0;  // stages t = 16 .. N/2
  for (size_t t = 16; t < N; t <<= 1) rem++;
  const bool unreduced = a.q < (uint64_t{1} << 59);
  size_t t = 16;
  while (rem > 0) {
    // Passes of three, the rest in one pass of two or the last stage alone
    // (with the unreduced passes of three; else two of two for four left).
    const int k = rem >= 3 && (rem != 4 || unreduced) ? 3 : (rem >= 2 ? 2 : 1);
    rem -= k;
    const WLast* l = rem == 0 ? &last : nullptr;
    if (k == 3 && unreduced) {
      wipass3L(out, N, t, a.w, a.ws, q, q4, l);
    } else if (k == 3) {
      wipass3(out, N, t, a.w, a.ws, q, q4, l);
    } else if (k == 2) {
      wipass2(out, N, t, a.w, a.ws, q, q4, l);
    } else {  // the last stage alone
      for (size_t i = 0; i < t; i += 8) {
        V u = ld(out + i), v = ld(out + i + t);
        last(u, v);
        st(out + i, u);
        st(out + i + t, v);
      }
    }
    t <<= k;
  }
}
}  // namespace

void nttForward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool reduce) {
  // Values below 8q must fit the products (and a word): q < 2^29, 2^49, 2^61.
  if (width != kShoup64) Prefetcher(a, 1).rest();
  switch (width) {
    case kShoup32:
      return forward<Mul32>(in, out, a, reduce, a.q < (uint64_t{1} << 29));
    case kShoup52:
      return forward<Mul52>(in, out, a, reduce, a.q < (uint64_t{1} << 49));
    default: {
      if (WideForwardFits(a.q, a.N)) {
        if (a.N >= 32) return forwardWide32(in, out, a, reduce);
        return forwardWide(in, out, a, reduce);
      }
      Prefetcher(a, 1).rest();
      return forward<Mul64>(in, out, a, reduce, a.q < (uint64_t{1} << 61));
    }
  }
}

void nttBackward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool lazy) {
  switch (width) {
    case kShoup32:
      return backward<Mul32>(in, out, a, lazy);
    case kShoup52:
      return backward<Mul52>(in, out, a, lazy);
    default:
      if (a.q < (uint64_t{1} << 61)) return backwardWide(in, out, a, lazy);
      return backward<Mul64>(in, out, a, lazy);
  }
}

}  // namespace zelkfhe::ring::simd::avx512
