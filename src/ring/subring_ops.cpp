// Per-modulus operations of a sub-ring: each forwards one row to one kernel.
#include "ring/ntt.h"
#include "ring/subring.h"
#include "ring/vec_ops.h"

namespace zelkfhe::ring {

// Applies modular arithmetic to whole rows by passing the caller's spans to a vector kernel,
// together with this sub-ring's modulus and the reduction constant that kernel needs. Barrett
// variants take BRedConstant and Montgomery variants MRedConstant, both set when the sub-ring is
// built. The transforms go to the ntt object instead and also depend on the root tables from
// generateNTTConstants. No method here changes the sub-ring or checks row lengths, so callers must
// pass matching rows.
void SubRing::Add(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const {
  addvec(p1, p2, p3, Modulus);
}
// The kernel gets no modulus, so sums are not reduced. Callers must keep track of how far values
// have grown and reduce before a 64-bit word overflows.
void SubRing::AddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const {
  addlazyvec(p1, p2, p3);
}
void SubRing::Sub(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const {
  subvec(p1, p2, p3, Modulus);
}
void SubRing::SubLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const {
  sublazyvec(p1, p2, p3, Modulus);
}
// No modulus or constant is passed, so products stay unreduced words. Operands of 2^32 each
// already give 2^64, which no longer fits.
void SubRing::MulCoeffsLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const {
  mulcoeffslazyvec(p1, p2, p3);
}
// p3 is an input as well as the output, so it must hold valid values beforehand; repeated calls
// build up an unreduced sum of products.
void SubRing::MulCoeffsLazyThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                       std::span<uint64_t> p3) const {
  mulcoeffslazythenaddlazyvec(p1, p2, p3);
}
// Barrett reduction gives the plain product, so neither operand needs Montgomery form. It suits
// rows that are both in ordinary form, and it also has its constant when the modulus is a power of
// two.
void SubRing::MulCoeffsBarrett(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                               std::span<uint64_t> p3) const {
  mulcoeffsbarrettvec(p1, p2, p3, Modulus, BRedConstant);
}
void SubRing::MulCoeffsBarrettLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                   std::span<uint64_t> p3) const {
  mulcoeffsbarrettlazyvec(p1, p2, p3, Modulus, BRedConstant);
}
// Accumulates into p3, which must be initialized before the first call.
void SubRing::MulCoeffsBarrettThenAdd(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                      std::span<uint64_t> p3) const {
  mulcoeffsthenaddvec(p1, p2, p3, Modulus, BRedConstant);
}
void SubRing::MulCoeffsBarrettThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                          std::span<uint64_t> p3) const {
  mulcoeffsbarrettthenaddlazyvec(p1, p2, p3, Modulus, BRedConstant);
}
// A Montgomery product carries an extra factor 2^-64 modulo q. With one operand in Montgomery form
// the result is the ordinary product; with both, it stays in Montgomery form. The modulus must be
// odd, as MRedConstant is left at 0 for powers of two.
void SubRing::MulCoeffsMontgomery(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                  std::span<uint64_t> p3) const {
  mulcoeffsmontgomeryvec(p1, p2, p3, Modulus, MRedConstant);
}
void SubRing::MulCoeffsMontgomeryLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                      std::span<uint64_t> p3) const {
  mulcoeffsmontgomerylazyvec(p1, p2, p3, Modulus, MRedConstant);
}
// The product is added to what p3 already holds, so both must be in the same form, ordinary or
// Montgomery.
void SubRing::MulCoeffsMontgomeryThenAdd(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                         std::span<uint64_t> p3) const {
  mulcoeffsmontgomerythenaddvec(p1, p2, p3, Modulus, MRedConstant);
}
void SubRing::MulCoeffsMontgomeryThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                             std::span<uint64_t> p3) const {
  mulcoeffsmontgomerythenaddlazyvec(p1, p2, p3, Modulus, MRedConstant);
}
void SubRing::MulCoeffsMontgomeryLazyThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                                 std::span<uint64_t> p3) const {
  mulcoeffsmontgomerylazythenaddlazyvec(p1, p2, p3, Modulus, MRedConstant);
}
// Subtracts the product from the existing content of p3, which must therefore be set beforehand.
void SubRing::MulCoeffsMontgomeryThenSub(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                         std::span<uint64_t> p3) const {
  mulcoeffsmontgomerythensubvec(p1, p2, p3, Modulus, MRedConstant);
}
void SubRing::MulCoeffsMontgomeryThenSubLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                             std::span<uint64_t> p3) const {
  mulcoeffsmontgomerythensublazyvec(p1, p2, p3, Modulus, MRedConstant);
}
void SubRing::MulCoeffsMontgomeryLazyThenSubLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                                 std::span<uint64_t> p3) const {
  mulcoeffsmontgomerylazythensublazyvec(p1, p2, p3, Modulus, MRedConstant);
}
void SubRing::MulCoeffsMontgomeryLazyThenNeg(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                             std::span<uint64_t> p3) const {
  mulcoeffsmontgomerylazythenNegvec(p1, p2, p3, Modulus, MRedConstant);
}
void SubRing::Neg(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { negvec(p1, p2, Modulus); }
void SubRing::Reduce(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  reducevec(p1, p2, Modulus, BRedConstant);
}
void SubRing::ReduceLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  reducelazyvec(p1, p2, Modulus, BRedConstant);
}
// Entering Montgomery form multiplies by 2^64 modulo q. This uses the Barrett constant, whereas
// leaving it in IMForm uses the Montgomery one.
void SubRing::MForm(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  mformvec(p1, p2, Modulus, BRedConstant);
}
void SubRing::MFormLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  mformlazyvec(p1, p2, Modulus, BRedConstant);
}
void SubRing::IMForm(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  imformvec(p1, p2, Modulus, MRedConstant);
}
void SubRing::AddScalar(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const {
  addscalarvec(p1, scalar, p2, Modulus);
}
void SubRing::AddScalarLazy(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const {
  addscalarlazyvec(p1, scalar, p2);
}
void SubRing::AddScalarLazyThenNegTwoModulusLazy(std::span<const uint64_t> p1, uint64_t scalar,
                                                 std::span<uint64_t> p2) const {
  addscalarlazythenNegTwoModuluslazyvec(p1, scalar, p2, Modulus);
}
void SubRing::SubScalar(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const {
  subscalarvec(p1, scalar, p2, Modulus);
}
// The scalar is expected in Montgomery form so that the factor 2^-64 cancels. Modulo 7, 2^64 is 2,
// so scalar 3 is passed as 6; an entry 4 then gives 4 * 6 / 2 = 12, which is 5, the same as 4 * 3.
void SubRing::MulScalarMontgomery(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const {
  mulscalarmontgomeryvec(p1, scalar, p2, Modulus, MRedConstant);
}
void SubRing::MulScalarMontgomeryLazy(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const {
  mulscalarmontgomerylazyvec(p1, scalar, p2, Modulus, MRedConstant);
}
void SubRing::MulScalarMontgomeryThenAdd(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const {
  mulscalarmontgomerythenaddvec(p1, scalar, p2, Modulus, MRedConstant);
}
void SubRing::AddLazyThenMulScalarMontgomery(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                             uint64_t scalarMont, std::span<uint64_t> p3) const {
  addlazythenmulscalarmontgomeryvec(p1, p2, scalarMont, p3, Modulus, MRedConstant);
}
// scalar0 is added in ordinary form before the multiplication, so it is scaled by scalarMont1 too.
// The lazy sum must still fit a word.
void SubRing::AddScalarLazyThenMulScalarMontgomery(std::span<const uint64_t> p1, uint64_t scalar0, uint64_t scalarMont1,
                                                   std::span<uint64_t> p2) const {
  addscalarlazythenmulscalarmontgomeryvec(p1, scalar0, scalarMont1, p2, Modulus, MRedConstant);
}
// scalar0 is the added term although it comes before the multiplier scalarMont1. Both are plain
// uint64_t, so the compiler does not notice a swap.
void SubRing::MulScalarMontgomeryThenAddScalar(std::span<const uint64_t> p1, uint64_t scalar0, uint64_t scalarMont1,
                                               std::span<uint64_t> p2) const {
  mulscalarmontgomerythenaddscalarvec(p1, scalar0, scalarMont1, p2, Modulus, MRedConstant);
}
void SubRing::SubThenMulScalarMontgomeryTwoModulus(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                                   uint64_t scalarMont, std::span<uint64_t> p3) const {
  subthenmulscalarmontgomeryTwoModulusvec(p1, p2, scalarMont, p3, Modulus, MRedConstant);
}
// The call goes through the ntt pointer, so the transformer chosen at construction decides which
// transform runs. Right after NewSubRingWithCustomNTT the shared table holds only the order;
// generateNTTConstants must have filled in the roots before any of these four methods is used.
void SubRing::NTT(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->Forward(p1, p2); }
void SubRing::NTTLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->ForwardLazy(p1, p2); }
void SubRing::INTT(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->Backward(p1, p2); }
void SubRing::INTTLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const { ntt->BackwardLazy(p1, p2); }

}  // namespace zelkfhe::ring
