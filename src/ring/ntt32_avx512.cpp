// AVX-512 transforms of the standard ring layout over sixteen 32-bit lanes,
// for q < 2^31 and N >= 128. Shoup products with 32-bit twiddles: the high
// half of y*ws from two even/odd 32x32-bit multiplies, the low halves of y*w
// and qt*q from 32-bit multiplies.
//
// Passes (forward): the stages t = N/2, N/4 on 64-bit loads packed to 32-bit
// lanes; the stages N/8 >= t >= 64 in memory, two per pass where possible;
// the stages t = 32 .. 1 in registers on blocks of 64 elements (t = 16 .. 1
// on blocks of 32 for N = 128), unpacked to 64-bit words on store. The
// backward transform runs the same passes in the opposite order, N^-1 merged
// into its last stage.
//
// Value ranges (the schedules come with the arguments): forward values start
// below 4q and grow by 2q per stage; U is reduced first only where the next
// stage would leave 32 bits, and the output is reduced once at the end (below
// 8q, or to [0, q) by a Barrett step). Backward values start below 2q; the
// sum of a butterfly is left unreduced while the stage after it still fits
// 32 bits. For 2^30 <= q < 2^31 every value stays in [0, 2q) (additions with
// a borrow correction). Where the table allows it (small q against N, see
// NTT32Table::sgn), the forward transform instead runs on signed lanes with
// centred twiddles: U + T, U - T with T in (-q/4, 5q/4), neither offsets nor
// corrections, and min(x, x + C) brings the output to [0, 2^32) before the
// reductions.
//
// In place: the packed row lives inside the output array (ntt_simd.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "ring/ntt32_tables.h"
#include "ring/ntt_simd.h"

