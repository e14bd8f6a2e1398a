#include "core/rgsw/blindrot/gadget_kernels.h"

#include <algorithm>
#include <limits>

#include "core/rgsw/blindrot/gadget_kernels_simd.h"
#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "ring/vec_ops.h"
#include "utils/cpu.h"
#include "utils/errors.h"

namespace zelkfhe::blindrot {

namespace detail {

// With first set, the accumulators are overwritten, so their old contents don't matter and need no
// clearing. Nothing is reduced here: the caller must know that the whole sum fits, because a wrap
// modulo 2^64 would change the residue modulo q.
void macPlainScalar(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                    bool first) {
  if (first) {
    for (size_t i = 0; i < n; i++) a0[i] = kb[i] * d[i], a1[i] = ka[i] * d[i];
  } else {
    for (size_t i = 0; i < n; i++) a0[i] += kb[i] * d[i], a1[i] += ka[i] * d[i];
  }
}

// The packed layout interleaves the two key polynomials in blocks of 16 words, so the block for
// coefficient i starts at word 2i. Coefficient 19 (i = 16, l = 3) reads k[35] for polynomial 0 and
// k[51] for polynomial 1. n must be a multiple of 16, or the last block runs past the rows.
void macPackedScalar(const uint32_t* k, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n, bool first) {
  for (size_t i = 0; i < n; i += 16)
    for (size_t l = 0; l < 16; l++) {
      const uint64_t p0 = static_cast<uint64_t>(k[2 * i + l]) * d[i + l];
      const uint64_t p1 = static_cast<uint64_t>(k[2 * i + 16 + l]) * d[i + l];
      a0[i + l] = first ? p0 : a0[i + l] + p0;
      a1[i + l] = first ? p1 : a1[i + l] + p1;
    }
}

// Row r of the key starts at word 2nr. All rows of a coefficient are summed in locals before
// either output is written, so an output may be the same array as one of the input rows;
// externalProductPackedRows relies on this.
void macPackedRowsScalar(const uint32_t* k, const uint64_t* const* d, int rows, uint64_t* out0, uint64_t* out1,
                         size_t n, uint64_t q, uint64_t qInv) {
  for (size_t i = 0; i < n; i += 16)
    for (size_t l = 0; l < 16; l++) {
      uint64_t s0 = 0, s1 = 0;
      for (int r = 0; r < rows; r++) {
        const uint32_t* kr = k + static_cast<size_t>(r) * 2 * n + 2 * i;
        s0 += static_cast<uint64_t>(kr[l]) * d[r][i + l];
        s1 += static_cast<uint64_t>(kr[16 + l]) * d[r][i + l];
      }
      out0[i + l] = ring::IMForm(s0, q, qInv);
      out1[i + l] = ring::IMForm(s1, q, qInv);
    }
}

void macPackedRowsMixedScalar(const uint32_t* k, const uint32_t* const* d32, const uint64_t* const* d64, int rows,
                              uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  for (size_t i = 0; i < n; i += 16)
    for (size_t l = 0; l < 16; l++) {
      uint64_t s0 = 0, s1 = 0;
      for (int r = 0; r < rows; r++) {
        const uint32_t* kr = k + static_cast<size_t>(r) * 2 * n + 2 * i;
        // A row comes either as 64-bit or as 32-bit words. The 64-bit pointer decides, so d32[r]
        // is read only when d64[r] is null and must then be valid.
        const uint64_t x = d64[r] != nullptr ? d64[r][i + l] : d32[r][i + l];
        s0 += static_cast<uint64_t>(kr[l]) * x;
        s1 += static_cast<uint64_t>(kr[16 + l]) * x;
      }
      out0[i + l] = ring::IMForm(s0, q, qInv);
      out1[i + l] = ring::IMForm(s1, q, qInv);
    }
}

// Here the two key polynomials are separate unpacked rows, and n needs no particular block size.
// As in the packed loop, the sums are complete before the outputs are stored.
void macPlainRowsScalar(const uint64_t* const* kb, const uint64_t* const* ka, const uint64_t* const* d, int rows,
                        uint64_t* out0, uint64_t* out1, size_t n, uint64_t q, uint64_t qInv) {
  for (size_t i = 0; i < n; i++) {
    uint64_t s0 = 0, s1 = 0;
    for (int r = 0; r < rows; r++) s0 += kb[r][i] * d[r][i], s1 += ka[r][i] * d[r][i];
    out0[i] = ring::IMForm(s0, q, qInv);
    out1[i] = ring::IMForm(s1, q, qInv);
  }
}

// Recovers a transformed last digit from the whole value's transform x and the m lower digits, as
// x·cx - sum of d[j]·c[j] modulo q. The transform is linear, so the identity for plain digits
// carries over: with w = 7, 300 has low digit 44, and (300 - 44) / 128 gives the last digit 2.
void lastDigitScalar(const uint64_t* x, const uint64_t* const* d, int m, const uint64_t* c, const uint64_t* cs,
                     uint64_t cx, uint64_t cxs, uint64_t q, uint64_t* out, size_t n) {
  // Multiplication by a constant w with ws = floor(w·2^32 / q). For y below 2^32 the result is
  // congruent to y·w and lies in [0, 2q). With q = 17, w = 5 and y = 10, ws is 1263225675, the
  // estimated quotient is 2, and 50 - 34 = 16.
  auto shoup = [q](uint64_t y, uint64_t w, uint64_t ws) { return y * w - ((y * ws) >> 32) * q; };
  for (size_t i = 0; i < n; i++) {
    // Each subtracted term is below 2q, so starting with 2qm extra keeps r from going below zero.
    // The result is below 2q(m + 1), which is 8q for m = 3.
    uint64_t r = shoup(x[i], cx, cxs) + 2 * q * static_cast<uint64_t>(m);
    for (int j = 0; j < m; j++) r -= shoup(d[j][i], c[j], cs[j]);
    out[i] = r;
  }
}

// The counterpart for larger moduli, with 64-bit constant quotients. It needs m >= 1, since the
// sum starts from d[m - 1], and its result is below 2q.
void lastDigitWideScalar(const uint64_t* x, const uint64_t* const* d, int m, int w, uint64_t w2s, uint64_t cx,
                         uint64_t cxs, uint64_t q, uint64_t* out, size_t n, const uint64_t* pf0, const uint64_t* pf1) {
  (void)pf0, (void)pf1;
  // The product y·c and the subtracted multiple of q may both wrap; their difference is still
  // right modulo 2^64 because the true value is below 2q.
  auto shoup = [q](uint64_t y, uint64_t c, uint64_t cs) { return y * c - ring::Hi64(static_cast<ring::u128>(y) * cs) * q; };
  const uint64_t w2 = uint64_t{1} << w;
  for (size_t i = 0; i < n; i++) {
    uint64_t h = d[m - 1][i];
    // Horner's rule builds the sum of d[j]·2^(wj) from the top digit down, so one constant 2^w
    // serves all digits. With digits below 8q, a step gives less than 2q + 8q, hence the 10q added
    // below to keep the difference from going negative.
    for (int j = m - 2; j >= 0; j--) h = shoup(h, w2, w2s) + d[j][i];
    out[i] = shoup(x[i] + 10 * q - h, cx, cxs);
  }
}

// Each product is already Montgomery-reduced to a lazy word, so the key's factor 2^64 is gone
// before the addition. The sums themselves are not reduced; that is left to the caller.
void macMontScalar(const uint64_t* kb, const uint64_t* ka, const uint64_t* d, uint64_t* a0, uint64_t* a1, size_t n,
                   bool first, uint64_t q, uint64_t qInv) {
  for (size_t i = 0; i < n; i++) {
    const uint64_t p0 = ring::MRedLazy(kb[i], d[i], q, qInv), p1 = ring::MRedLazy(ka[i], d[i], q, qInv);
    a0[i] = first ? p0 : a0[i] + p0;
    a1[i] = first ? p1 : a1[i] + p1;
  }
}

// Digit j is bits wj to wj + w - 1 of x. With w = 7, x = 300 gives 44 and then 2, as 2·128 + 44 =
// 300. Shifting a 64-bit word by 64 or more is undefined in C++, so such digits are set to zero
// explicitly.
void extractDigitsScalar(const uint64_t* x, int w, int m, uint64_t* const* out, size_t n) {
  const uint64_t mask = (w >= 64) ? ~uint64_t{0} : ((uint64_t{1} << w) - 1);
  for (size_t i = 0; i < n; i++)
    for (int j = 0; j < m; j++) out[j][i] = (w * j >= 64) ? 0 : ((x[i] >> (w * j)) & mask);
}

// Reads jump around the sources, so the outputs must not overlap them: an entry already
// overwritten could still be needed later. Every idx[i] must be below n.
void permutePairScalar(const uint64_t* s0, const uint64_t* s1, const uint64_t* idx, uint64_t* o0, uint64_t* o1,
                       size_t n) {
  for (size_t i = 0; i < n; i++) {
    o0[i] = s0[idx[i]];
    o1[i] = s1[idx[i]];
  }
}

void imformSmallScalar(const uint64_t* a, uint64_t* out, size_t n, uint64_t q, uint64_t qInv) {
  for (size_t i = 0; i < n; i++) out[i] = ring::IMForm(a[i], q, qInv);
}

}  // namespace detail

namespace {

// The kernels of the active SIMD level.
struct Kernels {
  // The types come from the scalar functions, so a SIMD variant must have exactly the same
  // signature. active() fills this struct by position, so a new member has to be added at the same
  // place in each of its lists.
  decltype(&detail::macPlainScalar) macPlain;
  decltype(&detail::macPackedScalar) macPacked;
  decltype(&detail::lastDigitScalar) lastDigit;
  decltype(&detail::imformSmallScalar) imformSmall;
  decltype(&detail::macMontScalar) macMont;
  decltype(&detail::extractDigitsScalar) extractDigits;
  decltype(&detail::macPackedRowsScalar) macPackedRows;
  decltype(&detail::macPlainRowsScalar) macPlainRows;
  decltype(&detail::permutePairScalar) permutePair;
};

Kernels active() {
  switch (utils::ActiveSimdLevel()) {
    case utils::SimdLevel::AVX512:
      return {detail::macPlainAVX512, detail::macPackedAVX512, detail::lastDigitAVX512, detail::imformSmallAVX512,
              detail::macMontAVX512, detail::extractDigitsAVX512, detail::macPackedRowsAVX512,
              detail::macPlainRowsAVX512, detail::permutePairAVX512};
    case utils::SimdLevel::AVX2:
      return {detail::macPlainAVX2, detail::macPackedAVX2, detail::lastDigitAVX2, detail::imformSmallAVX2,
              detail::macMontScalar, detail::extractDigitsAVX2, detail::macPackedRowsAVX2, detail::macPlainRowsAVX2,
              detail::permutePairAVX2};
    default:
      return {detail::macPlainScalar, detail::macPackedScalar, detail::lastDigitScalar, detail::imformSmallScalar,
              detail::macMontScalar, detail::extractDigitsScalar, detail::macPackedRowsScalar,
              detail::macPlainRowsScalar, detail::permutePairScalar};
  }
}

}  // namespace

// The view borrows pointers into g and copies no coefficients, so g must outlive it and its rows
// must not be reallocated. A bad entry late in the list returns false after earlier rows were
// already pushed.
bool MakeGadgetView(const rlwe::GadgetCiphertext& g, GadgetView& v) {
  if (g.Value.size() != 1 || g.Value[0].empty() || g.BaseTwoDecomposition <= 0) return false;
  v.w = g.BaseTwoDecomposition;
  v.b.clear();
  v.a.clear();
  for (const auto& entry : g.Value[0]) {
    if (entry.size() != 2) return false;
    if (entry[0].Q.Coeffs.size() != 1 || entry[1].Q.Coeffs.size() != 1) return false;
    if (!entry[0].P.Coeffs.empty() || !entry[1].P.Coeffs.empty()) return false;
    v.b.push_back(entry[0].Q.Coeffs[0].data());
    v.a.push_back(entry[1].Q.Coeffs[0].data());
  }
  return true;
}

GadgetKernels::GadgetKernels(std::shared_ptr<ring::SubRing> s) : s_(std::move(s)) {
  n_ = s_->N;
  q_ = s_->Modulus;
  qInv_ = s_->MRedConstant;
  bred_ = s_->BRedConstant;
  // Each lazy Montgomery product is below 2q.
  lazyTerms_ = static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / (2 * q_));
  const size_t n = static_cast<size_t>(n_);
  inv0_ = ring::Row(n);
  inv1_ = ring::Row(n);
  digit_ = ring::Row(n);
  digitNTT_ = ring::Row(n);
  acc0_ = ring::Row(n);
  acc1_ = ring::Row(n);
  tmp0_ = ring::Row(n);
  tmp1_ = ring::Row(n);
  for (auto& r : dig_) r = ring::Row(n);
  for (auto& r : digB_) r = ring::Row(n);
  dig32_ = ring::Row(n * kMaxLastDigit);  // 2·kMaxLastDigit rows of n 32-bit words
  oneHat_ = ring::Row(n);
  {
    std::vector<uint64_t> ones(n, 1 % q_);
    s_->NTT(std::span<const uint64_t>(ones), std::span<uint64_t>(oneHat_.data(), n));
  }
  const ring::NTTTable* nt = s_->NTTTable.get();
  if (nt != nullptr && nt->RootsForward.size() == n && nt->RootsBackward.size() == n && q_ < (uint64_t{1} << 31)) {
    std::vector<uint64_t> fw(n), bw(n);
    for (size_t k = 0; k < n; k++) {
      fw[k] = ring::IMForm(nt->RootsForward[k], q_, qInv_);
      bw[k] = ring::IMForm(nt->RootsBackward[k], q_, qInv_);
    }
    const uint64_t ninv = ring::IMForm(nt->NInv, q_, qInv_);
    const uint64_t lastW = static_cast<uint64_t>(static_cast<ring::u128>(bw[1]) * ninv % q_);
    t32_ = ring::detail::build32(fw, bw, ninv, lastW, n, q_);
  }
}

