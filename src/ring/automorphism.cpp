// Galois automorphisms X -> X^g: NTT-domain permutation tables, their
// application (pure gathers), and the coefficient-domain automorphism.
#include <bit>

#include "ring/ring.h"
#include "ring/vec_ops.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

// Only the low `bits` bits take part; zero or negative `bits` gives 0. With 3 bits, 1 (001)
// becomes 4 (100).
uint64_t reverseBits(uint64_t x, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; i++) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

// Looks only at the first `rows` rows, so extra or longer rows pass. Must run before checkNoAlias
// and the raw-pointer loops, which index these rows without a bound check.
void checkRows(const Poly& p, size_t rows, size_t n, const char* what) {
  if (p.Coeffs.size() < rows) throw FatalError(Sprintf("cannot %s: polynomial has fewer rows than level+1", what));
  for (size_t i = 0; i < rows; i++)
    if (p.Coeffs[i].size() < n) throw FatalError(Sprintf("cannot %s: row shorter than N", what));
}

// Compares every input row with every output row, not just equal positions, because output rows
// are written while later input rows are still unread. A shared row would feed already moved words
// back in.
void checkNoAlias(const Poly& in, const Poly& out, size_t rows, const char* what) {
  for (size_t i = 0; i < rows; i++)
    for (size_t k = 0; k < rows; k++)
      if (in.Coeffs[i].SameArray(out.Coeffs[k]))
        throw FatalError(Sprintf("cannot %s: polIn and polOut must not share rows", what));
}

void checkIndex(std::span<const uint64_t> index, size_t n, const char* what) {
  if (index.size() < n) throw FatalError(Sprintf("cannot %s: index table shorter than N", what));
}

}  // namespace

// Slot i holds the value at the root power e = 2·reverseBits(i) + 1, so after X -> X^GalEl it must
// read the slot of GalEl·e mod NthRoot. For N = 8, NthRoot = 16, GalEl = 5: i = 1 gives e = 9, ep
// = 45 mod 16 = 13, (13 - 1)/2 = 6 (110), reversed 3 (011), so index[1] = 3.
std::vector<uint64_t> AutomorphismNTTIndex(int N, uint64_t NthRoot, uint64_t GalEl) {
  if (N <= 0 || (N & (N - 1)) != 0) throw Error("N must be a power of two");
  if (NthRoot == 0 || (NthRoot & (NthRoot - 1)) != 0) throw Error("NthRoot must be w power of two");
  const uint64_t mask = NthRoot - 1;
  const int b = std::countr_zero(NthRoot) - 1;
  // With NthRoot = 4N (conjugate-invariant ring) the N slots hold the values
  // at the points e = 1 mod 4, one of each conjugate pair {e, -e}; a self-
  // reciprocal polynomial takes the same value at both, so an image point
  // e' = 3 mod 4 is read at -e', which keeps every index inside [0, N).
  const bool conjugateInvariant = NthRoot == 4 * static_cast<uint64_t>(N);
  std::vector<uint64_t> index(static_cast<size_t>(N));
  for (uint64_t i = 0; i < static_cast<uint64_t>(N); i++) {
    const uint64_t e = 2 * reverseBits(i, b) + 1;
    // The product may wrap at 2^64 without harm: NthRoot is a power of two, so the bits kept by
    // the mask stay right.
    uint64_t ep = (GalEl * e) & mask;
    // For N = 8, NthRoot = 32, GalEl = 3, slot 0 has ep = 3, which would give index 8; taking 32 -
    // 3 = 29 instead gives index 7.
    if (conjugateInvariant && (ep & 3) == 3) ep = (NthRoot - ep) & mask;
    const uint64_t idx = reverseBits((ep - 1) >> 1, b);
    // Cannot fire when NthRoot = 2N, where idx has only log2(N) bits; it matters for a larger
    // NthRoot.
    if (idx >= static_cast<uint64_t>(N))
      throw Error(Sprintf("invalid Galois element %llu: index outside the ring degree",
                          static_cast<unsigned long long>(GalEl)));
    index[static_cast<size_t>(i)] = idx;
  }
  return index;
}

