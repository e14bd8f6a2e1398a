// Gadget products of the blind-rotation kernels for wide moduli, whose
// products of a transformed digit (below 8q) and a key value (below q) do not
// fit a word: all digit transforms of the product are taken first, then one
// pass over the key rows sums the exact 128-bit products per coefficient and
// Montgomery-reduces once (rlwe::detail::DotLazy2MRed128). The fully reduced
// result equals the sum of per-product Montgomery reductions. The last
// digit's transform of each half is derived from the others' and the whole
// value's (lastDigitWide), which costs well under a transform; the keys are
// used as they are.
#include <bit>
#include <limits>

#include "core/rgsw/blindrot/gadget_kernels.h"
#include "core/rgsw/blindrot/gadget_kernels_simd.h"
#include "core/rlwe/gadget_product_kernels.h"
#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "utils/cpu.h"

namespace zelkfhe::blindrot {

bool GadgetKernels::wideApplies(const GadgetView& g) const {
  // Digits must be valid inputs of the lazy transform (below 4q), and the
  // sums must be representable: q < 2^61.
  if (g.w <= 0 || g.w >= 64 || q_ >= (uint64_t{1} << 61)) return false;
  if (static_cast<int64_t>(g.Digits() - 1) * g.w >= 64) return false;
  if (((uint64_t{1} << g.w) - 1) >= 4 * q_) return false;
  // Only where the sum has a SIMD twin: with the portable sum (128-bit
  // scalar products) a gate measured slower than with the digit-by-digit
  // Montgomery accumulation.
  const utils::SimdLevel lvl = utils::ActiveSimdLevel();
  if (lvl == utils::SimdLevel::AVX512 && utils::CPUHasAVX512IFMA())
    return rlwe::detail::impl::DotLazy2MRed128FitsAVX512(q_, 2 * g.Digits());
  return lvl != utils::SimdLevel::Scalar && n_ % 4 == 0 && rlwe::detail::impl::DotLazy2MRed128FitsAVX2(q_, 2 * g.Digits());
}

bool GadgetKernels::prepareWideLast(int w, int D) {
  if (w == wlW_ && D == wlD_) return wlOk_;
  wlW_ = w;
  wlD_ = D;
  // Digits covering the modulus, and x + 10q below 2^64 in the derivation.
  wlOk_ = D >= 2 && D <= 64 && static_cast<int64_t>(w) * D >= static_cast<int64_t>(std::bit_width(q_ - 1)) &&
          q_ < std::numeric_limits<uint64_t>::max() / 11;
  if (!wlOk_) return false;
  auto shoupOf = [this](uint64_t c) { return static_cast<uint64_t>((static_cast<ring::u128>(c) << 64) / q_); };
  uint64_t c[64];
  LastDigitConstants(q_, w, D, c, wlCx_);
  wlCxs_ = shoupOf(wlCx_);
  // 2^w itself below q, with a 32-bit companion.
  wlW2s_ = w < 32 ? shoupOf(uint64_t{1} << w) : 0;
  wlOk_ = w < 32 && (uint64_t{1} << w) < q_ && wlW2s_ < (uint64_t{1} << 32);
  return wlOk_;
}

void GadgetKernels::wideDigits(const uint64_t* xCoeff, const uint64_t* xhat, const GadgetView& g, size_t& m) {
  const size_t n = static_cast<size_t>(n_);
  const size_t D = static_cast<size_t>(g.Digits());
  if (wide_.size() < m + D) {  // grows once, on the first product of a key shape
    while (wide_.size() < m + D) wide_.push_back(ring::Row::Uninitialized(n));
    wideD_.resize(wide_.size());
    wideKb_.resize(wide_.size());
    wideKa_.resize(wide_.size());
  }
  // The last digit's transform follows from the others' and xhat (linearity).
  const bool derive = xhat != nullptr && prepareWideLast(g.w, static_cast<int>(D));
  const size_t transforms = derive ? D - 1 : D;
  uint64_t* outs[64];
  for (size_t j = 0; j < D; j++) outs[j] = wide_[m + j].data();
  const uint64_t mask = (uint64_t{1} << g.w) - 1;
  for (size_t j = 0; j < D; j++) {
    uint64_t* d = outs[j];
    if (j < transforms) {
      // The digit's key rows are read by the sum once every transform is
      // done: fetch them during this one. The transform takes the digit
      // from x itself where it can (no split row).
      ring::ForwardLazyPrefetchingDigit(*s_->ntt, std::span<const uint64_t>(xCoeff, n), g.w * static_cast<int>(j),
                                        mask, std::span<uint64_t>(d, n), {g.b[j], n * sizeof(uint64_t)},
                                        {g.a[j], n * sizeof(uint64_t)});
    } else {
      const utils::SimdLevel lvl = utils::ActiveSimdLevel();
      const auto f = lvl == utils::SimdLevel::AVX512 ? detail::lastDigitWideAVX512
                     : lvl == utils::SimdLevel::AVX2 ? detail::lastDigitWideAVX2
                                                     : detail::lastDigitWideScalar;
      f(xhat, outs, static_cast<int>(D - 1), g.w, wlW2s_, wlCx_, wlCxs_, q_, d, n, g.b[j], g.a[j]);
    }
    wideD_[m + j] = d;
    wideKb_[m + j] = g.b[j];
    wideKa_[m + j] = g.a[j];
  }
  m += D;
}

void GadgetKernels::wideSum(size_t m, uint64_t* out0, uint64_t* out1) {
  rlwe::detail::DotLazy2MRed128(wideD_.data(), wideKb_.data(), wideKa_.data(), static_cast<int>(m), out0, out1,
                                static_cast<size_t>(n_), q_, qInv_, bred_);
}

}  // namespace zelkfhe::blindrot