namespace zelkfhe::ring::simd::avx512 {

namespace {

using V = __m512i;

inline V ld(const uint32_t* p) { return _mm512_loadu_si512(p); }
inline void st(uint32_t* p, V v) { _mm512_storeu_si512(p, v); }
inline V bc(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V sub(V a, V b) { return _mm512_sub_epi32(a, b); }
// a >= m ? a - m : a
inline V csub(V a, V m) { return _mm512_min_epu32(a, sub(a, m)); }

// y*w - floor(y*ws / 2^32)*q in [0, 2q) for y < 2^32; wso holds ws of the
// odd lanes in the even positions (for broadcast twiddles wso = ws).
inline V mulS(V y, V w, V ws, V wso, V q) {
  const V pe = _mm512_mul_epu32(y, ws);
  const V po = _mm512_mul_epu32(_mm512_srli_epi64(y, 32), wso);
  const V qt = _mm512_mask_shuffle_epi32(po, 0x5555, pe, _MM_PERM_CDAB);
  return sub(_mm512_mullo_epi32(y, w), _mm512_mullo_epi32(qt, q));
}

// The signed form of mulS for |y| < 2^31, centred w and ws = round(w * 2^32
// / q) (signed): y*w - floor(y*ws / 2^32)*q, in (-e, 1 + e)*q for
// e = |y| / 2^33 (ntt32_tables.cpp).
inline V mulSS(V y, V w, V ws, V wso, V q) {
  const V pe = _mm512_mul_epi32(y, ws);
  const V po = _mm512_mul_epi32(_mm512_srli_epi64(y, 32), wso);
  const V qt = _mm512_mask_shuffle_epi32(po, 0x5555, pe, _MM_PERM_CDAB);
  return sub(_mm512_mullo_epi32(y, w), _mm512_mullo_epi32(qt, q));
}

// x mod q for x < 2^32 (m = floor(2^32 / q)): x - floor(x*m / 2^32)*q lies
// in [0, 2q).
inline V barrett(V x, V m, V q) {
  const V pe = _mm512_mul_epu32(x, m);
  const V po = _mm512_mul_epu32(_mm512_srli_epi64(x, 32), m);
  const V qt = _mm512_mask_shuffle_epi32(po, 0x5555, pe, _MM_PERM_CDAB);
  return csub(sub(x, _mm512_mullo_epi32(qt, q)), q);
}

// Twiddle (w, ws, wso) of one butterfly vector.
struct Tw {
  V w, ws, wso;
};
inline Tw tb(const uint32_t* W, const uint32_t* WS, size_t i) {
  const V s = bc(WS[i]);
  return {bc(W[i]), s, s};
}
// (wso from ws by a shift: one load less per butterfly, and a third less of
// the per-lane tables in the cache.)
inline Tw tl(const NTT32Args& a, size_t off) {
  const V s = ld(a.tws + off);
  return {ld(a.tw + off), s, _mm512_srli_epi64(s, 32)};
}

// Small moduli (4q <= 2^32): Harvey butterflies.
struct Small {
  static constexpr bool kBig = false, kSgn = false;
  // U (reduced by c first when corr) + T, U - T + 2q, T = V*w in [0, 2q).
  static inline void fwd(V& u, V& v, const Tw& t, V q, V q2, bool corr, V c) {
    const V U = corr ? csub(u, c) : u;
    const V T = mulS(v, t.w, t.ws, t.wso, q);
    u = add(U, T);
    v = sub(add(U, q2), T);
  }
  static inline V sum(V u, V v, V q2) { return csub(add(u, v), q2); }  // [0, 2q)
  static inline V diff(V u, V v, V q2) { return add(sub(u, v), q2); }  // (0, 4q)
};

// 2^30 <= q < 2^31: sums and differences kept in [0, 2q) without leaving
// 32 bits.
struct Big {
  static constexpr bool kBig = true, kSgn = false;
  static inline V sum(V a, V b, V q2) {
    const V d = sub(q2, b);  // (0, 2q]
    const V r = sub(a, d);
    return _mm512_mask_add_epi32(r, _mm512_cmplt_epu32_mask(a, d), r, q2);
  }
  static inline V diff(V a, V b, V q2) {
    const V r = sub(a, b);
    return _mm512_mask_add_epi32(r, _mm512_cmplt_epu32_mask(a, b), r, q2);
  }
  static inline void fwd(V& u, V& v, const Tw& t, V q, V q2, bool, V) {
    const V T = mulS(v, t.w, t.ws, t.wso, q);
    const V U = u;
    u = sum(U, T, q2);
    v = diff(U, T, q2);
  }
};

// The signed forward schedule: U + T, U - T on signed lanes (no offsets, no
// corrections; the table guarantees the range).
struct Sgn {
  static constexpr bool kBig = false, kSgn = true;
  static inline void fwd(V& u, V& v, const Tw& t, V q, V, bool, V) {
    const V T = mulSS(v, t.w, t.ws, t.wso, q);
    const V U = u;
    u = add(U, T);
    v = sub(U, T);
  }
};

// A backward stage: values below bq (a multiple of q, 2q for Big) on entry;
// `skip`: the sum is not reduced (the schedule leaves room for it).
struct St {
  V bq;
  bool skip;
};

// The skips of a run of stages as template arguments (Sk: the sum left
// unreduced, known at compile time, so that no flag is tested in the loops).
template <class B, bool Sk>
inline V bsum(V u, V v, V bq) {
  if (B::kBig) return B::sum(u, v, bq);
  return Sk ? add(u, v) : csub(add(u, v), bq);
}
template <class B>
inline V bdiff(V u, V v, V bq) {
  return B::diff(u, v, bq);
}

template <class B, bool Sk>
inline void inv(V& u, V& v, const Tw& t, V q, V bq) {
  const V X = bsum<B, Sk>(u, v, bq);
  v = mulS(bdiff<B>(u, v, bq), t.w, t.ws, t.wso, q);
  u = X;
}

// The per-lane twiddles of the backward register stages, wso loaded (the
// shift it saves is one vector operation per butterfly).
inline Tw tlb(const NTT32Args& a, size_t off) { return {ld(a.tw + off), ld(a.tws + off), ld(a.twso + off)}; }

// 16 words (values below 2^32) to 16 lanes.
inline V pack(const uint64_t* p, V evenIdx) {
  return _mm512_permutex2var_epi32(_mm512_loadu_si512(p), evenIdx, _mm512_loadu_si512(p + 8));
}
// 16 words in [0, 4q) to 16 lanes in [0, 2q).
inline V packReduce(const uint64_t* p, V evenIdx, V q2w) {
  V a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 8);
  a = _mm512_min_epu64(a, _mm512_sub_epi64(a, q2w));
  b = _mm512_min_epu64(b, _mm512_sub_epi64(b, q2w));
  return _mm512_permutex2var_epi32(a, evenIdx, b);
}
// 16 lanes to 16 words.
inline void unpack(uint64_t* p, V x, V loIdx, V hiIdx) {
  _mm512_storeu_si512(p, _mm512_maskz_permutexvar_epi32(0x5555, loIdx, x));
  _mm512_storeu_si512(p + 8, _mm512_maskz_permutexvar_epi32(0x5555, hiIdx, x));
}

inline V evenIndex() { return _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0); }
inline V spreadIndex(int base) {
  return _mm512_set_epi32(0, base + 7, 0, base + 6, 0, base + 5, 0, base + 4, 0, base + 3, 0, base + 2, 0, base + 1, 0,
                          base);
}

// The shuffles between the in-register stages (self-inverse pairs, see
// NTTTable::Finalize for the element positions they produce).
inline void s1(V& u, V& v) {  // t = 16 -> t = 8 layout and back
  const V a = _mm512_shuffle_i64x2(u, v, 0x44), b = _mm512_shuffle_i64x2(u, v, 0xEE);
  u = a;
  v = b;
}
inline void s2(V& u, V& v) {  // t = 8 <-> t = 4
  const V iu = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), iv = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const V a = _mm512_permutex2var_epi64(u, iu, v), b = _mm512_permutex2var_epi64(u, iv, v);
  u = a;
  v = b;
}
inline void s3(V& u, V& v) {  // t = 4 <-> t = 2
  const V a = _mm512_unpacklo_epi64(u, v), b = _mm512_unpackhi_epi64(u, v);
  u = a;
  v = b;
}
inline void s4f(V& u, V& v) {  // t = 2 -> t = 1
  const __m512 x = _mm512_castsi512_ps(u), y = _mm512_castsi512_ps(v);
  u = _mm512_castps_si512(_mm512_shuffle_ps(x, y, 0x88));
  v = _mm512_castps_si512(_mm512_shuffle_ps(x, y, 0xDD));
}
inline void s4b(V& u, V& v) {  // t = 1 -> t = 2
  const V a = _mm512_unpacklo_epi32(u, v), b = _mm512_unpackhi_epi32(u, v);
  u = a;
  v = b;
}

