// AVX2 transforms of the standard ring layout over eight 32-bit lanes, for
// q < 2^31 and N >= 128: the passes, packed layout (with the elements of
// every vector in another order, see pack2), value ranges and schedules of
// ntt32_avx512.cpp, with the in-register stages t = 8 .. 1 on blocks of 16
// elements (two blocks at a time, software-pipelined) and the stages
// N/8 >= t >= 16 in memory.
#include <immintrin.h>

#include "ring/ntt32_tables.h"
#include "ring/ntt_simd.h"

namespace zelkfhe::ring::simd::avx2 {

namespace {

using V = __m256i;

inline V ld(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void st(uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline V ldw(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void stw(uint64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline V bc(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
// When a < m the subtraction wraps to at least 2^32 - m + a, which is larger than a, so the
// unsigned minimum keeps a. With a = 5 and m = 7 it chooses 5 over 2^32 - 2. One call removes m at
// most once.
inline V csub(V a, V m) { return _mm256_min_epu32(a, sub(a, m)); }
// a < b (unsigned) as a lane mask.
inline V ltu(V a, V b) {
  // AVX2 compares 32-bit lanes only as signed numbers. Flipping the top bit of both operands maps
  // unsigned order onto signed order, and the swapped operands turn "greater than" into a < b.
  const V s = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  return _mm256_cmpgt_epi32(_mm256_xor_si256(b, s), _mm256_xor_si256(a, s));
}

// The odd lanes of y in the even positions (what the even/odd products
// read of them; the odd positions are ignored).
inline V odd(V y) { return _mm256_srli_epi64(y, 32); }
// The same from memory: the vector one lane further on. Shifts and shuffles
// share two vector pipes, loads have their own; the lane read past the
// vector (its last, odd, position) is ignored. Callers read it only inside
// the row's array (see the packed layout in ntt_simd.h).
inline V ldOdd(const uint32_t* p) { return ld(p + 1); }

// y*w - floor(y*ws / 2^32)*q in [0, 2q) for y < 2^32 (wso: ws of the odd
// lanes in the even positions; yo: odd(y)).
inline V mulS(V y, V yo, V w, V ws, V wso, V q) {
  const V pe = _mm256_mul_epu32(y, ws);
  const V po = _mm256_mul_epu32(yo, wso);
  const V qt = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
  return sub(_mm256_mullo_epi32(y, w), _mm256_mullo_epi32(qt, q));
}
inline V mulS(V y, V w, V ws, V wso, V q) { return mulS(y, odd(y), w, ws, wso, q); }

// The two halves y*w and floor(y*ws / 2^32)*q of mulS (mod 2^32), for
// butterflies that add y*w to U while the quotient is still on its way (one
// operation less after the last product on a stage's path).
struct Prod {
  V yw, qq;
};
// x as an opaque value: the compiler would otherwise reassociate U + yw - qq
// to put the late product first.
inline V early(V x) {
  __asm__("" : "+x"(x));
  return x;
}
inline Prod mulP(V y, V yo, V w, V ws, V wso, V q) {
  const V pe = _mm256_mul_epu32(y, ws);
  const V po = _mm256_mul_epu32(yo, wso);
  const V qt = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
  return {_mm256_mullo_epi32(y, w), _mm256_mullo_epi32(qt, q)};
}
// The signed form (|y| < 2^31, centred twiddles, signed Shoup constants),
// see ntt32_avx512.cpp.
inline Prod mulPS(V y, V yo, V w, V ws, V wso, V q) {
  const V pe = _mm256_mul_epi32(y, ws);
  const V po = _mm256_mul_epi32(yo, wso);
  const V qt = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
  return {_mm256_mullo_epi32(y, w), _mm256_mullo_epi32(qt, q)};
}

// x mod q for x < 2^32 (m = floor(2^32 / q)), see ntt32_avx512.cpp.
inline V barrett(V x, V m, V q) {
  const V pe = _mm256_mul_epu32(x, m);
  const V po = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), m);
  const V qt = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
  // The estimated quotient can be one too small, hence the final subtraction. For q = 17, m =
  // 252645135 and x = 17, x*m is 2^32 - 1, the quotient comes out as 0, and csub turns the
  // remaining 17 into 0.
  return csub(sub(x, _mm256_mullo_epi32(qt, q)), q);
}

struct Tw {
  V w, ws, wso;
};
inline Tw tb(const uint32_t* W, const uint32_t* WS, size_t i) {
  const V s = bc(WS[i]);
  return {bc(W[i]), s, s};
}
// (wso loaded: a load instead of a shift, which would take one of the two
// pipes the shuffles of these stages need.)
inline Tw tl(const NTT32Args& a, size_t off) { return {ld(a.tw + off), ld(a.tws + off), ld(a.twso + off)}; }

struct Small {
  static constexpr bool kBig = false, kSgn = false;
  static inline void fwd(V& u, V& v, V vo, const Tw& t, V q, V q2, bool corr, V c) {
    const V U = corr ? csub(u, c) : u;
    const Prod T = mulP(v, vo, t.w, t.ws, t.wso, q);  // U + T, U + 2q - T
    u = sub(early(add(U, T.yw)), T.qq);
    v = add(early(sub(add(U, q2), T.yw)), T.qq);
  }
  static inline V sum(V u, V v, V q2) { return csub(add(u, v), q2); }
  static inline V diff(V u, V v, V q2) { return add(sub(u, v), q2); }
};

// The signed forward schedule (see ntt32_avx512.cpp).
struct Sgn {
  static constexpr bool kBig = false, kSgn = true;
  static inline void fwd(V& u, V& v, V vo, const Tw& t, V q, V, bool, V) {
    const Prod T = mulPS(v, vo, t.w, t.ws, t.wso, q);  // U + T, U - T
    const V U = u;
    u = sub(early(add(U, T.yw)), T.qq);
    v = add(early(sub(U, T.yw)), T.qq);
  }
};

struct Big {
  static constexpr bool kBig = true, kSgn = false;
  static inline V sum(V a, V b, V q2) {
    const V d = sub(q2, b);
    return add(sub(a, d), _mm256_and_si256(ltu(a, d), q2));
  }
  static inline V diff(V a, V b, V q2) { return add(sub(a, b), _mm256_and_si256(ltu(a, b), q2)); }
  static inline void fwd(V& u, V& v, V vo, const Tw& t, V q, V q2, bool, V) {
    const V T = mulS(v, vo, t.w, t.ws, t.wso, q);
    const V U = u;
    u = sum(U, T, q2);
    v = diff(U, T, q2);
  }
};

// A backward stage: values below bq (a multiple of q, 2q for Big) on entry;
// `skip`: the sum is not reduced (the schedule leaves room for it).
struct St {
  V bq;
  bool skip;
};

template <class B>
inline V bsum(V u, V v, const St& s) {
  // Big ignores skip: an unreduced sum of two values below 2q might not fit a lane.
  if (B::kBig) return B::sum(u, v, s.bq);
  return s.skip ? add(u, v) : csub(add(u, v), s.bq);
}
template <class B>
inline V bdiff(V u, V v, const St& s) {
  return B::diff(u, v, s.bq);
}

template <class B>
inline void inv(V& u, V& v, const Tw& t, V q, const St& s) {
  // The sum is held in X because the difference still needs the old u. Whatever bq was, the
  // product brings v back to [0, 2q), so only the sum side can grow from stage to stage.
  const V X = bsum<B>(u, v, s);
  v = mulS(bdiff<B>(u, v, s), t.w, t.ws, t.wso, q);
  u = X;
}

// The packed row holds the eight elements of every vector in the order
// (0, 1, 4, 5, 2, 3, 6, 7): the order the words' low halves take in one
// in-lane shuffle, and the one the words come back from in two unpacks with
// zero. The stages in memory pair whole vectors, so the order within them
// does not matter; the register stages reach their layouts from it (s1f,
// s1b). (Cross-lane shuffles: vpermq and vpmovzxdq from a register issue
// below one per cycle here with a latency of 4 to 7 cycles, vperm2i128 one
// per cycle with 3 to 4, the in-lane shuffles two per cycle with 1; the
// register stages wait on their latencies.)
inline V pack2(V a, V b) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
}
inline V pack(const uint64_t* p) { return pack2(ldw(p), ldw(p + 4)); }
// 8 words in [0, 4q) to 8 lanes in [0, 2q) (words below 2^63: signed compares).
inline V packReduce(const uint64_t* p, V q2w) {
  V a = ldw(p), b = ldw(p + 4);
  a = _mm256_sub_epi64(a, _mm256_andnot_si256(_mm256_cmpgt_epi64(q2w, a), q2w));
  b = _mm256_sub_epi64(b, _mm256_andnot_si256(_mm256_cmpgt_epi64(q2w, b), q2w));
  return pack2(a, b);
}
// 8 lanes of the packed order to 8 words.
inline void unpack(uint64_t* p, V x) {
  const V z = _mm256_setzero_si256();
  stw(p, _mm256_unpacklo_epi32(x, z));
  stw(p + 4, _mm256_unpackhi_epi32(x, z));
}

// Shuffles between the in-register stages (layouts: NTT32Table, ntt32_tables.cpp).
inline void s1f(V& u, V& v) {  // packed order (t = 8) -> t = 4
  const V a = _mm256_permute2x128_si256(u, v, 0x20), b = _mm256_permute2x128_si256(u, v, 0x31);
  u = _mm256_unpacklo_epi64(a, b);
  v = _mm256_unpackhi_epi64(a, b);
}
inline void s1b(V& u, V& v) {  // t = 4 -> packed order (t = 8)
  const V a = _mm256_unpacklo_epi64(u, v), b = _mm256_unpackhi_epi64(u, v);
  u = _mm256_permute2x128_si256(a, b, 0x20);
  v = _mm256_permute2x128_si256(a, b, 0x31);
}
inline void s2(V& u, V& v) {  // t = 4 <-> t = 2
  const V a = _mm256_unpacklo_epi64(u, v), b = _mm256_unpackhi_epi64(u, v);
  u = a;
  v = b;
}
inline void s3f(V& u, V& v) {  // t = 2 -> t = 1
  const __m256 x = _mm256_castsi256_ps(u), y = _mm256_castsi256_ps(v);
  u = _mm256_castps_si256(_mm256_shuffle_ps(x, y, 0x88));
  v = _mm256_castps_si256(_mm256_shuffle_ps(x, y, 0xDD));
}
inline void s3b(V& u, V& v) {  // t = 1 -> t = 2
  const V a = _mm256_unpacklo_epi32(u, v), b = _mm256_unpackhi_epi32(u, v);
  u = a;
  v = b;
}
// 16 words to the t = 2 layout (the words' low halves by one in-lane shuffle
// per vector, the halves exchanged by one cross-lane one).
inline void packT2(const uint64_t* x, V& u, V& v) {
  const V a = pack(x), b = pack(x + 8);  // (0, 1, 4, 5 | 2, 3, 6, 7), (8, 9, 12, 13 | 10, 11, 14, 15)
  u = _mm256_permute2x128_si256(a, b, 0x20);
  v = _mm256_permute2x128_si256(a, b, 0x31);
}
// The t = 2 layout to 16 words.
inline void unpackT2(uint64_t* o, V u, V v) {
  unpack(o, _mm256_permute2x128_si256(u, v, 0x20));
  unpack(o + 8, _mm256_permute2x128_si256(u, v, 0x31));
}

// Packed offset of element j: quarters N/2 lanes apart. (N is a power of
// two: by shifts, not by a division on the address path of every block.)
inline size_t poff(size_t j, size_t N) {
  const int l = __builtin_ctzll(N) - 2;  // Q = N/4 = 2^l
  // For N = 128 a quarter has 32 elements, so j = 40 maps to 1 * 64 + 8 = 72. N/2 lanes equal N/4
  // words, so each packed quarter starts where its 64-bit quarter starts. A run read from one
  // offset must not cross a quarter boundary.
  return (j >> l) * (N / 2) + (j & ((size_t{1} << l) - 1));
}

// ---------------------------------------------------------------- forward

// Dig: the input is replaced by its digit (x >> shift) & mask on loading.
template <class B, bool Dig>
void fwdFirst(const uint64_t* in, uint32_t* P, const NTT32Args& a, V q, V q2, V dsh, V dmask) {
  const size_t N = a.N, Q = N / 4;
  const V q2w = _mm256_set1_epi64x(2 * static_cast<long long>(a.q));
  const Tw t1 = tb(a.w, a.ws, 1), t2 = tb(a.w, a.ws, 2), t3 = tb(a.w, a.ws, 3);
  const bool c1 = a.corr[0], c2 = a.corr[1];
  const V k1 = bc(a.corrC[0]), k2 = bc(a.corrC[1]);
  // Software-pipelined, statement by statement (see fwdTail): the loads and
  // the first stage of the next eight columns with the second stage and the
  // stores of these. (front(i + 8) reads from 32-bit offset 2i + 16 of each
  // quarter's words on, the stores of i end below i + 8 of its packed
  // quarter: in place too, nothing unread is overwritten.)
  auto load = [&](size_t i, V& x0, V& x1, V& x2, V& x3) __attribute__((always_inline)) {
    if (B::kBig) {
      x0 = packReduce(in + i, q2w);
      x1 = packReduce(in + Q + i, q2w);
      x2 = packReduce(in + 2 * Q + i, q2w);
      x3 = packReduce(in + 3 * Q + i, q2w);
    } else {
      x0 = pack(in + i);
      x1 = pack(in + Q + i);
      x2 = pack(in + 2 * Q + i);
      x3 = pack(in + 3 * Q + i);
    }
    if (Dig) {
      x0 = _mm256_and_si256(_mm256_srlv_epi32(x0, dsh), dmask);
      x1 = _mm256_and_si256(_mm256_srlv_epi32(x1, dsh), dmask);
      x2 = _mm256_and_si256(_mm256_srlv_epi32(x2, dsh), dmask);
      x3 = _mm256_and_si256(_mm256_srlv_epi32(x3, dsh), dmask);
    }
  };
  auto store = [&](size_t i, V x0, V x1, V x2, V x3) __attribute__((always_inline)) {
    st(P + i, x0);
    st(P + N / 2 + i, x1);
    st(P + N + i, x2);
    st(P + 3 * N / 2 + i, x3);
  };
  V x0, x1, x2, x3;
  load(0, x0, x1, x2, x3);
  B::fwd(x0, x2, odd(x2), t1, q, q2, c1, k1);
  B::fwd(x1, x3, odd(x3), t1, q, q2, c1, k1);
  for (size_t i = 0;; i += 8) {
    const bool more = i + 8 < Q;
    // (Set on the last pass too, where they are not read: some builds
    // cannot see that.)
    V y0 = x0, y1 = x1, y2 = x2, y3 = x3;
    if (more) load(i + 8, y0, y1, y2, y3);
    if (more) B::fwd(y0, y2, odd(y2), t1, q, q2, c1, k1);
    B::fwd(x0, x1, odd(x1), t2, q, q2, c2, k2);
    if (more) B::fwd(y1, y3, odd(y3), t1, q, q2, c1, k1);
    B::fwd(x2, x3, odd(x3), t3, q, q2, c2, k2);
    store(i, x0, x1, x2, x3);
    if (!more) break;
    x0 = y0;
    x1 = y1;
    x2 = y2;
    x3 = y3;
  }
}

template <class B, bool C1, bool C2>
void fwdMem(uint32_t* P, const NTT32Args& a, size_t m, size_t t, int s, bool two, V q, V q2) {
  const size_t N = a.N;
  const V k1 = bc(a.corrC[s]), k2 = bc(two ? a.corrC[s + 1] : 0);
  for (size_t j = 0; j < m; j++) {
    uint32_t* o = P + poff(2 * j * t, N);
    const Tw t1 = tb(a.w, a.ws, m + j);
    if (two) {
      const size_t h = t / 2;
      const Tw ta = tb(a.w, a.ws, 2 * m + 2 * j), tbb = tb(a.w, a.ws, 2 * m + 2 * j + 1);
      for (size_t k = 0; k < h; k += 8) {
        V x0 = ld(o + k), x1 = ld(o + k + h), x2 = ld(o + k + t), x3 = ld(o + k + t + h);
        // (x3's odd lanes from memory: the lane past it is the next group's,
        // not yet stored. x2's would be x3's first, stored by the first k
        // when h is small: a load over part of a pending store waits.)
        B::fwd(x0, x2, odd(x2), t1, q, q2, C1, k1);
        B::fwd(x1, x3, ldOdd(o + k + t + h), t1, q, q2, C1, k1);
        B::fwd(x0, x1, odd(x1), ta, q, q2, C2, k2);
        B::fwd(x2, x3, odd(x3), tbb, q, q2, C2, k2);
        st(o + k, x0);
        st(o + k + h, x1);
        st(o + k + t, x2);
        st(o + k + t + h, x3);
      }
    } else {
      for (size_t k = 0; k < t; k += 8) {
        V u = ld(o + k), v = ld(o + k + t);
        B::fwd(u, v, ldOdd(o + k + t), t1, q, q2, C1, k1);
        st(o + k, u);
        st(o + k + t, v);
      }
    }
  }
}

template <class B>
void fwdMemDispatch(uint32_t* P, const NTT32Args& a, size_t m, size_t t, int s, bool two, V q, V q2) {
  // The flags become template arguments, so the correction test is settled outside the inner
  // loops.
  const bool c1 = a.corr[s], c2 = two && a.corr[s + 1];
  if (c1) {
    if (c2) return fwdMem<B, true, true>(P, a, m, t, s, two, q, q2);
    return fwdMem<B, true, false>(P, a, m, t, s, two, q, q2);
  }
  if (c2) return fwdMem<B, false, true>(P, a, m, t, s, two, q, q2);
  fwdMem<B, false, false>(P, a, m, t, s, two, q, q2);
}

// Stages t = 8 .. 1 on blocks of 16 elements (s0 = stage of t = 8), the
// final reductions, and the unpacking store; blocks downwards.
template <class B, bool AnyCorr>
void fwdTail(uint32_t* P, uint64_t* out, const NTT32Args& a, int s0, V q, V q2, uint32_t offC) {
  const size_t N = a.N, nb = N / 16;
  bool c[4];
  V k[4];
  for (int i = 0; i < 4; i++) {
    c[i] = AnyCorr && a.corr[s0 + i];
    k[i] = bc(a.corrC[s0 + i]);
  }
  V red[8];
  const int nred = a.nred;
  for (int i = 0; i < nred; i++) red[i] = bc(a.red[i]);
  const bool bar = a.barrett;
  const V bm = bc(a.barrettM), sC = bc(offC);
  // Two blocks at a time (b + 1 and b, both read before either is stored),
  // stage by stage so that their chains interleave; and software-pipelined:
  // the stages t = 8, 4 of the next pair (front) between those of t = 2, 1
  // and the store of this one (back). The stages wait on the products'
  // latencies, and the out-of-order window holds little more than one pair.
  // (front(b - 2) reads below 32-bit offset 32b, where back(b) starts
  // storing; the lane past its v0 may be there, and is ignored.)
  // (The stages of the two pairs are interleaved statement by statement: the
  // out-of-order window holds far fewer vector operations than one pass of
  // the loop.)
  auto load = [&](size_t b, V& u0, V& v0, V& u1, V& v1, V& o0, V& o1) __attribute__((always_inline)) {
    const uint32_t* src = P + poff(16 * b, N);
    u0 = ld(src + 16);
    v0 = ld(src + 24);
    u1 = ld(src);
    v1 = ld(src + 8);
    o0 = ldOdd(src + 24);
    o1 = ldOdd(src + 8);
  };
  auto finish = [&](size_t b, V u0, V v0, V u1, V v1) __attribute__((always_inline)) {
    if (B::kSgn) {
      u0 = _mm256_min_epu32(u0, add(u0, sC));
      v0 = _mm256_min_epu32(v0, add(v0, sC));
      u1 = _mm256_min_epu32(u1, add(u1, sC));
      v1 = _mm256_min_epu32(v1, add(v1, sC));
    }
    if (bar) {
      u0 = barrett(u0, bm, q);
      v0 = barrett(v0, bm, q);
      u1 = barrett(u1, bm, q);
      v1 = barrett(v1, bm, q);
    }
    for (int i = 0; i < nred; i++) {
      u0 = csub(u0, red[i]);
      v0 = csub(v0, red[i]);
      u1 = csub(u1, red[i]);
      v1 = csub(v1, red[i]);
    }
    s3b(u0, v0);
    s3b(u1, v1);
    uint64_t* o = out + 16 * b;
    unpackT2(o + 16, u0, v0);
    unpackT2(o, u1, v1);
  };
  // Stage t = 8 (0) and t = 4 (1) of pair b, from its loaded vectors.
  auto f8 = [&](size_t b, V& u0, V& v0, V& u1, V& v1, V o0, V o1) __attribute__((always_inline)) {
    B::fwd(u0, v0, o0, tb(a.w, a.ws, nb + b + 1), q, q2, c[0], k[0]);
    B::fwd(u1, v1, o1, tb(a.w, a.ws, nb + b), q, q2, c[0], k[0]);
    s1f(u0, v0);
    s1f(u1, v1);
  };
  Prefetcher pf(a, nb / 2);
  V u0, v0, u1, v1;  // pair b after the stages t = 8, 4
  {
    V o0, o1;
    load(nb - 2, u0, v0, u1, v1, o0, o1);
    f8(nb - 2, u0, v0, u1, v1, o0, o1);
    B::fwd(u0, v0, odd(v0), tl(a, (nb - 1) * 8), q, q2, c[1], k[1]);
    B::fwd(u1, v1, odd(v1), tl(a, (nb - 2) * 8), q, q2, c[1], k[1]);
  }
  for (size_t b = nb - 2; b > 0; b -= 2) {
    pf.step();
    const size_t n = b - 2;
    V x0, y0, x1, y1, o0, o1;
    load(n, x0, y0, x1, y1, o0, o1);
    s2(u0, v0);
    s2(u1, v1);
    B::fwd(x0, y0, o0, tb(a.w, a.ws, nb + n + 1), q, q2, c[0], k[0]);
    B::fwd(u0, v0, odd(v0), tl(a, (1 * nb + b + 1) * 8), q, q2, c[2], k[2]);
    B::fwd(x1, y1, o1, tb(a.w, a.ws, nb + n), q, q2, c[0], k[0]);
    B::fwd(u1, v1, odd(v1), tl(a, (1 * nb + b) * 8), q, q2, c[2], k[2]);
    s1f(x0, y0);
    s3f(u0, v0);
    s1f(x1, y1);
    s3f(u1, v1);
    B::fwd(x0, y0, odd(y0), tl(a, (n + 1) * 8), q, q2, c[1], k[1]);
    B::fwd(u0, v0, odd(v0), tl(a, (2 * nb + b + 1) * 8), q, q2, c[3], k[3]);
    B::fwd(x1, y1, odd(y1), tl(a, n * 8), q, q2, c[1], k[1]);
    B::fwd(u1, v1, odd(v1), tl(a, (2 * nb + b) * 8), q, q2, c[3], k[3]);
    finish(b, u0, v0, u1, v1);
    u0 = x0;
    v0 = y0;
    u1 = x1;
    v1 = y1;
  }
  pf.step();
  s2(u0, v0);
  s2(u1, v1);
  B::fwd(u0, v0, odd(v0), tl(a, (1 * nb + 1) * 8), q, q2, c[2], k[2]);
  B::fwd(u1, v1, odd(v1), tl(a, (1 * nb + 0) * 8), q, q2, c[2], k[2]);
  s3f(u0, v0);
  s3f(u1, v1);
  B::fwd(u0, v0, odd(v0), tl(a, (2 * nb + 1) * 8), q, q2, c[3], k[3]);
  B::fwd(u1, v1, odd(v1), tl(a, (2 * nb + 0) * 8), q, q2, c[3], k[3]);
  finish(0, u0, v0, u1, v1);
  pf.rest();
}

template <class B, bool Dig>
void forward(const uint64_t* in, uint64_t* out, const NTT32Args& a, uint32_t shift, uint32_t mask,
             uint32_t offC = 0) {
  const size_t N = a.N;
  int L = 0;
  while ((size_t{1} << L) < N) L++;
  const V q = bc(a.q), q2 = bc(2 * a.q);
  uint32_t* P = reinterpret_cast<uint32_t*>(out);
  fwdFirst<B, Dig>(in, P, a, q, q2, bc(shift), bc(mask));
  // Memory stages s = 2 .. L - 5 (t = N/8 .. 16).
  int s = 2;
  size_t m = 4, t = N / 8;
  // For N = 512, L is 9: one double pass does t = 64 and 32, the single pass below does t = 16,
  // and the tail starts at stage 5. For N = 128 only the single pass at t = 16 runs.
  for (; s + 1 <= L - 5; s += 2, m <<= 2, t >>= 2) fwdMemDispatch<B>(P, a, m, t, s, true, q, q2);
  if (s == L - 5) {
    fwdMemDispatch<B>(P, a, m, t, s, false, q, q2);
    s++;
  }
  bool any = false;
  for (int i = 0; i < 4; i++) any = any || a.corr[s + i];
  if (any) {
    fwdTail<B, true>(P, out, a, s, q, q2, offC);
  } else {
    fwdTail<B, false>(P, out, a, s, q, q2, offC);
  }
}

// ---------------------------------------------------------------- backward

template <class B>
void bwdFirst(const uint64_t* in, uint32_t* P, const NTT32Args& a, V q, const St* S) {
  const size_t N = a.N, nb = N / 16;
  // Two blocks at a time, stage by stage, software-pipelined (see fwdTail):
  // the stages t = 1, 2 of the next pair between those of t = 4, 8 and the
  // store of this one. (front(b + 2) reads from 32-bit offset 32b + 64 on,
  // back(b) stores below 32b + 32: in place too, nothing unread is
  // overwritten.)
  auto front = [&](size_t b, V& u0, V& v0, V& u1, V& v1) __attribute__((always_inline)) {
    const uint64_t* x = in + 16 * b;
    packT2(x, u0, v0);
    packT2(x + 16, u1, v1);
    const size_t b0 = b, b1 = b + 1;
    s3f(u0, v0);
    s3f(u1, v1);
    inv<B>(u0, v0, tl(a, (2 * nb + b0) * 8), q, S[0]);
    inv<B>(u1, v1, tl(a, (2 * nb + b1) * 8), q, S[0]);
    s3b(u0, v0);
    s3b(u1, v1);
    inv<B>(u0, v0, tl(a, (1 * nb + b0) * 8), q, S[1]);
    inv<B>(u1, v1, tl(a, (1 * nb + b1) * 8), q, S[1]);
  };
  auto back = [&](size_t b, V u0, V v0, V u1, V v1) __attribute__((always_inline)) {
    const size_t b0 = b, b1 = b + 1;
    s2(u0, v0);
    s2(u1, v1);
    inv<B>(u0, v0, tl(a, (0 * nb + b0) * 8), q, S[2]);
    inv<B>(u1, v1, tl(a, (0 * nb + b1) * 8), q, S[2]);
    s1b(u0, v0);
    s1b(u1, v1);
    inv<B>(u0, v0, tb(a.w, a.ws, nb + b0), q, S[3]);
    inv<B>(u1, v1, tb(a.w, a.ws, nb + b1), q, S[3]);
    uint32_t* dst = P + poff(16 * b, N);
    st(dst, u0);
    st(dst + 8, v0);
    st(dst + 16, u1);
    st(dst + 24, v1);
  };
  // (In the loop, the two pairs' stages interleaved statement by statement.)
  auto store = [&](size_t b, V u0, V v0, V u1, V v1) __attribute__((always_inline)) {
    uint32_t* dst = P + poff(16 * b, N);
    st(dst, u0);
    st(dst + 8, v0);
    st(dst + 16, u1);
    st(dst + 24, v1);
  };
  V u0, v0, u1, v1;
  front(0, u0, v0, u1, v1);
  for (size_t b = 0; b + 2 < nb; b += 2) {
    const size_t n = b + 2;
    V x0, y0, x1, y1;
    packT2(in + 16 * n, x0, y0);
    packT2(in + 16 * n + 16, x1, y1);
    s3f(x0, y0);
    s3f(x1, y1);
    s2(u0, v0);
    s2(u1, v1);
    inv<B>(x0, y0, tl(a, (2 * nb + n) * 8), q, S[0]);
    inv<B>(u0, v0, tl(a, (0 * nb + b) * 8), q, S[2]);
    inv<B>(x1, y1, tl(a, (2 * nb + n + 1) * 8), q, S[0]);
    inv<B>(u1, v1, tl(a, (0 * nb + b + 1) * 8), q, S[2]);
    s3b(x0, y0);
    s1b(u0, v0);
    s3b(x1, y1);
    s1b(u1, v1);
    inv<B>(x0, y0, tl(a, (1 * nb + n) * 8), q, S[1]);
    inv<B>(u0, v0, tb(a.w, a.ws, nb + b), q, S[3]);
    inv<B>(x1, y1, tl(a, (1 * nb + n + 1) * 8), q, S[1]);
    inv<B>(u1, v1, tb(a.w, a.ws, nb + b + 1), q, S[3]);
    store(b, u0, v0, u1, v1);
    u0 = x0;
    v0 = y0;
    u1 = x1;
    v1 = y1;
  }
  back(nb - 2, u0, v0, u1, v1);
}

template <class B>
void bwdMem(uint32_t* P, const NTT32Args& a, size_t t, bool two, V q, const St* S) {
  const size_t N = a.N, h = N / (2 * t);
  int lt = 0;
  while ((size_t{1} << lt) < t) lt++;
  if (two) {
    for (size_t j = 0; j < h / 2; j++) {
      // The two groups h + 2j and h + 2j + 1 at distance t merge into group h/2 + j at distance
      // 2t, the mirror of fwdMem. Their 4t elements fit in one quarter because 2t <= N/8.
      const Tw ta = tb(a.w, a.ws, h + 2 * j), tbb = tb(a.w, a.ws, h + 2 * j + 1), t2 = tb(a.w, a.ws, h / 2 + j);
      uint32_t* o = P + poff(4 * j * t, N);
      for (size_t k = 0; k < t; k += 8) {
        V x0 = ld(o + k), x1 = ld(o + k + t), x2 = ld(o + k + 2 * t), x3 = ld(o + k + 3 * t);
        inv<B>(x0, x1, ta, q, S[lt]);
        inv<B>(x2, x3, tbb, q, S[lt]);
        inv<B>(x0, x2, t2, q, S[lt + 1]);
        inv<B>(x1, x3, t2, q, S[lt + 1]);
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
    uint32_t* o = P + poff(2 * j * t, N);
    for (size_t k = 0; k < t; k += 8) {
      V u = ld(o + k), v = ld(o + k + t);
      inv<B>(u, v, tw, q, S[lt]);
      st(o + k, u);
      st(o + k + t, v);
    }
  }
}

inline V finish(V x, V q, bool lazy) {
  // Zero is replaced by q, the same residue, so lazy output lies in (0, 2q). Otherwise one
  // subtraction is enough, since the input comes from mulS and is below 2q.
  if (lazy) return _mm256_blendv_epi8(x, q, _mm256_cmpeq_epi32(x, _mm256_setzero_si256()));
  return csub(x, q);
}

template <class B>
void bwdLast(const uint32_t* P, uint64_t* out, const NTT32Args& a, bool lazy, V q, const St* S) {
  const size_t N = a.N, Q = N / 4;
  int L = 0;
  while ((size_t{1} << L) < N) L++;
  const Tw t2 = tb(a.w, a.ws, 2), t3 = tb(a.w, a.ws, 3);
  const V niw = bc(a.ninv), nis = bc(a.ninvS), lww = bc(a.lastW), lws = bc(a.lastWS);
  // Downwards for the same reason as fwdTail, and all four quarters are loaded before any is
  // unpacked, as P and out share memory.
  for (size_t i = Q; i > 0;) {
    i -= 8;
    V x0 = ld(P + i), x1 = ld(P + N / 2 + i), x2 = ld(P + N + i), x3 = ld(P + 3 * N / 2 + i);
    inv<B>(x0, x1, t2, q, S[L - 2]);
    inv<B>(x2, x3, t3, q, S[L - 2]);
    // Both outputs of the last stage need a product anyway, so N^-1 costs no extra multiplication
    // on the difference side. mulS takes any 32-bit input, so the sum may arrive unreduced.
    const V y0 = mulS(bsum<B>(x0, x2, S[L - 1]), niw, nis, nis, q);
    const V y2 = mulS(bdiff<B>(x0, x2, S[L - 1]), lww, lws, lws, q);
    const V y1 = mulS(bsum<B>(x1, x3, S[L - 1]), niw, nis, nis, q);
    const V y3 = mulS(bdiff<B>(x1, x3, S[L - 1]), lww, lws, lws, q);
    unpack(out + i, finish(y0, q, lazy));
    unpack(out + Q + i, finish(y1, q, lazy));
    unpack(out + 2 * Q + i, finish(y2, q, lazy));
    unpack(out + 3 * Q + i, finish(y3, q, lazy));
  }
}

template <class B>
void backward(const uint64_t* in, uint64_t* out, const NTT32Args& a, bool lazy) {
  const size_t N = a.N;
  int L = 0;
  while ((size_t{1} << L) < N) L++;
  const V q = bc(a.q);
  uint32_t* P = reinterpret_cast<uint32_t*>(out);
  St S[32];
  for (int i = 0; i < L; i++) S[i] = St{bc(a.bC[i]), a.bskip[i] != 0};
  bwdFirst<B>(in, P, a, q, S);
  // Memory stages t = 16 .. N/8 (L - 6 of them).
  size_t t = 16;
  // An odd number of stages gets its single pass first, leaving whole pairs for the loop. For N =
  // 512 there are three: t = 16 alone, then 32 with 64. For N = 256 the loop takes 16 with 32
  // directly.
  if ((L - 6) % 2 == 1) {
    bwdMem<B>(P, a, t, false, q, S);
    t <<= 1;
  }
  for (; 2 * t <= N / 8; t <<= 2) bwdMem<B>(P, a, t, true, q, S);
  bwdLast<B>(P, out, a, lazy, q, S);
}

}  // namespace

void ntt32Forward(const uint64_t* in, uint64_t* out, const NTT32Args& a) {
  // Shift and mask are zero here because the Dig = false instance never applies them.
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
  // a.big is not consulted: the caller chooses the signed schedule and must pass matching centred
  // twiddles and offset. Loaded values are read as signed lanes, so they have to be below 2^31.
  if (dig) return forward<Sgn, true>(in, out, a, static_cast<uint32_t>(shift), mask, offC);
  forward<Sgn, false>(in, out, a, 0, 0, offC);
}

void ntt32Backward(const uint64_t* in, uint64_t* out, const NTT32Args& a, bool lazy) {
  if (a.big) return backward<Big>(in, out, a, lazy);
  backward<Small>(in, out, a, lazy);
}

}  // namespace zelkfhe::ring::simd::avx2
