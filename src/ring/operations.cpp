// Coefficient-wise ring operations: each is a loop over rows 0 … level that
// calls one kernel per row (through the sub-ring of that row).
#include <algorithm>

#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "ring/ring.h"
#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

// Builds the span from the raw pointer and n without looking at the row's own size, so row i must
// exist and hold at least n words.
inline std::span<const uint64_t> rd(const Poly& p, size_t i, size_t n) { return {p.Coeffs[i].data(), n}; }
// Writable counterpart of rd. When the output polynomial is also an input, both spans cover the
// same words, as in EvalPolyScalar, which passes p2 as source and destination.
inline std::span<uint64_t> wr(Poly& p, size_t i, size_t n) { return {p.Coeffs[i].data(), n}; }

// Floor division gives a remainder in [0, q) for negative x too: x = -3 with q = 17 gives 14. This
// is how the Bigint methods accept signed scalars.
uint64_t modWord(const mpz_class& x, uint64_t q) { return mpz_fdiv_ui(x.get_mpz_t(), static_cast<unsigned long>(q)); }

}  // namespace

// Opens the row loop and leaves its brace unclosed, so each use needs a matching ZK_ROWS_END. It
// puts n and rows in the function's own scope and i and s in the loop's, which means a function
// can use it only once and must not declare n or rows itself. A level_ of 2 gives three rows, i =
// 0, 1, 2.
#define ZK_ROWS_BEGIN                                  \
  const size_t n = static_cast<size_t>(N());           \
  const size_t rows = static_cast<size_t>(level_) + 1; \
  for (size_t i = 0; i < rows; i++) {                  \
    const SubRing& s = *list()[i];

// Closes only the loop body, so n and rows stay visible until the function ends.
#define ZK_ROWS_END }

// The operands are all checked before the first row is written, so a polynomial rejected there
// leaves p3 as it was. The other methods built on the row macro keep the same order.
void Ring::Add(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.Add(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

// Nothing here reduces the rows after the lazy kernel, so the output range is whatever that kernel
// leaves. A caller that needs canonical residues has to run a reduction such as Reduce afterwards.
void Ring::AddLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.AddLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::Sub(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.Sub(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

// As with AddLazy, the result is passed on exactly as the kernel wrote it, and the caller has to
// track its range before feeding it to an operation that expects reduced input.
void Ring::SubLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.SubLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

// Barrett multiplication works on ordinary residues, so neither operand needs a prior MForm,
// unlike in the Montgomery variants below.
void Ring::MulCoeffsBarrett(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsBarrett(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsBarrettLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsBarrettLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

// p3 takes part as the accumulator, so it must hold valid residues on entry; for a fresh sum,
// clear it first.
void Ring::MulCoeffsBarrettThenAdd(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsBarrettThenAdd(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsBarrettThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsBarrettThenAddLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

// A Montgomery product carries an extra factor R^-1 modulo the row's prime. Nothing here
// compensates for it, so to get the plain product exactly one operand should be in Montgomery
// form; with both in that form, the result stays in it.
void Ring::MulCoeffsMontgomery(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomery(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsMontgomeryLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsMontgomeryLazyThenNeg(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryLazyThenNeg(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsMontgomeryThenAdd(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryThenAdd(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsMontgomeryThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryThenAddLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

// Laziness applies to both the product and the sum here, so the words in p3 can grow with repeated
// calls. A chain of accumulations needs a reduction before 64 bits run out.
void Ring::MulCoeffsMontgomeryLazyThenAddLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryLazyThenAddLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsMontgomeryThenSub(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryThenSub(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::MulCoeffsMontgomeryThenSubLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryThenSubLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

// The accumulator is p3, as in the adding variants, and its words are not brought back to
// canonical range by this method.
void Ring::MulCoeffsMontgomeryLazyThenSubLazy(const Poly& p1, const Poly& p2, Poly& p3) const {
  checkPoly(p1);
  checkPoly(p2);
  checkPoly(p3);
  ZK_ROWS_BEGIN
  s.MulCoeffsMontgomeryLazyThenSubLazy(rd(p1, i, n), rd(p2, i, n), wr(p3, i, n));
  ZK_ROWS_END
}

void Ring::Neg(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.Neg(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

// Each row is reduced by its own sub-ring, because the prime differs from row to row. This is the
// step that ends a chain of lazy operations.
void Ring::Reduce(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.Reduce(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

void Ring::ReduceLazy(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.ReduceLazy(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

// Multiplies each residue by the Montgomery factor R modulo the row's prime. Applying it twice
// adds the factor twice, and a Poly does not record its form, so the caller must keep track.
void Ring::MForm(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.MForm(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

void Ring::MFormLazy(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.MFormLazy(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

// Removes one Montgomery factor and so undoes one MForm. Applied to ordinary residues it would
// instead leave them scaled by R^-1.
void Ring::IMForm(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.IMForm(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

// The same scalar word goes to every row's kernel without being reduced modulo that row's prime
// first. AddScalarBigint is the variant that reduces per row.
void Ring::AddScalar(const Poly& p1, uint64_t scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  addscalarvec(rd(p1, i, n), scalar, wr(p2, i, n), s.Modulus);
  ZK_ROWS_END
}

void Ring::SubScalar(const Poly& p1, uint64_t scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  subscalarvec(rd(p1, i, n), scalar, wr(p2, i, n), s.Modulus);
  ZK_ROWS_END
}

// One big integer becomes a different residue in each row: 20 is added as 3 where the prime is 17
// and as 7 where it is 13. A negative scalar works as well, since modWord returns a non-negative
// remainder.
void Ring::AddScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  addscalarvec(rd(p1, i, n), modWord(scalar, s.Modulus), wr(p2, i, n), s.Modulus);
  ZK_ROWS_END
}

void Ring::SubScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  subscalarvec(rd(p1, i, n), modWord(scalar, s.Modulus), wr(p2, i, n), s.Modulus);
  ZK_ROWS_END
}

// Converting the scalar with MForm cancels the R^-1 of the Montgomery product, so p1 keeps
// whatever form it had. With R = 16 and q = 13, scalar 5 becomes 80 mod 13 = 2, and 7·2·16^-1 mod
// 13 = 9, which equals 7·5 mod 13. The conversion depends on the prime, so it is done once per
// row.
void Ring::MulScalar(const Poly& p1, uint64_t scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  mulscalarmontgomeryvec(rd(p1, i, n), ring::MForm(scalar, s.Modulus, s.BRedConstant), wr(p2, i, n), s.Modulus,
                         s.MRedConstant);
  ZK_ROWS_END
}

void Ring::MulScalarThenAdd(const Poly& p1, uint64_t scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  mulscalarmontgomerythenaddvec(rd(p1, i, n), ring::MForm(scalar, s.Modulus, s.BRedConstant), wr(p2, i, n), s.Modulus,
                                s.MRedConstant);
  ZK_ROWS_END
}

// Subtracts by adding the product with the negated scalar, which lets it reuse the
// multiply-then-add kernel.
void Ring::MulScalarThenSub(const Poly& p1, uint64_t scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  // The scalar must be reduced before the negation, or q - scalar would wrap around for a scalar
  // above q. With q = 17 and scalar 20, r is 3 and the multiplier is 14, and adding 14·a is the
  // same as subtracting 3·a modulo 17. For r = 0 the multiplier is q itself, which is congruent to
  // 0.
  ZK_ROWS_BEGIN
  const uint64_t r = BRedAdd(scalar, s.Modulus, s.BRedConstant);
  mulscalarmontgomerythenaddvec(rd(p1, i, n), ring::MForm(s.Modulus - r, s.Modulus, s.BRedConstant), wr(p2, i, n),
                                s.Modulus, s.MRedConstant);
  ZK_ROWS_END
}

// The scalar is first reduced to a word by modWord and then put in Montgomery form, both per row.
// A scalar of -1 becomes q - 1 and negates the row.
void Ring::MulScalarBigint(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  mulscalarmontgomeryvec(rd(p1, i, n), ring::MForm(modWord(scalar, s.Modulus), s.Modulus, s.BRedConstant), wr(p2, i, n),
                         s.Modulus, s.MRedConstant);
  ZK_ROWS_END
}

void Ring::MulScalarBigintThenAdd(const Poly& p1, const mpz_class& scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  mulscalarmontgomerythenaddvec(rd(p1, i, n), ring::MForm(modWord(scalar, s.Modulus), s.Modulus, s.BRedConstant),
                                wr(p2, i, n), s.Modulus, s.MRedConstant);
  ZK_ROWS_END
}

// The residues go to the kernel as they are, so they must already be in Montgomery form for a
// plain product. MulDoubleRNSScalar, by contrast, converts its residues itself.
void Ring::MulRNSScalarMontgomery(const Poly& p1, const RNSScalar& scalar, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  // Row i reads scalar[i], so level_ = 2 needs three residues. Extra residues are accepted and
  // ignored, which lets a scalar made for a higher level be used here.
  if (scalar.size() < static_cast<size_t>(level_) + 1)
    throw FatalError("invalid RNSScalar: fewer residues than level+1");
  ZK_ROWS_BEGIN
  mulscalarmontgomeryvec(rd(p1, i, n), scalar[i], wr(p2, i, n), s.Modulus, s.MRedConstant);
  ZK_ROWS_END
}

// The same N words multiply every row, with no per-row reduction or Montgomery conversion of the
// vector. Words past the first N are ignored.
void Ring::MulByVectorMontgomery(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  if (vector.size() < static_cast<size_t>(N())) throw FatalError("invalid vector: fewer than N words");
  ZK_ROWS_BEGIN
  mulcoeffsmontgomeryvec(rd(p1, i, n), vector.first(n), wr(p2, i, n), s.Modulus, s.MRedConstant);
  ZK_ROWS_END
}

void Ring::MulByVectorMontgomeryThenAddLazy(const Poly& p1, std::span<const uint64_t> vector, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  if (vector.size() < static_cast<size_t>(N())) throw FatalError("invalid vector: fewer than N words");
  ZK_ROWS_BEGIN
  mulcoeffsmontgomerythenaddlazyvec(rd(p1, i, n), vector.first(n), wr(p2, i, n), s.Modulus, s.MRedConstant);
  ZK_ROWS_END
}

// Adds one constant to the first N/2 words of a row and another to the remaining words. With N =
// 8, row i gets scalar0[i] in words 0 to 3 and scalar1[i] in words 4 to 7.
void Ring::AddDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  if (scalar0.size() < static_cast<size_t>(level_) + 1 || scalar1.size() < static_cast<size_t>(level_) + 1)
    throw FatalError("invalid RNSScalar: fewer residues than level+1");
  // Computed from N() because the n of the row macro does not exist yet at this point.
  const size_t h = static_cast<size_t>(N()) / 2;
  ZK_ROWS_BEGIN
  auto a = rd(p1, i, n);
  auto b = wr(p2, i, n);
  addscalarvec(a.first(h), scalar0[i], b.first(h), s.Modulus);
  addscalarvec(a.subspan(h), scalar1[i], b.subspan(h), s.Modulus);
  ZK_ROWS_END
}

void Ring::SubDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  if (scalar0.size() < static_cast<size_t>(level_) + 1 || scalar1.size() < static_cast<size_t>(level_) + 1)
    throw FatalError("invalid RNSScalar: fewer residues than level+1");
  const size_t h = static_cast<size_t>(N()) / 2;
  ZK_ROWS_BEGIN
  auto a = rd(p1, i, n);
  auto b = wr(p2, i, n);
  subscalarvec(a.first(h), scalar0[i], b.first(h), s.Modulus);
  subscalarvec(a.subspan(h), scalar1[i], b.subspan(h), s.Modulus);
  ZK_ROWS_END
}

// The residues are expected in ordinary form, because each is converted with MForm below; passing
// converted ones would leave an extra Montgomery factor in the product.
void Ring::MulDoubleRNSScalar(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  if (scalar0.size() < static_cast<size_t>(level_) + 1 || scalar1.size() < static_cast<size_t>(level_) + 1)
    throw FatalError("invalid RNSScalar: fewer residues than level+1");
  const size_t h = static_cast<size_t>(N()) / 2;
  ZK_ROWS_BEGIN
  auto a = rd(p1, i, n);
  auto b = wr(p2, i, n);
  mulscalarmontgomeryvec(a.first(h), ring::MForm(scalar0[i], s.Modulus, s.BRedConstant), b.first(h), s.Modulus,
                         s.MRedConstant);
  mulscalarmontgomeryvec(a.subspan(h), ring::MForm(scalar1[i], s.Modulus, s.BRedConstant), b.subspan(h), s.Modulus,
                         s.MRedConstant);
  ZK_ROWS_END
}

// Both halves of p2 are accumulators and must hold valid residues on entry. The scalars are in
// ordinary form, as for MulDoubleRNSScalar.
void Ring::MulDoubleRNSScalarThenAdd(const Poly& p1, const RNSScalar& scalar0, const RNSScalar& scalar1,
                                     Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  if (scalar0.size() < static_cast<size_t>(level_) + 1 || scalar1.size() < static_cast<size_t>(level_) + 1)
    throw FatalError("invalid RNSScalar: fewer residues than level+1");
  const size_t h = static_cast<size_t>(N()) / 2;
  ZK_ROWS_BEGIN
  auto a = rd(p1, i, n);
  auto b = wr(p2, i, n);
  mulscalarmontgomerythenaddvec(a.first(h), ring::MForm(scalar0[i], s.Modulus, s.BRedConstant), b.first(h), s.Modulus,
                                s.MRedConstant);
  mulscalarmontgomerythenaddvec(a.subspan(h), ring::MForm(scalar1[i], s.Modulus, s.BRedConstant), b.subspan(h),
                                s.Modulus, s.MRedConstant);
  ZK_ROWS_END
}

// Each row uses its own sub-ring's transform, since the roots of unity depend on the prime. The
// ntt pointer is used without a check, so every sub-ring up to level_ must have one.
void Ring::NTT(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.ntt->Forward(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

void Ring::NTTLazy(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.ntt->ForwardLazy(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

void Ring::INTT(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.ntt->Backward(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

void Ring::INTTLazy(const Poly& p1, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  ZK_ROWS_BEGIN
  s.ntt->BackwardLazy(rd(p1, i, n), wr(p2, i, n));
  ZK_ROWS_END
}

// Multiplies by X^k modulo X^N + 1 on coefficients, not on NTT values. Since X^N = -1, the
// exponent has period 2N, and each coefficient moves k places, changing sign on every pass over
// the end.
void Ring::MultByMonomial(const Poly& p1, int k, Poly& p2) const {
  checkPoly(p1);
  checkPoly(p2);
  const int64_t N2 = 2 * static_cast<int64_t>(N());
  // Adding 2N must make the exponent non-negative, because integer division truncates towards zero
  // and the remainder below would otherwise be negative.
  if (k < -N2) throw FatalError("cannot MultByMonomial: k must be at least -2N");
  const int64_t t = static_cast<int64_t>(k) + N2;
  // Remainder of t modulo 2N. For N = 8 and k = -3, t and sh are both 13, and X^13 = -X^5 = X^-3.
  const int64_t sh = t - N2 * (t / N2);
  const size_t n = static_cast<size_t>(N());
  const size_t rows = static_cast<size_t>(level_) + 1;
  if (sh == 0) {
    for (size_t i = 0; i < rows; i++) {
      // A row shared between p1 and p2 already holds the result.
      if (p2.Coeffs[i].SameArray(p1.Coeffs[i])) continue;
      std::copy_n(p1.Coeffs[i].data(), n, p2.Coeffs[i].data());
    }
    return;
  }
  // Scratch row from the pool: p2 may be p1.
  ScopedUintArray tmp(*pool_);
  uint64_t* tp = tmp->data();
  // Splits the exponent into a rotation within the row and a sign: sh = 13 with n = 8 gives r = 5
  // and negate = true.
  const size_t r = static_cast<size_t>(sh % static_cast<int64_t>(n));
  const bool negate = sh >= static_cast<int64_t>(n);
  for (size_t i = 0; i < rows; i++) {
    const uint64_t q = list()[i]->Modulus;
    const uint64_t* a = p1.Coeffs[i].data();
    if (negate) {
      // Words must not exceed q or the subtraction wraps. A zero coefficient turns into q, which
      // is congruent to 0.
      for (size_t j = 0; j < n; j++) tp[j] = q - a[j];
    } else {
      std::copy_n(a, n, tp);
    }
    uint64_t* b = p2.Coeffs[i].data();
    // The last r coefficients wrap to the front and take one more sign change. In the k = -3 case,
    // b[0] is q - (q - a[3]) = a[3], while the loop below puts q - a[0] in b[5].
    for (size_t j = 0; j < r; j++) b[j] = q - tp[j + n - r];
    for (size_t j = r; j < n; j++) b[j] = tp[j - r];
  }
}

// Rotates each row cyclically to the left by k without any sign change, unlike MultByMonomial. It
// follows p1's row count instead of level_, and further rows of p2 stay untouched.
void Ring::Shift(const Poly& p1, int k, Poly& p2) const {
  if (p2.Coeffs.size() < p1.Coeffs.size()) throw FatalError("cannot Shift: p2 has fewer rows than p1");
  for (size_t i = 0; i < p1.Coeffs.size(); i++) {
    const Row& a = p1.Coeffs[i];
    Row& b = p2.Coeffs[i];
    const size_t len = a.size();
    if (b.size() != len) throw FatalError("cannot Shift: rows of different lengths");
    if (len == 0) continue;
    // The remainder takes the sign of k, so a negative one is moved into range: k = -1 with 8
    // words gives 7, a rotation by one place to the right.
    int64_t m = static_cast<int64_t>(k) % static_cast<int64_t>(len);
    if (m < 0) m += static_cast<int64_t>(len);
    const size_t sh = static_cast<size_t>(m);
    // rotate_copy needs separate source and destination ranges, so a shared row is rotated in
    // place.
    if (b.SameArray(a)) {
      std::rotate(b.begin(), b.begin() + sh, b.end());
    } else {
      std::rotate_copy(a.begin(), a.begin() + sh, a.end(), b.begin());
    }
  }
}

// Evaluates by Horner's rule from the highest coefficient down. For [a, b, c] and scalar 2, p2
// goes from c to 2c + b and then to 4c + 2b + a. The first copy overwrites p2, so p2 must not
// share rows with any entry before the last.
void Ring::EvalPolyScalar(std::span<const Poly> p1, uint64_t scalar, Poly& p2) const {
  if (p1.empty()) throw FatalError("cannot EvalPolyScalar: empty list of polynomials");
  p2.Copy(p1.back());
  // The index stops at 1 and reads j - 1, so the unsigned counter never drops below zero. With a
  // single polynomial the loop is skipped and the result is its copy.
  for (size_t j = p1.size() - 1; j >= 1; j--) {
    MulScalar(p2, scalar, p2);
    Add(p2, p1[j - 1], p2);
  }
}

}  // namespace zelkfhe::ring