// Packed offset of element j (a multiple of 16): quarters N/2 lanes apart
// inside a row of 64-bit words, or contiguous (O32: the row of 32-bit words
// that the transform leaves its output in). (N is a power of two: by shifts,
// not by a division on the address path of every block.)
template <bool O32>
inline size_t poff(size_t j, size_t N) {
  const int l = __builtin_ctzll(N) - 2;  // Q = N/4 = 2^l
  return (j >> l) * (O32 ? (N / 4) : (N / 2)) + (j & ((size_t{1} << l) - 1));
}

// ---------------------------------------------------------------- forward

// Dig: the input is replaced by its digit (x >> shift) & mask on loading.
template <class B, bool Dig, bool O32>
void fwdFirst(const uint64_t* in, uint32_t* P, const NTT32Args& a, V q, V q2, V dsh, V dmask) {
  const size_t N = a.N, Q = N / 4, QS = O32 ? Q : N / 2;
  const V even = evenIndex(), q2w = _mm512_set1_epi64(2 * static_cast<long long>(a.q));
  const Tw t1 = tb(a.w, a.ws, 1), t2 = tb(a.w, a.ws, 2), t3 = tb(a.w, a.ws, 3);
  const bool c1 = a.corr[0], c2 = a.corr[1];
  const V k1 = bc(a.corrC[0]), k2 = bc(a.corrC[1]);
  for (size_t i = 0; i < Q; i += 16) {
    V x0, x1, x2, x3;
    if (B::kBig) {
      x0 = packReduce(in + i, even, q2w);
      x1 = packReduce(in + Q + i, even, q2w);
      x2 = packReduce(in + 2 * Q + i, even, q2w);
      x3 = packReduce(in + 3 * Q + i, even, q2w);
    } else {
      x0 = pack(in + i, even);
      x1 = pack(in + Q + i, even);
      x2 = pack(in + 2 * Q + i, even);
      x3 = pack(in + 3 * Q + i, even);
    }
    if (Dig) {
      x0 = _mm512_and_si512(_mm512_srlv_epi32(x0, dsh), dmask);
      x1 = _mm512_and_si512(_mm512_srlv_epi32(x1, dsh), dmask);
      x2 = _mm512_and_si512(_mm512_srlv_epi32(x2, dsh), dmask);
      x3 = _mm512_and_si512(_mm512_srlv_epi32(x3, dsh), dmask);
    }
    B::fwd(x0, x2, t1, q, q2, c1, k1);
    B::fwd(x1, x3, t1, q, q2, c1, k1);
    B::fwd(x0, x1, t2, q, q2, c2, k2);
    B::fwd(x2, x3, t3, q, q2, c2, k2);
    st(P + i, x0);
    st(P + QS + i, x1);
    st(P + 2 * QS + i, x2);
    st(P + 3 * QS + i, x3);
  }
}