// A raw row contributes at most q·(rawBound·q), so the sum is bounded by units·q². For q = 2^27,
// q² is 2^54 and at most 1023 units pass. The test is done in 128 bits so that it cannot wrap
// itself.
bool GadgetKernels::rawFits(int rawRows, uint64_t otherUnits) const {
  if (!t32_ || q_ >= (uint64_t{1} << 29)) return false;
  const uint64_t units = static_cast<uint64_t>(rawRows) * t32_->rawBound + otherUnits;
  return static_cast<ring::u128>(q_) * q_ * units < (static_cast<ring::u128>(1) << 64);
}

// Takes the 32-bit route when the digit and its shift fit a 32-bit lane and the largest digit is
// below q; otherwise it extracts all digits and transforms them in place, ignoring raw. Both
// routes call slice exactly once per digit and in order, which matters because KeySlices advances
// its position on each call.
template <class F>
void GadgetKernels::digitTransforms(const uint64_t* x, int w, int m, uint64_t* const* outs, bool raw, F&& slice) {
  const size_t n = static_cast<size_t>(n_);
  const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << w) - 1);
  if (w < 32 && w * (m - 1) < 32 && mask < q_ && ring::detail::ready32(t32_.get())) {
    for (int j = 0; j < m; j++) {
      const KeySlice ks = slice(j);
      ring::detail::run32Digit(t32_.get(), q_, x, j * w, mask, outs[j], raw, ks.p, ks.bytes);
    }
    return;
  }
  active().extractDigits(x, w, m, outs, n);
  for (int j = 0; j < m; j++) {
    slice(j).prefetch();
    s_->NTTLazy(std::span<const uint64_t>(outs[j], n), std::span<uint64_t>(outs[j], n));
  }
}

