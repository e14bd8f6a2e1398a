// One prime of a ring's chain: its reduction constants, NTT table and
// transformer, and the per-modulus operations on rows of N words.
//
// A SubRing is built once (NewSubRingWithCustomNTT, then its NTT constants are
// generated when the whole chain exists) and is immutable afterwards; it is
// shared through std::shared_ptr<SubRing> by rings, their level views and any
// other holder. Its transformer shares its NTTTable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zelkfhe::ring {

struct NTTTable;                    // ring/ntt.h
class NumberTheoreticTransformer;  // ring/ntt.h
class SubRing;

// Ring type: Standard (NTT over primitive 2N-th roots) or ConjugateInvariant
// (NTT over primitive 4N-th roots).
enum class Type : int { Standard = 0, ConjugateInvariant = 1 };

// "Standard", "ConjugateInvariant", or "Invalid" for any other value.
const char* String(Type t);
// The JSON string of String(t), with quotes.
std::string MarshalTypeJSON(Type t);
// Accepts exactly "Standard" and "ConjugateInvariant" (JSON strings); other
// text throws Error("invalid ring type: <text>"); bad JSON passes the parse
// error through.
Type UnmarshalTypeJSON(std::string_view data);

// Factory of the transformer of a sub-ring under construction: called with the
// sub-ring (N, Modulus, constants and NTTTable already set) and N.
// NewNumberTheoreticTransformerStandard / ...ConjugateInvariant (ring/ntt.h)
// fit this type.
using NTTFactory =
    std::function<std::shared_ptr<NumberTheoreticTransformer>(const SubRing&, int)>;

// Serialized description of one sub-ring.
struct subRingParametersLiteral {
  uint8_t Type = 0;     // 0 standard, 1 conjugate-invariant
  uint8_t LogN = 0;     // log2 N
  uint8_t NthRoot = 0;  // NthRoot / N (2 or 4)
  uint64_t Modulus = 0;
  std::optional<std::vector<uint64_t>> Factors;  // absent: recomputed on decoding
  uint64_t PrimitiveRoot = 0;
};

class SubRing {
 public:
  std::shared_ptr<NumberTheoreticTransformer> ntt;
  int N = 0;
  uint64_t Modulus = 0;
  std::vector<uint64_t> Factors;  // distinct prime factors of Modulus - 1
  uint64_t Mask = 0;              // 2^bitlen(Modulus-1) - 1
  std::array<uint64_t, 2> BRedConstant{0, 0};
  uint64_t MRedConstant = 0;
  std::shared_ptr<ring::NTTTable> NTTTable;  // shared with the transformer

  // NTTTable->NthRoot.
  uint64_t NthRoot() const;
  // Standard or ConjugateInvariant from the transformer's kind; another kind
  // fails fatally with "invalid NumberTheoreticTransformer type: %T".
  ring::Type Type() const;

  // ---- per-modulus operations on rows of (at least) N words; the loop length
  // is the length of the first argument.
  void Add(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const;
  void AddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const;
  void Sub(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const;
  void SubLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const;
  void Neg(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void Reduce(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void ReduceLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void MulCoeffsLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const;
  void MulCoeffsLazyThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                std::span<uint64_t> p3) const;
  void MulCoeffsBarrett(std::span<const uint64_t> p1, std::span<const uint64_t> p2, std::span<uint64_t> p3) const;
  void MulCoeffsBarrettLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                            std::span<uint64_t> p3) const;
  void MulCoeffsBarrettThenAdd(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                               std::span<uint64_t> p3) const;
  void MulCoeffsBarrettThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                   std::span<uint64_t> p3) const;
  void MulCoeffsMontgomery(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                           std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                               std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryThenAdd(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                  std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                      std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryLazyThenAddLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                          std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryThenSub(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                  std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryThenSubLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                      std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryLazyThenSubLazy(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                          std::span<uint64_t> p3) const;
  void MulCoeffsMontgomeryLazyThenNeg(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                      std::span<uint64_t> p3) const;
  void AddLazyThenMulScalarMontgomery(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                      uint64_t scalarMont, std::span<uint64_t> p3) const;
  void AddScalarLazyThenMulScalarMontgomery(std::span<const uint64_t> p1, uint64_t scalar0,
                                            uint64_t scalarMont1, std::span<uint64_t> p2) const;
  void AddScalar(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const;
  void AddScalarLazy(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const;
  void AddScalarLazyThenNegTwoModulusLazy(std::span<const uint64_t> p1, uint64_t scalar,
                                          std::span<uint64_t> p2) const;
  void SubScalar(std::span<const uint64_t> p1, uint64_t scalar, std::span<uint64_t> p2) const;
  void MulScalarMontgomery(std::span<const uint64_t> p1, uint64_t scalarMont, std::span<uint64_t> p2) const;
  void MulScalarMontgomeryLazy(std::span<const uint64_t> p1, uint64_t scalarMont, std::span<uint64_t> p2) const;
  void MulScalarMontgomeryThenAdd(std::span<const uint64_t> p1, uint64_t scalarMont,
                                  std::span<uint64_t> p2) const;
  void MulScalarMontgomeryThenAddScalar(std::span<const uint64_t> p1, uint64_t scalar0, uint64_t scalarMont1,
                                        std::span<uint64_t> p2) const;
  void SubThenMulScalarMontgomeryTwoModulus(std::span<const uint64_t> p1, std::span<const uint64_t> p2,
                                            uint64_t scalarMont, std::span<uint64_t> p3) const;
  void NTT(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void NTTLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void INTT(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void INTTLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void MForm(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void MFormLazy(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;
  void IMForm(std::span<const uint64_t> p1, std::span<uint64_t> p2) const;

  // ---- construction internals (used by the ring constructors and decoders)
  // Validates the modulus, finds (or checks) the primitive root and fills the
  // root tables; throws Error.
  void generateNTTConstants();
  subRingParametersLiteral parametersLiteral() const;
};

// Builds a sub-ring without its roots (see generateNTTConstants). Throws Error
// "invalid ring degree: must be a power of 2 greater than 8"; NthRoot <= 0
// fails fatally.
std::shared_ptr<SubRing> NewSubRingWithCustomNTT(int N, uint64_t Modulus, const NTTFactory& ntt,
                                                 uint64_t NthRoot);
// Builds a sub-ring from its description and generates its constants; throws
// Error on any invalid field.
std::shared_ptr<SubRing> newSubRingFromParametersLiteral(const subRingParametersLiteral& p);

// The smallest generator g >= 3 of Z_q^* and the factor list used. With
// `factors` present it is checked (CheckFactors) instead of factoring q - 1.
std::pair<uint64_t, std::vector<uint64_t>> PrimitiveRoot(
    uint64_t q, const std::optional<std::vector<uint64_t>>& factors = std::nullopt);
// Throws Error("composite factor") / Error("incomplete factor list").
void CheckFactors(uint64_t m, std::span<const uint64_t> factors);
// CheckFactors(q-1, factors), then Error("invalid primitive root") when g is
// not a generator.
void CheckPrimitiveRoot(uint64_t g, uint64_t q, std::span<const uint64_t> factors);

}  // namespace zelkfhe::ring
