// Gadget products of the blind-rotation hot path, for a ring with a single
// modulus q and power-of-two digits (no auxiliary modulus).
//
// A gadget ciphertext is seen through a GadgetView: the digit width w and, for
// every base-2 digit j, the rows (modulo q, NTT and Montgomery form) of its
// two polynomials. Views are built once per key set; the kernels hold all
// their scratch, so a call allocates nothing.
//
// Two accumulation modes give bit-identical, fully reduced results:
//  * plain: when every sum of products fits in a word (terms * 8q^2 < 2^64,
//    the forward lazy transform giving digits below 8q), products are summed
//    as plain 64-bit words and one Montgomery reduction per coefficient
//    removes the factor 2^64 carried by the keys;
//  * Montgomery: lazy Montgomery products (< 2q each) are summed and reduced
//    before the sum could overflow.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/rgsw/blindrot/keys.h"
#include "core/rlwe/gadget_ciphertext.h"
#include "ring/ntt32_tables.h"
#include "ring/poly.h"
#include "ring/subring.h"

namespace zelkfhe::blindrot {

struct GadgetView {
  int w = 0;                        // digit width in bits (> 0)
  std::vector<const uint64_t*> b;   // polynomial 0 of digit j
  std::vector<const uint64_t*> a;   // polynomial 1 of digit j
  int Digits() const { return static_cast<int>(b.size()); }
};

// The view of a gadget ciphertext with one RNS row, no P part, degree 1 and
// base-2 digits; false (v unspecified) for any other shape.
bool MakeGadgetView(const rlwe::GadgetCiphertext& g, GadgetView& v);

class GadgetKernels {
 public:
  explicit GadgetKernels(std::shared_ptr<ring::SubRing> s);

  int N() const { return n_; }
  uint64_t Modulus() const { return q_; }
  const ring::SubRing& SubRing() const { return *s_; }

  // (c0, c1) <- (c0, c1) ⊠ RGSW(g0, g1): c_t = sum over k of the gadget
  // product of c_k with half k. c0, c1 are NTT-domain rows, reduced; in place.
  void ExternalProduct(std::span<uint64_t> c0, std::span<uint64_t> c1, const GadgetView& g0, const GadgetView& g1);

  // The same with key `key` of a packed (folded) key set: plain
  // accumulation, the caller checks PlainFits(pk.Rows()).
  void ExternalProductPacked(std::span<uint64_t> c0, std::span<uint64_t> c1, const PackedRGSWKeys& pk, int key);
  // Whether `terms` products can be summed as plain words.
  bool PlainFits(int terms) const { return plainFits(terms); }

  // Key switch in place: (c0, c1) <- (c0 + gp_0(c1), gp_1(c1)), the gadget
  // product gp of c1 with the key g. NTT domain, reduced.
  void KeySwitch(std::span<uint64_t> c0, std::span<uint64_t> c1, const GadgetView& g);

  // KeySwitch followed by the NTT-domain permutation out[i] = in[index[i]].
  void KeySwitchThenPermute(std::span<uint64_t> c0, std::span<uint64_t> c1, const GadgetView& g,
                            std::span<const uint64_t> index);

  // The same with key `key` of a packed (folded) gadget-key set (Digits1 =
  // 0); false (nothing done) when its digits are too many for one pass or
  // for plain sums, and the caller uses the view.
  bool KeySwitchThenPermutePacked(std::span<uint64_t> c0, std::span<uint64_t> c1, const PackedRGSWKeys& pk, int key,
                                  std::span<const uint64_t> index);

 private:
  // Adds the digits of xCoeff (coefficient domain, reduced) times g into
  // acc0_/acc1_ (overwriting while terms == 0); terms counts the products per
  // output. xhat: the NTT-domain form of xCoeff, or null.
  void accumulate(std::span<const uint64_t> xCoeff, const uint64_t* xhat, const GadgetView& g, bool plain,
                  int& terms);
  void finish(bool plain, std::span<uint64_t> out0, std::span<uint64_t> out1);
  bool plainFits(int terms) const;
  // (out0, out1) <- gadget product of c1 (NTT domain, reduced) with g, when
  // the digits take the last-digit shortcut with plain sums; false (nothing
  // done) otherwise. out1 may be c1.
  bool gadgetProductRows(std::span<const uint64_t> c1, const GadgetView& g, uint64_t* out0, uint64_t* out1);
  // c0 <- perm(c0 + t0), c1 <- perm(t1) with perm(x)[i] = x[index[i]].
  void addThenPermute(std::span<uint64_t> c0, std::span<uint64_t> c1, std::span<const uint64_t> index);
  // ExternalProductPacked when both halves' digits fit the scratch rows.
  void externalProductPackedRows(std::span<uint64_t> c0, std::span<uint64_t> c1, const PackedRGSWKeys& pk, int key);

