/*
 * Applies modular and plain 64-bit word operations to whole arrays, one element at a time. Kernels
 * with a vector version pick AVX-512 or AVX2 on each call, hand it the whole blocks of eight, and
 * let each8 finish from the first index left over. The rest start each8 at 0 and run the portable
 * loop at every level. Montgomery products go through montSIMD, whose mode must name the same
 * formula as the lambda beside it, and the other vector kernels go through ZK_DISPATCH. Loop
 * lengths come from the first span alone, so the caller must make the others long enough.
 */
#include "ring/vec_ops.h"

#include "ring/modular_reduction.h"
#include "ring/vec_ops_simd.h"
#include "utils/cpu.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

using CS = std::span<const uint64_t>;
using MS = std::span<uint64_t>;
using utils::SimdLevel;

inline SimdLevel level() { return utils::ActiveSimdLevel(); }

// Indices from..n-1 in blocks of eight; f(j) handles index j. A length that
// is not a multiple of 8 breaks the kernels' contract; the last partial block
// is still handled element by element so that nothing is read out of range.
template <class F>
inline void each8(size_t from, size_t n, F&& f) {
  // j outlives the block loop so the tail resumes where it stopped. With from = 0 and n = 19 the
  // blocks cover 0..15 and the tail 16..18; with from = 16 only the tail runs.
  size_t j = from;
  // Written as j + 8 <= n because n - 8 would wrap around for n below 8.
  for (; j + 8 <= n; j += 8) {
    for (size_t k = 0; k < 8; k++) f(j + k);
  }
  for (; j < n; j++) f(j);
}

// Clears the low three bits, rounding down to a multiple of 8: 19 gives 16, 7 gives 0.
inline size_t whole8(size_t n) { return n & ~size_t{7}; }

// Runs a Montgomery kernel on the whole blocks through the SIMD units when the
// active level has them; returns the first index left to the portable loop.
inline size_t montSIMD(CS p1, const uint64_t* p2, uint64_t s, MS p3, uint64_t q, uint64_t qInv, int mode) {
  // p2 is a bare pointer because null is meaningful: it makes the kernel multiply by the scalar s.
  // Array callers pass 0 for s.
  const size_t n8 = whole8(p1.size());
  switch (level()) {
    case SimdLevel::AVX512:
      simd::avx512::mulmont(p1.data(), p2, s, p3.data(), n8, q, qInv, mode);
      return n8;
    case SimdLevel::AVX2:
      simd::avx2::mulmont(p1.data(), p2, s, p3.data(), n8, q, qInv, mode);
      return n8;
    default:
      // Nothing has been written yet, so each8 must cover the array from index 0.
      return 0;
  }
}

}  // namespace

// Runs fn on the whole blocks (length argument n8) at the active SIMD level
// and sets `from` to the first index left to the portable loop.
#define ZK_DISPATCH(fn, ...)                   \
  const size_t n8 = whole8(p1.size());      \
  size_t from = 0;                             \
  switch (level()) {                           \
    case SimdLevel::AVX512:                    \
      simd::avx512::fn(__VA_ARGS__);           \
      from = n8;                               \
      break;                                   \
    case SimdLevel::AVX2:                      \
      simd::avx2::fn(__VA_ARGS__);             \
      from = n8;                               \
      break;                                   \
    default:                                   \
      break;                                   \
  }

void addvec(CS p1, CS p2, MS p3, uint64_t modulus) {
  // n8 and from are declared by the macro itself, which also expects the input span to be called
  // p1. It can therefore appear only once in a scope.
  ZK_DISPATCH(add, p1.data(), p2.data(), p3.data(), n8, modulus);
  // Both inputs must be below the modulus, so that one conditional subtraction is enough. With
  // modulus 17, 9 + 12 = 21 becomes 4.
  each8(from, p1.size(), [&](size_t j) { p3[j] = CRed(p1[j] + p2[j], modulus); });
}

