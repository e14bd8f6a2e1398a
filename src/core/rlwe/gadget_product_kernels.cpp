/*
 * Inner loops that split residues into base-2 digits, multiply digit rows by pairs of key rows,
 * and permute a row by an index table. Outside impl, the entry points for splitting and
 * multiplying pick a SIMD twin from the active level and the ranges of q, n and count, and
 * otherwise run the scalar loop defined here. Sums are kept either as wrapping 64-bit words,
 * reduced by one IMForm at the end, or as 128-bit words that are folded modulo q when they could
 * overflow. Nothing is kept between calls.
 */
#include "core/rlwe/gadget_product_kernels.h"

#include <algorithm>

#include "ring/modular_reduction.h"
#include "utils/cpu.h"

namespace zelkfhe::rlwe::detail {

namespace impl {

// The first digit row assigns, so the accumulators need no clearing; each later row must pass
// first = false or the running sum is lost.
void MulAcc2LazyScalar(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1,
                       size_t n, bool first) {
  if (first) {
    for (size_t i = 0; i < n; i++) {
      const uint64_t x = d[i];
      acc0[i] = k0[i] * x;
      acc1[i] = k1[i] * x;
    }
  } else {
    for (size_t i = 0; i < n; i++) {
      const uint64_t x = d[i];
      acc0[i] += k0[i] * x;
      acc1[i] += k1[i] * x;
    }
  }
}

// Equivalent to MulAcc2Lazy over all rows followed by IMForm, but both sums stay in locals. A sum
// reaching 2^64 would wrap silently and give a wrong residue.
void DotLazy2IMFormScalar(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                          uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  for (size_t i = 0; i < n; i++) {
    uint64_t a0 = 0, a1 = 0;
    for (int m = 0; m < count; m++) {
      const uint64_t x = d[m][i];
      a0 += k0[m][i] * x;
      a1 += k1[m][i] * x;
    }
    out0[i] = ring::IMForm(a0, q, qInv);
    out1[i] = ring::IMForm(a1, q, qInv);
  }
}

// With w = 4, mask = 15 and count = 4, the residue 0x1234 gives the digits 4, 3, 2, 1, lowest
// first. Shifts of 64 or more are undefined, hence the bound on (count-1)·w.
void SplitDigitsScalar(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const uint64_t x = src[i];
    for (int j = 0; j < count; j++) dst[j][i] = (x >> (j * w)) & mask;
  }
}

void GatherIndexScalar(const uint64_t* in, const uint64_t* idx, uint64_t* out, size_t n) {
  // Unrolled with no tail loop: an n that is not a multiple of 8 would read and write past the
  // rows.
  for (size_t i = 0; i < n; i += 8) {
    out[i + 0] = in[idx[i + 0]];
    out[i + 1] = in[idx[i + 1]];
    out[i + 2] = in[idx[i + 2]];
    out[i + 3] = in[idx[i + 3]];
    out[i + 4] = in[idx[i + 4]];
    out[i + 5] = in[idx[i + 5]];
    out[i + 6] = in[idx[i + 6]];
    out[i + 7] = in[idx[i + 7]];
  }
}

bool DotLazy2MRed128FitsAVX512(uint64_t q, int count) {
  if (q < (uint64_t{1} << 20) || q >= (uint64_t{1} << 61) || count < 1 || count > 1024) return false;
  // count·8q² < 2^128 (the three limbs then hold the exact sum).
  const int b = 64 - __builtin_clzll(q);
  const int c = 32 - __builtin_clz(static_cast<unsigned>(count));  // count < 2^c
  // For a 60-bit q, 31 rows give 120 + 3 + 5 = 128 and fit; 32 rows need c = 6 and are refused.
  return 2 * b + 3 + c <= 128;
}

void DotLazy2MRed128Scalar(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                           uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv,
                           const std::array<uint64_t, 2>& bred) {
  using u128 = unsigned __int128;
  // Each product is below 8q^2 < 2^(2b+3); after a fold the sum is below
  // q·2^64. K products fit between folds.
  const int b = 64 - __builtin_clzll(q);
  const int room = 128 - (2 * b + 3);
  // The largest block that cannot overflow on top of a folded remainder. A 61-bit q leaves room =
  // 3, so K = 3: three products below 2^125 plus a remainder below 2^125 stay under 2^127. With
  // room of 30 or more all rows go in one block, which also keeps the int shift in range.
  const int K = room <= 1 ? 1 : (room >= 30 ? count : std::min(count, (1 << (room - 1)) - 1));
  auto finish = [&](u128 a) {
    // (hi·2^64 + lo)·2^-64 mod q: with hi reduced below q, hi - hi(t·q) for
    // t = lo·qInv lies in (-q, q).
    const uint64_t hi = ring::BRedAdd(static_cast<uint64_t>(a >> 64), q, bred);
    const uint64_t lo = static_cast<uint64_t>(a);
    const uint64_t h = static_cast<uint64_t>((static_cast<u128>(lo * qInv) * q) >> 64);
    // The low words of a and t·q agree, so they cancel and only the high words are subtracted;
    // adding q on a borrow keeps the result in [0, q).
    return hi >= h ? hi - h : hi + q - h;
  };
  auto fold = [&](u128 a) {
    // Reducing only the high word changes the sum by a multiple of q·2^64, so the residue is
    // preserved.
    return (static_cast<u128>(ring::BRedAdd(static_cast<uint64_t>(a >> 64), q, bred)) << 64) | static_cast<uint64_t>(a);
  };
  for (size_t i = 0; i < n; i += 2) {  // two coefficients: four independent sums
    u128 a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    for (int m0 = 0; m0 < count; m0 += K) {
      const int m1 = std::min(count, m0 + K);
      for (int m = m0; m < m1; m++) {
        const uint64_t* dm = d[m] + i;
        const uint64_t* x0 = k0[m] + i;
        const uint64_t* x1 = k1[m] + i;
        a0 += static_cast<u128>(x0[0]) * dm[0];
        a1 += static_cast<u128>(x1[0]) * dm[0];
        b0 += static_cast<u128>(x0[1]) * dm[1];
        b1 += static_cast<u128>(x1[1]) * dm[1];
      }
      // The last block skips the fold because finish reduces the high word itself.
      if (m1 < count) {
        a0 = fold(a0);
        a1 = fold(a1);
        b0 = fold(b0);
        b1 = fold(b1);
      }
    }
    out0[i] = finish(a0);
    out1[i] = finish(a1);
    out0[i + 1] = finish(b0);
    out1[i + 1] = finish(b1);
  }
}

}  // namespace impl