// Repeats the lane conditions of digitTransforms and also demands the AVX-512 level, because
// digitTransforms32 has no other route to fall back on.
bool GadgetKernels::digits32(int w, int m) const {
  if (w <= 0 || w >= 32 || w * (m - 1) >= 32 || ((uint64_t{1} << w) - 1) >= q_) return false;
  return utils::ActiveSimdLevel() == utils::SimdLevel::AVX512 && ring::detail::ready32(t32_.get());
}

template <class F>
void GadgetKernels::digitTransforms32(const uint64_t* x, int w, int m, uint32_t* const* outs, bool raw, F&& slice) {
  const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << w) - 1);
  for (int j = 0; j < m; j++) {
    const KeySlice ks = slice(j);
    ring::detail::run32Digit32(t32_.get(), q_, x, j * w, mask, outs[j], raw, ks.p, ks.bytes);
  }
}

bool GadgetKernels::prepareLastDigit(int w, int D) {
  // Only while the combined digit stays below 8q (2qD <= 8q) and 32 bits.
  if (D < 2 || D > 4 || q_ >= (uint64_t{1} << 29) || w <= 0 || w * (D - 1) >= 64) return false;
  if (w == ldW_ && D == ldD_) return true;
  auto shoupOf = [this](uint64_t c) { return static_cast<uint64_t>((static_cast<ring::u128>(c) << 32) / q_); };
  LastDigitConstants(q_, w, D, ldC_, ldCx_);
  ldCxs_ = shoupOf(ldCx_);
  for (int j = 0; j < D - 1; j++) ldCs_[j] = shoupOf(ldC_[j]);
  ldW_ = w;
  ldD_ = D;
  return true;
}

