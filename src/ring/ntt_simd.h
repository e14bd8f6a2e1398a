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
  // Memory to fetch towards the core during the transform (the AVX-512
  // forward transform of wide moduli spreads these prefetches over its
  // passes; elsewhere they are issued before the transform): up to two
  // ranges of 64-byte lines.
  const char* pf[2];
  size_t pfLines[2];
  // Forward, AVX-512 wide transform only (optional): the twiddles of the
  // stages t = 4, 2, 1 per lane, blocks g of 16 words: at s*(3N/2) + 24g for
  // stage s = 0, 1, 2 (t = 4, 2, 1), eight w, eight ws, eight ws >> 32.
  const uint64_t* tail = nullptr;
  // AVX-512 wide transforms with IFMA only (optional): with
  // S = floor(w * 2^104 / q) per twiddle, s52 = S >> 52 and h52 = S mod 2^52
  // (the table order of w); forward: when set, tail holds w, s52 and h52 per
  // lane; backward: when set, the same halves of ninv and lastW here.
  const uint64_t* s52 = nullptr;
  const uint64_t* h52 = nullptr;
  uint64_t ninvS52[2], lastWS52[2];
  // Forward: every input below 2^52 (the same output words; the wide
  // transform with IFMA then takes the first stage's quotients from one
  // product).
  bool small = false;
  // Forward: every input below 2^32 (the same output words; the AVX2 wide
  // transform then drops the high partial products in the first stage).
  bool small32 = false;
};

// Whether the forward transforms of 64-bit products (AVX-512, AVX2) keep
// every value of N words unreduced: q*4(log2 N + 1) < 2^64 for N <= 2^15.
inline bool WideForwardFits(uint64_t q, size_t N) {
  int logN = 0;
  while ((size_t{1} << logN) < N) logN++;
  const unsigned __int128 top = static_cast<unsigned __int128>(q) * (4u * static_cast<unsigned>(logN) + 4u);
  return logN <= 15 && (top >> 64) == 0;
}

struct NTT32Args;
// Issues the prefetches of a in `steps` portions (step(k) for k < steps),
// towards the L2 cache: the rows are read after several transforms, more
// than the first-level cache holds, and fetches towards it stall the
// transform sooner.
struct Prefetcher {
  const char* p[2];
  size_t lines[2];
  size_t perStep;
  size_t next = 0;
  Prefetcher(const NTTArgs& a, size_t steps) : p{a.pf[0], a.pf[1]}, lines{a.pfLines[0], a.pfLines[1]} {
    split(steps);
  }
  inline Prefetcher(const NTT32Args& a, size_t steps);
  inline void step() {
    for (size_t k = 0; k < perStep; k++, next++) {
      const char* x;
      if (next < lines[0]) {
        x = p[0] + 64 * next;
      } else if (next - lines[0] < lines[1]) {
        x = p[1] + 64 * (next - lines[0]);
      } else {
        return;
      }
      __builtin_prefetch(x, 0, 1);
    }
  }
  inline void rest() {
    while (next < lines[0] + lines[1]) step();
  }

 private:
  void split(size_t steps) {
    const size_t total = lines[0] + lines[1];
    perStep = steps == 0 ? total : (total + steps - 1) / steps;
  }
};

// Forward: inputs in [0, 4q); output canonical (reduce) or in [0, 4q).
// Backward: inputs in [0, 2q); output canonical, or in (0, 2q) when lazy.
namespace avx512 {
void nttForward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool reduce);
void nttBackward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool lazy);
}  // namespace avx512
// Transforms over 32-bit lanes for q < 2^31 and N >= 128 (16 lanes with
// AVX-512, 8 with AVX2). Forward: inputs in [0, 4q), output canonical or
// below 8q; backward: inputs in [0, 2q), output canonical or in (0, 2q). The
// row is
// packed in place inside the output array: element j of quarter
// c = j / (N/4) lives at 32-bit offset c*(N/2) + j % (N/4), never past the
// bytes of word j, so the packing pass (upwards) and the unpacking pass
// (downwards) never overwrite anything not yet read. Nothing is allocated.
struct NTT32Args {
  const uint32_t* w;   // canonical twiddles, table order (N entries)
  const uint32_t* ws;  // floor(w * 2^32 / q)
  // Per-lane twiddles of the in-register stages with distance below the lane
  // count (AVX-512: t = 8, 4, 2, 1 in this order, 16 lanes per block of 32
  // elements; AVX2: t = 4, 2, 1, 8 lanes per block of 16): w, ws, and ws of
  // the odd lanes moved to the even ones.
  const uint32_t* tw;
  const uint32_t* tws;
  const uint32_t* twso;
  const uint32_t* unpackIdx;  // 4 x 16: lane 2k of vector o holds the source lane of element 8o + k
  const uint32_t* packIdx;    // 2 x 16: source element of each lane of the t = 1 layout
  uint32_t q;
  size_t N;
  // Backward only: N^-1 and w[1]*N^-1 with their 32-bit Shoup constants.
  uint32_t ninv, ninvS, lastW, lastWS;
  // Forward only: per stage s (t = N/2^(s+1)), whether U is first reduced by
  // corrC[s] (a multiple of q), and the final reductions (multiples of q)
  // applied in order.
  const uint8_t* corr;
  const uint32_t* corrC;
  const uint32_t* red;
  int nred;
  // Forward only: when set, the output is instead reduced to [0, q) by one
  // Barrett step with barrettM = floor(2^32 / q) and a subtraction of q.
  bool barrett;
  uint32_t barrettM;
  // Backward only: per stage s (t = 2^s), the bound (a multiple of q) of
  // the values on entry, and whether the sum is left unreduced.
  const uint8_t* bskip;
  const uint32_t* bC;
  bool big;  // 2^30 <= q < 2^31: every value stays in [0, 2q)
  // Forward only: cache lines to fetch towards the core while the transform
  // runs (spread over its register stages), or none.
  const char* pf;
  size_t pfLines;
};

inline Prefetcher::Prefetcher(const NTT32Args& a, size_t steps) : p{a.pf, nullptr}, lines{a.pfLines, 0} {
  split(steps);
}

namespace avx512 {
void ntt32Forward(const uint64_t* in, uint64_t* out, const NTT32Args& a);
void ntt32Backward(const uint64_t* in, uint64_t* out, const NTT32Args& a, bool lazy);
}  // namespace avx512

namespace avx2 {
// The 32-bit lane transforms over eight lanes (tails on blocks of 16: tw,
// tws, twso hold the three in-register stages t = 4, 2, 1; the index tables
// are not used).
void ntt32Forward(const uint64_t* in, uint64_t* out, const NTT32Args& a);
void ntt32Backward(const uint64_t* in, uint64_t* out, const NTT32Args& a, bool lazy);
// kShoup32 or kShoup64.
void nttForward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool reduce);
void nttBackward(const uint64_t* in, uint64_t* out, const NTTArgs& a, int width, bool lazy);
// The lazy forward transform of the digit (x[i] >> shift) & mask of every
// word (each below 4q), read on the fly by the first pass; the words of the
// split row's transform. Returns false (nothing done) where only the
// transform of the split row applies (not the wide 64-bit forward).
bool nttForwardDigit(const uint64_t* x, uint64_t* out, const NTTArgs& a, int width, int shift, uint64_t mask);
}  // namespace avx2

}  // namespace zelkfhe::ring::simd