void Ring::AutomorphismNTT(const Poly& polIn, uint64_t gen, Poly& polOut) const {
  std::vector<uint64_t> index;
  try {
    index = AutomorphismNTTIndex(N(), NthRoot(), gen);
  } catch (const Error& e) {
    // A bad parameter reaches the caller as FatalError, like the row and table checks of the
    // method called next.
    throw FatalError(e.what());
  }
  AutomorphismNTTWithIndex(polIn, index, polOut);
}

void Ring::AutomorphismNTTWithIndex(const Poly& polIn, std::span<const uint64_t> index, Poly& polOut) const {
  const size_t n = static_cast<size_t>(N());
  const size_t rows = static_cast<size_t>(level_) + 1;
  checkRows(polIn, rows, n, "AutomorphismNTTWithIndex");
  checkRows(polOut, rows, n, "AutomorphismNTTWithIndex");
  checkIndex(index, n, "AutomorphismNTTWithIndex");
  checkNoAlias(polIn, polOut, rows, "AutomorphismNTTWithIndex");
  const uint64_t* idx = index.data();
  for (size_t j = 0; j < rows; j++) {
    const uint64_t* __restrict a = polIn.Coeffs[j].data();
    uint64_t* __restrict b = polOut.Coeffs[j].data();
    // Entries >= N would read outside the row: the table is trusted to be
    // built by AutomorphismNTTIndex, but a mask keeps a bad one in bounds.
    const uint64_t m = n - 1;
    // Blocks of 8 need N to be a multiple of 8; the mask works because N is a power of two.
    for (size_t i = 0; i < n; i += 8) {
      b[i + 0] = a[idx[i + 0] & m];
      b[i + 1] = a[idx[i + 1] & m];
      b[i + 2] = a[idx[i + 2] & m];
      b[i + 3] = a[idx[i + 3] & m];
      b[i + 4] = a[idx[i + 4] & m];
      b[i + 5] = a[idx[i + 5] & m];
      b[i + 6] = a[idx[i + 6] & m];
      b[i + 7] = a[idx[i + 7] & m];
    }
  }
}

// Adds to what polOut already holds, so the caller must initialise it, and never reduces. The
// caller has to reduce before a word can pass 2^64: with residues below 2^60, for example, a
// zeroed word can take 16 additions.
void Ring::AutomorphismNTTWithIndexThenAddLazy(const Poly& polIn, std::span<const uint64_t> index,
                                               Poly& polOut) const {
  const size_t n = static_cast<size_t>(N());
  const size_t rows = static_cast<size_t>(level_) + 1;
  checkRows(polIn, rows, n, "AutomorphismNTTWithIndexThenAddLazy");
  checkRows(polOut, rows, n, "AutomorphismNTTWithIndexThenAddLazy");
  checkIndex(index, n, "AutomorphismNTTWithIndexThenAddLazy");
  checkNoAlias(polIn, polOut, rows, "AutomorphismNTTWithIndexThenAddLazy");
  const uint64_t* idx = index.data();
  const uint64_t m = n - 1;
  for (size_t j = 0; j < rows; j++) {
    const uint64_t* __restrict a = polIn.Coeffs[j].data();
    uint64_t* __restrict b = polOut.Coeffs[j].data();
    for (size_t i = 0; i < n; i += 8) {
      b[i + 0] += a[idx[i + 0] & m];
      b[i + 1] += a[idx[i + 1] & m];
      b[i + 2] += a[idx[i + 2] & m];
      b[i + 3] += a[idx[i + 3] & m];
      b[i + 4] += a[idx[i + 4] & m];
      b[i + 5] += a[idx[i + 5] & m];
      b[i + 6] += a[idx[i + 6] & m];
      b[i + 7] += a[idx[i + 7] & m];
    }
  }
}

