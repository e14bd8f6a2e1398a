/*
 * Computes forward and inverse number theoretic transforms modulo one word-sized odd q, in a
 * standard and a conjugate-invariant layout. Portable reference cores work with Montgomery-form
 * roots and let values grow to a few multiples of q between corrections. Finalize turns those
 * roots into plain twiddles with precomputed quotients for the SIMD kernels, so it must run after
 * the roots and NInv are filled in and again whenever they change. Each transformer method checks
 * the lengths, offers the job to the fast path, and runs the reference code when that returns
 * false. Lazy variants skip the last reduction and return words that are congruent mod q but not
 * canonical.
 */
#include "ring/ntt.h"

#include <algorithm>
#include <array>
#include <bit>

#include "ring/modular_reduction.h"
#include "ring/ntt32_tables.h"
#include "ring/ntt_simd.h"
#include "ring/subring.h"
#include "utils/cpu.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace detail {

// Everything the SIMD kernels read for one modulus. Values here are plain residues below q, unlike
// RootsForward and RootsBackward, which are in Montgomery form; mixing the two gives wrong
// products. Finalize fills it once and the transforms only read it. Modulus and n are kept so that
// fastTable can refuse a table that does not belong to the transformer.
struct NTTFastTable {
  uint64_t Modulus = 0;
  // Equals N for a standard transform of N words but 2N for a conjugate-invariant one, which is
  // how fastTable tells which layout the table serves.
  size_t n = 0;  // entries of each root table (NthRoot / 2)
  std::vector<uint64_t> fw, bw;        // canonical twiddles
  std::vector<uint64_t> fwS[3], bwS[3];  // Shoup constants per simd::ShoupWidth (empty: not valid)
  uint64_t ninv = 0, ninvS[3] = {0, 0, 0};
  // bw[1] * N^-1 mod q. The last inverse stage has a single group with twiddle bw[1], so scaling
  // its sum leg by ninv and its difference leg by lastW replaces a separate pass over all words.
  uint64_t lastW = 0, lastWS[3] = {0, 0, 0};
  // The same twiddles compacted for the conjugate-invariant stages (the stage
  // with g groups reads entries 2g + j of a table of 2N; here g + j), and the
  // merged last stage of that inverse. Empty unless the table has >= 32 entries.
  std::vector<uint64_t> cfw, cbw;
  std::vector<uint64_t> cfwS[3], cbwS[3];
  uint64_t clastW = 0, clastWS[3] = {0, 0, 0};
  // 32-bit lane tables of the standard and the conjugate-invariant layouts
  // (null when not applicable).
  std::unique_ptr<NTT32Table> s32, cs32;
  // Per-lane forward twiddles of the AVX-512 wide transform (see
  // simd::NTTArgs::tail); empty unless that transform applies.
  std::vector<uint64_t> wideTail;
  // With IFMA: the two 52-bit halves of floor(w * 2^104 / q) per forward
  // twiddle (simd::NTTArgs::s52, h52), then also the second and third rows of
  // wideTail; empty otherwise.
  std::vector<uint64_t> wideS52, wideH52;
  // The same for the backward twiddles, N^-1 and lastW (for q < 2^61).
  std::vector<uint64_t> wideBS52, wideBH52;
  uint64_t ninvS52[2] = {0, 0}, lastWS52[2] = {0, 0};
};

}  // namespace detail