// For q just under 2^29, 8 terms pass because 64q² stays below 2^64, while 9 terms do not. The
// limit on q also keeps 8q below 2^32, as kernels that multiply 32-bit operands require.
bool GadgetKernels::plainFits(int terms) const {
  // terms products, each below q * 8q (key < q, lazy transform output < 8q).
  ring::u128 bound = static_cast<ring::u128>(q_) * q_ * 8u * static_cast<unsigned>(terms);
  return q_ < (uint64_t{1} << 29) && bound < (static_cast<ring::u128>(1) << 64);
}

// terms is carried by the caller from one call to the next: the first product overwrites acc0_ and
// acc1_ and later ones add to them, so two halves can share one sum. The result stays in the
// accumulators until finish.
void GadgetKernels::accumulate(std::span<const uint64_t> xCoeff, const uint64_t* xhat, const GadgetView& g,
                               bool plain, int& terms) {
  const uint64_t mask = (g.w >= 64) ? ~uint64_t{0} : ((uint64_t{1} << g.w) - 1);
  const size_t n = static_cast<size_t>(n_);
  std::span<uint64_t> d(digit_.data(), n);
  std::span<uint64_t> a0(acc0_.data(), n), a1(acc1_.data(), n);
  const Kernels kern = active();
  const int digits = g.Digits();
  // With the transform of the whole value at hand, the last digit's
  // transform follows from the others' by linearity (plain mode only).
  const bool shortcut = plain && xhat != nullptr && prepareLastDigit(g.w, digits);
  // Filled and read only on the shortcut route; at most D - 1 entries are used.
  const uint64_t* dptr[kMaxLastDigit];
  if (shortcut) {
    // Digits 0 … D-2 in one pass, transformed in place.
    uint64_t* outs[kMaxLastDigit];
    for (int j = 0; j < digits - 1; j++) outs[j] = dig_[j].data();
    kern.extractDigits(xCoeff.data(), g.w, digits - 1, outs, n);
    for (int j = 0; j < digits - 1; j++) {
      s_->NTTLazy(std::span<const uint64_t>(outs[j], n), std::span<uint64_t>(outs[j], n));
      dptr[j] = outs[j];
    }
  }
  for (int j = 0; j < digits; j++) {
    uint64_t* out = shortcut ? dig_[j].data() : digitNTT_.data();
    // All lower digits are transformed by now, as the derivation needs them. Its output is below
    // 2qD, at most 8q, so it meets the same bound as a transformed digit and plainFits still
    // holds.
    if (shortcut && j == digits - 1) {
      kern.lastDigit(xhat, dptr, digits - 1, ldC_, ldCs_, ldCx_, ldCxs_, q_, out, n);
    } else if (!shortcut) {
      // Without the shortcut, one digit at a time is masked out and transformed, reusing the same
      // two scratch rows.
      ring::MaskVec(xCoeff, j * g.w, mask, d);
      s_->NTTLazy(d, std::span<uint64_t>(out, n));
    }
    std::span<const uint64_t> dN(out, n);
    std::span<const uint64_t> kb(g.b[static_cast<size_t>(j)], n), ka(g.a[static_cast<size_t>(j)], n);
    if (plain) {
      // Operands below 2^32: keys < q < 2^29, digit transforms < 8q.
      kern.macPlain(kb.data(), ka.data(), dN.data(), a0.data(), a1.data(), n, terms == 0);
    } else {
      if (terms != 0 && terms % lazyTerms_ == 0) {
        ring::reducevec(a0, a0, q_, bred_);
        ring::reducevec(a1, a1, q_, bred_);
      }
      kern.macMont(kb.data(), ka.data(), dN.data(), a0.data(), a1.data(), n, terms == 0, q_, qInv_);
    }
    terms++;
  }
}

