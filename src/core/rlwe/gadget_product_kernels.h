// Fused kernels of the gadget and external products.
//
// The products accumulate, per digit, two rows (one per output polynomial)
// against the same transformed digit. These kernels read the digit once for
// both outputs. They dispatch on utils::ActiveSimdLevel(); every SIMD path
// returns exactly the words of the portable loop. n must be a multiple of 8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelkfhe::rlwe::detail {

// acc0[i] (= or +=) lo(k0[i]·d[i]), acc1[i] (= or +=) lo(k1[i]·d[i]), plain
// 64-bit wrapping arithmetic (the caller guarantees that the exact sums stay
// below 2^64). `first` selects assignment. `small` promises that every d and
// k is below 2^32, which lets the SIMD paths use 32x32->64 multiplies.
void MulAcc2Lazy(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1, size_t n,
                 bool first, bool small);

// out_t[i] = IMForm(Σ_m k_t[m][i]·d[m][i]) for t = 0, 1: the whole plain
// 64-bit accumulation of `count` digit rows against two key rows each, with
// one Montgomery reduction (x·2^-64 mod q, fully reduced) per coefficient.
// The caller guarantees that the exact sums stay below 2^64 and q < 2^32;
// `small` as above.
void DotLazy2IMForm(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                    uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv, bool small);

// out_t[i] = (Σ_m k_t[m][i]·d[m][i])·2^-64 mod q, fully reduced, for
// t = 0, 1, with exact 128-bit sums (d below 8q, k below q, q below 2^62;
// long sums are folded modulo q on the way). The AVX-512 IFMA twin takes
// the sums whose bound count·8q² stays below 2^128 (q >= 2^20, count <= 1024);
// the AVX2 twin (also taken at the AVX-512 level without IFMA) those with
// q < 2^58 and count <= 16.
// out0/out1 may not alias any d or k row.
void DotLazy2MRed128(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                     uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv,
                     const std::array<uint64_t, 2>& bred);

// dst[j][i] = (src[i] >> (j·w)) & mask for j < count (the unsigned base-2^w
// digits of every residue), reading src once. 0 < w, (count-1)·w < 64.
void SplitDigits(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n);

// out[i] = in[idx[i]] (idx entries below the length of in; out != in). The
// portable loop: hardware gathers were measured slower than scalar loads.
void GatherIndex(const uint64_t* in, const uint64_t* idx, uint64_t* out, size_t n);

namespace impl {
void DotLazy2MRed128Scalar(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                           uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv,
                           const std::array<uint64_t, 2>& bred);
// Needs AVX-512 IFMA; n a multiple of 8.
void DotLazy2MRed128AVX512(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                           uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);
// Whether the AVX-512 twin takes these sums.
bool DotLazy2MRed128FitsAVX512(uint64_t q, int count);
// AVX2 twin for q < 2^58 and at most 16 rows (32x32-bit partial products in
// 64-bit accumulators); n a multiple of 4.
void DotLazy2MRed128AVX2(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                         uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);
bool DotLazy2MRed128FitsAVX2(uint64_t q, int count);
void MulAcc2LazyScalar(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1,
                       size_t n, bool first);
void DotLazy2IMFormScalar(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                          uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);
void DotLazy2IMFormAVX512(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                          uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv, bool small);
void SplitDigitsScalar(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n);
void SplitDigitsAVX512(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n);
void SplitDigitsAVX2(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n);
// AVX2 twin for `small` inputs (every d and k below 2^32) only.
void DotLazy2IMFormAVX2(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                        uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv);
void GatherIndexScalar(const uint64_t* in, const uint64_t* idx, uint64_t* out, size_t n);
void MulAcc2LazyAVX512(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1,
                       size_t n, bool first, bool small);
void MulAcc2LazyAVX2(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1,
                     size_t n, bool first, bool small);
}  // namespace impl

}  // namespace zelkfhe::rlwe::detail