namespace {

// Indexed by Shoup width like fwS and bwS, so the order has to agree with the simd::kShoup
// constants.
constexpr int kShoupBits[3] = {32, 52, 64};

// floor(w * 2^bits / q). Needs w < q: the quotient then stays below 2^bits and fits the result
// even for bits = 64. For w = 3, q = 17, bits = 32 it is 12884901888 / 17 = 757935405.
inline uint64_t shoup(uint64_t w, int bits, uint64_t q) {
  return static_cast<uint64_t>((static_cast<u128>(w) << bits) / q);
}

// floor(w 2^104 / q) for w < q < 2^62 as its high (s) and low (h) 52 bits,
// in two divisions (w 2^52 < 2^114).
inline void shoup104(uint64_t w, uint64_t q, uint64_t& s, uint64_t& h) {
  // Long division in base 2^52: the first quotient is the high digit and the remainder, shifted by
  // 52 bits again, gives the low one. With 4-bit digits instead, w = 3 and q = 17 give 48 / 17 = 2
  // remainder 14, then 224 / 17 = 13, and 2 * 16 + 13 = 45 = floor(768 / 17).
  const u128 a = static_cast<u128>(w) << 52;
  s = static_cast<uint64_t>(a / q);
  h = static_cast<uint64_t>((static_cast<u128>(static_cast<uint64_t>(a % q)) << 52) / q);
}

// Each limit leaves two spare bits in the lane (30 of 32, 50 of 52, 62 of 64), so lazy values up
// to 4q still fit.
inline bool widthValid(int width, uint64_t q) {
  switch (width) {
    case simd::kShoup32:
      return q < (uint64_t{1} << 30);
    case simd::kShoup52:
      return q < (uint64_t{1} << 50);
    default:
      return q < (uint64_t{1} << 62);
  }
}

[[noreturn]] void lengthFatal(const char* fn, size_t l1, size_t l2, size_t l3, int N) {
  throw FatalError(Sprintf("cannot %s: ensure that len(p1)=%d, len(p2)=%d and len(roots)=%d >= N=%d", fn,
                           static_cast<int>(l1), static_cast<int>(l2), static_cast<int>(l3), N));
}

// Buffers longer than N pass and only their first N words matter. A negative N counts as 0 and so
// requires nothing.
inline void checkLengths(const char* fn, std::span<const uint64_t> p1, std::span<uint64_t> p2,
                         std::span<const uint64_t> roots, int N) {
  const size_t n = static_cast<size_t>(N < 0 ? 0 : N);
  if (p1.size() < n || p2.size() < n || roots.size() < n) lengthFatal(fn, p1.size(), p2.size(), roots.size(), N);
}

inline void checkUnrolled(const char* fn, std::span<uint64_t> p2) {
  if (p2.size() < 16) throw FatalError(Sprintf("unsafe call of %s: receiver len(p2)=%d < %d", fn,
                                               static_cast<int>(p2.size()), 16));
}

// Smallest l with 2^l >= n, so 1 gives 0 and 8 gives 3. Exact for the powers of two that the stage
// loops pass in.
inline int log2of(int n) {
  int l = 0;
  while ((1 << l) < n) l++;
  return l;
}

// Forward butterfly (U, V) -> (U + V', U + 2Q - V'), V' = MRedLazy(V, F).
inline void fwdButterfly(uint64_t& u, uint64_t& v, uint64_t F, bool corr, uint64_t Q, uint64_t qInv) {
  uint64_t U = u;
  // Branch-free: the comparison is data dependent and unpredictable.
  if (corr) U -= (uint64_t{0} - static_cast<uint64_t>(U >= 4 * Q)) & (4 * Q);
  // V' lies in (0, 2Q) for any 64-bit v as long as F < Q, so only U needs range control. U + 2Q -
  // V' cannot wrap below zero, and both outputs exceed U by less than 2Q. A corrected stage takes
  // U < 8Q to below 4Q and yields values below 6Q; one uncorrected stage may follow and reaches
  // 8Q, which fits a word only for Q < 2^61.
  const uint64_t Vp = MRedLazy(v, F, Q, qInv);
  u = U + Vp;
  v = U + 2 * Q - Vp;
}

// Inverse butterfly (U, V) -> (CRed2Q(U + V), MRedLazy(U + 4Q - V, F)).
inline void invButterfly(uint64_t& u, uint64_t& v, uint64_t F, uint64_t Q, uint64_t qInv) {
  // Keeps both legs below 2Q if they start there: the sum is below 4Q before the conditional
  // subtraction, and MRedLazy returns less than 2Q. Adding 4Q keeps the difference positive
  // without changing its residue. With Q = 17, U = 30, V = 20 the sum 50 becomes 16, and the
  // difference is 78, which is 10 mod 17.
  const uint64_t U = u, V = v;
  uint64_t X = U + V;
  X -= (uint64_t{0} - static_cast<uint64_t>(X >= 2 * Q)) & (2 * Q);
  v = MRedLazy(U + 4 * Q - V, F, Q, qInv);
  u = X;
}

// Stages of the forward cores: `stride` 1 (standard: stage with m groups uses
// roots[m + j], m = 1 .. N/2) or 2 (conjugate-invariant: roots[2m + j]).
// corrFor(m) tells whether the stage applies the 4Q correction.
template <class Corr>
void forwardStages(const uint64_t* src, uint64_t* p2, int N, uint64_t Q, uint64_t qInv, const uint64_t* roots,
                   int stride, Corr corrFor) {
  // Groups double while the half-distance t shrinks: for N = 8 the stages are (m, t) = (1, 4), (2,
  // 2), (4, 1). N must be a power of two.
  for (int m = 1, t = N / 2; m < N; m <<= 1, t >>= 1) {
    const bool corr = corrFor(m);
    // Only the first stage reads src; it writes p2 in full, so later stages work there and src is
    // left intact unless it is the same buffer. In-place use works because both words of a pair
    // are loaded before either is stored.
    const uint64_t* in = (m == 1) ? src : p2;
    for (int j = 0; j < m; j++) {
      // For m = 4, j = 3 this is roots[7] with stride 1 and roots[11] with stride 2.
      const uint64_t F = roots[m * stride + j];
      const int k0 = 2 * j * t;
      for (int k = k0; k < k0 + t; k++) {
        uint64_t u = in[k], v = in[k + t];
        fwdButterfly(u, v, F, corr, Q, qInv);
        p2[k] = u;
        p2[k + t] = v;
      }
    }
  }
}

void inverseStages(const uint64_t* src, uint64_t* p2, int N, uint64_t Q, uint64_t qInv, const uint64_t* roots,
                   int stride) {
  // Runs the forward stages in reverse order: t grows from 1 to N / 2 while the group count h
  // falls to 1. It does not divide by N; the callers multiply by NInv afterwards.
  for (int t = 1; t < N; t <<= 1) {
    const int h = N / (2 * t);
    const uint64_t* in = (t == 1) ? src : p2;
    for (int j = 0; j < h; j++) {
      const uint64_t F = roots[h * stride + j];
      const int k0 = 2 * j * t;
      for (int k = k0; k < k0 + t; k++) {
        uint64_t u = in[k], v = in[k + t];
        invButterfly(u, v, F, Q, qInv);
        p2[k] = u;
        p2[k + t] = v;
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- reference cores

void nttCoreLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q, uint64_t MRedConstant,
                 std::span<const uint64_t> roots) {
  checkLengths("nttCoreLazy", p1, p2, roots, N);
  if (N < 2) {
    if (N == 1) p2[0] = p1[0];
    return;
  }
  if (N < 16) {
    // Short transforms correct U in each stage, so inputs below 4Q give outputs below 6Q.
    forwardStages(p1.data(), p2.data(), N, Q, MRedConstant, roots.data(), 1, [](int) { return true; });
    return;
  }
  checkUnrolled("nttUnrolled16Lazy", p2);
  const int last = N / 2;
  // For N = 64 the stages m = 4, 16 and 32 are corrected and 1, 2 and 8 are not. Inputs below 4Q
  // grow to 6Q and 8Q in the first two stages, m = 4 brings them back below 6Q, and from there at
  // most one uncorrected stage sits between two corrected ones. The last stage is always
  // corrected, so outputs stay below 6Q. Dropping a correction would let values pass 8Q and wrap
  // the word.
  forwardStages(p1.data(), p2.data(), N, Q, MRedConstant, roots.data(), 1, [last](int m) {
    if (m == 1) return false;
    if (m == last) return true;
    return log2of(m) % 2 == 0;
  });
}

void inttCoreLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q, uint64_t MRedConstant,
                  std::span<const uint64_t> roots) {
  checkLengths("inttCoreLazy", p1, p2, roots, N);
  if (N >= 16) checkUnrolled("inttCoreUnrolled16Lazy", p2);
  // With N = 1 the stage loop has no iterations, so the single word must be copied here.
  if (N == 1) p2[0] = p1[0];
  inverseStages(p1.data(), p2.data(), N, Q, MRedConstant, roots.data(), 1);
}

void nttCoreConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                                   uint64_t MRedConstant, std::span<const uint64_t> roots) {
  checkLengths("nttCoreConjugateInvariantLazy", p1, p2, roots, N);
  if (N >= 16) checkUnrolled("nttCoreConjugateInvariantLazyUnrolled16", p2);
  if (N < 2) {
    if (N == 1) p2[0] = p1[0];
    return;
  }
  const uint64_t qInv = MRedConstant;
  const uint64_t F = roots[1];
  // Fold: pairs (j, N - j) from the input values, then the middle and entry 0.
  for (int j = 1; j < N / 2; j++) {
    // Both words are read before either is written, which lets p1 and p2 be the same buffer. The
    // pair becomes (a - F*b, b - F*a) mod Q, with 2Q added so that nothing goes negative.
    const uint64_t a = p1[j], b = p1[N - j];
    p2[j] = a + 2 * Q - MRedLazy(b, F, Q, qInv);
    p2[N - j] = b + 2 * Q - MRedLazy(a, F, Q, qInv);
  }
  // The middle entry is its own partner, so the fold reduces to x - F*x. Entry 0 has no partner
  // and passes through unchanged.
  p2[N / 2] = p1[N / 2] + 2 * Q - MRedLazy(p1[N / 2], F, Q, qInv);
  p2[0] = p1[0];
  // Stages m = 2 .. N (groups m/2 with roots[m + k]): the standard stages with
  // stride 2; the fold already wrote p2.
  const bool simple = N < 16;
  // The last stage has g = N / 2 and reads up to roots[3N/2 - 1], so roots must be the table of 2N
  // entries. For N = 32 the corrected stages are g = 2 and 8. There is no forced correction at the
  // end, so from N = 16 on the results stay below 6Q when log2 N is even but only below 8Q when it
  // is odd.
  forwardStages(p2.data(), p2.data(), N, Q, qInv, roots.data(), 2, [simple](int g) {
    if (simple) return true;
    return log2of(2 * g) % 2 == 0;
  });
}

void inttCoreConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                                    uint64_t MRedConstant, std::span<const uint64_t> roots) {
  checkLengths("inttCoreConjugateInvariantLazy", p1, p2, roots, N);
  if (N >= 16) checkUnrolled("inttConjugateInvariantLazyUnrolled16", p2);
  const uint64_t qInv = MRedConstant;
  if (N == 1) p2[0] = p1[0];
  // Canonical or lazy inputs below 2Q stay below 2Q through these stages, which the bounds of the
  // unfold below rely on.
  inverseStages(p1.data(), p2.data(), N, Q, qInv, roots.data(), 2);
  if (N < 2) return;
  const uint64_t F = roots[1];
  for (int i = 1; i < N / 2; i++) {
    // Undoes the fold up to a factor 2 when the backward root is the inverse of the forward one
    // and both square to -1. With Q = 17 and roots 4 and 13, the pair (1, 2) folds to (10, 15);
    // here 10 - 13 * 15 = 2 and 15 - 13 * 10 = 4 mod 17, twice the input.
    const uint64_t x = p2[i], y = p2[N - i];
    p2[i] = x + 2 * Q - MRedLazy(y, F, Q, qInv);
    p2[N - i] = y + 2 * Q - MRedLazy(x, F, Q, qInv);
  }
  p2[N / 2] = p2[N / 2] + 2 * Q - MRedLazy(p2[N / 2], F, Q, qInv);
  // Entry 0 skipped the fold, so it is doubled by hand to carry the same factor 2 as the rest.
  // That factor is removed with N by NInv, which for this layout has to be the inverse of 2N. The
  // result is below 3Q, not canonical.
  uint64_t z = 2 * p2[0];
  if (z >= Q) z -= Q;
  p2[0] = z;
}

// ---------------------------------------------------------------- reference row transforms

void NTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q, uint64_t MRedConstant,
                 const std::array<uint64_t, 2>& BRedConstant, std::span<const uint64_t> roots) {
  nttCoreLazy(p1, p2, N, Q, MRedConstant, roots);
  // The core leaves multiples of Q in the words; BRedAdd accepts any 64-bit value and returns the
  // canonical residue.
  for (int i = 0; i < N; i++) p2[i] = BRedAdd(p2[i], Q, BRedConstant);
}

void NTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                     uint64_t MRedConstant, std::span<const uint64_t> roots) {
  nttCoreLazy(p1, p2, N, Q, MRedConstant, roots);
}

void INTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                  uint64_t MRedConstant, std::span<const uint64_t> roots) {
  inttCoreLazy(p1, p2, N, Q, MRedConstant, roots);
  // NInv is in Montgomery form, so MRed cancels the 2^64 factor and both scales by the inverse and
  // reduces to [0, Q).
  for (int i = 0; i < N; i++) p2[i] = MRed(p2[i], NInv, Q, MRedConstant);
}

void INTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                      uint64_t MRedConstant, std::span<const uint64_t> roots) {
  inttCoreLazy(p1, p2, N, Q, MRedConstant, roots);
  // Results lie in (0, 2Q): a zero residue comes out as Q, never as 0.
  for (int i = 0; i < N; i++) p2[i] = MRedLazy(p2[i], NInv, Q, MRedConstant);
}

void NTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                           uint64_t MRedConstant, const std::array<uint64_t, 2>& BRedConstant,
                           std::span<const uint64_t> roots) {
  nttCoreConjugateInvariantLazy(p1, p2, N, Q, MRedConstant, roots);
  for (int i = 0; i < N; i++) p2[i] = BRedAdd(p2[i], Q, BRedConstant);
}

void NTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                               uint64_t MRedConstant, std::span<const uint64_t> roots) {
  // No reduction follows, so callers must accept the wider range of this core, up to 8Q.
  nttCoreConjugateInvariantLazy(p1, p2, N, Q, MRedConstant, roots);
}

void INTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv,
                            uint64_t Q, uint64_t MRedConstant, std::span<const uint64_t> roots) {
  inttCoreConjugateInvariantLazy(p1, p2, N, Q, MRedConstant, roots);
  for (int i = 0; i < N; i++) p2[i] = MRed(p2[i], NInv, Q, MRedConstant);
}

void INTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv,
                                uint64_t Q, uint64_t MRedConstant, std::span<const uint64_t> roots) {
  inttCoreConjugateInvariantLazy(p1, p2, N, Q, MRedConstant, roots);
  for (int i = 0; i < N; i++) p2[i] = MRedLazy(p2[i], NInv, Q, MRedConstant);
}

// ---------------------------------------------------------------- table preparation

void NTTTable::Finalize(uint64_t Modulus) {
  // Dropped first, so that each early return below leaves no stale table and the transforms use
  // the reference path. fastTable hands out a raw pointer to this object, so Finalize must not run
  // while a transform is using the table.
  Fast.reset();
  const size_t n = RootsForward.size();
  const uint64_t q = Modulus;
  if (n < 16 || RootsBackward.size() != n || (n & (n - 1)) != 0) return;
  // The Montgomery inverse exists only for odd q, and below 2^62 the 64-bit Shoup width is always
  // valid, so at least one set of quotients gets filled.
  if (q < 3 || (q & 1) == 0 || q >= (uint64_t{1} << 62)) return;
  const uint64_t qInv = GenMRedConstant(q);
  auto f = std::make_shared<detail::NTTFastTable>();
  f->Modulus = q;
  f->n = n;
  f->fw.resize(n);
  f->bw.resize(n);
  for (size_t k = 0; k < n; k++) {
    // The kernels multiply by plain twiddles with precomputed quotients, so the 2^64 factor is
    // removed here.
    f->fw[k] = IMForm(RootsForward[k], q, qInv);
    f->bw[k] = IMForm(RootsBackward[k], q, qInv);
  }
  f->ninv = IMForm(NInv, q, qInv);
  f->lastW = static_cast<uint64_t>(static_cast<u128>(f->bw[1]) * f->ninv % q);
  for (int w = 0; w < 3; w++) {
    // A skipped width leaves its vectors empty, which fastTable reads as not available.
    if (!widthValid(w, q)) continue;
    const int bits = kShoupBits[w];
    f->fwS[w].resize(n);
    f->bwS[w].resize(n);
    for (size_t k = 0; k < n; k++) {
      f->fwS[w][k] = shoup(f->fw[k], bits, q);
      f->bwS[w][k] = shoup(f->bw[k], bits, q);
    }
    f->ninvS[w] = shoup(f->ninv, bits, q);
    f->lastWS[w] = shoup(f->lastW, bits, q);
  }
  if (n >= 32) {
    const size_t N = n / 2;
    f->cfw.assign(N, 0);
    f->cbw.assign(N, 0);
    // Packs the entries that the stride-2 stages read into the standard m + j layout, so the same
    // kernels serve both transforms. For g = 4, j = 3, fw[11] moves to cfw[7]. Entry 0 is not a
    // twiddle and stays 0.
    for (size_t g = 1; g < N; g <<= 1) {
      for (size_t j = 0; j < g; j++) {
        f->cfw[g + j] = f->fw[2 * g + j];
        f->cbw[g + j] = f->bw[2 * g + j];
      }
    }
    // cbw[1] is bw[2], the twiddle of the final single-group stage in this layout, hence a
    // constant separate from lastW.
    f->clastW = static_cast<uint64_t>(static_cast<u128>(f->cbw[1]) * f->ninv % q);
    for (int w = 0; w < 3; w++) {
      if (f->fwS[w].empty()) continue;
      const int bits = kShoupBits[w];
      f->cfwS[w].resize(N);
      f->cbwS[w].resize(N);
      for (size_t k = 0; k < N; k++) {
        f->cfwS[w][k] = shoup(f->cfw[k], bits, q);
        f->cbwS[w][k] = shoup(f->cbw[k], bits, q);
      }
      f->clastWS[w] = shoup(f->clastW, bits, q);
    }
  }
  if (simd::WideForwardFits(q, n) && q >= (uint64_t{1} << 30)) {
    // Blocks g of 16 words; stage t = 4, 2, 1 reads entry n/8 + 2g + l/4,
    // n/4 + 4g + l/2, n/2 + 8g + l in lane l.
    const auto& ws = f->fwS[simd::kShoup64];
    const bool ifma = utils::CPUHasAVX512IFMA();
    if (ifma) {
      f->wideS52.resize(n);
      f->wideH52.resize(n);
      for (size_t k = 0; k < n; k++) shoup104(f->fw[k], q, f->wideS52[k], f->wideH52[k]);
    }
    // Three stages of n/2 lanes, each with three words per lane: the twiddle and two quotient
    // words. Each stage takes 3n/2 words, and each of its n/16 blocks takes 24.
    f->wideTail.resize(9 * n / 2);
    for (size_t g = 0; g < n / 16; g++) {
      for (size_t l = 0; l < 8; l++) {
        // For n = 64, g = 1, l = 5 the three stages read entries 11, 22 and 45. The divisions of l
        // repeat one twiddle over 4, 2 or 1 neighbouring lanes.
        const size_t src[3] = {n / 8 + 2 * g + l / 4, n / 4 + 4 * g + l / 2, n / 2 + 8 * g + l};
        for (size_t s = 0; s < 3; s++) {
          uint64_t* d = f->wideTail.data() + s * (3 * n / 2) + 24 * g + l;
          d[0] = f->fw[src[s]];
          // The meaning of rows two and three depends on IFMA: the two 52-bit halves with it, the
          // 64-bit quotient and its top 32 bits without it. fastStandard sets s52 and h52 only in
          // the first case, so both places must change together.
          d[8] = ifma ? f->wideS52[src[s]] : ws[src[s]];
          d[16] = ifma ? f->wideH52[src[s]] : ws[src[s]] >> 32;
        }
      }
    }
  }
  if (utils::CPUHasAVX512IFMA() && q >= (uint64_t{1} << 30) && q < (uint64_t{1} << 61)) {
    f->wideBS52.resize(n);
    f->wideBH52.resize(n);
    for (size_t k = 0; k < n; k++) shoup104(f->bw[k], q, f->wideBS52[k], f->wideBH52[k]);
    shoup104(f->ninv, q, f->ninvS52[0], f->ninvS52[1]);
    shoup104(f->lastW, q, f->lastWS52[0], f->lastWS52[1]);
  }
  f->s32 = detail::build32(f->fw, f->bw, f->ninv, f->lastW, n, q);
  if (n >= 32) f->cs32 = detail::build32(f->cfw, f->cbw, f->ninv, f->clastW, n / 2, q);
  // Stored last, once all parts are filled.
  Fast = std::move(f);
}