// Stage s (m groups, distance t) and, when `two`, stage s + 1, in memory.
template <class B, bool C1, bool C2, bool O32>
void fwdMem(uint32_t* P, const NTT32Args& a, size_t m, size_t t, int s, bool two, V q, V q2) {
  const size_t N = a.N;
  const V k1 = bc(a.corrC[s]), k2 = bc(two ? a.corrC[s + 1] : 0);
  for (size_t j = 0; j < m; j++) {
    uint32_t* o = P + poff<O32>(2 * j * t, N);
    const Tw t1 = tb(a.w, a.ws, m + j);
    if (two) {
      const size_t h = t / 2;
      const Tw ta = tb(a.w, a.ws, 2 * m + 2 * j), tbb = tb(a.w, a.ws, 2 * m + 2 * j + 1);
      for (size_t k = 0; k < h; k += 16) {
        V x0 = ld(o + k), x1 = ld(o + k + h), x2 = ld(o + k + t), x3 = ld(o + k + t + h);
        B::fwd(x0, x2, t1, q, q2, C1, k1);
        B::fwd(x1, x3, t1, q, q2, C1, k1);
        B::fwd(x0, x1, ta, q, q2, C2, k2);
        B::fwd(x2, x3, tbb, q, q2, C2, k2);
        st(o + k, x0);
        st(o + k + h, x1);
        st(o + k + t, x2);
        st(o + k + t + h, x3);
      }
    } else {
      for (size_t k = 0; k < t; k += 16) {
        V u = ld(o + k), v = ld(o + k + t);
        B::fwd(u, v, t1, q, q2, C1, k1);
        st(o + k, u);
        st(o + k + t, v);
      }
    }
  }
}

template <class B, bool O32>
void fwdMemDispatch(uint32_t* P, const NTT32Args& a, size_t m, size_t t, int s, bool two, V q, V q2) {
  const bool c1 = a.corr[s], c2 = two && a.corr[s + 1];
  if (c1) {
    if (c2) return fwdMem<B, true, true, O32>(P, a, m, t, s, two, q, q2);
    return fwdMem<B, true, false, O32>(P, a, m, t, s, two, q, q2);
  }
  if (c2) return fwdMem<B, false, true, O32>(P, a, m, t, s, two, q, q2);
  fwdMem<B, false, false, O32>(P, a, m, t, s, two, q, q2);
}

// Forward state of the in-register stages: per-stage corrections and the
// final reductions.
struct FwdTailCtx {
  bool c[6];
  V k[6];
  V red[8];
  int nred;
  bool barrett;
  V bm;
  V o[4];   // 64-bit words: lane 2k of store o takes element 8o + k
  V o32[2];  // O32: lane k of store o takes element 16o + k
  V sC;  // signed schedule: the offset of the negative values
};

// Stages t = 16 .. 1 of the K blocks of 32 elements b[k] held in (u[k],
// v[k]), the final reductions, and the unpacking stores (c[1..5] of the
// context): to 64-bit words (out a uint64_t row), or, with O32, to 32-bit
// words (out a uint32_t row: two stores per block instead of four). The
// blocks advance stage by stage so that their independent chains interleave.
template <class B, int K, bool O32>
// (Always inlined: the block arrays must stay in registers.)
__attribute__((always_inline)) inline void fwdBlocks32(V* u, V* v, const size_t* b, void* out, const NTT32Args& a,
                                                       const FwdTailCtx& x, V q, V q2) {
  const size_t nb = a.N / 32;
  for (int k = 0; k < K; k++) B::fwd(u[k], v[k], tb(a.w, a.ws, nb + b[k]), q, q2, x.c[1], x.k[1]);
  for (int k = 0; k < K; k++) {
    s1(u[k], v[k]);
    B::fwd(u[k], v[k], tl(a, (0 * nb + b[k]) * 16), q, q2, x.c[2], x.k[2]);
  }
  for (int k = 0; k < K; k++) {
    s2(u[k], v[k]);
    B::fwd(u[k], v[k], tl(a, (1 * nb + b[k]) * 16), q, q2, x.c[3], x.k[3]);
  }
  for (int k = 0; k < K; k++) {
    s3(u[k], v[k]);
    B::fwd(u[k], v[k], tl(a, (2 * nb + b[k]) * 16), q, q2, x.c[4], x.k[4]);
  }
  for (int k = 0; k < K; k++) {
    s4f(u[k], v[k]);
    B::fwd(u[k], v[k], tl(a, (3 * nb + b[k]) * 16), q, q2, x.c[5], x.k[5]);
  }
  for (int k = 0; k < K; k++) {
    V uu = u[k], vv = v[k];
    if (B::kSgn) {
      uu = _mm512_min_epu32(uu, add(uu, x.sC));
      vv = _mm512_min_epu32(vv, add(vv, x.sC));
    }
    if (x.barrett) {
      uu = barrett(uu, x.bm, q);
      vv = barrett(vv, x.bm, q);
    }
    for (int i = 0; i < x.nred; i++) {
      uu = csub(uu, x.red[i]);
      vv = csub(vv, x.red[i]);
    }
    if constexpr (O32) {
      uint32_t* o = static_cast<uint32_t*>(out) + 32 * b[k];
      _mm512_storeu_si512(o, _mm512_permutex2var_epi32(uu, x.o32[0], vv));
      _mm512_storeu_si512(o + 16, _mm512_permutex2var_epi32(uu, x.o32[1], vv));
    } else {
      uint64_t* o = static_cast<uint64_t*>(out) + 32 * b[k];
      _mm512_storeu_si512(o, _mm512_maskz_permutex2var_epi32(0x5555, uu, x.o[0], vv));
      _mm512_storeu_si512(o + 8, _mm512_maskz_permutex2var_epi32(0x5555, uu, x.o[1], vv));
      _mm512_storeu_si512(o + 16, _mm512_maskz_permutex2var_epi32(0x5555, uu, x.o[2], vv));
      _mm512_storeu_si512(o + 24, _mm512_maskz_permutex2var_epi32(0x5555, uu, x.o[3], vv));
    }
  }
}

