// Ring construction, accessors, level views and type conversions.
#include "ring/ring.h"

#include <bit>
#include <cmath>
#include <set>

#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "utils/errors.h"

namespace zelkfhe::ring {

namespace {

using SubRingList = std::vector<std::shared_ptr<SubRing>>;

// N & (N - 1) clears the lowest set bit and is zero only for a power of two: 16 & 15 = 0 passes,
// 12 & 11 = 8 is rejected.
void checkDegree(int N) {
  if (N < 8 || (N & (N - 1)) != 0)
    throw Error(Sprintf("invalid ring degree: must be a power of 2 greater than %d", 8));
}

// Entry i is the product of moduli 0 to i, so a level indexes its own modulus directly: the chain
// 97, 17 gives 97 and 1649.
std::shared_ptr<const std::vector<mpz_class>> modulusAtLevel(const SubRingList& subs) {
  auto m = std::make_shared<std::vector<mpz_class>>();
  m->reserve(subs.size());
  mpz_class acc = 1;
  for (const auto& s : subs) {
    mpz_class q;
    // Imports one native-endian 64-bit word, which does not depend on the width of unsigned long.
    mpz_import(q.get_mpz_t(), 1, -1, sizeof(uint64_t), 0, 0, &s->Modulus);
    acc *= q;
    m->push_back(acc);
  }
  return m;
}

// The list must not be empty. Degree and length are read before the list is moved away. Each call
// creates its own pool, because pooled rows fit one degree only; the pool sits at the top level
// whatever level the ring starts at.
Ring assemble(SubRingList subs, std::shared_ptr<const std::vector<mpz_class>> mod,
              std::shared_ptr<const std::vector<std::vector<uint64_t>>> rescale, int level) {
  const int N = subs.front()->N;
  const int maxLevel = static_cast<int>(subs.size()) - 1;
  auto pool = std::make_shared<BufferPool>(maxLevel, std::make_shared<UintPool>(N));
  return Ring(std::make_shared<const SubRingList>(std::move(subs)), std::move(mod), std::move(rescale), level,
              std::move(pool));
}

}  // namespace

// Builds a triangular table: row j - 1 holds one constant for each modulus below qj, used when qj
// is divided out. A single modulus gives an empty table.
std::vector<std::vector<uint64_t>> rewRescaleConstants(const SubRingList& subRings) {
  const size_t L = subRings.empty() ? 0 : subRings.size() - 1;
  std::vector<std::vector<uint64_t>> rc(L);
  // j is unsigned, so the loop ends at 1 rather than testing for a negative value.
  for (size_t j = L; j >= 1; j--) {
    const uint64_t qj = subRings[j]->Modulus;
    auto& row = rc[j - 1];
    row.resize(j);
    for (size_t k = 0; k < j; k++) {
      const SubRing& s = *subRings[k];
      const uint64_t qk = s.Modulus;
      // For prime qk, Fermat's theorem makes qj^(qk-2) the inverse of qj, and subtracting it from
      // qk negates it. With qj = 17 and qk = 97 the inverse is 40 and the value passed to MForm is
      // 57; indeed 57 * 17 = 969 = -1 mod 97.
      row[k] = MForm(qk - ModExp(qj, qk - 2, qk), qk, s.BRedConstant);
    }
  }
  return rc;
}

// ---------------------------------------------------------------- construction

Ring NewRing(int N, std::span<const uint64_t> Moduli) { return NewRingFromType(N, Moduli, Type::Standard); }

// The type fixes both the transform and the root order: N = 8 gives 16 for Standard and 32 for
// ConjugateInvariant. A value outside the enum's two cases falls through to the throw.
Ring NewRingFromType(int N, std::span<const uint64_t> Moduli, Type ringType) {
  switch (ringType) {
    case Type::Standard:
      return NewRingWithCustomNTT(N, Moduli, NewNumberTheoreticTransformerStandard, 2 * static_cast<uint64_t>(N));
    case Type::ConjugateInvariant:
      return NewRingWithCustomNTT(N, Moduli, NewNumberTheoreticTransformerConjugateInvariant,
                                  4 * static_cast<uint64_t>(N));
  }
  throw Error("invalid ring type");
}

Ring NewRingWithCustomNTT(int N, std::span<const uint64_t> ModuliChain, const NTTFactory& ntt, uint64_t NthRoot) {
  checkDegree(N);
  if (ModuliChain.empty()) throw Error("invalid ModuliChain (must be a non-empty []uint64)");
  {
    // Repeated moduli would break the residue number system, and a modulus has no inverse modulo
    // itself for the rescaling constants.
    std::set<uint64_t> seen;
    for (uint64_t q : ModuliChain)
      if (!seen.insert(q).second) throw Error("invalid ModuliChain (moduli are not distinct)");
  }
  SubRingList subs;
  subs.reserve(ModuliChain.size());
  for (uint64_t q : ModuliChain) subs.push_back(NewSubRingWithCustomNTT(N, q, ntt, NthRoot));
  auto mod = modulusAtLevel(subs);
  auto rescale = std::make_shared<const std::vector<std::vector<uint64_t>>>(rewRescaleConstants(subs));
  const int level = static_cast<int>(subs.size()) - 1;
  Ring r = assemble(std::move(subs), std::move(mod), std::move(rescale), level);
  // Runs before the ring is returned, because it modifies sub-rings that every later copy of the
  // ring will share.
  r.generateNTTConstants();
  return r;
}

Ring newRingFromparametersLiteral(std::span<const subRingParametersLiteral> p) {
  if (p.empty()) throw Error("invalid ring: the sub-ring list is empty");
  SubRingList subs;
  std::set<uint64_t> seen;
  for (size_t i = 0; i < p.size(); i++) {
    if (!seen.insert(p[i].Modulus).second) throw Error("invalid ModuliChain (moduli are not distinct)");
    auto s = newSubRingFromParametersLiteral(p[i]);
    // Comparing with the previous sub-ring is enough to make the whole list agree. N() and
    // NthRoot() rely on this, as they read sub-ring 0 only.
    if (i > 0 && (s->N != subs[i - 1]->N || s->NthRoot() != subs[i - 1]->NthRoot()))
      throw Error("invalid SubRings: all SubRings must have the same ring degree and NthRoot");
    subs.push_back(std::move(s));
  }
  auto mod = modulusAtLevel(subs);
  auto rescale = std::make_shared<const std::vector<std::vector<uint64_t>>>(rewRescaleConstants(subs));
  const int level = static_cast<int>(subs.size()) - 1;
  return assemble(std::move(subs), std::move(mod), std::move(rescale), level);
}

void Ring::generateNTTConstants(std::span<const uint64_t> primitiveRoots,
                                std::span<const std::vector<uint64_t>> factors) const {
  // Supplied values are used only when both lists are non-empty. Each must then cover the full
  // chain; surplus entries are ignored.
  const bool given = !primitiveRoots.empty() && !factors.empty();
  for (size_t i = 0; i < list().size(); i++) {
    // The method is const, yet it changes the sub-rings through their shared pointers, so all
    // rings holding this list see the result.
    SubRing& s = *list()[i];
    if (given) {
      if (i >= primitiveRoots.size() || i >= factors.size())
        throw FatalError("cannot generateNTTConstants: fewer primitive roots or factor lists than sub-rings");
      // Root and factors are stored before the sub-ring's own generateNTTConstants runs, so that
      // they are in place for it. A list that is too short throws only when its end is reached,
      // after earlier sub-rings were updated.
      s.NTTTable->PrimitiveRoot = primitiveRoots[i];
      s.Factors = factors[i];
    }
    s.generateNTTConstants();
  }
}

// ---------------------------------------------------------------- accessors

int Ring::N() const { return SubRingAt(0).N; }

// For N = 4096, N - 1 = 4095 has 52 leading zeros in 64 bits, which gives 12.
int Ring::LogN() const { return 64 - std::countl_zero(static_cast<uint64_t>(N()) - 1); }

uint64_t Ring::NthRoot() const { return SubRingAt(0).NthRoot(); }

double Ring::LogModuli() const {
  double s = 0;
  // Adding logarithms gives log2 of the full product without building the big integer. The sum
  // covers the whole chain, not just the rows up to the current level.
  for (const auto& sr : list()) s += std::log2(static_cast<double>(sr->Modulus));
  return s;
}

std::vector<uint64_t> Ring::ModuliChain() const {
  std::vector<uint64_t> m;
  m.reserve(list().size());
  for (const auto& s : list()) m.push_back(s->Modulus);
  return m;
}

std::vector<uint64_t> Ring::MRedConstants() const {
  std::vector<uint64_t> m;
  m.reserve(list().size());
  for (const auto& s : list()) m.push_back(s->MRedConstant);
  return m;
}

std::vector<std::array<uint64_t, 2>> Ring::BRedConstants() const {
  std::vector<std::array<uint64_t, 2>> m;
  m.reserve(list().size());
  for (const auto& s : list()) m.push_back(s->BRedConstant);
  return m;
}

ring::Type Ring::Type() const { return SubRingAt(0).Type(); }

// ---------------------------------------------------------------- views

Ring Ring::AtLevel(int level) const {
  if (level < 0) throw FatalError("level cannot be negative");
  if (level > MaxLevel()) throw FatalError("level cannot be larger than max level");
  // Only the level changes in the copy; the full chain stays attached, so a lowered view can be
  // raised again up to MaxLevel().
  Ring r = *this;
  r.level_ = level;
  return r;
}

// Halves the degree but keeps NthRoot: a standard ring with N = 16 and root order 32 becomes N =
// 8, where 32 is 4N. A ring already of this type is returned as a copy sharing its pool.
Ring Ring::ConjugateInvariantRing() const {
  if (Type() == Type::ConjugateInvariant) return *this;
  SubRingList subs;
  for (const auto& s : list())
    subs.push_back(
        NewSubRingWithCustomNTT(s->N >> 1, s->Modulus, NewNumberTheoreticTransformerConjugateInvariant, s->NthRoot()));
  // The modulus products and rescaling constants depend on the moduli alone, so both tables are
  // shared with the source ring. The sub-rings are new and need their own NTT constants.
  Ring r = assemble(std::move(subs), modulusAtLevel_, rescaleConstants_, level_);
  r.generateNTTConstants();
  return r;
}

// The reverse conversion: N = 8 with root order 32 becomes N = 16, where 32 is 2N. The level is
// kept.
Ring Ring::StandardRing() const {
  if (Type() == Type::Standard) return *this;
  SubRingList subs;
  for (const auto& s : list())
    subs.push_back(NewSubRingWithCustomNTT(s->N << 1, s->Modulus, NewNumberTheoreticTransformerStandard, s->NthRoot()));
  Ring r = assemble(std::move(subs), modulusAtLevel_, rescaleConstants_, level_);
  r.generateNTTConstants();
  return r;
}

// ---------------------------------------------------------------- checks

void Ring::checkPoly(const Poly& p) const {
  // Only rows 0 to the current level are examined, so a polynomial with more rows, or with rows
  // longer than N, is accepted.
  const size_t rows = static_cast<size_t>(level_) + 1;
  if (p.Coeffs.size() < rows)
    throw FatalError(Sprintf("invalid polynomial: %zu rows for level %d", p.Coeffs.size(), level_));
  const size_t n = static_cast<size_t>(N());
  for (size_t i = 0; i < rows; i++)
    if (p.Coeffs[i].size() < n)
      throw FatalError(Sprintf("invalid polynomial: row %zu has %zu words < N=%zu", i, p.Coeffs[i].size(), n));
}

}  // namespace zelkfhe::ring