// Moves coefficient i to exponent gen·i and folds it back with X^N = -1. For N = 8, gen = 5, i =
// 3: the exponent 15 gives target 7, and bit 3 of 15 is set, so the coefficient is negated. gen
// must be odd; otherwise targets collide and other output words are never written.
void Ring::Automorphism(const Poly& polIn, uint64_t gen, Poly& polOut) const {
  const size_t n = static_cast<size_t>(N());
  const size_t rows = static_cast<size_t>(level_) + 1;
  checkRows(polIn, rows, n, "Automorphism");
  checkRows(polOut, rows, n, "Automorphism");
  checkNoAlias(polIn, polOut, rows, "Automorphism");
  const int logN = std::countr_zero(static_cast<uint64_t>(n));
  if (Type() == Type::Standard) {
    const uint64_t m = n - 1;
    for (uint64_t i = 0; i < n; i++) {
      const uint64_t e = gen * i;
      const size_t target = static_cast<size_t>(e & m);
      const bool neg = ((e >> logN) & 1) != 0;
      for (size_t j = 0; j < rows; j++) {
        const uint64_t v = polIn.Coeffs[j][static_cast<size_t>(i)];
        // Negating a zero coefficient stores the modulus itself, so outputs lie in [0, Modulus],
        // both ends included.
        polOut.Coeffs[j][target] = neg ? list()[j]->Modulus - v : v;
      }
    }
    return;
  }
  // Conjugate-invariant: N coefficients stand for a self-reciprocal
  // polynomial of degree 2N (coefficient i and 2N - i equal).
  const uint64_t n2 = 2 * static_cast<uint64_t>(n);
  const uint64_t m2 = n2 - 1;
  for (uint64_t i = 0; i < n2; i++) {
    const uint64_t e = gen * i;
    const uint64_t target = e & m2;
    // Only the lower N targets are stored. This also skips i = N: an odd gen sends it to target N,
    // so the source index N, one past the row, is never read.
    if (target >= n) continue;
    bool neg = ((e >> (logN + 1)) & 1) != 0;
    uint64_t source = i;
    // The upper half is rebuilt from the lower one with the sign flipped, since X^-i = -X^(2N-i)
    // when X^(2N) = -1. For N = 8, gen = 5, i = 10: the exponent 50 gives target 2 with a minus
    // sign, the source is 16 - 10 = 6, and the two signs cancel, so output 2 is input 6.
    if (i >= n) {
      source = n2 - i;
      neg = !neg;
    }
    for (size_t j = 0; j < rows; j++) {
      const uint64_t v = polIn.Coeffs[j][static_cast<size_t>(source)];
      polOut.Coeffs[j][static_cast<size_t>(target)] = neg ? list()[j]->Modulus - v : v;
    }
  }
}

// Runs on the ring of degree N: output slot i is the sum of input slot i and its partner at
// permuteNTTIndexInv[i] in the row of 2N words. The first check only compares the two first rows
// with each other; checkRows then ties both to this ring's N.
void Ring::FoldStandardToConjugateInvariant(const Poly& polyStandard, std::span<const uint64_t> permuteNTTIndexInv,
                                            Poly& polyConjugateInvariant) const {
  if (polyStandard.Coeffs.empty() || polyConjugateInvariant.Coeffs.empty() ||
      polyStandard.Coeffs[0].size() != 2 * polyConjugateInvariant.Coeffs[0].size())
    throw FatalError(
        "cannot FoldStandardToConjugateInvariant: Ring degree of polyStandard must be 2N and ring degree of "
        "polyConjugateInvariant must be N");
  const size_t n = static_cast<size_t>(N());
  const size_t rows = static_cast<size_t>(level_) + 1;
  checkRows(polyStandard, rows, 2 * n, "FoldStandardToConjugateInvariant");
  checkRows(polyConjugateInvariant, rows, n, "FoldStandardToConjugateInvariant");
  checkIndex(permuteNTTIndexInv, n, "FoldStandardToConjugateInvariant");
  checkNoAlias(polyStandard, polyConjugateInvariant, rows, "FoldStandardToConjugateInvariant");
  const uint64_t* idx = permuteNTTIndexInv.data();
  const uint64_t m = 2 * n - 1;
  for (size_t j = 0; j < rows; j++) {
    const uint64_t* a = polyStandard.Coeffs[j].data();
    uint64_t* b = polyConjugateInvariant.Coeffs[j].data();
    for (size_t i = 0; i < n; i++) b[i] = a[idx[i] & m];
    addvec(std::span<const uint64_t>(b, n), std::span<const uint64_t>(a, n), std::span<uint64_t>(b, n),
           list()[j]->Modulus);
  }
}

}  // namespace zelkfhe::ring