// The in-register stages from s0 (t = 32 when `wide`, on blocks of 64, else
// t = 16 on blocks of 32) to the end; blocks downwards.
template <class B, bool AnyCorr, bool O32>
void fwdTail(uint32_t* P, void* out, const NTT32Args& a, int s0, bool wide, V q, V q2, uint32_t offC) {
  const size_t N = a.N;
  FwdTailCtx x;
  const int first = wide ? 0 : 1;
  for (int i = 0; i < 6; i++) {
    x.c[i] = AnyCorr && i >= first && a.corr[s0 + i - first];
    x.k[i] = bc(i >= first ? a.corrC[s0 + i - first] : 0);
  }
  x.nred = a.nred;
  for (int i = 0; i < x.nred; i++) x.red[i] = bc(a.red[i]);
  x.barrett = a.barrett;
  x.bm = bc(a.barrettM);
  for (int i = 0; i < 4; i++) x.o[i] = ld(a.unpackIdx + 16 * i);
  for (int i = 0; i < 2; i++) x.o32[i] = _mm512_permutex2var_epi32(x.o[2 * i], evenIndex(), x.o[2 * i + 1]);
  x.sC = bc(offC);
  if (!wide) {
    Prefetcher(a, 1).rest();
    for (size_t b = N / 32; b-- > 0;) {
      const uint32_t* src = P + poff<O32>(32 * b, N);
      V u[1] = {ld(src)}, v[1] = {ld(src + 16)};
      fwdBlocks32<B, 1, O32>(u, v, &b, out, a, x, q, q2);
    }
    return;
  }
  // Two blocks of 64 at a time (n64 is even): four independent chains per
  // stage hide the latency of the multiplies.
  const size_t n64 = N / 64;
  Prefetcher pf(a, n64 / 2);
  for (size_t b = n64; b > 0;) {
    b -= 2;
    pf.step();
    V u[4], v[4];
    size_t bs[4];
    for (size_t h = 0; h < 2; h++) {
      const size_t bb = b + 1 - h;
      const uint32_t* src = P + poff<O32>(64 * bb, N);
      V r0 = ld(src), r1 = ld(src + 16), r2 = ld(src + 32), r3 = ld(src + 48);
      const Tw t = tb(a.w, a.ws, n64 + bb);
      B::fwd(r0, r2, t, q, q2, x.c[0], x.k[0]);
      B::fwd(r1, r3, t, q, q2, x.c[0], x.k[0]);
      u[2 * h] = r2, v[2 * h] = r3, bs[2 * h] = 2 * bb + 1;
      u[2 * h + 1] = r0, v[2 * h + 1] = r1, bs[2 * h + 1] = 2 * bb;
    }
    // Every block read before any is stored (in place, downwards).
    fwdBlocks32<B, 4, O32>(u, v, bs, out, a, x, q, q2);
  }
  pf.rest();
}

// out: a row of N 64-bit words, or with O32 of N 32-bit words.
template <class B, bool Dig, bool O32 = false>
void forward(const uint64_t* in, void* out, const NTT32Args& a, uint32_t shift, uint32_t mask, uint32_t offC = 0) {
  const size_t N = a.N;
  int L = 0;
  while ((size_t{1} << L) < N) L++;
  const V q = bc(a.q), q2 = bc(2 * a.q);
  uint32_t* P = static_cast<uint32_t*>(out);
  fwdFirst<B, Dig, O32>(in, P, a, q, q2, bc(shift), bc(mask));
  // Memory stages s = 2 .. last (t = N/8 .. 64, or .. 32 for N = 128).
  const bool wide = N >= 256;
  const int last = wide ? L - 7 : L - 6;
  int s = 2;
  size_t m = 4, t = N / 8;
  for (; s + 1 <= last; s += 2, m <<= 2, t >>= 2) fwdMemDispatch<B, O32>(P, a, m, t, s, true, q, q2);
  if (s == last) {
    fwdMemDispatch<B, O32>(P, a, m, t, s, false, q, q2);
    s++;
  }
  bool any = false;
  for (int i = s; i < L; i++) any = any || a.corr[i];
  if (any) {
    fwdTail<B, true, O32>(P, out, a, s, wide, q, q2, offC);
  } else {
    fwdTail<B, false, O32>(P, out, a, s, wide, q, q2, offC);
  }
}