  // Bytes of a key to fetch towards the core during one transform.
  struct KeySlice {
    const char* p = nullptr;
    size_t bytes = 0;
    void prefetch() const {
      for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o, 0, 1);
    }
  };
  // A key of `rows` packed rows in `slices` equal slices, in order.
  struct KeySlices {
    const char* p;
    size_t lines, slices, next = 0;
    KeySlices(const PackedRGSWKeys& pk, int key, int rows, int count)
        : p(reinterpret_cast<const char*>(pk.Row(key, 0))),
          lines(static_cast<size_t>(rows) * pk.RowWords() * sizeof(uint32_t) / 64),
          slices(static_cast<size_t>(count)) {}
    KeySlice operator()() {
      if (next >= slices) return {};
      const size_t lo = lines * next / slices, hi = lines * (next + 1) / slices;
      next++;
      return {p + 64 * lo, 64 * (hi - lo)};
    }
  };
  // Constants of the last-digit shortcut for digit width w and D digits.
  bool prepareLastDigit(int w, int D);
  // outs[j] <- lazy forward transform of digit j (width w) of x, j < m, in
  // the same words as extracting the digits and transforming them (or, with
  // `raw` and 32-bit tables, congruent words below t32_->rawBound * q).
  // slice(j) gives the key bytes to fetch during transform j.
  template <class F>
  void digitTransforms(const uint64_t* x, int w, int m, uint64_t* const* outs, bool raw, F&& slice);
  // Whether digitTransforms32 applies: the 32-bit lane digit transforms at
  // the AVX-512 level.
  bool digits32(int w, int m) const;
  // digitTransforms with the outputs as 32-bit words (the same values), when
  // digits32(w, m).
  template <class F>
  void digitTransforms32(const uint64_t* x, int w, int m, uint32_t* const* outs, bool raw, F&& slice);
  // Whether plain sums of rawRows products with raw digit transforms and of
  // further products whose other factors sum below otherUnits·q fit a word
  // (keys below q).
  bool rawFits(int rawRows, uint64_t otherUnits) const;

  // Wide moduli (products that do not fit a word; gadget_kernels_wide.cpp):
  // every digit transform first, then one pass that sums the exact 128-bit
  // products per coefficient and Montgomery-reduces once.
  bool wideApplies(const GadgetView& g) const;
  // Transforms the digits of xCoeff (coefficient domain, reduced) into the
  // wide rows from `m` on and records them with the key rows of g. With the
  // digits covering the modulus, the last digit's transform is derived from
  // the others' and xhat, the NTT form of xCoeff, in place of its transform.
  void wideDigits(const uint64_t* xCoeff, const uint64_t* xhat, const GadgetView& g, size_t& m);
  // Constants of that derivation for digit width w and D digits; false when
  // it does not apply.
  bool prepareWideLast(int w, int D);
  int wlW_ = -1, wlD_ = -1;
  bool wlOk_ = false;
  uint64_t wlW2s_ = 0, wlCx_ = 0, wlCxs_ = 0;
  void wideSum(size_t m, uint64_t* out0, uint64_t* out1);
  std::vector<ring::Row> wide_;
  std::vector<const uint64_t*> wideD_, wideKb_, wideKa_;

  std::shared_ptr<ring::SubRing> s_;
  // The sub-ring's transform tables over 32-bit lanes (digits are
  // transformed straight from the coefficients); null when they do not apply.
  std::unique_ptr<ring::detail::NTT32Table> t32_;
  int n_ = 0;
  uint64_t q_ = 0;
  uint64_t qInv_ = 0;
  std::array<uint64_t, 2> bred_{0, 0};
  int64_t lazyTerms_ = 0;  // Montgomery-mode products summable without reduction

  ring::Row inv0_, inv1_, digit_, digitNTT_, acc0_, acc1_, tmp0_, tmp1_;
  // The transform of the all-ones polynomial: the input of the correction row
  // of signed-digit packed keys.
  ring::Row oneHat_;
  // Moves the coefficients of x up by pk's offset when its digits are signed.
  void offsetForSignedDigits(const PackedRGSWKeys& pk, std::span<uint64_t> x) const;
  static constexpr int kMaxLastDigit = 6;  // digits handled by the shortcut
  ring::Row dig_[kMaxLastDigit], digB_[kMaxLastDigit];  // digit transforms of halves 0 and 1
  // The same as 32-bit words: row j of half h at dig32(h, j).
  ring::Row dig32_;
  uint32_t* dig32(int half, int j) {
    return reinterpret_cast<uint32_t*>(dig32_.data()) + static_cast<size_t>(half * kMaxLastDigit + j) * n_;
  }
  int ldW_ = -1, ldD_ = -1;
  uint64_t ldC_[kMaxLastDigit] = {}, ldCs_[kMaxLastDigit] = {}, ldCx_ = 0, ldCxs_ = 0;
};

}  // namespace zelkfhe::blindrot
