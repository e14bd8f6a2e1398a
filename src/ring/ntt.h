// Number-theoretic transform of one residue row (N words modulo one prime q).
//
// Forward: Cooley-Tukey decimation in time with the negacyclic twist merged
// into the twiddles (powers of psi in bit-reversed order); the output at index
// k is a(psi^(2 rev(k) + 1)). Backward: the matching Gentleman-Sande transform
// followed by the multiplication by NInv.
//
// The row-level functions below (NTTStandard, nttCoreLazy, ...) are the
// portable reference: they follow a fixed reduction schedule over Montgomery
// twiddles. The transformers run a faster path (precomputed Shoup twiddles,
// Harvey butterflies, SIMD at the active utils::SimdLevel; for the
// conjugate-invariant ring the fold/unfold steps stay portable) once the
// table is finalized (NTTTable::Finalize) and for N >= 16 (for q < 2^31 and
// N >= 128 over 32-bit lanes, the row packed in place); their
// exact outputs equal the reference bit for bit, their lazy outputs are
// congruent and within the same bounds (forward lazy < 8q, backward lazy in
// (0, 2q)). Forward inputs must lie in [0, 4q), backward inputs in [0, 2q).
//
// Every transform may run in place (p2 the same array as p1). Nothing here
// allocates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zelkfhe::ring {

class SubRing;  // ring/subring.h

namespace detail {
// Twiddles prepared for the fast transforms (see NTTTable::Finalize).
struct NTTFastTable;
}  // namespace detail

// Root tables of one sub-ring, shared by the sub-ring and its transformer.
struct NTTTable {
  uint64_t NthRoot = 0;        // 2N (standard) or 4N (conjugate-invariant)
  uint64_t PrimitiveRoot = 0;  // generator of Z_q^* (0 = not yet known)
  std::vector<uint64_t> RootsForward;   // MForm(psi^rev(k)), NthRoot/2 entries
  std::vector<uint64_t> RootsBackward;  // MForm(psi^-rev(k)), NthRoot/2 entries
  uint64_t NInv = 0;                    // MForm((NthRoot/2)^-1)

  // Precomputes the auxiliary twiddles of the fast transforms from
  // RootsForward, RootsBackward and NInv; call once after they are set (the
  // sub-ring constructors do), and again if they are ever replaced. Until
  // then (or for another table size or modulus) the transformers run the
  // reference path. Tables that are not usable (size below 16, modulus even or
  // of 62 bits or more) get no prepared twiddles.
  void Finalize(uint64_t Modulus);

  // Prepared twiddles, or null before Finalize.
  std::shared_ptr<const detail::NTTFastTable> Fast;
};

// ---------------------------------------------------------------- row level
// Reference transforms of the standard ring (roots of N entries).
void NTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                 uint64_t MRedConstant, const std::array<uint64_t, 2>& BRedConstant,
                 std::span<const uint64_t> roots);
void NTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                     uint64_t MRedConstant, std::span<const uint64_t> roots);
void INTTStandard(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                  uint64_t MRedConstant, std::span<const uint64_t> roots);
void INTTStandardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv, uint64_t Q,
                      uint64_t MRedConstant, std::span<const uint64_t> roots);
// Reference transforms of the conjugate-invariant ring (roots of 2N entries).
void NTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                           uint64_t MRedConstant, const std::array<uint64_t, 2>& BRedConstant,
                           std::span<const uint64_t> roots);
void NTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                               uint64_t MRedConstant, std::span<const uint64_t> roots);
void INTTConjugateInvariant(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv,
                            uint64_t Q, uint64_t MRedConstant, std::span<const uint64_t> roots);
void INTTConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t NInv,
                                uint64_t Q, uint64_t MRedConstant, std::span<const uint64_t> roots);