// ---------------------------------------------------------------- transformers

namespace {

// Shoup width of the fast path at this level for q, or -1 (reference path).
int fastWidth(utils::SimdLevel level, uint64_t q) {
  // A 45-bit q, for example, gets kShoup52 on AVX-512 with IFMA, but kShoup64 on AVX-512 without
  // it and on AVX2.
  if (level == utils::SimdLevel::AVX512) {
    if (q < (uint64_t{1} << 30)) return simd::kShoup32;
    if (utils::CPUHasAVX512IFMA() && q < (uint64_t{1} << 50)) return simd::kShoup52;
    return simd::kShoup64;
  }
  if (level == utils::SimdLevel::AVX2) {
    // The AVX2 comparisons are signed: values (below 4q) must stay below 2^63.
    if (!(q < (uint64_t{1} << 61))) return -1;
    return q < (uint64_t{1} << 30) ? simd::kShoup32 : simd::kShoup64;
  }
  return -1;
}

// Runs the fast standard-layout transform of N words.
void runFast(utils::SimdLevel level, int width, bool forward, bool exact, const uint64_t* in, uint64_t* out,
             const simd::NTTArgs& a) {
  if (level == utils::SimdLevel::AVX512) {
    if (forward) {
      simd::avx512::nttForward(in, out, a, width, exact);
    } else {
      // The backward kernels take the flag in the opposite sense to the forward ones, hence the
      // negation.
      simd::avx512::nttBackward(in, out, a, width, !exact);
    }
  } else {
    if (forward) {
      simd::avx2::nttForward(in, out, a, width, exact);
    } else {
      simd::avx2::nttBackward(in, out, a, width, !exact);
    }
  }
}

// The prepared table of b if a fast path applies (table of `entries` words),
// with the level and width to use; null otherwise.
const detail::NTTFastTable* fastTable(const numberTheoreticTransformerBase& b, size_t entries,
                                      utils::SimdLevel& level, int& width) {
  // Read on each call, and level is set even when null is returned.
  level = utils::ActiveSimdLevel();
  if (level == utils::SimdLevel::Scalar || b.N < 16) return nullptr;
  const detail::NTTFastTable* f = b.NTTTable ? b.NTTTable->Fast.get() : nullptr;
  // A table built for another size or modulus is refused, so changing the transformer's modulus
  // without a new Finalize falls back to the reference path rather than using wrong twiddles.
  if (f == nullptr || f->n != entries || f->Modulus != b.Modulus) return nullptr;
  width = fastWidth(level, b.Modulus);
  if (width < 0 || f->fwS[width].empty()) return nullptr;
  return f;
}

void prefetchNow(const PrefetchRange* pf) {
  if (pf == nullptr) return;
  // pf must point to exactly two ranges; one with 0 bytes fetches nothing. A range of 130 bytes
  // touches offsets 0, 64 and 128, one per cache line.
  for (int r = 0; r < 2; r++)
    for (size_t l = 0; l < pf[r].bytes; l += 64) __builtin_prefetch(static_cast<const char*>(pf[r].p) + l, 0, 3);
}

// A digit of every input word: (x >> shift) & mask.
struct DigitOf {
  // Must lie in 0..63, since a shift by the full word width is undefined. With shift 8 and mask
  // 0xFF, 0xABCD gives 0xAB.
  int shift;
  uint64_t mask;
};

// inputBits: every input below 2^inputBits (forward). digit (forward, lazy):
// p1 holds the words whose digits are transformed, where the AVX2 wide
// transform reads them on the fly; elsewhere nothing is done (false).
bool fastStandard(const numberTheoreticTransformerBase& b, std::span<const uint64_t> p1, std::span<uint64_t> p2,
                  bool forward, bool exact, const PrefetchRange* pf = nullptr, int inputBits = 64,
                  const DigitOf* digit = nullptr) {
  utils::SimdLevel level;
  int width = 0;
  const detail::NTTFastTable* f = fastTable(b, static_cast<size_t>(b.N), level, width);
  if (f == nullptr) return false;
  // Only the AVX2 wide transform can extract digits while loading. This test comes before anything
  // is written or fetched, so on false the caller can still extract the digits from p1 itself.
  if (digit != nullptr && (level != utils::SimdLevel::AVX2 || width != simd::kShoup64 || f->s32 ||
                           !simd::WideForwardFits(b.Modulus, static_cast<size_t>(b.N))))
    return false;
  // The 32-bit lane transform is tried first and may decline, in which case the 64-bit word
  // kernels below take over. It has no prefetch arguments, so the named rows are fetched after it.
  if (f->s32 && detail::run32(f->s32.get(), b.Modulus, forward, exact, p1.data(), p2.data())) {
    prefetchNow(pf);
    return true;
  }
  simd::NTTArgs a{};
  // The SIMD forward transforms spread the fetch of the named rows over their
  // passes (a burst of fetches before the transform fills the miss buffers).
  if (pf != nullptr && level != utils::SimdLevel::Scalar && forward) {
    for (int r = 0; r < 2; r++) {
      a.pf[r] = static_cast<const char*>(pf[r].p);
      // Rounds up to whole 64-byte lines: 65 bytes count as 2.
      a.pfLines[r] = (pf[r].bytes + 63) / 64;
    }
  } else {
    prefetchNow(pf);
  }
  a.q = b.Modulus;
  a.N = static_cast<size_t>(b.N);
  // A promise about the input, not a check: the caller must keep each word below 2^inputBits. The
  // default of 64 leaves both hints off.
  a.small = inputBits <= 52;
  a.small32 = inputBits <= 32;
  if (forward) {
    a.w = f->fw.data();
    a.ws = f->fwS[width].data();
    // The wide tables hold quotients for the 64-bit width only, so the narrower widths run without
    // them.
    if (width == simd::kShoup64 && !f->wideTail.empty()) {
      a.tail = f->wideTail.data();
      if (!f->wideS52.empty()) {
        a.s52 = f->wideS52.data();
        a.h52 = f->wideH52.data();
      }
    }
  } else {
    a.w = f->bw.data();
    a.ws = f->bwS[width].data();
    a.ninv = f->ninv;
    a.ninvS = f->ninvS[width];
    a.lastW = f->lastW;
    a.lastWS = f->lastWS[width];
    if (width == simd::kShoup64 && !f->wideBS52.empty()) {
      a.s52 = f->wideBS52.data();
      a.h52 = f->wideBH52.data();
      for (int h = 0; h < 2; h++) {
        a.ninvS52[h] = f->ninvS52[h];
        a.lastWS52[h] = f->lastWS52[h];
      }
    }
  }
  if (digit != nullptr) return simd::avx2::nttForwardDigit(p1.data(), p2.data(), a, width, digit->shift, digit->mask);
  runFast(level, width, forward, exact, p1.data(), p2.data(), a);
  return true;
}

// Conjugate-invariant transforms: the fold (forward) or unfold (backward) step
// in portable code around the fast stages. Both steps are linear, so the
// backward applies (2N)^-1 inside the stages and unfolds the scaled values.
bool fastConjugateInvariant(const numberTheoreticTransformerBase& b, std::span<const uint64_t> p1,
                            std::span<uint64_t> p2, bool forward, bool exact) {
  utils::SimdLevel level;
  int width = 0;
  const detail::NTTFastTable* f = fastTable(b, 2 * static_cast<size_t>(b.N), level, width);
  if (f == nullptr || f->cfwS[width].empty()) return false;
  const int N = b.N;
  const uint64_t Q = b.Modulus, qInv = b.MRedConstant;
  simd::NTTArgs a{};
  a.q = Q;
  a.N = static_cast<size_t>(N);
  if (forward) {
    // Taken from the Montgomery-form table because the fold multiplies with MRedLazy; the
    // compacted twiddles passed to the kernels are plain.
    const uint64_t F = b.NTTTable->RootsForward[1];
    // Fold as the reference does, then bring every value below 4q.
    auto below4 = [Q](uint64_t x) { return x >= 4 * Q ? x - 4 * Q : x; };
    // One subtraction of 4q is enough only if the folded value is below 8q, so the inputs must be
    // below 6q.
    for (int j = 1; j < N / 2; j++) {
      const uint64_t x = p1[j], y = p1[N - j];
      p2[j] = below4(x + 2 * Q - MRedLazy(y, F, Q, qInv));
      p2[N - j] = below4(y + 2 * Q - MRedLazy(x, F, Q, qInv));
    }
    p2[N / 2] = below4(p1[N / 2] + 2 * Q - MRedLazy(p1[N / 2], F, Q, qInv));
    p2[0] = below4(p1[0]);
    a.w = f->cfw.data();
    a.ws = f->cfwS[width].data();
    // Runs in place, because the fold has already written p2.
    if (!detail::run32(f->cs32.get(), Q, true, exact, p2.data(), p2.data()))
      runFast(level, width, true, exact, p2.data(), p2.data(), a);
    return true;
  }
  a.w = f->cbw.data();
  a.ws = f->cbwS[width].data();
  // The same constant as in the standard layout: for a table of 2N entries it already contains the
  // extra 1/2 that the unfold needs.
  a.ninv = f->ninv;
  a.ninvS = f->ninvS[width];
  a.lastW = f->clastW;
  a.lastWS = f->clastWS[width];
  // Asks for exact output even when the caller wants a lazy result, because the bound of 3q in the
  // unfold below depends on canonical values.
  if (!detail::run32(f->cs32.get(), Q, false, true, p1.data(), p2.data()))
    runFast(level, width, false, true, p1.data(), p2.data(), a);  // canonical
  const uint64_t F = b.NTTTable->RootsBackward[1];
  // x + 2q - MRedLazy(y, F) lies in (x, x + 2q) for canonical x: below 3q.
  auto finish = [Q, exact](uint64_t v) {
    // With q = 17, 45 becomes 11. The value 34 becomes 0, which a lazy call returns as 17, in line
    // with MRedLazy in the reference path.
    v = v >= 2 * Q ? v - 2 * Q : v;
    v = v >= Q ? v - Q : v;
    return (!exact && v == 0) ? Q : v;  // lazy outputs lie in (0, 2q)
  };
  for (int i = 1; i < N / 2; i++) {
    const uint64_t x = p2[i], y = p2[N - i];
    p2[i] = finish(x + 2 * Q - MRedLazy(y, F, Q, qInv));
    p2[N - i] = finish(y + 2 * Q - MRedLazy(x, F, Q, qInv));
  }
  p2[N / 2] = finish(p2[N / 2] + 2 * Q - MRedLazy(p2[N / 2], F, Q, qInv));
  // Doubled for the same reason as in the reference core; the canonical input keeps it below 2q.
  p2[0] = finish(2 * p2[0]);
  return true;
}

}  // namespace