// In plain mode the sums still carry the keys' factor 2^64, which the Montgomery step removes
// while reducing. In Montgomery mode each product has already lost it, so only a reduction modulo
// q remains.
void GadgetKernels::finish(bool plain, std::span<uint64_t> out0, std::span<uint64_t> out1) {
  const size_t n = static_cast<size_t>(n_);
  std::span<const uint64_t> a0(acc0_.data(), n), a1(acc1_.data(), n);
  if (plain) {
    const auto f = active().imformSmall;
    f(a0.data(), out0.data(), n, q_, qInv_);
    f(a1.data(), out1.data(), n, q_, qInv_);
  } else {
    ring::reducevec(a0, out0, q_, bred_);
    ring::reducevec(a1, out1, q_, bred_);
  }
}

void GadgetKernels::ExternalProduct(std::span<uint64_t> c0, std::span<uint64_t> c1, const GadgetView& g0,
                                    const GadgetView& g1) {
  const size_t n = static_cast<size_t>(n_);
  std::span<uint64_t> i0(inv0_.data(), n), i1(inv1_.data(), n);
  // Both inverse transforms go to scratch, and c0 and c1 stay intact until the end, since their
  // NTT forms are still read as xhat while the digits are processed.
  s_->INTT(c0.first(n), i0);
  s_->INTT(c1.first(n), i1);
  // The digits of both halves count together because they land in the same accumulators.
  const bool plain = plainFits(g0.Digits() + g1.Digits());
  if (!plain && wideApplies(g0) && wideApplies(g1)) {
    // m runs on across the two calls, so the second half's rows are placed after the first's and
    // wideSum handles them as one list.
    size_t m = 0;
    wideDigits(i0.data(), c0.data(), g0, m);
    wideDigits(i1.data(), c1.data(), g1, m);
    wideSum(m, c0.data(), c1.data());
    return;
  }
  int terms = 0;
  accumulate(i0, c0.data(), g0, plain, terms);
  accumulate(i1, c1.data(), g1, plain, terms);
  finish(plain, c0.first(n), c1.first(n));
}