void DotLazy2MRed128(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                     uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv,
                     const std::array<uint64_t, 2>& bred) {
  if (utils::ActiveSimdLevel() == utils::SimdLevel::AVX512 && utils::CPUHasAVX512IFMA() && n % 8 == 0 &&
      impl::DotLazy2MRed128FitsAVX512(q, count)) {
    impl::DotLazy2MRed128AVX512(d, k0, k1, count, out0, out1, n, q, qInv);
    return;
  }
  // Also reached at the AVX-512 level when the branch above declines. Sums that neither twin
  // accepts, such as 32 rows with a 60-bit q, go to the scalar loop, which folds after rows 15 and
  // 30.
  if (utils::ActiveSimdLevel() != utils::SimdLevel::Scalar && n % 4 == 0 && impl::DotLazy2MRed128FitsAVX2(q, count)) {
    impl::DotLazy2MRed128AVX2(d, k0, k1, count, out0, out1, n, q, qInv);
    return;
  }
  impl::DotLazy2MRed128Scalar(d, k0, k1, count, out0, out1, n, q, qInv, bred);
}

void MulAcc2Lazy(const uint64_t* d, const uint64_t* k0, const uint64_t* k1, uint64_t* acc0, uint64_t* acc1, size_t n,
                 bool first, bool small) {
  switch (utils::ActiveSimdLevel()) {
    case utils::SimdLevel::AVX512:
      impl::MulAcc2LazyAVX512(d, k0, k1, acc0, acc1, n, first, small);
      return;
    case utils::SimdLevel::AVX2:
      impl::MulAcc2LazyAVX2(d, k0, k1, acc0, acc1, n, first, small);
      return;
    default:
      impl::MulAcc2LazyScalar(d, k0, k1, acc0, acc1, n, first);
  }
}

void DotLazy2IMForm(const uint64_t* const* d, const uint64_t* const* k0, const uint64_t* const* k1, int count,
                    uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv, bool small) {
  if (utils::ActiveSimdLevel() == utils::SimdLevel::AVX512 && (q >> 32) == 0) {
    impl::DotLazy2IMFormAVX512(d, k0, k1, count, out0, out1, n, q, qInv, small);
    return;
  }
  // Unlike the AVX-512 branch, this twin takes only small inputs, so larger digits or keys use the
  // scalar loop even when q is below 2^32.
  if (utils::ActiveSimdLevel() == utils::SimdLevel::AVX2 && small && (q >> 32) == 0) {
    impl::DotLazy2IMFormAVX2(d, k0, k1, count, out0, out1, n, q, qInv);
    return;
  }
  impl::DotLazy2IMFormScalar(d, k0, k1, count, out0, out1, n, q, qInv);
}

void SplitDigits(const uint64_t* src, int w, uint64_t mask, int count, uint64_t* const* dst, size_t n) {
  if (utils::ActiveSimdLevel() == utils::SimdLevel::AVX512) {
    impl::SplitDigitsAVX512(src, w, mask, count, dst, n);
    return;
  }
  if (utils::ActiveSimdLevel() == utils::SimdLevel::AVX2 && n % 4 == 0) {
    impl::SplitDigitsAVX2(src, w, mask, count, dst, n);
    return;
  }
  impl::SplitDigitsScalar(src, w, mask, count, dst, n);
}

void GatherIndex(const uint64_t* in, const uint64_t* idx, uint64_t* out, size_t n) {
  impl::GatherIndexScalar(in, idx, out, n);
}

}  // namespace zelkfhe::rlwe::detail