void NumberTheoreticTransformerStandard::Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  // Done before the fast path, since the kernels receive bare pointers. The core's name is passed
  // so that the error reads the same whichever path would have run. The table pointer must not be
  // null.
  checkLengths("nttCoreLazy", p1, p2, t.RootsForward, base.N);
  if (fastStandard(base, p1, p2, true, true)) return;
  NTTStandard(p1, p2, base.N, base.Modulus, base.MRedConstant, base.BRedConstant, t.RootsForward);
}

void NumberTheoreticTransformerStandard::ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  checkLengths("nttCoreLazy", p1, p2, t.RootsForward, base.N);
  // The false flag asks for unreduced output; the rest of the flow matches Forward.
  if (fastStandard(base, p1, p2, true, false)) return;
  NTTStandardLazy(p1, p2, base.N, base.Modulus, base.MRedConstant, t.RootsForward);
}

void NumberTheoreticTransformerStandard::Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  checkLengths("inttCoreLazy", p1, p2, t.RootsBackward, base.N);
  if (fastStandard(base, p1, p2, false, true)) return;
  INTTStandard(p1, p2, base.N, t.NInv, base.Modulus, base.MRedConstant, t.RootsBackward);
}

void NumberTheoreticTransformerStandard::BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  checkLengths("inttCoreLazy", p1, p2, t.RootsBackward, base.N);
  // Like the reference fallback, this takes inputs below 2q.
  if (fastStandard(base, p1, p2, false, false)) return;
  INTTStandardLazy(p1, p2, base.N, t.NInv, base.Modulus, base.MRedConstant, t.RootsBackward);
}