void GadgetKernels::offsetForSignedDigits(const PackedRGSWKeys& pk, std::span<uint64_t> x) const {
  if (!pk.Signed) return;
  const uint64_t off = pk.Offset;
  for (uint64_t& v : x) v += off;
}

void GadgetKernels::externalProductPackedRows(std::span<uint64_t> c0, std::span<uint64_t> c1,
                                              const PackedRGSWKeys& pk, int key) {
  const size_t n = static_cast<size_t>(n_);
  const int transforms = pk.Digits0 + pk.Digits1 - 2;
  // The key is consumed only at the end: fetch it towards the core in slices,
  // one during each digit transform (D-1 per half), spread over its register
  // stages, so that its stream overlaps with them.
  KeySlices nextSlice(pk, key, pk.Rows(), transforms);
  // Every digit transform of both halves but the last digits' first, then one
  // pass over the folded keys that sums all rows per coefficient, the whole
  // values' transforms (c0, c1) in the last digits' rows (and the all-ones
  // transform in the correction row of signed digits), and reduces.
  const bool raw = rawFits(transforms, 2 + static_cast<uint64_t>(pk.Extra));
  const uint64_t* rows[2 * kMaxLastDigit + 1];
  int r = 0;
  if (digits32(pk.W, std::max(pk.Digits0, pk.Digits1) - 1)) {
    // The digit transforms as 32-bit words: half the bytes written by the
    // transforms and read by the sum.
    const uint32_t* rows32[2 * kMaxLastDigit + 1];
    for (int half = 0; half < 2; half++) {
      const std::span<uint64_t> c = half == 0 ? c0 : c1;
      const int m = (half == 0 ? pk.Digits0 : pk.Digits1) - 1;
      uint32_t* outs[kMaxLastDigit];
      for (int j = 0; j < m; j++) outs[j] = dig32(half, j);
      if (m > 0) {
        std::span<uint64_t> x(half == 0 ? inv0_.data() : inv1_.data(), n);
        s_->INTT(c.first(n), x);
        offsetForSignedDigits(pk, x);
        digitTransforms32(x.data(), pk.W, m, outs, raw, [&](int) { return nextSlice(); });
      }
      for (int j = 0; j < m; j++) rows32[r] = outs[j], rows[r++] = nullptr;
      rows32[r] = nullptr, rows[r++] = c.data();
    }
    if (pk.Extra) rows32[r] = nullptr, rows[r++] = oneHat_.data();
    detail::macPackedRowsMixedAVX512(pk.Row(key, 0), rows32, rows, r, c0.data(), c1.data(), n, q_, qInv_);
    return;
  }
  for (int half = 0; half < 2; half++) {
    const std::span<uint64_t> c = half == 0 ? c0 : c1;
    const int m = (half == 0 ? pk.Digits0 : pk.Digits1) - 1;
    ring::Row* dig = half == 0 ? dig_ : digB_;
    uint64_t* outs[kMaxLastDigit];
    for (int j = 0; j < m; j++) outs[j] = dig[j].data();
    if (m > 0) {
      std::span<uint64_t> x(half == 0 ? inv0_.data() : inv1_.data(), n);
      s_->INTT(c.first(n), x);
      offsetForSignedDigits(pk, x);
      digitTransforms(x.data(), pk.W, m, outs, raw, [&](int) { return nextSlice(); });
    }
    for (int j = 0; j < m; j++) rows[r++] = outs[j];
    rows[r++] = c.data();
  }
  if (pk.Extra) rows[r++] = oneHat_.data();
  active().macPackedRows(pk.Row(key, 0), rows, r, c0.data(), c1.data(), n, q_, qInv_);
}

