// Layout conversions between the standard and the conjugate-invariant rings.
#include <algorithm>

#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

// Each of the level+1 rows is copied into the first half of the output and then reflected, so
// entry 2n-1-i equals entry i: with n = 4, [a, b, c, d] becomes [a, b, c, d, d, c, b, a]. A later
// short row throws after earlier rows have already been written.
void Ring::UnfoldConjugateInvariantToStandard(const Poly& polyConjugateInvariant, Poly& polyStandard) const {
  if (polyConjugateInvariant.Coeffs.empty() || polyStandard.Coeffs.empty() ||
      polyStandard.Coeffs[0].size() != 2 * polyConjugateInvariant.Coeffs[0].size())
    throw FatalError(
        "cannot UnfoldConjugateInvariantToStandard: polyStandard degree must be twice the one of "
        "polyConjugateInvariant");
  const size_t n = polyConjugateInvariant.Coeffs[0].size();
  const size_t rows = static_cast<size_t>(level_) + 1;
  if (polyConjugateInvariant.Coeffs.size() < rows || polyStandard.Coeffs.size() < rows)
    throw FatalError("cannot UnfoldConjugateInvariantToStandard: fewer rows than level+1");
  for (size_t i = 0; i < rows; i++) {
    const Row& a = polyConjugateInvariant.Coeffs[i];
    Row& b = polyStandard.Coeffs[i];
    if (a.size() < n || b.size() < 2 * n)
      throw FatalError("cannot UnfoldConjugateInvariantToStandard: rows of inconsistent lengths");
    // When SameArray holds, the copy is skipped and the mirror works on the values b already has
    // in its lower half.
    if (!b.SameArray(a)) std::copy_n(a.data(), n, b.data());
    // Reads touch only the lower half and writes only the upper half, so the order of k does not
    // matter.
    for (size_t k = 0; k < n; k++) b[n + k] = b[n - 1 - k];
  }
}

// Coefficient domain: the standard polynomial a of degree N becomes the
// self-reciprocal a(X) + a(X^-1) - a_0 of Z_q[X]/(X^2N + 1) restricted to its
// conjugate-invariant layout: entries 0 … N-1 hold a, entry N holds 0 and
// entry 2N - j holds -a_j (X^-j = -X^(2N-j)); a zero stays zero. NTT domain:
// the first N values are copied and mirrored as UnfoldConjugateInvariantToStandard does.
void Ring::PadDefaultRingToConjugateInvariant(const Poly& polyStandard, bool IsNTT,
                                              Poly& polyConjugateInvariant) const {
  if (polyStandard.Coeffs.empty() || polyConjugateInvariant.Coeffs.empty() ||
      polyConjugateInvariant.Coeffs[0].size() != 2 * polyStandard.Coeffs[0].size())
    throw FatalError(
        "cannot PadDefaultRingToConjugateInvariant: polyConjugateInvariant degree must be twice the one of "
        "polyStandard");
  const size_t n = polyStandard.Coeffs[0].size();
  const size_t rows = static_cast<size_t>(level_) + 1;
  if (polyStandard.Coeffs.size() < rows || polyConjugateInvariant.Coeffs.size() < rows)
    throw FatalError("cannot PadDefaultRingToConjugateInvariant: fewer rows than level+1");
  for (size_t i = 0; i < rows; i++) {
    const Row& a = polyStandard.Coeffs[i];
    Row& b = polyConjugateInvariant.Coeffs[i];
    if (a.size() < n || b.size() < 2 * n)
      throw FatalError("cannot PadDefaultRingToConjugateInvariant: rows of inconsistent lengths");
    if (!b.SameArray(a)) std::copy_n(a.data(), n, b.data());
    if (IsNTT) {
      for (size_t k = 0; k < n; k++) b[n + k] = b[n - 1 - k];
    } else {
      // Negation needs the row's own prime, so row i must belong to modulus i of this ring; the
      // NTT branch needs no modulus.
      const uint64_t q = SubRingAt(static_cast<int>(i)).Modulus;
      b[n] = 0;
      for (size_t j = 1; j < n; j++) {
        const uint64_t v = b[j];
        // Zero is kept apart because q - 0 would give q, which is not reduced. Inputs must be
        // below q or the subtraction wraps. With q = 17 and n = 4, the row [3, 5, 0, 1] gets b[7]
        // = 12, b[6] = 0 and b[5] = 16.
        b[2 * n - j] = v == 0 ? 0 : q - v;
      }
    }
  }
}

// Repeats each value gap times in adjacent entries: sizes 2 and 8 give gap 4 and turn [a, b] into
// [a, a, a, a, b, b, b, b]. This is the NTT of the small polynomial taken in X^gap, which has one
// value on each block of gap neighbouring roots. Unlike the two conversions above, an empty
// argument is a silent no-op.
void MapSmallDimensionToLargerDimensionNTT(const Poly& polSmall, Poly& polLarge) {
  if (polSmall.Coeffs.empty() || polLarge.Coeffs.empty()) return;
  const size_t ns = polSmall.Coeffs[0].size();
  const size_t nl = polLarge.Coeffs[0].size();
  // The zero test comes first so that nl % ns never divides by zero.
  if (ns == 0 || nl < ns || nl % ns != 0)
    throw FatalError("cannot MapSmallDimensionToLargerDimensionNTT: the larger degree must be a multiple of the smaller");
  const size_t gap = nl / ns;
  // The shorter polynomial sets the row count, so extra rows of polLarge keep their old contents.
  const size_t rows = std::min(polSmall.Coeffs.size(), polLarge.Coeffs.size());
  for (size_t j = 0; j < rows; j++) {
    const Row& a = polSmall.Coeffs[j];
    Row& b = polLarge.Coeffs[j];
    if (a.size() < ns || b.size() < nl)
      throw FatalError("cannot MapSmallDimensionToLargerDimensionNTT: rows of inconsistent lengths");
    // Writing runs ahead of reading when gap > 1, so the two rows must not share storage.
    for (size_t i = 0; i < ns; i++) {
      const uint64_t v = a[i];
      for (size_t k = 0; k < gap; k++) b[i * gap + k] = v;
    }
  }
}

}  // namespace zelkfhe::ring
