// AVX-512 transforms of the standard ring layout: Harvey butterflies over
// Shoup twiddles, eight 64-bit lanes (32-bit products for q < 2^30, IFMA
// 52-bit products for q < 2^50, full 64-bit products otherwise). Stages with
// distance t >= 16 run in memory, two per pass where possible; the four
// stages t = 8, 4, 2, 1 run in registers on blocks of 16 words. Values stay
// below 8q (forward; 4q for moduli too large for that) or 2q (backward); the
// final reduction (forward) and the multiplication by N^-1 (backward, merged
// into the last stage) happen once at the end. The 64-bit products of
// moduli with room for unreduced values (every backward one below 2^61, the
// forward ones of WideForwardFits for N >= 32) run in ntt_wide_avx512.cpp.
//
// GCC 12 reports false "(may be) used uninitialized" warnings inside the AVX-512
// broadcast intrinsics (their undefined-value placeholder).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "ring/ntt_avx512_ops.h"
#include "ring/ntt_simd.h"

namespace zelkfhe::ring::simd::avx512 {

namespace {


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
        if (a.N >= 32) return ForwardWide(in, out, a, reduce);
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
      if (a.q < (uint64_t{1} << 61)) return BackwardWide(in, out, a, lazy);
      return backward<Mul64>(in, out, a, lazy);
  }
}

}  // namespace zelkfhe::ring::simd::avx512