// ---------------------------------------------------------------- backward

// Whether stage i of a run starting with K0 skipped stages leaves its sum
// unreduced (the tables skip a prefix of the stages, then none but the
// last; K0 < 0: the run's flags at run time).
template <int K0>
inline bool skipAt(const St* S, int i) {
  return K0 < 0 ? S[i].skip : i < K0;
}

// Stages t = 1 .. 16 of the K blocks of 32 words b[k], packed into (u[k],
// v[k]), stage by stage.
template <class B, int K, int K0>
__attribute__((always_inline)) inline void bwdBlocks32(const uint64_t* in, const size_t* b, V* u, V* v,
                                                       const NTT32Args& a, V even, V pu, V pv, V q, const St* S) {
  const size_t nb = a.N / 32;
#define ZELK_INV(k, T, i)                                              \
  if (skipAt<K0>(S, i)) {                                             \
    inv<B, true>(u[k], v[k], T, q, S[i].bq);                          \
  } else {                                                            \
    inv<B, false>(u[k], v[k], T, q, S[i].bq);                         \
  }
  for (int k = 0; k < K; k++) {
    const uint64_t* x = in + 32 * b[k];
    const V p0 = pack(x, even), p1 = pack(x + 16, even);
    u[k] = _mm512_permutex2var_epi32(p0, pu, p1);
    v[k] = _mm512_permutex2var_epi32(p0, pv, p1);
    ZELK_INV(k, tl(a, (3 * nb + b[k]) * 16), 0)
  }
  for (int k = 0; k < K; k++) {
    s4b(u[k], v[k]);
    ZELK_INV(k, tl(a, (2 * nb + b[k]) * 16), 1)
  }
  for (int k = 0; k < K; k++) {
    s3(u[k], v[k]);
    ZELK_INV(k, tl(a, (1 * nb + b[k]) * 16), 2)
  }
  for (int k = 0; k < K; k++) {
    s2(u[k], v[k]);
    ZELK_INV(k, tl(a, (0 * nb + b[k]) * 16), 3)
  }
  for (int k = 0; k < K; k++) {
    s1(u[k], v[k]);
    ZELK_INV(k, tb(a.w, a.ws, nb + b[k]), 4)
  }
#undef ZELK_INV
}

// Stages t = 1 .. 16 (and 32 when `wide`, on blocks of 64), packing; blocks
// upwards.
template <class B, int K0>
void bwdFirst(const uint64_t* in, uint32_t* P, const NTT32Args& a, bool wide, V q, const St* S) {
  const size_t N = a.N;
  const V even = evenIndex(), pu = ld(a.packIdx), pv = ld(a.packIdx + 16);
  if (!wide) {
    for (size_t b = 0; b < N / 32; b++) {
      V u[1], v[1];
      bwdBlocks32<B, 1, K0>(in, &b, u, v, a, even, pu, pv, q, S);
      uint32_t* dst = P + poff<false>(32 * b, N);
      st(dst, u[0]);
      st(dst + 16, v[0]);
    }
    return;
  }
  // Two blocks of 64 at a time (n64 is even), as in the forward tail.
  const size_t n64 = N / 64;
  const bool sk5 = skipAt<K0>(S, 5);
  for (size_t b = 0; b < n64; b += 2) {
    V u[4], v[4];
    const size_t bs[4] = {2 * b, 2 * b + 1, 2 * b + 2, 2 * b + 3};
    bwdBlocks32<B, 4, K0>(in, bs, u, v, a, even, pu, pv, q, S);
    for (size_t h = 0; h < 2; h++) {
      V r0 = u[2 * h], r1 = v[2 * h], r2 = u[2 * h + 1], r3 = v[2 * h + 1];
      const Tw t = tb(a.w, a.ws, n64 + b + h);
      if (sk5) {
        inv<B, true>(r0, r2, t, q, S[5].bq);
        inv<B, true>(r1, r3, t, q, S[5].bq);
      } else {
        inv<B, false>(r0, r2, t, q, S[5].bq);
        inv<B, false>(r1, r3, t, q, S[5].bq);
      }
      uint32_t* dst = P + poff<false>(64 * (b + h), N);
      st(dst, r0);
      st(dst + 16, r1);
      st(dst + 32, r2);
      st(dst + 48, r3);
    }
  }
}

