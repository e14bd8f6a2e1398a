// AVX-512 transforms of 64-bit products (Mul64L: products in [0, 4q)) for
// moduli with room for their unreduced values. Forward (q*4(log2 N + 1) <
// 2^64): no reduction before any butterfly, three stages per pass over
// memory, the last five stages in registers on several blocks at once; with
// IFMA the products take the quotient from two 52-bit high products instead
// (Mul52x2, also in [0, 4q): five multiplies and one shift per butterfly
// instead of five multiplies and three shifts and two additions).
// Backward (q < 2^61): values below 4q, the register stages on several
// blocks at once, three stages per pass over memory; Mul52x2 with IFMA too.
//
// GCC 12 reports false "(may be) used uninitialized" warnings inside the AVX-512
// broadcast intrinsics (their undefined-value placeholder).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "ring/ntt_avx512_ops.h"

namespace zelkfhe::ring::simd::avx512 {

namespace {

// The wide forward transform for N >= 32 over blocks of more butterflies:
// three stages per pass over memory, the last five stages (t = 16 .. 1) in
// registers on four blocks of 16 words at once (two for N = 32), their
// per-lane twiddles read from NTTArgs::tail when given. The products and
// bounds of forwardWide; fewer loads, stores and twiddle shuffles, more
// independent butterflies in flight.
struct WTw {  // one twiddle: w and two constants (see Tw)
  V w, s, h;
};
inline WTw wtwV(V w, V s) { return {w, s, _mm512_srli_epi64(s, 32)}; }

// The twiddles of the forward transform. Mul64L (I false): s the Shoup
// constant floor(w 2^64 / q), h its high half (table: ws). Mul52x2 (I true):
// with S = floor(w 2^104 / q), s = S >> 52 and h = S mod 2^52 (tables s52,
// h52).
template <bool I>
struct Tw {
  const uint64_t* w;
  const uint64_t* s;
  const uint64_t* h;
  inline WTw at(size_t i) const {
    if constexpr (I) {
      return {bc(w[i]), bc(s[i]), bc(h[i])};
    } else {
      const uint64_t c = s[i];
      return {bc(w[i]), bc(c), bc(c >> 32)};
    }
  }
  // Entries i .. i + 8/r - 1, each on r consecutive lanes (p: that pattern).
  inline WTw spread(size_t i, __mmask8 m, V p) const {
    const V wv = _mm512_permutexvar_epi64(p, _mm512_maskz_loadu_epi64(m, w + i));
    const V sv = _mm512_permutexvar_epi64(p, _mm512_maskz_loadu_epi64(m, s + i));
    if constexpr (I) return {wv, sv, _mm512_permutexvar_epi64(p, _mm512_maskz_loadu_epi64(m, h + i))};
    return wtwV(wv, sv);
  }
  inline WTw lanes(size_t i) const {
    if constexpr (I) return {ld(w + i), ld(s + i), ld(h + i)};
    return wtwV(ld(w + i), ld(s + i));
  }
};

// y*w in [0, 4q) for y < 2^64: Mul64L, the quotient from three 32-bit
// products (the low one left out), or (I) Mul52x2: y = y1 2^52 + y0 and
// S = s 2^52 + h give the quotient y1 s + floor(y1 h / 2^52) +
// floor(y0 s / 2^52) (the product y0 h left out): at most y S / 2^104 <= y w
// / q and above it minus 3 (three parts of below one each, and y/2^104), so
// the product lies in [0, 4q). S (with I): y below 2^52, where y1 = 0 leaves
// the quotient floor(y s / 2^52) (the same words).
template <bool I, bool S = false>
inline V wmul(V y, const WTw& t, V q) {
  V qt;
  if constexpr (I && S) {
    qt = _mm512_madd52hi_epu64(_mm512_setzero_si512(), y, t.s);
  } else if constexpr (I) {
    const V y1 = _mm512_srli_epi64(y, 52);
    qt = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(_mm512_mullo_epi64(y1, t.s), y1, t.h), y, t.s);
  } else {
    const V yh = _mm512_srli_epi64(y, 32);
    const V lh = _mm512_mul_epu32(y, t.h), hl = _mm512_mul_epu32(yh, t.s), hh = _mm512_mul_epu32(yh, t.h);
    qt = add(hh, add(_mm512_srli_epi64(lh, 32), _mm512_srli_epi64(hl, 32)));
  }
  return sub(_mm512_mullo_epi64(y, t.w), _mm512_mullo_epi64(qt, q));
}

// (u, v) -> (u + T, u - T + 4q) with T = wmul(v) in [0, 4q).
template <bool I, bool S = false>
inline void wbf(V& u, V& v, const WTw& t, V q, V q4) {
  const V T = wmul<I, S>(v, t, q);
  v = sub(add(u, q4), T);
  u = add(u, T);
}

// Stages m, 2m, 4m (distances T, T/2, T/4; T/4 >= 8) in one pass.
template <bool I, bool S>
void wpass3(const uint64_t* src, uint64_t* out, size_t m, size_t T, const Tw<I>& tw, V q, V q4, Prefetcher& pf) {
  const size_t e = T / 4;
  for (size_t j = 0; j < m; j++) {
    const WTw a = tw.at(m + j);
    const WTw b0 = tw.at(2 * m + 2 * j), b1 = tw.at(2 * m + 2 * j + 1);
    const WTw c0 = tw.at(4 * m + 4 * j), c1 = tw.at(4 * m + 4 * j + 1);
    const WTw c2 = tw.at(4 * m + 4 * j + 2), c3 = tw.at(4 * m + 4 * j + 3);
    const uint64_t* s = src + 2 * j * T;
    uint64_t* o = out + 2 * j * T;
    for (size_t k = 0; k < e; k += 8) {
      V x0 = ld(s + k), x1 = ld(s + k + e), x2 = ld(s + k + 2 * e), x3 = ld(s + k + 3 * e);
      V x4 = ld(s + k + 4 * e), x5 = ld(s + k + 5 * e), x6 = ld(s + k + 6 * e), x7 = ld(s + k + 7 * e);
      wbf<I, S>(x0, x4, a, q, q4);
      wbf<I, S>(x1, x5, a, q, q4);
      pf.step();
      wbf<I, S>(x2, x6, a, q, q4);
      wbf<I, S>(x3, x7, a, q, q4);
      pf.step();
      wbf<I>(x0, x2, b0, q, q4);
      wbf<I>(x1, x3, b0, q, q4);
      wbf<I>(x4, x6, b1, q, q4);
      wbf<I>(x5, x7, b1, q, q4);
      pf.step();
      wbf<I>(x0, x1, c0, q, q4);
      wbf<I>(x2, x3, c1, q, q4);
      wbf<I>(x4, x5, c2, q, q4);
      wbf<I>(x6, x7, c3, q, q4);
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
template <bool I, bool S>
void wpass2(const uint64_t* src, uint64_t* out, size_t m, size_t T, const Tw<I>& tw, V q, V q4, Prefetcher& pf) {
  const size_t h = T / 2;
  for (size_t j = 0; j < m; j++) {
    const WTw a = tw.at(m + j);
    const WTw b0 = tw.at(2 * m + 2 * j), b1 = tw.at(2 * m + 2 * j + 1);
    const uint64_t* s = src + 2 * j * T;
    uint64_t* o = out + 2 * j * T;
    for (size_t k = 0; k < h; k += 8) {
      V x0 = ld(s + k), x1 = ld(s + k + h), x2 = ld(s + k + T), x3 = ld(s + k + T + h);
      wbf<I, S>(x0, x2, a, q, q4);
      wbf<I, S>(x1, x3, a, q, q4);
      pf.step();
      wbf<I>(x0, x1, b0, q, q4);
      wbf<I>(x2, x3, b1, q, q4);
      pf.step();
      st(o + k, x0);
      st(o + k + h, x1);
      st(o + k + T, x2);
      st(o + k + T + h, x3);
    }
  }
}

// Stage m (distance T >= 8) alone.
template <bool I, bool S>
void wpass1(const uint64_t* src, uint64_t* out, size_t m, size_t T, const Tw<I>& tw, V q, V q4, Prefetcher& pf) {
  for (size_t j = 0; j < m; j++) {
    const WTw a = tw.at(m + j);
    const uint64_t* s = src + 2 * j * T;
    uint64_t* o = out + 2 * j * T;
    for (size_t k = 0; k < T; k += 8) {
      V u = ld(s + k), v = ld(s + k + T);
      wbf<I, S>(u, v, a, q, q4);
      pf.step();
      st(o + k, u);
      st(o + k + T, v);
    }
  }
}

// The last five stages (t = 16 .. 1) on NB blocks of 16 words at once (NB/2
// blocks of 32), stage by stage; outputs below 8q (or in [0, q) when reducing).
template <bool I, int NB>
void wtail(const uint64_t* src, uint64_t* out, const NTTArgs& a, const Tw<I>& tw, V q, V q4, bool reduce,
           Prefetcher& pf) {
  const size_t N = a.N;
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
  // outputs then lie below 8q. With IFMA (q > 2^30) by one quotient instead
  // of four conditional subtractions: with M = floor(2^64 / q),
  // k = floor(floor(U / 2^12) M / 2^52) is at most U M / 2^64 <= U / q and
  // above (U / 2^12 - 1)(2^64 / q - 1) / 2^52 - 1 > U / q - 1 - 2^12 / q - 1,
  // so U - kq lies in [0, 3q).
  const V zero = _mm512_setzero_si512(), vM = bc(~uint64_t{0} / a.q);
  auto below4 = [&](V u) {
    if constexpr (I) {
      return sub(u, _mm512_mullo_epi64(_mm512_madd52hi_epu64(zero, _mm512_srli_epi64(u, 12), vM), q));
    } else {
      return csub(csub(csub(csub(u, q32), q16), q8), q4);
    }
  };
  for (size_t b = 0; b < N; b += 16 * NB) {
    V x[2 * NB], y[2 * NB];
#pragma GCC unroll 8
    for (int i = 0; i < 2 * NB; i++) x[i] = ld(src + b + 8 * i);
#pragma GCC unroll 8
    for (int i = 0; i < NB / 2; i++) {
      const WTw t = tw.at(m16 + b / 32 + i);
      wbf<I>(x[4 * i], x[4 * i + 2], t, q, q4);
      wbf<I>(x[4 * i + 1], x[4 * i + 3], t, q, q4);
    }
    pf.step();
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) wbf<I>(x[2 * i], x[2 * i + 1], tw.at(m8 + b / 16 + i), q, q4);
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
        wbf<I>(y[2 * i], y[2 * i + 1], {ld(t4 + 24 * i), ld(t4 + 24 * i + 8), ld(t4 + 24 * i + 16)}, q, q4);
      pf.step();
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        x[2 * i] = _mm512_permutex2var_epi64(y[2 * i], i2u, y[2 * i + 1]);
        x[2 * i + 1] = _mm512_permutex2var_epi64(y[2 * i], i2v, y[2 * i + 1]);
      }
      const uint64_t* t2 = a.tail + 3 * (N / 2) + 3 * (b / 2);
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++)
        wbf<I>(x[2 * i], x[2 * i + 1], {ld(t2 + 24 * i), ld(t2 + 24 * i + 8), ld(t2 + 24 * i + 16)}, q, q4);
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
        wbf<I>(y[2 * i], y[2 * i + 1], {ld(t1 + 24 * i), ld(t1 + 24 * i + 8), ld(t1 + 24 * i + 16)}, q, q4);
      }
    } else {
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        wbf<I>(y[2 * i], y[2 * i + 1], tw.spread(m4 + b / 8 + 2 * i, 0x03, p4), q, q4);
      }
      pf.step();
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        x[2 * i] = _mm512_permutex2var_epi64(y[2 * i], i2u, y[2 * i + 1]);
        x[2 * i + 1] = _mm512_permutex2var_epi64(y[2 * i], i2v, y[2 * i + 1]);
      }