void NumberTheoreticTransformerConjugateInvariant::Forward(std::span<const uint64_t> p1,
                                                           std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  checkLengths("nttCoreConjugateInvariantLazy", p1, p2, t.RootsForward, base.N);
  // The fast path looks for a table of 2N entries here, while the length check only asks for N.
  if (fastConjugateInvariant(base, p1, p2, true, true)) return;
  NTTConjugateInvariant(p1, p2, base.N, base.Modulus, base.MRedConstant, base.BRedConstant, t.RootsForward);
}

void NumberTheoreticTransformerConjugateInvariant::ForwardLazy(std::span<const uint64_t> p1,
                                                               std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  checkLengths("nttCoreConjugateInvariantLazy", p1, p2, t.RootsForward, base.N);
  if (fastConjugateInvariant(base, p1, p2, true, false)) return;
  NTTConjugateInvariantLazy(p1, p2, base.N, base.Modulus, base.MRedConstant, t.RootsForward);
}

void NumberTheoreticTransformerConjugateInvariant::Backward(std::span<const uint64_t> p1,
                                                            std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  checkLengths("inttCoreConjugateInvariantLazy", p1, p2, t.RootsBackward, base.N);
  if (fastConjugateInvariant(base, p1, p2, false, true)) return;
  INTTConjugateInvariant(p1, p2, base.N, t.NInv, base.Modulus, base.MRedConstant, t.RootsBackward);
}