// The first passes with the skips of their stages as template arguments.
template <class B>
void bwdFirstDispatch(const uint64_t* in, uint32_t* P, const NTT32Args& a, bool wide, V q, const St* S) {
  const int n = wide ? 6 : 5;
  int k0 = 0;
  while (k0 < n && S[k0].skip) k0++;
  for (int i = k0; i < n; i++)
    if (S[i].skip) return bwdFirst<B, -1>(in, P, a, wide, q, S);
  if (B::kBig) return bwdFirst<B, 0>(in, P, a, wide, q, S);  // (Big ignores the skips)
  switch (k0) {
    case 0: return bwdFirst<B, 0>(in, P, a, wide, q, S);
    case 1: return bwdFirst<B, 1>(in, P, a, wide, q, S);
    case 2: return bwdFirst<B, 2>(in, P, a, wide, q, S);
    case 3: return bwdFirst<B, 3>(in, P, a, wide, q, S);
    case 4: return bwdFirst<B, 4>(in, P, a, wide, q, S);
    case 5: return bwdFirst<B, 5>(in, P, a, wide, q, S);
    default: return bwdFirst<B, 6>(in, P, a, wide, q, S);
  }
}

// Stage of distance t (h groups) and, when Two, the stage 2t, in memory
// (Sk1, Sk2: their skips).
template <class B, bool Two, bool Sk1, bool Sk2>
void bwdMem(uint32_t* P, const NTT32Args& a, size_t t, V q, const St* S) {
  const size_t N = a.N, h = N / (2 * t);
  int lt = 0;
  while ((size_t{1} << lt) < t) lt++;
  const V b1 = S[lt].bq;
  if (Two) {
    const V b2 = S[lt + 1].bq;
    for (size_t j = 0; j < h / 2; j++) {
      const Tw ta = tb(a.w, a.ws, h + 2 * j), tbb = tb(a.w, a.ws, h + 2 * j + 1), t2 = tb(a.w, a.ws, h / 2 + j);
      uint32_t* o = P + poff<false>(4 * j * t, N);
      for (size_t k = 0; k < t; k += 16) {
        V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
        inv<B, Sk1>(x0, x1, ta, q, b1);
        inv<B, Sk1>(x2, x3, tbb, q, b1);
        inv<B, Sk2>(x0, x2, t2, q, b2);
        inv<B, Sk2>(x1, x3, t2, q, b2);
        st(o + k, x0);
        st(o + k + t, x1);
        st(o + k + 2 * t, x2);
        st(o + k + 3 * t, x3);
      }
    }
    return;
  }
  for (size_t j = 0; j < h; j++) {
    const Tw tw = tb(a.w, a.ws, h + j);
    uint32_t* o = P + poff<false>(2 * j * t, N);
    for (size_t k = 0; k < t; k += 16) {
      V u = ld(o + k), v = ld(o + k + t);
      inv<B, Sk1>(u, v, tw, q, b1);
      st(o + k, u);
      st(o + k + t, v);
    }
  }
}

template <class B>
void bwdMemDispatch(uint32_t* P, const NTT32Args& a, size_t t, bool two, V q, const St* S) {
  int lt = 0;
  while ((size_t{1} << lt) < t) lt++;
  const bool s1 = !B::kBig && S[lt].skip, s2 = !B::kBig && two && S[lt + 1].skip;
  if (!two) {
    if (s1) return bwdMem<B, false, true, false>(P, a, t, q, S);
    return bwdMem<B, false, false, false>(P, a, t, q, S);
  }
  if (s1) {
    if (s2) return bwdMem<B, true, true, true>(P, a, t, q, S);
    return bwdMem<B, true, true, false>(P, a, t, q, S);
  }
  if (s2) return bwdMem<B, true, false, true>(P, a, t, q, S);
  bwdMem<B, true, false, false>(P, a, t, q, S);
}

// (0, 2q) when lazy (zero becomes q), else [0, q).
template <bool Lazy>
inline V finish(V x, V q) {
  if (Lazy) return _mm512_mask_mov_epi32(x, _mm512_cmpeq_epi32_mask(x, _mm512_setzero_si512()), q);
  return csub(x, q);
}

