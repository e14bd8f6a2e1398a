// AVX2 transforms of the standard ring: Harvey butterflies over Shoup
// twiddles, four 64-bit lanes; 32-bit twiddles for moduli below 2^30, 64-bit
// ones (products built from 32x32-bit multiplies) below 2^61. Stages with
// distance t >= 8 pair whole registers (two stages per pass where possible);
// the stages t = 4, 2, 1 run in registers on blocks of 8 words. Values stay
// below 4q in the forward transform (below 4q per stage more in the wide one,
// see forwardWide) and in the backward one below 2q (32-bit twiddles, or
// q >= 2^60), 4q (64-bit products below 2^60) or 8q between passes (the same
// with q < 2^59 and a canonical output; see backward).
#include <immintrin.h>

#include <type_traits>

#include "ring/ntt_simd.h"

namespace zelkfhe::ring::simd::avx2 {

namespace {

using V = __m256i;

inline V ld(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void st(uint64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline V bc(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
inline V add(V a, V b) { return _mm256_add_epi64(a, b); }
inline V sub(V a, V b) { return _mm256_sub_epi64(a, b); }
struct Mul32 {
  // a >= m ? a - m : a, for a, m < 2^32 held in 64-bit lanes: when a < m the
  // difference wraps and both of its halves exceed those of a.
  static inline V csub(V a, V m) { return _mm256_min_epu32(a, _mm256_sub_epi64(a, m)); }
  // y*w - floor(y*ws / 2^32)*q in [0, 2q) for y < 2^32.
  static inline V mul(V y, V w, V ws, V q) {
    V qt = _mm256_srli_epi64(_mm256_mul_epu32(y, ws), 32);
    return sub(_mm256_mul_epu32(y, w), _mm256_mul_epu32(qt, q));
  }
};

// y*w - qt*q mod 2^64 with qt = hi(y*ws) without the low-by-low partial
// product and its carries (at most 2 below the exact quotient, so the value
// lies in [0, 4q) for any y). The low 64 bits of each product are exact:
// y_lo*w_lo plus the cross terms mod 2^32 shifted up; the two cross terms of
// a product come from one 32-bit multiply of y with its halves swapped (the
// sum is the same whichever factor is swapped), and the cross terms of both
// products are summed in one register. y's swap also supplies y_hi to the
// quotient's products. (The swap of q and the upper half of a broadcast ws
// are loop invariants.)
inline V mul64L(V y, V w, V ws, V q) {
  const V qs = _mm256_shuffle_epi32(q, 0xB1);
  const V ys = _mm256_shuffle_epi32(y, 0xB1), wh = _mm256_srli_epi64(ws, 32);
  const V lh = _mm256_mul_epu32(y, wh), hl = _mm256_mul_epu32(ys, ws), hh = _mm256_mul_epu32(ys, wh);
  const V qt = add(hh, add(_mm256_srli_epi64(lh, 32), _mm256_srli_epi64(hl, 32)));
  // Both 32-bit halves of d added into the upper one (the lower one of the
  // shifted d is zero).
  const V d = _mm256_sub_epi32(_mm256_mullo_epi32(ys, w), _mm256_mullo_epi32(qt, qs));
  const V ds = _mm256_slli_epi64(d, 32);
  const V cross = add(ds, _mm256_blend_epi32(d, ds, 0x55));
  return add(sub(_mm256_mul_epu32(y, w), _mm256_mul_epu32(qt, q)), cross);
}

// mul64L for y < 2^32: y's upper half is zero, so are the quotient's
// partial products hl and hh and the cross terms y_hi*w_lo and qt_hi*q_lo
// (qt = lh >> 32 < 2^32); the same words from five multiplies. The two
// remaining cross terms are formed in the upper halves (y moved up; lh holds
// qt there, qhi is q with its lower half cleared).
inline V mul64S(V y, V w, V ws, V q, V qhi) {
  const V lh = _mm256_mul_epu32(y, _mm256_srli_epi64(ws, 32));
  const V qt = _mm256_srli_epi64(lh, 32);
  const V cross = _mm256_sub_epi32(_mm256_mullo_epi32(_mm256_slli_epi64(y, 32), w), _mm256_mullo_epi32(lh, qhi));
  return add(sub(_mm256_mul_epu32(y, w), _mm256_mul_epu32(qt, q)), cross);
}

struct Mul64 {
  // a >= m ? a - m : a, for a, m < 2^63: a - m is negative exactly when
  // a < m, and its sign bit selects a.
  static inline V csub(V a, V m) {
    const __m256d d = _mm256_castsi256_pd(sub(a, m));
    return _mm256_castpd_si256(_mm256_blendv_pd(d, _mm256_castsi256_pd(a), d));
  }
  // mul64L brought to [0, 2q) by one conditional subtraction of 2q (a
  // congruent value, which is all the butterflies need).
  static inline V mul(V y, V w, V ws, V q) { return csub(mul64L(y, w, ws, q), add(q, q)); }
};

// a >= m ? a - m : a for any words (unsigned comparison).
inline V csubU(V a, V m) {
  const V sign = bc(uint64_t{1} << 63);
  const V lt = _mm256_cmpgt_epi64(_mm256_xor_si256(m, sign), _mm256_xor_si256(a, sign));
  return sub(a, _mm256_andnot_si256(lt, m));
}

// The inverse butterflies over mul64L keep every value below 4q (csub and
// the values below 8q stay under 2^63 for q < 2^60).
struct Mul64L {
  static inline V csub(V a, V m) { return Mul64::csub(a, m); }
  static inline V mul(V y, V w, V ws, V q) { return mul64L(y, w, ws, q); }
};

// Wide butterfly (see forwardWide): (U + T, U + 4q - T), T = V*w in [0, 4q).
inline void fwdW(V& u, V& v, V w, V ws, V q, V q4) {
  V T = mul64L(v, w, ws, q);
  v = sub(add(u, q4), T);
  u = add(u, T);
}

// The same for V < 2^32 (qhi: see mul64S).
inline void fwdWS(V& u, V& v, V w, V ws, V q, V q4, V qhi) {
  V T = mul64S(v, w, ws, q, qhi);
  v = sub(add(u, q4), T);
  u = add(u, T);
}

template <class M>
inline void fwd(V& u, V& v, V w, V ws, V q, V q2) {
  V U = M::csub(u, q2);
  V T = M::mul(v, w, ws, q);
  u = add(U, T);
  v = sub(add(U, q2), T);
}

// {p[0], p[0], p[1], p[1]}
inline V tw2(const uint64_t* p) { return _mm256_blend_epi32(bc(p[0]), bc(p[1]), 0xF0); }

// The forward stages of distance t >= 8, in memory (two per pass where
// possible), with butterfly bf(u, v, w, ws); the first pass reads its words
// with load0(p) and runs the first stage with bf0. Returns where the register
// stages (t = 4, 2, 1) read from.
template <class L, class B0, class B>
const uint64_t* forwardMemoryStages(const uint64_t* in, uint64_t* out, const NTTArgs& a, L load0, B0 bf0, B bf,
                                    Prefetcher* pf = nullptr) {
  const size_t N = a.N;
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  // Two stages (t, t/2) over m groups from src.
  auto pair = [&](auto first, const uint64_t* src, size_t m, size_t t) {
    constexpr bool F = decltype(first)::value;
    const size_t h = t / 2;
    for (size_t j = 0; j < m; j++) {
      const V w1 = bc(W[m + j]), s1 = bc(WS[m + j]);
      const V wa = bc(W[2 * m + 2 * j]), sa = bc(WS[2 * m + 2 * j]);
      const V wb = bc(W[2 * m + 2 * j + 1]), sb = bc(WS[2 * m + 2 * j + 1]);
      const uint64_t* s = src + 2 * j * t;
      uint64_t* o = out + 2 * j * t;
      auto lo = [&](const uint64_t* p) {
        if constexpr (F) {
          return load0(p);
        } else {
          return ld(p);
        }
      };
      auto bfa = [&](V& u, V& v, V w, V ws) {
        if constexpr (F) {
          bf0(u, v, w, ws);
        } else {
          bf(u, v, w, ws);
        }
      };
      // Columns of 4 words, G at once (h >= 8): independent chains side by side.
      auto columns = [&](auto g, size_t k) {
        constexpr int G = decltype(g)::value;
        V x0[G], x1[G], x2[G], x3[G];
        for (int i = 0; i < G; i++) {
          x0[i] = lo(s + k + 4 * i), x1[i] = lo(s + k + 4 * i + h);
          x2[i] = lo(s + k + 4 * i + t), x3[i] = lo(s + k + 4 * i + t + h);
        }
        if (pf) pf->step();
        for (int i = 0; i < G; i++) bfa(x0[i], x2[i], w1, s1);
        for (int i = 0; i < G; i++) bfa(x1[i], x3[i], w1, s1);
        for (int i = 0; i < G; i++) bf(x0[i], x1[i], wa, sa);
        for (int i = 0; i < G; i++) bf(x2[i], x3[i], wb, sb);
        for (int i = 0; i < G; i++) {
          st(o + k + 4 * i, x0[i]);
          st(o + k + 4 * i + h, x1[i]);
          st(o + k + 4 * i + t, x2[i]);
          st(o + k + 4 * i + t + h, x3[i]);
        }
      };
      for (size_t k = 0; k < h; k += 8) columns(std::integral_constant<int, 2>{}, k);
    }
  };
  size_t m = 1, t = N / 2;
  const uint64_t* src = in;
  const bool single = t == 8;  // N = 16: the only stage is the first one
  if (t >= 16) {
    pair(std::true_type{}, in, m, t);
    src = out;
    m <<= 2, t >>= 2;
  }
  for (; t >= 16; m <<= 2, t >>= 2) pair(std::false_type{}, out, m, t);
  if (t == 8) {
    // A single stage: the first one only for N = 16.
    auto one = [&](auto first) {
      constexpr bool F = decltype(first)::value;
      for (size_t j = 0; j < m; j++) {
        const V w = bc(W[m + j]), ws = bc(WS[m + j]);
        const uint64_t* s = src + 2 * j * t;
        uint64_t* o = out + 2 * j * t;
        for (size_t k = 0; k < t; k += 4) {
          if constexpr (F) {
            V u = load0(s + k), v = load0(s + k + t);
            bf0(u, v, w, ws);
            st(o + k, u);
            st(o + k + t, v);
          } else {
            V u = ld(s + k), v = ld(s + k + t);
            bf(u, v, w, ws);
            st(o + k, u);
            st(o + k + t, v);
          }
        }
      }
    };
    if (single) {
      one(std::true_type{});
    } else {
      one(std::false_type{});
    }
    src = out;
  }
  return src;
}

template <class M>
void forward(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool reduce) {
  Prefetcher(a, 0).rest();  // any key rows named by the caller, at once
  const size_t N = a.N;
  const V q = bc(a.q), q2 = bc(2 * a.q);
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  auto bf = [&](V& u, V& v, V w, V ws) { fwd<M>(u, v, w, ws, q, q2); };
  const uint64_t* src = forwardMemoryStages(in, out, a, [](const uint64_t* p) { return ld(p); }, bf, bf);
  // G blocks of 8 words at once (independent chains side by side): stages
  // t = 4, 2, 1 in registers.
  const size_t m4 = N / 8, m2 = N / 4, m1 = N / 2;
  auto blocks = [&](auto g, size_t b) {
    constexpr int G = decltype(g)::value;
    V A[G], B[G];
    for (int i = 0; i < G; i++) {
      A[i] = ld(src + b + 8 * i);
      B[i] = ld(src + b + 8 * i + 4);
    }
    for (int i = 0; i < G; i++) fwd<M>(A[i], B[i], bc(W[m4 + b / 8 + i]), bc(WS[m4 + b / 8 + i]), q, q2);
    V u[G], v[G];
    for (int i = 0; i < G; i++) {
      u[i] = _mm256_permute2x128_si256(A[i], B[i], 0x20);
      v[i] = _mm256_permute2x128_si256(A[i], B[i], 0x31);
    }
    for (int i = 0; i < G; i++) fwd<M>(u[i], v[i], tw2(W + m2 + b / 4 + 2 * i), tw2(WS + m2 + b / 4 + 2 * i), q, q2);
    for (int i = 0; i < G; i++) {
      A[i] = _mm256_unpacklo_epi64(u[i], v[i]);
      B[i] = _mm256_unpackhi_epi64(u[i], v[i]);
    }
    for (int i = 0; i < G; i++) fwd<M>(A[i], B[i], ld(W + m1 + b / 2 + 4 * i), ld(WS + m1 + b / 2 + 4 * i), q, q2);
    if (reduce) {
      for (int i = 0; i < G; i++) {
        A[i] = M::csub(M::csub(A[i], q2), q);
        B[i] = M::csub(M::csub(B[i], q2), q);
      }
    }
    for (int i = 0; i < G; i++) {
      const V lo = _mm256_unpacklo_epi64(A[i], B[i]), hi = _mm256_unpackhi_epi64(A[i], B[i]);
      st(out + b + 8 * i, _mm256_permute2x128_si256(lo, hi, 0x20));
      st(out + b + 8 * i + 4, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  };
  size_t b = 0;
  for (; b + 32 <= N; b += 32) blocks(std::integral_constant<int, 4>{}, b);
  if (b < N) blocks(std::integral_constant<int, 2>{}, b);  // N = 16
}

// Forward transform for moduli with room for every value of the transform
// (q·4(log2 N + 1) < 2^64): products in [0, 4q), no correction before any
// butterfly (the bound grows by 4q per stage from 4q); the values end below
// 8q, or in [0, q) when reducing.
// load0 reads the words of the first pass (the input as it is, or a digit
// of it); small: all of them below 2^32.
template <class L>
void forwardWide(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool reduce, L load0, bool small) {
  const size_t N = a.N;
  const V q = bc(a.q), q4 = bc(4 * a.q);
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  // The key rows named by the caller are fetched over the memory passes and
  // the register blocks (one step per 32 words of each).
  int logN = 0;
  while ((size_t{1} << logN) < N) logN++;
  Prefetcher pf(a, N / 32 * static_cast<size_t>(logN / 2) + N / 32);
  auto bf = [&](V& u, V& v, V w, V ws) { fwdW(u, v, w, ws, q, q4); };
  const V qhi = bc(a.q & ~uint64_t{0xFFFFFFFF});
  auto bfS = [&](V& u, V& v, V w, V ws) { fwdWS(u, v, w, ws, q, q4, qhi); };
  const uint64_t* src = small ? forwardMemoryStages(in, out, a, load0, bfS, bf, &pf)
                              : forwardMemoryStages(in, out, a, load0, bf, bf, &pf);
  // 32q need not fit a word where U cannot reach it (csubU by 0 leaves a value).
  const V q32 = bc(4 * logN > 32 ? 32 * a.q : 0);
  const V q16 = bc(16 * a.q), q8 = bc(8 * a.q), q2 = bc(2 * a.q);
  const size_t m4 = N / 8, m2 = N / 4, m1 = N / 2;
  // U of the last stage (below 4q log2 N) brought below 4q: both outputs then
  // lie below 8q < 2^63. Each step subtracts m from a value below 2m (or
  // by 0); where the largest m (32q, else 16q) is below 2^63, a - m wraps to
  // a negative word exactly when a < m, and Mul64::csub's sign selection
  // gives the same words as the unsigned comparison.
  const bool signSel = a.q < (uint64_t{1} << (4 * logN > 32 ? 58 : 59));
  auto below4 = [&](V u, auto sel) {
    if constexpr (decltype(sel)::value) {
      return Mul64::csub(Mul64::csub(Mul64::csub(Mul64::csub(u, q32), q16), q8), q4);
    } else {
      return csubU(csubU(csubU(csubU(u, q32), q16), q8), q4);
    }
  };
  // G blocks of 8 words at once (independent chains side by side): stages
  // t = 4, 2, 1 in registers.
  auto blocks = [&](auto g, size_t b, auto sel) {
    constexpr int G = decltype(g)::value;
    pf.step();
    V A[G], B[G];
    for (int i = 0; i < G; i++) {
      A[i] = ld(src + b + 8 * i);
      B[i] = ld(src + b + 8 * i + 4);
    }
    for (int i = 0; i < G; i++) fwdW(A[i], B[i], bc(W[m4 + b / 8 + i]), bc(WS[m4 + b / 8 + i]), q, q4);
    V u[G], v[G];
    for (int i = 0; i < G; i++) {
      u[i] = _mm256_permute2x128_si256(A[i], B[i], 0x20);
      v[i] = _mm256_permute2x128_si256(A[i], B[i], 0x31);
    }
    for (int i = 0; i < G; i++) fwdW(u[i], v[i], tw2(W + m2 + b / 4 + 2 * i), tw2(WS + m2 + b / 4 + 2 * i), q, q4);
    for (int i = 0; i < G; i++) {
      A[i] = below4(_mm256_unpacklo_epi64(u[i], v[i]), sel);
      B[i] = _mm256_unpackhi_epi64(u[i], v[i]);
    }
    for (int i = 0; i < G; i++) fwdW(A[i], B[i], ld(W + m1 + b / 2 + 4 * i), ld(WS + m1 + b / 2 + 4 * i), q, q4);
    if (reduce) {
      for (int i = 0; i < G; i++) {
        A[i] = Mul64::csub(Mul64::csub(Mul64::csub(A[i], q4), q2), q);
        B[i] = Mul64::csub(Mul64::csub(Mul64::csub(B[i], q4), q2), q);
      }
    }
    for (int i = 0; i < G; i++) {
      const V lo = _mm256_unpacklo_epi64(A[i], B[i]), hi = _mm256_unpackhi_epi64(A[i], B[i]);
      st(out + b + 8 * i, _mm256_permute2x128_si256(lo, hi, 0x20));
      st(out + b + 8 * i + 4, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  };
  auto run = [&](auto sel) {
    size_t b = 0;
    for (; b + 32 <= N; b += 32) blocks(std::integral_constant<int, 4>{}, b, sel);
    if (b < N) blocks(std::integral_constant<int, 2>{}, b, sel);  // N = 16
  };
  if (signSel) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
  pf.rest();
}

// Last inverse stage (one group) with N^-1 merged; output canonical, or in
// (0, 2q) when lazy (zero becomes q). k lifts the difference u - v (a
// multiple of q at least v's bound; q2 by default, Mul64L only).
template <class M>
inline void invLast(V& u, V& v, V ni, V nis, V lw, V lws, V q, V q2, bool lazy, V k) {
  V X, Y;
  if constexpr (std::is_same_v<M, Mul64L>) {  // products below 4q for any input
    const V qq = add(q, q);
    X = M::csub(M::mul(add(u, v), ni, nis, q), qq);
    Y = M::csub(M::mul(add(sub(u, v), k), lw, lws, q), qq);
  } else {
    X = M::mul(M::csub(add(u, v), q2), ni, nis, q);
    Y = M::mul(add(sub(u, v), q2), lw, lws, q);
  }
  if (lazy) {
    const V zero = _mm256_setzero_si256();
    u = _mm256_blendv_epi8(X, q, _mm256_cmpeq_epi64(X, zero));
    v = _mm256_blendv_epi8(Y, q, _mm256_cmpeq_epi64(Y, zero));
  } else {
    u = M::csub(X, q);
    v = M::csub(Y, q);
  }
}

// Inverse transform of inputs in [0, 2q). With Mul64L every value stays
// below 4q; the first stage's sums are below 4q already and are left as
// they are. R (Mul64L, q < 2^59, canonical output): the values between
// passes stay below 8q instead, and a sum is brought down only where it
// would exceed that; the same canonical words from fewer corrections. Every
// sum stays below 32q < 2^64, and Mul64::csub(a, m) is exact for m <= 2^63
// and a < m + 2^63 (a - m's sign bit is then set exactly when a < m): the
// largest, a < 32q with m = 16q, holds as 16q < 2^63.
template <class M, bool R = false>
void backward(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool lazy) {
  static_assert(!R || std::is_same_v<M, Mul64L>);
  constexpr bool L = std::is_same_v<M, Mul64L>;
  const size_t N = a.N;
  // With Mul64L every value stays below 4q: q2 then holds 4q.
  const V q = bc(a.q), q2 = bc((L ? 4 : 2) * a.q), q8 = bc(8 * a.q), q16 = bc(16 * a.q);
  const uint64_t* W = a.w;
  const uint64_t* WS = a.ws;
  const V ni = bc(a.ninv), nis = bc(a.ninvS), lw = bc(a.lastW), lws = bc(a.lastWS);
  // Inverse butterfly: (u, v) <- (red(u + v), (u - v + k)·w), k a multiple
  // of q at least v's bound (by default red = csub by q2, k = q2).
  auto bf = [&](V& u, V& v, V w, V ws, V k, auto red) {
    const V X = red(add(u, v));
    v = M::mul(add(sub(u, v), k), w, ws, q);
    u = X;
  };
  auto keep = [](V x) { return x; };
  auto red2 = [&](V x) { return M::csub(x, q2); };
  auto red8 = [&](V x) { return M::csub(x, q8); };
  auto red16 = [&](V x) { return M::csub(M::csub(x, q16), q8); };
  // Stages t = 1, 2, 4 in registers (N >= 16, so t = 4 is never the last),
  // G blocks of 8 words at once (independent chains side by side). With R
  // the sums stay below 8q through t = 2 and are brought below 8q at t = 4.
  // The sums' reduction per stage: none at t = 1 with Mul64L (inputs below
  // 2q), none at t = 2 with R; t = 4 lifts by 8q with R.
  auto redT1 = [&](V x) { return L ? x : red2(x); };
  auto redT2 = [&](V x) { return R ? x : red2(x); };
  auto redT4 = [&](V x) { return R ? red8(x) : red2(x); };
  const V kT4 = R ? q8 : q2;
  const size_t h1 = N / 2, h2 = N / 4, h4 = N / 8;
  auto blocks = [&](auto g, size_t b) {
    constexpr int G = decltype(g)::value;
    V u[G], v[G], x[G], y[G];
    for (int i = 0; i < G; i++) {
      const V A = ld(in + b + 8 * i), B = ld(in + b + 8 * i + 4);
      x[i] = _mm256_permute2x128_si256(A, B, 0x20);
      y[i] = _mm256_permute2x128_si256(A, B, 0x31);
    }
    for (int i = 0; i < G; i++) {
      u[i] = _mm256_unpacklo_epi64(x[i], y[i]);
      v[i] = _mm256_unpackhi_epi64(x[i], y[i]);
    }
    for (int i = 0; i < G; i++) {
      bf(u[i], v[i], ld(W + h1 + b / 2 + 4 * i), ld(WS + h1 + b / 2 + 4 * i), q2, redT1);
    }
    for (int i = 0; i < G; i++) {
      x[i] = _mm256_unpacklo_epi64(u[i], v[i]);
      y[i] = _mm256_unpackhi_epi64(u[i], v[i]);
    }
    for (int i = 0; i < G; i++) {
      bf(x[i], y[i], tw2(W + h2 + b / 4 + 2 * i), tw2(WS + h2 + b / 4 + 2 * i), q2, redT2);
    }
    for (int i = 0; i < G; i++) {
      u[i] = _mm256_permute2x128_si256(x[i], y[i], 0x20);
      v[i] = _mm256_permute2x128_si256(x[i], y[i], 0x31);
    }
    for (int i = 0; i < G; i++) {
      bf(u[i], v[i], bc(W[h4 + b / 8 + i]), bc(WS[h4 + b / 8 + i]), kT4, redT4);
    }
    for (int i = 0; i < G; i++) {
      st(out + b + 8 * i, u[i]);
      st(out + b + 8 * i + 4, v[i]);
    }
  };
  size_t b = 0;
  for (; b + 32 <= N; b += 32) blocks(std::integral_constant<int, 4>{}, b);
  if (b < N) blocks(std::integral_constant<int, 2>{}, b);  // N = 16
  // Stages t = 8 .. N/2 in memory, two per pass where possible; the last
  // stage merges N^-1. With R the first stage of a pass leaves its sums
  // below 16q; the second brings the sums of those below 8q (the sums of
  // the products, below 8q, stay as they are).
  size_t t = 8;
  for (; 4 * t <= N; t <<= 2) {
    const size_t h = N / (2 * t);
    const bool lastPair = 4 * t == N;
    for (size_t j = 0; j < h / 2; j++) {
      const V wa = bc(W[h + 2 * j]), sa = bc(WS[h + 2 * j]);
      const V wb = bc(W[h + 2 * j + 1]), sb = bc(WS[h + 2 * j + 1]);
      const V w2 = bc(W[h / 2 + j]), s2 = bc(WS[h / 2 + j]);
      uint64_t* o = out + 4 * j * t;
      // Two columns of 4 words at once (t >= 8): independent chains side by side.
      for (size_t k = 0; k < t; k += 8) {
        V x0[2], x1[2], x2[2], x3[2];
        for (int i = 0; i < 2; i++) {
          x0[i] = ld(o + k + 4 * i), x1[i] = ld(o + k + 4 * i + t);
          x2[i] = ld(o + k + 4 * i + 2 * t), x3[i] = ld(o + k + 4 * i + 3 * t);
        }
        if constexpr (R) {
          for (int i = 0; i < 2; i++) bf(x0[i], x1[i], wa, sa, q8, keep);
          for (int i = 0; i < 2; i++) bf(x2[i], x3[i], wb, sb, q8, keep);
        } else {
          for (int i = 0; i < 2; i++) bf(x0[i], x1[i], wa, sa, q2, red2);
          for (int i = 0; i < 2; i++) bf(x2[i], x3[i], wb, sb, q2, red2);
        }
        if (lastPair) {
          for (int i = 0; i < 2; i++) invLast<M>(x0[i], x2[i], ni, nis, lw, lws, q, q2, lazy, R ? q16 : q2);
          for (int i = 0; i < 2; i++) invLast<M>(x1[i], x3[i], ni, nis, lw, lws, q, q2, lazy, q2);
        } else if constexpr (R) {
          for (int i = 0; i < 2; i++) bf(x0[i], x2[i], w2, s2, q16, red16);
          for (int i = 0; i < 2; i++) bf(x1[i], x3[i], w2, s2, q2, keep);
        } else {
          for (int i = 0; i < 2; i++) bf(x0[i], x2[i], w2, s2, q2, red2);
          for (int i = 0; i < 2; i++) bf(x1[i], x3[i], w2, s2, q2, red2);
        }
        for (int i = 0; i < 2; i++) {
          st(o + k + 4 * i, x0[i]);
          st(o + k + 4 * i + t, x1[i]);
          st(o + k + 4 * i + 2 * t, x2[i]);
          st(o + k + 4 * i + 3 * t, x3[i]);
        }
      }
    }
  }
  if (2 * t == N) {
    for (size_t k = 0; k < t; k += 4) {
      V u = ld(out + k), v = ld(out + k + t);
      invLast<M>(u, v, ni, nis, lw, lws, q, q2, lazy, R ? q8 : q2);
      st(out + k, u);
      st(out + k + t, v);
    }
  }
}

}  // namespace

void nttForward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool reduce) {
  if (width == kShoup32) return forward<Mul32>(in, out, a, reduce);
  if (WideForwardFits(a.q, a.N)) {
    return forwardWide(in, out, a, reduce, [](const uint64_t* p) { return ld(p); }, a.small32);
  }
  forward<Mul64>(in, out, a, reduce);
}

bool nttForwardDigit(const uint64_t* x, uint64_t* out, const NTTArgs& a, int width, int shift, uint64_t mask) {
  if (width != kShoup64 || !WideForwardFits(a.q, a.N) || shift < 0 || shift > 63) return false;
  const V vm = bc(mask);
  const bool small = (mask >> 32) == 0;
  if (shift == 0) {
    forwardWide(x, out, a, false, [vm](const uint64_t* p) { return _mm256_and_si256(ld(p), vm); }, small);
  } else {
    const __m128i sh = _mm_cvtsi32_si128(shift);
    auto digit = [vm, sh](const uint64_t* p) { return _mm256_and_si256(_mm256_srl_epi64(ld(p), sh), vm); };
    forwardWide(x, out, a, false, digit, small);
  }
  return true;
}

void nttBackward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool lazy) {
  if (width == kShoup32) return backward<Mul32>(in, out, a, lazy);
  if (a.q < (uint64_t{1} << 59) && !lazy) return backward<Mul64L, true>(in, out, a, lazy);
  if (a.q < (uint64_t{1} << 60)) return backward<Mul64L>(in, out, a, lazy);
  backward<Mul64>(in, out, a, lazy);
}

}  // namespace zelkfhe::ring::simd::avx2