// Lazy cores. Forward outputs below 8q (inputs below 4q); backward: inputs and
// outputs in [0, 2q), N (resp. 2N) times the inverse.
void nttCoreLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                 uint64_t MRedConstant, std::span<const uint64_t> roots);
void inttCoreLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                  uint64_t MRedConstant, std::span<const uint64_t> roots);
void nttCoreConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                                   uint64_t MRedConstant, std::span<const uint64_t> roots);
void inttCoreConjugateInvariantLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2, int N, uint64_t Q,
                                    uint64_t MRedConstant, std::span<const uint64_t> roots);

// ---------------------------------------------------------------- transformers
class NumberTheoreticTransformer {
 public:
  virtual ~NumberTheoreticTransformer() = default;
  // Inverse transform, output in [0, q).
  virtual void Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
  // Inverse transform, output in (0, 2q).
  virtual void BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
  // Forward transform, output in [0, q).
  virtual void Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
  // Forward transform, output below 8q.
  virtual void ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const = 0;
};

struct numberTheoreticTransformerBase {
  std::shared_ptr<ring::NTTTable> NTTTable;
  int N = 0;
  uint64_t Modulus = 0;
  uint64_t MRedConstant = 0;
  std::array<uint64_t, 2> BRedConstant{0, 0};
};

class NumberTheoreticTransformerStandard final : public NumberTheoreticTransformer {
 public:
  explicit NumberTheoreticTransformerStandard(numberTheoreticTransformerBase b) : base(std::move(b)) {}
  void Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  numberTheoreticTransformerBase base;
};

class NumberTheoreticTransformerConjugateInvariant final : public NumberTheoreticTransformer {
 public:
  explicit NumberTheoreticTransformerConjugateInvariant(numberTheoreticTransformerBase b)
      : base(std::move(b)) {}
  void Backward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void BackwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void Forward(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  void ForwardLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const override;
  numberTheoreticTransformerBase base;
};

// Memory to fetch towards the core while a transform runs.
struct PrefetchRange {
  const void* p = nullptr;
  size_t bytes = 0;
};

// t.ForwardLazy(p1, p2) that also fetches the two ranges into the cache, the
// prefetches spread over the transform where the fast path allows it (the
// AVX-512 transform of moduli with room for every value), else issued
// first. For callers that read that memory right after the transform.
// inputBits: the caller vouches that every input lies below 2^inputBits (as
// the digits of a gadget decomposition); the output words are the same, the
// first stage of the wide transforms then costs less (AVX-512 for inputs
// below 2^52, AVX2 below 2^32).
void ForwardLazyPrefetching(const NumberTheoreticTransformer& t, std::span<const uint64_t> p1,
                            std::span<uint64_t> p2, const PrefetchRange& r0, const PrefetchRange& r1,
                            int inputBits = 64);

// The same transform of the digit (x[i] >> shift) & mask of every word x[i]
// (each digit below 4q; 0 <= shift < 64) into out: the words of splitting the
// digit into out and ForwardLazyPrefetching(t, out, out, r0, r1). The wide
// AVX2 transform reads the digits from x in its first pass (no split row);
// elsewhere the digit is split into out first. out may be x itself.
void ForwardLazyPrefetchingDigit(const NumberTheoreticTransformer& t, std::span<const uint64_t> x, int shift,
                                 uint64_t mask, std::span<uint64_t> out, const PrefetchRange& r0,
                                 const PrefetchRange& r1);

// Factories (they fit SubRing's NTTFactory): copy N, Modulus and the two
// constants of the sub-ring and share its NTTTable; the degree argument is
// not used.
std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerStandard(const SubRing& r, int n);
std::shared_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerConjugateInvariant(const SubRing& r,
                                                                                            int n);
// The same from explicit constants.
std::unique_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerStandardFromConstants(
    int N, uint64_t Modulus, uint64_t MRedConstant, const std::array<uint64_t, 2>& BRedConstant,
    std::shared_ptr<ring::NTTTable> table);
std::unique_ptr<NumberTheoreticTransformer> NewNumberTheoreticTransformerConjugateInvariantFromConstants(
    int N, uint64_t Modulus, uint64_t MRedConstant, const std::array<uint64_t, 2>& BRedConstant,
    std::shared_ptr<ring::NTTTable> table);

}  // namespace zelkfhe::ring
