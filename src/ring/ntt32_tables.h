// Internal: tables of the transforms over 32-bit lanes (q < 2^31, N >= 128;
// ntt32_avx512.cpp, ntt32_avx2.cpp) and their dispatch. Portable code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelkfhe::ring::detail {

// Tables of one transform size over 32-bit lanes: see simd::NTT32Args.
struct NTT32Table {
  size_t N = 0;
  bool big = false;
  std::vector<uint32_t> fw, fws, bw, bws;                          // N entries
  std::vector<uint32_t> ftw, ftws, ftwso, btw, btws, btwso;        // AVX-512 tails: 4 * N/2 entries
  std::vector<uint32_t> ftw8, ftws8, ftwso8, btw8, btws8, btwso8;  // AVX2 tails: 3 * N/2 entries
  uint32_t ninv = 0, ninvS = 0, lastW = 0, lastWS = 0;
  std::array<uint32_t, 64> unpackIdx{};
  std::array<uint32_t, 32> packIdx{};
  std::vector<uint8_t> corr;
  std::vector<uint32_t> corrC;
  std::vector<uint8_t> bskip;
  std::vector<uint32_t> bC;
  std::array<uint32_t, 8> redLazy{}, redExact{};
  int nLazy = 0, nExact = 0;
  uint32_t rawBound = 0;  // forward outputs before the final reductions lie below rawBound * q
  // Signed forward schedule (set when no value of a forward transform from
  // [0, 4q) leaves (-2^31, 2^31) without corrections): centred twiddles
  // w - q for w > q/2 with signed Shoup constants round(w * 2^32 / q), the
  // butterflies U + T, U - T, and a final min(x, x + sgnC) to [0, sgnR*q)
  // before the reductions sredLazy / sredExact.
  bool sgn = false;
  uint32_t sgnC = 0;
  std::vector<uint32_t> sfw, sfws;
  std::vector<uint32_t> sftw, sftws, sftwso, sftw8, sftws8, sftwso8;
  std::vector<uint8_t> szero;
  std::vector<uint32_t> szeroC;
  std::array<uint32_t, 8> sredLazy{}, sredExact{};
  int snLazy = 0, snExact = 0;
};

// Tables of the 32-bit transforms of N points from canonical twiddles (table
// order: psi^rev(k) forward, psi^-rev(k) backward), N^-1 and the merged last
// inverse twiddle w[1]*N^-1; null if they do not apply.
std::unique_ptr<NTT32Table> build32(const std::vector<uint64_t>& fw, const std::vector<uint64_t>& bw, uint64_t ninv,
                                    uint64_t lastW, size_t N, uint64_t q);

// Runs the 32-bit transform of t->N words at the active SIMD level (forward:
// inputs in [0, 4q), output canonical when `exact`, else below 8q; backward:
// inputs in [0, 2q), output canonical when `exact`, else in (0, 2q)); false
// (nothing done) without tables or SIMD.
bool run32(const NTT32Table* t, uint64_t q, bool forward, bool exact, const uint64_t* in, uint64_t* out);

// Whether run32 and run32Digit run t at the active SIMD level.
bool ready32(const NTT32Table* t);

// The lazy forward transform (output below 8q) of the digit (in[i] >> shift)
// & mask of every word (in[i] < q, shift < 32, mask < q); the same output as
// run32 of the extracted digits. With `raw`, the final reductions are left
// out: outputs below t->rawBound * q (<= 2^32), congruent to the lazy ones.
// The pfBytes bytes at pf (may be none) are fetched towards the core on the
// way. False (nothing done) without tables or SIMD.
bool run32Digit(const NTT32Table* t, uint64_t q, const uint64_t* in, int shift, uint32_t mask, uint64_t* out,
                bool raw = false, const void* pf = nullptr, size_t pfBytes = 0);

// run32Digit with the output as N 32-bit words (the same values, in the same
// order): half the bytes written and read afterwards. AVX-512 only: false
// (nothing done) at the other levels.
bool run32Digit32(const NTT32Table* t, uint64_t q, const uint64_t* in, int shift, uint32_t mask, uint32_t* out,
                  bool raw = false, const void* pf = nullptr, size_t pfBytes = 0);

}  // namespace zelkfhe::ring::detail

namespace zelkfhe::ring::simd {
struct NTT32Args;
// The signed forward schedule (NTT32Table::sgn): a holds the signed tables
// and reductions, offC the final offset sgnC; the digit (x >> shift) & mask
// of every input word when dig.
namespace avx512 {
void ntt32ForwardDigit(const uint64_t* in, uint64_t* out, const NTT32Args& a, int shift, uint32_t mask);
void ntt32ForwardSigned(const uint64_t* in, uint64_t* out, const NTT32Args& a, uint32_t offC, bool dig, int shift,
                        uint32_t mask);
// The digit transform with its output as 32-bit words (the signed schedule
// when sgn).
void ntt32ForwardDigit32(const uint64_t* in, uint32_t* out, const NTT32Args& a, uint32_t offC, bool sgn, int shift,
                         uint32_t mask);
}  // namespace avx512
namespace avx2 {
void ntt32ForwardDigit(const uint64_t* in, uint64_t* out, const NTT32Args& a, int shift, uint32_t mask);
void ntt32ForwardSigned(const uint64_t* in, uint64_t* out, const NTT32Args& a, uint32_t offC, bool dig, int shift,
                        uint32_t mask);
}  // namespace avx2
}  // namespace zelkfhe::ring::simd