void NumberTheoreticTransformerConjugateInvariant::BackwardLazy(std::span<const uint64_t> p1,
                                                                std::span<uint64_t> p2) const {
  const auto& t = *base.NTTTable;
  checkLengths("inttCoreConjugateInvariantLazy", p1, p2, t.RootsBackward, base.N);
  if (fastConjugateInvariant(base, p1, p2, false, false)) return;
  INTTConjugateInvariantLazy(p1, p2, base.N, t.NInv, base.Modulus, base.MRedConstant, t.RootsBackward);
}

void ForwardLazyPrefetching(const NumberTheoreticTransformer& t, std::span<const uint64_t> p1,
                            std::span<uint64_t> p2, const PrefetchRange& r0, const PrefetchRange& r1,
                            int inputBits) {
  const PrefetchRange pf[2] = {r0, r1};
  if (const auto* s = dynamic_cast<const NumberTheoreticTransformerStandard*>(&t)) {
    const auto& tab = *s->base.NTTTable;
    checkLengths("nttCoreLazy", p1, p2, tab.RootsForward, s->base.N);
    // A false return means that nothing has been fetched yet, so the prefetch below is not a
    // repeat.
    if (fastStandard(s->base, p1, p2, true, false, pf, inputBits)) return;
  }
  // Reached by conjugate-invariant transformers and by the reference path; all lines are requested
  // up front because the portable loops cannot spread them.
  prefetchNow(pf);
  t.ForwardLazy(p1, p2);
}

void ForwardLazyPrefetchingDigit(const NumberTheoreticTransformer& t, std::span<const uint64_t> x, int shift,
                                 uint64_t mask, std::span<uint64_t> out, const PrefetchRange& r0,
                                 const PrefetchRange& r1) {
  if (shift < 0 || shift > 63) throw FatalError(Sprintf("ForwardLazyPrefetchingDigit: shift %d out of range", shift));
  // Each digit is at most mask and so below 2^bits; a mask of 0xFFFF gives 16, which turns on both
  // small-input hints.
  const int bits = static_cast<int>(std::bit_width(mask));
  if (const auto* s = dynamic_cast<const NumberTheoreticTransformerStandard*>(&t)) {
    const auto& tab = *s->base.NTTTable;
    checkLengths("nttCoreLazy", x, out, tab.RootsForward, s->base.N);
    const PrefetchRange pf[2] = {r0, r1};
    const DigitOf d{shift, mask};
    if (fastStandard(s->base, x, out, true, false, pf, bits, &d)) return;
  }
  const size_t n = std::min(x.size(), out.size());
  // Fallback: writes the digits to out, then transforms out in place with the same input bound. x
  // may be the same buffer as out, since each word is read before it is overwritten.
  for (size_t i = 0; i < n; i++) out[i] = (x[i] >> shift) & mask;
  ForwardLazyPrefetching(t, out, out, r0, r1, bits);
}

std::unique_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerStandardFromConstants(
    int N, uint64_t Modulus, uint64_t MRedConstant, const std::array<uint64_t, 2>& BRedConstant,
    std::shared_ptr<ring::NTTTable> table) {
  // The braces fill the base by position, so the order must follow its fields: table, N, modulus,
  // Montgomery constant, Barrett constant.
  return std::make_unique<NumberTheoreticTransformerStandard>(
      numberTheoreticTransformerBase{std::move(table), N, Modulus, MRedConstant, BRedConstant});
}

std::unique_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerConjugateInvariantFromConstants(
    int N, uint64_t Modulus, uint64_t MRedConstant, const std::array<uint64_t, 2>& BRedConstant,
    std::shared_ptr<ring::NTTTable> table) {
  return std::make_unique<NumberTheoreticTransformerConjugateInvariant>(
      numberTheoreticTransformerBase{std::move(table), N, Modulus, MRedConstant, BRedConstant});
}

// The transformer shares the ring's table instead of copying it. Fast is looked up on each call,
// so a Finalize done after construction takes effect here too.
std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerStandard(const SubRing& r, int) {
  return NewNumberTheoreticTransformerStandardFromConstants(r.N, r.Modulus, r.MRedConstant, r.BRedConstant,
                                                            r.NTTTable);
}

std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerConjugateInvariant(const SubRing& r,
                                                                                            int) {
  return NewNumberTheoreticTransformerConjugateInvariantFromConstants(r.N, r.Modulus, r.MRedConstant,
                                                                      r.BRedConstant, r.NTTTable);
}

}  // namespace zelkfhe::ring