void addlazyvec(CS p1, CS p2, MS p3) {
  ZK_DISPATCH(addlazy, p1.data(), p2.data(), p3.data(), n8);
  // No reduction takes place, so the sum wraps at 2^64 unless the caller bounds the inputs.
  each8(from, p1.size(), [&](size_t j) { p3[j] = p1[j] + p2[j]; });
}

void subvec(CS p1, CS p2, MS p3, uint64_t modulus) {
  ZK_DISPATCH(sub, p1.data(), p2.data(), p3.data(), n8, modulus);
  // Adding the modulus first keeps the unsigned difference from going below zero. With modulus 17,
  // 3 - 5 is computed as 15, and 5 - 3 as 19, then 2.
  each8(from, p1.size(), [&](size_t j) { p3[j] = CRed(p1[j] + modulus - p2[j], modulus); });
}

void sublazyvec(CS p1, CS p2, MS p3, uint64_t modulus) {
  ZK_DISPATCH(sublazy, p1.data(), p2.data(), p3.data(), n8, modulus);
  // Equal inputs give the modulus itself, not 0.
  each8(from, p1.size(), [&](size_t j) { p3[j] = p1[j] + modulus - p2[j]; });
}

void negvec(CS p1, MS p2, uint64_t modulus) {
  ZK_DISPATCH(neg, p1.data(), p2.data(), n8, modulus);
  each8(from, p1.size(), [&](size_t j) { p2[j] = modulus - p1[j]; });
}

void reducevec(CS p1, MS p2, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  // The vector kernel takes only the first Barrett word, while the portable formula receives both.
  // The final flag selects full or lazy reduction.
  ZK_DISPATCH(reduce, p1.data(), p2.data(), n8, modulus, u[0], false);
  each8(from, p1.size(), [&](size_t j) { p2[j] = BRedAdd(p1[j], modulus, u); });
}

void reducelazyvec(CS p1, MS p2, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  ZK_DISPATCH(reduce, p1.data(), p2.data(), n8, modulus, u[0], true);
  each8(from, p1.size(), [&](size_t j) { p2[j] = BRedAddLazy(p1[j], modulus, u); });
}

void mulcoeffslazyvec(CS p1, CS p2, MS p3) {
  each8(0, p1.size(), [&](size_t j) { p3[j] = p1[j] * p2[j]; });
}

void mulcoeffslazythenaddlazyvec(CS p1, CS p2, MS p3) {
  // Reads p3 as well as writing it, so p3 must hold valid values on entry.
  each8(0, p1.size(), [&](size_t j) { p3[j] += p1[j] * p2[j]; });
}

void mulcoeffsbarrettvec(CS p1, CS p2, MS p3, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  each8(0, p1.size(), [&](size_t j) { p3[j] = BRed(p1[j], p2[j], modulus, u); });
}

void mulcoeffsbarrettlazyvec(CS p1, CS p2, MS p3, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  each8(0, p1.size(), [&](size_t j) { p3[j] = BRedLazy(p1[j], p2[j], modulus, u); });
}

void mulcoeffsthenaddvec(CS p1, CS p2, MS p3, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  // p3 must already be below the modulus, since the sum gets only one conditional subtraction.
  each8(0, p1.size(), [&](size_t j) { p3[j] = CRed(p3[j] + BRed(p1[j], p2[j], modulus, u), modulus); });
}

void mulcoeffsbarrettthenaddlazyvec(CS p1, CS p2, MS p3, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  // Each call can raise p3 by up to modulus - 1, so the caller must reduce before 2^64. With a
  // modulus below 2^61, eight calls starting from zero still fit.
  each8(0, p1.size(), [&](size_t j) { p3[j] += BRed(p1[j], p2[j], modulus, u); });
}

// The result carries a factor 2^-64 mod q, so one operand in Montgomery form and one in plain form
// give a plain product.
void mulcoeffsmontgomeryvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontStore);
  each8(from, p1.size(), [&](size_t j) { p3[j] = MRed(p1[j], p2[j], q, qInv); });
}

