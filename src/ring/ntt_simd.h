// Internal: the fast transforms of the standard ring (Harvey butterflies over
// Shoup twiddles) and the tables they read. The SIMD units include nothing
// but this header and <immintrin.h>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelkfhe::ring::simd {

// Width W of a Shoup constant floor(w * 2^W / q):
//   kShoup32 (q < 2^30, 32x32-bit products), kShoup52 (q < 2^50, IFMA),
//   kShoup64 (q < 2^62, full 64-bit products).
enum ShoupWidth : int { kShoup32 = 0, kShoup52 = 1, kShoup64 = 2 };

// Arguments of one transform of N >= 16 words. w/ws: canonical twiddles in
// the order of the root tables (psi^rev(k) forward, psi^-rev(k) backward) and
// their Shoup constants. Backward only: ninv = N^-1 mod q and lastW =
// w[1] * N^-1 mod q (the last stage with the scaling merged in), with their
// Shoup constants.
struct NTTArgs {
  const uint64_t* w;
  const uint64_t* ws;
  uint64_t q;
  size_t N;
  uint64_t ninv, ninvS;
  uint64_t lastW, lastWS;
};

// Forward: inputs in [0, 4q); output canonical (reduce) or in [0, 4q).
// Backward: inputs in [0, 2q); output canonical, or in (0, 2q) when lazy.
namespace avx512 {
void nttForward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool reduce);
void nttBackward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool lazy);
}  // namespace avx512
namespace avx2 {
// kShoup32 or kShoup64.
void nttForward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool reduce);
void nttBackward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool lazy);
}  // namespace avx2

}  // namespace zelkfhe::ring::simd
