// Gadget products of the blind-rotation kernels for wide moduli, whose
// products of a transformed digit (below 8q) and a key value (below q) do not
// fit a word: all digit transforms of the product are taken first, then one
// pass over the key rows sums the exact 128-bit products per coefficient and
// Montgomery-reduces once (rlwe::detail::DotLazy2MRed128). The fully reduced
// result equals the sum of per-product Montgomery reductions.
#include "core/rgsw/blindrot/gadget_kernels.h"
#include "core/rlwe/gadget_product_kernels.h"
#include "ring/ntt.h"
#include "utils/cpu.h"

namespace zelkfhe::blindrot {

bool GadgetKernels::wideApplies(const GadgetView& g) const {
  // Digits must be valid inputs of the lazy transform (below 4q), and the
  // sums must be representable: q < 2^61.
  if (g.w <= 0 || g.w >= 64 || q_ >= (uint64_t{1} << 61)) return false;
  if (static_cast<int64_t>(g.Digits() - 1) * g.w >= 64) return false;
  if (((uint64_t{1} << g.w) - 1) >= 4 * q_) return false;
  // Only where the sum has its AVX-512 IFMA twin: with the portable sum
  // (128-bit scalar products) a gate measured slower than with the
  // digit-by-digit Montgomery accumulation, at the AVX2 and portable levels.
  return utils::ActiveSimdLevel() == utils::SimdLevel::AVX512 && utils::CPUHasAVX512IFMA() &&
         rlwe::detail::impl::DotLazy2MRed128FitsAVX512(q_, 2 * g.Digits());
}

void GadgetKernels::wideDigits(const uint64_t* xCoeff, const GadgetView& g, size_t& m) {
  const size_t n = static_cast<size_t>(n_);
  const size_t D = static_cast<size_t>(g.Digits());
  if (wide_.size() < m + D) {  // grows once, on the first product of a key shape
    while (wide_.size() < m + D) wide_.push_back(ring::Row::Uninitialized(n));
    wideD_.resize(wide_.size());
    wideKb_.resize(wide_.size());
    wideKa_.resize(wide_.size());
  }
  uint64_t* outs[64];
  for (size_t j = 0; j < D; j++) outs[j] = wide_[m + j].data();
  rlwe::detail::SplitDigits(xCoeff, g.w, (uint64_t{1} << g.w) - 1, static_cast<int>(D), outs, n);
  for (size_t j = 0; j < D; j++, m++) {
    uint64_t* d = wide_[m].data();
    // The digit's key rows are read by the sum once every transform is done:
    // fetch them during this one.
    ring::ForwardLazyPrefetching(*s_->ntt, std::span<const uint64_t>(d, n), std::span<uint64_t>(d, n),
                                 {g.b[j], n * sizeof(uint64_t)}, {g.a[j], n * sizeof(uint64_t)});
    wideD_[m] = d;
    wideKb_[m] = g.b[j];
    wideKa_[m] = g.a[j];
  }
}

void GadgetKernels::wideSum(size_t m, uint64_t* out0, uint64_t* out1) {
  rlwe::detail::DotLazy2MRed128(wideD_.data(), wideKb_.data(), wideKa_.data(), static_cast<int>(m), out0, out1,
                                static_cast<size_t>(n_), q_, qInv_, bred_);
}

}  // namespace zelkfhe::blindrot