// Results lie in 1..2q-1 when one operand is below q. A zero product comes out as q, not 0.
void mulcoeffsmontgomerylazyvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontLazyStore);
  each8(from, p1.size(), [&](size_t j) { p3[j] = MRedLazy(p1[j], p2[j], q, qInv); });
}

void mulcoeffsmontgomerythenaddvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontThenAdd);
  each8(from, p1.size(), [&](size_t j) { p3[j] = CRed(p3[j] + MRed(p1[j], p2[j], q, qInv), q); });
}

void mulcoeffsmontgomerythenaddlazyvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontThenAddLazy);
  each8(from, p1.size(), [&](size_t j) { p3[j] += MRed(p1[j], p2[j], q, qInv); });
}

void mulcoeffsmontgomerylazythenaddlazyvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontLazyThenAddLazy);
  // The lazy product can be almost 2q, so p3 uses up its headroom about twice as fast as with
  // MRed.
  each8(from, p1.size(), [&](size_t j) { p3[j] += MRedLazy(p1[j], p2[j], q, qInv); });
}

void mulcoeffsmontgomerythensubvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontThenSub);
  // With p3 below q the argument of CRed stays within 1..2q-1, so one subtraction suffices.
  each8(from, p1.size(), [&](size_t j) { p3[j] = CRed(p3[j] + q - MRed(p1[j], p2[j], q, qInv), q); });
}

void mulcoeffsmontgomerythensublazyvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontThenSubLazy);
  // Adds between 1 and q, so p3 grows even though the operation is a subtraction modulo q.
  each8(from, p1.size(), [&](size_t j) { p3[j] += q - MRed(p1[j], p2[j], q, qInv); });
}

void mulcoeffsmontgomerylazythensublazyvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontLazyThenSubLazy);
  // The offset is 2q because MRedLazy can reach 2q-1; an offset of q could go below zero.
  each8(from, p1.size(), [&](size_t j) { p3[j] += 2 * q - MRedLazy(p1[j], p2[j], q, qInv); });
}

void mulcoeffsmontgomerylazythenNegvec(CS p1, CS p2, MS p3, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, p2.data(), 0, p3, q, qInv, simd::kMontLazyThenNeg);
  each8(from, p1.size(), [&](size_t j) { p3[j] = 2 * q - MRedLazy(p1[j], p2[j], q, qInv); });
}

void addlazythenmulscalarmontgomeryvec(CS p1, CS p2, uint64_t scalarMont, MS p3, uint64_t q, uint64_t qInv) {
  // The sum may exceed q because scalarMont is below q, but it must not wrap at 2^64.
  each8(0, p1.size(), [&](size_t j) { p3[j] = MRed(p1[j] + p2[j], scalarMont, q, qInv); });
}

void addscalarlazythenmulscalarmontgomeryvec(CS p1, uint64_t scalar0, uint64_t scalarMont1, MS p2, uint64_t q,
                                             uint64_t qInv) {
  // scalar0 is added before the product, so it is scaled along with p1.
  each8(0, p1.size(), [&](size_t j) { p2[j] = MRed(p1[j] + scalar0, scalarMont1, q, qInv); });
}

void addscalarvec(CS p1, uint64_t scalar, MS p2, uint64_t modulus) {
  each8(0, p1.size(), [&](size_t j) { p2[j] = CRed(p1[j] + scalar, modulus); });
}

void addscalarlazyvec(CS p1, uint64_t scalar, MS p2) {
  each8(0, p1.size(), [&](size_t j) { p2[j] = p1[j] + scalar; });
}

void addscalarlazythenNegTwoModuluslazyvec(CS p1, uint64_t scalar, MS p2, uint64_t modulus) {
  // The 2q offset admits lazy inputs up to 2q. With modulus 17, scalar 3 and p1 = 30 the result is
  // 7, congruent to 3 - 30.
  each8(0, p1.size(), [&](size_t j) { p2[j] = scalar + 2 * modulus - p1[j]; });
}