void GadgetKernels::ExternalProductPacked(std::span<uint64_t> c0, std::span<uint64_t> c1, const PackedRGSWKeys& pk,
                                          int key) {
  if (pk.Digits0 <= kMaxLastDigit && pk.Digits1 <= kMaxLastDigit) return externalProductPackedRows(c0, c1, pk, key);
  if (pk.Signed) Fatal("signed-digit packed keys need at most " + std::to_string(kMaxLastDigit) + " digits");
  // Digit by digit, the whole value's transform in the last digit's row.
  const size_t n = static_cast<size_t>(n_);
  std::span<uint64_t> i0(inv0_.data(), n), i1(inv1_.data(), n);
  s_->INTT(c0.first(n), i0);
  s_->INTT(c1.first(n), i1);
  const uint64_t mask = (pk.W >= 64) ? ~uint64_t{0} : ((uint64_t{1} << pk.W) - 1);
  std::span<uint64_t> d(digit_.data(), n), dN(digitNTT_.data(), n);
  uint64_t* a0 = acc0_.data();
  uint64_t* a1 = acc1_.data();
  const Kernels kern = active();
  int row = 0;
  for (int half = 0; half < 2; half++) {
    const std::span<const uint64_t> x = half == 0 ? i0 : i1;
    const uint64_t* xhat = half == 0 ? c0.data() : c1.data();
    const int digits = half == 0 ? pk.Digits0 : pk.Digits1;
    for (int j = 0; j < digits; j++, row++) {
      const uint64_t* in = xhat;
      if (j < digits - 1) {
        ring::MaskVec(x, j * pk.W, mask, d);
        s_->NTTLazy(d, dN);
        in = dN.data();
      }
      kern.macPacked(pk.Row(key, row), in, a0, a1, n, row == 0);
    }
  }
  finish(true, c0.first(n), c1.first(n));
}

// All checks come before any transform or output, so after false the caller can start again from
// an unchanged c1.
bool GadgetKernels::gadgetProductRows(std::span<const uint64_t> c1, const GadgetView& g, uint64_t* out0,
                                      uint64_t* out1) {
  const int digits = g.Digits();
  if (digits < 2 || digits > kMaxLastDigit || !plainFits(digits) || !prepareLastDigit(g.w, digits)) return false;
  const size_t n = static_cast<size_t>(n_);
  const Kernels kern = active();
  std::span<uint64_t> i1(inv1_.data(), n);
  s_->INTT(c1.first(n), i1);
  uint64_t* outs[kMaxLastDigit];
  for (int j = 0; j < digits; j++) outs[j] = dig_[j].data();
  // The derived last digit is below 2q·digits, so it counts as 2·digits units beside the raw rows.
  // The empty slices mean that no key bytes are prefetched.
  digitTransforms(i1.data(), g.w, digits - 1, outs, rawFits(digits - 1, 2 * static_cast<uint64_t>(digits)),
                  [](int) { return KeySlice{}; });
  // The last digit goes to its own scratch row and this is the final read of c1, which is why the
  // next step may write its output over c1.
  kern.lastDigit(c1.data(), outs, digits - 1, ldC_, ldCs_, ldCx_, ldCxs_, q_, outs[digits - 1], n);
  kern.macPlainRows(g.b.data(), g.a.data(), outs, digits, out0, out1, n, q_, qInv_);
  return true;
}

void GadgetKernels::KeySwitch(std::span<uint64_t> c0, std::span<uint64_t> c1, const GadgetView& g) {
  const size_t n = static_cast<size_t>(n_);
  std::span<uint64_t> i1(inv1_.data(), n), t0(tmp0_.data(), n);
  // Part 1 is written straight over c1, while part 0 waits in scratch until it is added to c0.
  if (gadgetProductRows(c1, g, t0.data(), c1.data())) {
    ring::addvec(t0, c0.first(n), c0.first(n), q_);
    return;
  }
  s_->INTT(c1.first(n), i1);
  const bool plain = plainFits(g.Digits());
  if (!plain && wideApplies(g)) {
    size_t m = 0;
    wideDigits(i1.data(), c1.data(), g, m);
    wideSum(m, t0.data(), c1.data());
  } else {
    // Reaching this in plain mode means that the last-digit conditions failed, so accumulate
    // transforms each digit separately.
    int terms = 0;
    accumulate(i1, c1.data(), g, plain, terms);
    finish(plain, t0, c1.first(n));
  }
  ring::addvec(t0, c0.first(n), c0.first(n), q_);
}