#pragma GCC unroll 8
      for (int i = 0; i < NB; i++) {
        wbf<I>(x[2 * i], x[2 * i + 1], tw.spread(m2 + b / 4 + 4 * i, 0x0f, p2), q, q4);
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
        wbf<I>(y[2 * i], y[2 * i + 1], tw.lanes(m1 + b / 2 + 8 * i), q, q4);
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

template <bool I>
void forwardWideAll(const uint64_t* in, uint64_t* out, const NTTArgs& a, const Tw<I>& tw, bool reduce) {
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
  const uint64_t* src = in;
  size_t m = 1, T = N / 2;
  for (int i = 0; i < np; i++) {
    if (i == 0 && a.small) {
      if (passes[i] == 3) {
        wpass3<I, I>(src, out, m, T, tw, q, q4, pf);
      } else if (passes[i] == 2) {
        wpass2<I, I>(src, out, m, T, tw, q, q4, pf);
      } else {
        wpass1<I, I>(src, out, m, T, tw, q, q4, pf);
      }
    } else if (passes[i] == 3) {
      wpass3<I, false>(src, out, m, T, tw, q, q4, pf);
    } else if (passes[i] == 2) {
      wpass2<I, false>(src, out, m, T, tw, q, q4, pf);
    } else {
      wpass1<I, false>(src, out, m, T, tw, q, q4, pf);
    }
    m <<= passes[i];
    T >>= passes[i];
    src = out;
  }
  if (N >= 64) {
    wtail<I, 4>(src, out, a, tw, q, q4, reduce, pf);
  } else {
    wtail<I, 2>(src, out, a, tw, q, q4, reduce, pf);
  }
  pf.rest();
}

}  // namespace

