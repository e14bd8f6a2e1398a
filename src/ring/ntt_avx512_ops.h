// Internal to the AVX-512 transform units (built with AVX-512 code
// generation): vector helpers and the transforms of 64-bit products over
// moduli with room for their unreduced values (ntt_wide_avx512.cpp).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "ring/ntt_simd.h"

namespace zelkfhe::ring::simd::avx512 {

using V = __m512i;

inline V ld(const uint64_t* p) { return _mm512_loadu_si512(p); }
inline void st(uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
inline V bc(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
inline V add(V a, V b) { return _mm512_add_epi64(a, b); }
inline V sub(V a, V b) { return _mm512_sub_epi64(a, b); }
// a >= m ? a - m : a
inline V csub(V a, V m) { return _mm512_min_epu64(a, _mm512_sub_epi64(a, m)); }

inline V idx(long long a, long long b, long long c, long long d, long long e, long long f, long long g,
             long long h) {
  return _mm512_set_epi64(h, g, f, e, d, c, b, a);
}

// Output step of the backward transform: (0, 2q) when lazy (zero becomes q),
// else [0, q).
inline V finish(V x, V q, bool lazy) {
  if (lazy) return _mm512_mask_mov_epi64(x, _mm512_cmpeq_epi64_mask(x, _mm512_setzero_si512()), q);
  return csub(x, q);
}

// Forward transform of N >= 32 words with q*4(log2 N + 1) < 2^64
// (WideForwardFits): inputs below 4q, output below 8q or canonical.
void ForwardWide(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool reduce);
// Backward transform for q < 2^61: inputs below 2q, output canonical or in (0, 2q).
void BackwardWide(const uint64_t* in, uint64_t* out, const NTTArgs& a, bool lazy);

}  // namespace zelkfhe::ring::simd::avx512