void GadgetKernels::KeySwitchThenPermute(std::span<uint64_t> c0, std::span<uint64_t> c1, const GadgetView& g,
                                         std::span<const uint64_t> index) {
  const size_t n = static_cast<size_t>(n_);
  // Both parts stay in scratch because the permutation cannot run in place; c0 and c1 are written
  // only in addThenPermute.
  std::span<uint64_t> i1(inv1_.data(), n), t0(tmp0_.data(), n), t1(tmp1_.data(), n);
  if (!gadgetProductRows(c1, g, t0.data(), t1.data())) {
    s_->INTT(c1.first(n), i1);
    const bool plain = plainFits(g.Digits());
    if (!plain && wideApplies(g)) {
      size_t m = 0;
      wideDigits(i1.data(), c1.data(), g, m);
      wideSum(m, t0.data(), t1.data());
    } else {
      int terms = 0;
      accumulate(i1, c1.data(), g, plain, terms);
      finish(plain, t0, t1);
    }
  }
  addThenPermute(c0, c1, index);
}

// Expects the two product parts in tmp0_ and tmp1_. The sum is formed in tmp0_ because c0 is the
// destination of the permutation: with index[0] = 5, c0[0] receives entry 5 of the sum.
void GadgetKernels::addThenPermute(std::span<uint64_t> c0, std::span<uint64_t> c1, std::span<const uint64_t> index) {
  const size_t n = static_cast<size_t>(n_);
  std::span<uint64_t> t0(tmp0_.data(), n);
  ring::addvec(t0, c0.first(n), t0, q_);
  active().permutePair(t0.data(), tmp1_.data(), index.data(), c0.data(), c1.data(), n);
}

bool GadgetKernels::KeySwitchThenPermutePacked(std::span<uint64_t> c0, std::span<uint64_t> c1,
                                               const PackedRGSWKeys& pk, int key, std::span<const uint64_t> index) {
  const int digits = pk.Digits0;
  if (pk.Digits1 != 0 || pk.N != n_ || digits < 1 || digits > kMaxLastDigit || !plainFits(pk.Rows())) return false;
  const size_t n = static_cast<size_t>(n_);
  const int m = digits - 1;
  const int total = pk.Rows();  // the digits' rows and the correction row of signed digits
  const uint64_t* rows[kMaxLastDigit + 1];
  uint64_t* outs[kMaxLastDigit];
  if (m > 0 && digits32(pk.W, m)) {
    // The digit transforms as 32-bit words (see externalProductPackedRows).
    const uint32_t* rows32[kMaxLastDigit + 1];
    uint32_t* outs32[kMaxLastDigit];
    for (int j = 0; j < m; j++) rows32[j] = outs32[j] = dig32(0, j), rows[j] = nullptr;
    // The key is fetched in slices during the digit transforms, as in the
    // products.
    KeySlices nextSlice(pk, key, total, m);
    std::span<uint64_t> i1(inv1_.data(), n);
    s_->INTT(c1.first(n), i1);
    offsetForSignedDigits(pk, i1);
    digitTransforms32(i1.data(), pk.W, m, outs32, rawFits(m, 1 + static_cast<uint64_t>(pk.Extra)),
                      [&](int) { return nextSlice(); });
    rows32[m] = nullptr, rows[m] = c1.data();
    if (pk.Extra) rows32[m + 1] = nullptr, rows[m + 1] = oneHat_.data();
    detail::macPackedRowsMixedAVX512(pk.Row(key, 0), rows32, rows, total, tmp0_.data(), tmp1_.data(), n, q_, qInv_);
    addThenPermute(c0, c1, index);
    return true;
  }
  for (int j = 0; j < m; j++) rows[j] = outs[j] = dig_[j].data();
  if (m > 0) {
    // The key is fetched in slices during the digit transforms, as in the
    // products.
    KeySlices nextSlice(pk, key, total, m);
    std::span<uint64_t> i1(inv1_.data(), n);
    s_->INTT(c1.first(n), i1);
    offsetForSignedDigits(pk, i1);
    digitTransforms(i1.data(), pk.W, m, outs, rawFits(m, 1 + static_cast<uint64_t>(pk.Extra)),
                    [&](int) { return nextSlice(); });
  }
  // The folded key takes the whole value's transform in the last digit's row.
  rows[m] = c1.data();
  if (pk.Extra) rows[m + 1] = oneHat_.data();
  active().macPackedRows(pk.Row(key, 0), rows, total, tmp0_.data(), tmp1_.data(), n, q_, qInv_);
  addThenPermute(c0, c1, index);
  return true;
}

}  // namespace zelkfhe::blindrot