void subscalarvec(CS p1, uint64_t scalar, MS p2, uint64_t modulus) {
  each8(0, p1.size(), [&](size_t j) { p2[j] = CRed(p1[j] + modulus - scalar, modulus); });
}

void mulscalarmontgomeryvec(CS p1, uint64_t scalarMont, MS p2, uint64_t q, uint64_t qInv) {
  // The null pointer selects the scalar operand; p2 is the output here.
  const size_t from = montSIMD(p1, nullptr, scalarMont, p2, q, qInv, simd::kMontStore);
  each8(from, p1.size(), [&](size_t j) { p2[j] = MRed(p1[j], scalarMont, q, qInv); });
}

void mulscalarmontgomerylazyvec(CS p1, uint64_t scalarMont, MS p2, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, nullptr, scalarMont, p2, q, qInv, simd::kMontLazyStore);
  each8(from, p1.size(), [&](size_t j) { p2[j] = MRedLazy(p1[j], scalarMont, q, qInv); });
}

void mulscalarmontgomerythenaddvec(CS p1, uint64_t scalarMont, MS p2, uint64_t q, uint64_t qInv) {
  const size_t from = montSIMD(p1, nullptr, scalarMont, p2, q, qInv, simd::kMontThenAdd);
  each8(from, p1.size(), [&](size_t j) { p2[j] = CRed(p2[j] + MRed(p1[j], scalarMont, q, qInv), q); });
}

void mulscalarmontgomerythenaddscalarvec(CS p1, uint64_t scalar0, uint64_t scalarMont1, MS p2, uint64_t q,
                                         uint64_t qInv) {
  // scalar0 is added after the product, so it is not scaled, and it must be below q for the single
  // subtraction to suffice.
  each8(0, p1.size(), [&](size_t j) { p2[j] = CRed(MRed(p1[j], scalarMont1, q, qInv) + scalar0, q); });
}

void subthenmulscalarmontgomeryTwoModulusvec(CS p1, CS p2, uint64_t scalarMont, MS p3, uint64_t q,
                                             uint64_t qInv) {
  // The 2q offset lets p2 hold lazy values up to 2q, and MRed then reduces the difference and
  // scales it in one step.
  each8(0, p1.size(), [&](size_t j) { p3[j] = MRed(p1[j] + 2 * q - p2[j], scalarMont, q, qInv); });
}

void mformvec(CS p1, MS p2, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  // Multiplies by 2^64 mod q using the Barrett constant; imformvec undoes this with the Montgomery
  // constant.
  each8(0, p1.size(), [&](size_t j) { p2[j] = MForm(p1[j], modulus, u); });
}

void mformlazyvec(CS p1, MS p2, uint64_t modulus, const std::array<uint64_t, 2>& u) {
  each8(0, p1.size(), [&](size_t j) { p2[j] = MFormLazy(p1[j], modulus, u); });
}

void imformvec(CS p1, MS p2, uint64_t q, uint64_t qInv) {
  each8(0, p1.size(), [&](size_t j) { p2[j] = IMForm(p1[j], q, qInv); });
}

void MaskVec(CS p1, int w, uint64_t mask, MS p2) {
  // Checked before the cast below, which would turn a negative count into a huge unsigned one.
  if (w < 0) throw FatalError("negative shift amount");
  // Shifting a 64-bit word by 64 or more is undefined in C++, so zeros are written explicitly.
  if (w >= 64) {
    each8(0, p1.size(), [&](size_t j) { p2[j] = 0; });
    return;
  }
  const unsigned s = static_cast<unsigned>(w);
  ZK_DISPATCH(mask, p1.data(), s, mask, p2.data(), n8);
  // For p1 = 54, s = 2 and mask = 7, the shift gives 13 and the mask leaves 5.
  each8(from, p1.size(), [&](size_t j) { p2[j] = (p1[j] >> s) & mask; });
}

void ZeroVec(MS p1) {
  each8(0, p1.size(), [&](size_t j) { p1[j] = 0; });
}

#undef ZK_DISPATCH

}  // namespace zelkfhe::ring