void ForwardWide(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool reduce) {
  if (a.s52 != nullptr) return forwardWideAll<true>(in, out, a, Tw<true>{a.w, a.s52, a.h52}, reduce);
  forwardWideAll<false>(in, out, a, Tw<false>{a.w, a.ws, nullptr}, reduce);
}


namespace {

// The backward transform with Mul64L products (q < 2^61): every value stays
// below 4q (8q fits a word). The stages t = 1, 2, 4, 8 run in registers on
// four blocks of 16 words at once, then the stages in memory three per pass
// (the last pass of two or one stage), the last stage with N^-1 merged.

// (u, v) -> (u + v reduced below 4q, (u - v + 4q)*w in [0, 4q)).
template <bool I>
inline void wibf(V& u, V& v, const WTw& t, V q, V q4) {
  const V X = csub(add(u, v), q4);
  v = wmul<I>(add(sub(u, v), q4), t, q);
  u = X;
}

template <bool I>
struct WLast {  // the last stage: X*ninv, (U - V + 4q)*lastW, then the output step
  WTw ni, lw;
  V q, q2, q4;
  bool lazy;
  // off: a multiple of q at least V.
  inline void operator()(V& u, V& v, V off) const {
    const V X = wmul<I>(add(u, v), ni, q), Y = wmul<I>(add(sub(u, v), off), lw, q);
    u = finish(csub(X, q2), q, lazy);
    v = finish(csub(Y, q2), q, lazy);
  }
  inline void operator()(V& u, V& v) const { (*this)(u, v, q4); }
};

// (u, v) -> (u + v, (u - v + off)*w in [0, 4q)), off a multiple of q at least v.
template <bool I>
inline void wibfL(V& u, V& v, const WTw& t, V q, V off) {
  const V X = add(u, v);
  v = wmul<I>(add(sub(u, v), off), t, q);
  u = X;
}

template <bool I, int NB>
void wihead(const uint64_t* in, uint64_t* out, const NTTArgs& a, const Tw<I>& tw, V q, V q4,
            const WLast<I>* last) {
  const size_t N = a.N;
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
      wibf<I>(x[2 * i], x[2 * i + 1], tw.lanes(h1 + b / 2 + 8 * i), q, q4);
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      y[2 * i] = _mm512_unpacklo_epi64(x[2 * i], x[2 * i + 1]);
      y[2 * i + 1] = _mm512_unpackhi_epi64(x[2 * i], x[2 * i + 1]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      wibf<I>(y[2 * i], y[2 * i + 1], tw.spread(h2 + b / 4 + 4 * i, 0x0f, p2), q, q4);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      x[2 * i] = _mm512_permutex2var_epi64(y[2 * i], i4u, y[2 * i + 1]);
      x[2 * i + 1] = _mm512_permutex2var_epi64(y[2 * i], i4v, y[2 * i + 1]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < NB; i++) {
      wibf<I>(x[2 * i], x[2 * i + 1], tw.spread(h4 + b / 8 + 2 * i, 0x03, p4), q, q4);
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
      for (int i = 0; i < NB; i++) wibf<I>(y[2 * i], y[2 * i + 1], tw.at(h8 + b / 16 + i), q, q4);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 2 * NB; i++) st(out + b + 8 * i, y[i]);
  }
}

// Stages t, 2t, 4t (t >= 8) in one pass, in place; `last`: the stage 4t is
// the last. Every sum is brought below 4q as it is made, or with `Deferred`
// (q < 2^59: 32q fits a word) left unreduced inside the pass: from inputs
// below 4q, x0 ends below 32q, x1 below 16q, x2 and x3 below 8q (each sum
// doubles its inputs' bound, each product restarts at 4q), and they are
// brought below 4q at the end: seven conditional subtractions instead of
// twelve.
template <bool I, bool Deferred>
void wipass3(uint64_t* out, size_t N, size_t t, const Tw<I>& tw, V q, V q4, const WLast<I>* last) {
  const size_t h = N / (2 * t);  // groups of stage t
  const V q8 = add(q4, q4), q16 = add(q8, q8);
  // off: a multiple of q at least v (used when deferring).
  const auto bf = [q, q4](V& u, V& v, const WTw& tw, V off) {
    if constexpr (Deferred) {
      wibfL<I>(u, v, tw, q, off);
    } else {
      wibf<I>(u, v, tw, q, q4);
    }
  };
  const auto lastBf = [last](V& u, V& v, V off) {
    if constexpr (Deferred) {
      (*last)(u, v, off);
    } else {
      (*last)(u, v);
    }
  };
  for (size_t j = 0; j < h / 4; j++) {
    const WTw a0 = tw.at(h + 4 * j), a1 = tw.at(h + 4 * j + 1);
    const WTw a2 = tw.at(h + 4 * j + 2), a3 = tw.at(h + 4 * j + 3);
    const WTw b0 = tw.at(h / 2 + 2 * j), b1 = tw.at(h / 2 + 2 * j + 1);
    const WTw c = last != nullptr ? b0 : tw.at(h / 4 + j);
    uint64_t* o = out + 8 * j * t;
    for (size_t k = 0; k < t; k += 8) {
      V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
      V x4 = ld(o + k + 4 * t), x5 = ld(o + k + 5 * t), x6 = ld(o + k + 6 * t), x7 = ld(o + k + 7 * t);
      bf(x0, x1, a0, q4);  // deferred: x0, x2, x4, x6 below 8q
      bf(x2, x3, a1, q4);
      bf(x4, x5, a2, q4);
      bf(x6, x7, a3, q4);
      bf(x0, x2, b0, q8);  // deferred: x0, x4 below 16q; x1, x5 below 8q
      bf(x1, x3, b0, q4);
      bf(x4, x6, b1, q8);
      bf(x5, x7, b1, q4);
      if (last != nullptr) {
        lastBf(x0, x4, q16);
        lastBf(x1, x5, q8);
        lastBf(x2, x6, q4);
        lastBf(x3, x7, q4);
      } else {
        bf(x0, x4, c, q16);
        bf(x1, x5, c, q8);
        bf(x2, x6, c, q4);
        bf(x3, x7, c, q4);
        if constexpr (Deferred) {
          x0 = csub(csub(csub(x0, q16), q8), q4);
          x1 = csub(csub(x1, q8), q4);
          x2 = csub(x2, q4);
          x3 = csub(x3, q4);
        }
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
template <bool I>
void wipass2(uint64_t* out, size_t N, size_t t, const Tw<I>& tw, V q, V q4, const WLast<I>* last) {
  const size_t h = N / (2 * t);
  for (size_t j = 0; j < h / 2; j++) {
    const WTw a0 = tw.at(h + 2 * j), a1 = tw.at(h + 2 * j + 1);
    const WTw b = last != nullptr ? a0 : tw.at(h / 2 + j);
    uint64_t* o = out + 4 * j * t;
    for (size_t k = 0; k < t; k += 8) {
      V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
      wibf<I>(x0, x1, a0, q, q4);
      wibf<I>(x2, x3, a1, q, q4);
      if (last != nullptr) {
        (*last)(x0, x2);
        (*last)(x1, x3);
      } else {
        wibf<I>(x0, x2, b, q, q4);
        wibf<I>(x1, x3, b, q, q4);
      }
      st(o + k, x0);
      st(o + k + t, x1);
      st(o + k + 2 * t, x2);
      st(o + k + 3 * t, x3);
    }
  }
}

}  // namespace

namespace {

template <bool I>
void backwardWideAll(const uint64_t* in, uint64_t* out, const NTTArgs& a, const Tw<I>& tw, const WTw& ni,
                     const WTw& lw, bool lazy) {
  const size_t N = a.N;
  const V q = bc(a.q), q4 = bc(4 * a.q);
  const WLast<I> last{ni, lw, q, bc(2 * a.q), q4, lazy};
  if (N == 16) return wihead<I, 1>(in, out, a, tw, q, q4, &last);
  if (N >= 64) {
    wihead<I, 4>(in, out, a, tw, q, q4, nullptr);
  } else {
    wihead<I, 2>(in, out, a, tw, q, q4, nullptr);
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
    const WLast<I>* l = rem == 0 ? &last : nullptr;
    if (k == 3 && unreduced) {
      wipass3<I, true>(out, N, t, tw, q, q4, l);
    } else if (k == 3) {
      wipass3<I, false>(out, N, t, tw, q, q4, l);
    } else if (k == 2) {
      wipass2<I>(out, N, t, tw, q, q4, l);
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

void BackwardWide(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool lazy) {
  if (a.s52 != nullptr) {
    return backwardWideAll<true>(in, out, a, Tw<true>{a.w, a.s52, a.h52},
                                 {bc(a.ninv), bc(a.ninvS52[0]), bc(a.ninvS52[1])},
                                 {bc(a.lastW), bc(a.lastWS52[0]), bc(a.lastWS52[1])}, lazy);
  }
  backwardWideAll<false>(in, out, a, Tw<false>{a.w, a.ws, nullptr}, wtwV(bc(a.ninv), bc(a.ninvS)),
                         wtwV(bc(a.lastW), bc(a.lastWS)), lazy);
}

}  // namespace zelkfhe::ring::simd::avx512