// Stages t = N/4 and N/2 (N^-1 merged), unpacking; downwards.
template <class B, bool Sk1, bool Sk2, bool Lazy>
void bwdLast(const uint32_t* P, uint64_t* out, const NTT32Args& a, V q, const St* S) {
  const size_t N = a.N, Q = N / 4;
  int L = 0;
  while ((size_t{1} << L) < N) L++;
  const V lo = spreadIndex(0), hi = spreadIndex(8);
  const V b1 = S[L - 2].bq, b2 = S[L - 1].bq;
  const Tw t2 = tb(a.w, a.ws, 2), t3 = tb(a.w, a.ws, 3);
  const Tw ni{bc(a.ninv), bc(a.ninvS), bc(a.ninvS)}, lw{bc(a.lastW), bc(a.lastWS), bc(a.lastWS)};
  for (size_t i = Q; i > 0;) {
    i -= 16;
    V x0 = ld(P + i), x1 = ld(P + N / 2 + i), x2 = ld(P + N + i), x3 = ld(P + 3 * N / 2 + i);
    inv<B, Sk1>(x0, x1, t2, q, b1);
    inv<B, Sk1>(x2, x3, t3, q, b1);
    const V y0 = mulS(bsum<B, Sk2>(x0, x2, b2), ni.w, ni.ws, ni.wso, q);
    const V y2 = mulS(bdiff<B>(x0, x2, b2), lw.w, lw.ws, lw.wso, q);
    const V y1 = mulS(bsum<B, Sk2>(x1, x3, b2), ni.w, ni.ws, ni.wso, q);
    const V y3 = mulS(bdiff<B>(x1, x3, b2), lw.w, lw.ws, lw.wso, q);
    unpack(out + i, finish<Lazy>(y0, q), lo, hi);
    unpack(out + Q + i, finish<Lazy>(y1, q), lo, hi);
    unpack(out + 2 * Q + i, finish<Lazy>(y2, q), lo, hi);
    unpack(out + 3 * Q + i, finish<Lazy>(y3, q), lo, hi);
  }
}

template <class B, bool Lazy>
void bwdLastDispatch(const uint32_t* P, uint64_t* out, const NTT32Args& a, V q, const St* S, int L) {
  const bool s1 = !B::kBig && S[L - 2].skip, s2 = !B::kBig && S[L - 1].skip;
  if (s1) {
    if (s2) return bwdLast<B, true, true, Lazy>(P, out, a, q, S);
    return bwdLast<B, true, false, Lazy>(P, out, a, q, S);
  }
  if (s2) return bwdLast<B, false, true, Lazy>(P, out, a, q, S);
  bwdLast<B, false, false, Lazy>(P, out, a, q, S);
}

template <class B>
void backward(const uint64_t* in, uint64_t* out, const NTT32Args& a, bool lazy) {
  const size_t N = a.N;
  const V q = bc(a.q);
  uint32_t* P = reinterpret_cast<uint32_t*>(out);
  int L = 0;
  while ((size_t{1} << L) < N) L++;
  St S[32];
  for (int i = 0; i < L; i++) S[i] = St{bc(a.bC[i]), a.bskip[i] != 0};
  const bool wide = N >= 256;
  bwdFirstDispatch<B>(in, P, a, wide, q, S);
  // Memory stages t = 64 (32 for N = 128) .. N/8.
  size_t t = wide ? 64 : 32;
  if ((L - (wide ? 8 : 7)) % 2 == 1) {  // an odd number of them: one single first
    bwdMemDispatch<B>(P, a, t, false, q, S);
    t <<= 1;
  }
  for (; 2 * t <= N / 8; t <<= 2) bwdMemDispatch<B>(P, a, t, true, q, S);
  if (lazy) return bwdLastDispatch<B, true>(P, out, a, q, S, L);
  bwdLastDispatch<B, false>(P, out, a, q, S, L);
}

}  // namespace

void ntt32Forward(const uint64_t* in, uint64_t* out, const NTT32Args& a) {
  if (a.big) return forward<Big, false>(in, out, a, 0, 0);
  forward<Small, false>(in, out, a, 0, 0);
}

void ntt32ForwardDigit(const uint64_t* in, uint64_t* out, const NTT32Args& a, int shift, uint32_t mask) {
  const uint32_t sh = static_cast<uint32_t>(shift);
  if (a.big) return forward<Big, true>(in, out, a, sh, mask);
  forward<Small, true>(in, out, a, sh, mask);
}

void ntt32ForwardSigned(const uint64_t* in, uint64_t* out, const NTT32Args& a, uint32_t offC, bool dig, int shift,
                        uint32_t mask) {
  if (dig) return forward<Sgn, true>(in, out, a, static_cast<uint32_t>(shift), mask, offC);
  forward<Sgn, false>(in, out, a, 0, 0, offC);
}

void ntt32ForwardDigit32(const uint64_t* in, uint32_t* out, const NTT32Args& a, uint32_t offC, bool sgn, int shift,
                         uint32_t mask) {
  const uint32_t sh = static_cast<uint32_t>(shift);
  if (sgn) return forward<Sgn, true, true>(in, out, a, sh, mask, offC);
  if (a.big) return forward<Big, true, true>(in, out, a, sh, mask);
  forward<Small, true, true>(in, out, a, sh, mask);
}

void ntt32Backward(const uint64_t* in, uint64_t* out, const NTT32Args& a, bool lazy) {
  if (a.big) return backward<Big>(in, out, a, lazy);
  backward<Small>(in, out, a, lazy);
}

}  // namespace zelkfhe::ring::simd::avx512
