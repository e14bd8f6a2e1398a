// Construction of sub-rings: reduction constants, primitive roots and the NTT
// root tables.
#include "ring/subring.h"

#include <bit>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "ring/primes.h"
#include "utils/errors.h"
#include "utils/factorization/factorization.h"

namespace zelkfhe::ring {

namespace {

// Reversal of the low `bits` bits of x.
uint64_t reverseBits(uint64_t x, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; i++) {
    // The first bit taken from x ends up highest: for x = 3 and bits = 3, r goes 1, 3, 6. With
    // bits = 0 the result is 0.
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

// Number of bits needed to write x. countl_zero returns 64 for zero, so bitLen(0) is 0, and
// bitLen(16) is 5.
int bitLen(uint64_t x) { return 64 - std::countl_zero(x); }

}  // namespace

// ---------------------------------------------------------------- Type

const char* String(Type t) {
  switch (t) {
    case Type::Standard:
      return "Standard";
    case Type::ConjugateInvariant:
      return "ConjugateInvariant";
  }
  return "Invalid";
}

std::string MarshalTypeJSON(Type t) { return std::string("\"") + String(t) + "\""; }

Type UnmarshalTypeJSON(std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    // Parser exceptions are rethrown as Error, so callers need not know the JSON library's types.
    throw Error(e.what());
  }
  if (!j.is_string()) throw Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type string");
  const std::string s = j.get<std::string>();
  if (s == "Standard") return Type::Standard;
  if (s == "ConjugateInvariant") return Type::ConjugateInvariant;
  throw Error("invalid ring type: " + s);
}

// ---------------------------------------------------------------- SubRing

uint64_t SubRing::NthRoot() const { return NTTTable ? NTTTable->NthRoot : 0; }

Type SubRing::Type() const {
  const NumberTheoreticTransformer* t = ntt.get();
  if (t != nullptr) {
    if (dynamic_cast<const NumberTheoreticTransformerStandard*>(t) != nullptr) return Type::Standard;
    if (dynamic_cast<const NumberTheoreticTransformerConjugateInvariant*>(t) != nullptr)
      return Type::ConjugateInvariant;
  }
  // The null test must come first, since typeid on a dereferenced null polymorphic pointer throws
  // std::bad_typeid.
  const char* name = t != nullptr ? typeid(*t).name() : "<nil>";
  throw FatalError(Sprintf("invalid NumberTheoreticTransformer type: %s", name));
}

std::shared_ptr<SubRing> NewSubRingWithCustomNTT(int N, uint64_t Modulus, const NTTFactory& ntt,
                                                 uint64_t NthRoot) {
  // N & (N - 1) clears the lowest set bit and is zero only for powers of two; 8 is the smallest
  // degree accepted.
  if (N < 8 || (N & (N - 1)) != 0)
    throw Error(Sprintf("invalid ring degree: must be a power of 2 greater than %d", 8));
  // The signed cast also rejects values with the top bit set, not just zero.
  if (static_cast<int64_t>(NthRoot) <= 0)
    throw FatalError(Sprintf("invalid NthRoot: NthRoot=%lld should be greater than 0",
                             static_cast<long long>(NthRoot)));
  auto s = std::make_shared<SubRing>();
  s->N = N;
  s->Modulus = Modulus;
  int b = bitLen(Modulus - 1);
  // The mask is the smallest all-ones word covering Modulus - 1, so the uniform sampler accepts
  // more than half of its masked words. For 17, bitLen(16) = 5 gives 31. A shift by 64 is
  // undefined, hence the separate case for b == 64.
  s->Mask = Modulus == 1 ? 0 : (b == 64 ? ~uint64_t{0} : (uint64_t{1} << b) - 1);
  s->BRedConstant = GenBRedConstant(Modulus);
  // A power of two above 1 has no inverse modulo 2^64, which Montgomery reduction needs, so
  // MRedConstant stays 0 for such moduli.
  if ((Modulus & (Modulus - 1)) != 0) s->MRedConstant = GenMRedConstant(Modulus);
  s->NTTTable = std::make_shared<ring::NTTTable>();
  // Only the order is set here. generateNTTConstants later fills this same table object rather
  // than replacing it, so a transformer that shares it sees the roots.
  s->NTTTable->NthRoot = NthRoot;
  s->ntt = ntt(*s, N);
  return s;
}

void SubRing::generateNTTConstants() {
  if (N == 0 || Modulus == 0) throw Error("invalid t parameters (missing)");
  const uint64_t q = Modulus;
  const uint64_t nthRoot = NTTTable->NthRoot;
  if (!IsPrime(q)) throw Error(Sprintf("invalid modulus: %llu is not prime)", static_cast<unsigned long long>(q)));
  // For a power-of-two order the mask yields q mod nthRoot; 17 passes with order 16 because 17 &
  // 15 = 1.
  if ((q & (nthRoot - 1)) != 1)
    throw Error(Sprintf("invalid modulus: %llu != 1 mod NthRoot)", static_cast<unsigned long long>(q)));
  // The bit-reversed tables need a power-of-two order (q = 1 mod NthRoot
  // above is only meaningful for those).
  if ((nthRoot & (nthRoot - 1)) != 0 || nthRoot < 2)
    throw Error(Sprintf("invalid NthRoot: %llu is not a power of two", static_cast<unsigned long long>(nthRoot)));

  // A stored root is kept only if its factor list is there to check it. Otherwise the search below
  // replaces both, reusing known factors to avoid factoring q - 1 again.
  if (NTTTable->PrimitiveRoot != 0 && !Factors.empty()) {
    CheckPrimitiveRoot(NTTTable->PrimitiveRoot, q, Factors);
  } else {
    auto [g, f] = PrimitiveRoot(q, Factors.empty() ? std::nullopt : std::optional(Factors));
    NTTTable->PrimitiveRoot = g;
    Factors = std::move(f);
  }
  const uint64_t g = NTTTable->PrimitiveRoot;
  const auto& u = BRedConstant;
  const uint64_t qInv = MRedConstant;

  // Inverse of nthRoot / 2 by Fermat, which relies on the primality check above, stored in
  // Montgomery form.
  NTTTable->NInv = ring::MForm(ModExp(nthRoot >> 1, q - 2, q), q, u);

  // Since g generates the whole group of order q - 1, g^c has order exactly nthRoot, and g^(q-1-c)
  // is its inverse because g^(q-1) = 1. With q = 17, nthRoot = 16 and g = 3, c is 1, psi is 3 and
  // psiInv is 3^15 = 6.
  const uint64_t c = (q - 1) / nthRoot;
  const uint64_t psi = ModExp(g, c, q);
  const uint64_t psiInv = ModExp(g, q - 1 - c, q);
  const uint64_t psiM = ring::MForm(psi, q, u);
  const uint64_t psiInvM = ring::MForm(psiInv, q, u);

  const size_t n = static_cast<size_t>(nthRoot >> 1);
  const int logn = std::countr_zero(static_cast<uint64_t>(n));
  std::vector<uint64_t> fwd(n), bwd(n);
  fwd[0] = ring::MForm(1, q, u);
  bwd[0] = fwd[0];
  // Power j of psi is stored at the bit-reversed index of j and computed from power j - 1, so j
  // must increase. For n = 8 the first writes go to 4, 2, 6, 1. Multiplying two Montgomery-form
  // values with MRed leaves each entry in Montgomery form.
  for (size_t j = 1; j < n; j++) {
    const uint64_t prev = reverseBits(j - 1, logn);
    const uint64_t next = reverseBits(j, logn);
    fwd[next] = MRed(fwd[prev], psiM, q, qInv);
    bwd[next] = MRed(bwd[prev], psiInvM, q, qInv);
  }
  NTTTable->RootsForward = std::move(fwd);
  NTTTable->RootsBackward = std::move(bwd);
  NTTTable->Finalize(q);
}

subRingParametersLiteral SubRing::parametersLiteral() const {
  subRingParametersLiteral p;
  p.Type = static_cast<uint8_t>(Type() == Type::Standard ? 0 : 1);
  // N is a power of two, so the bit length of N - 1 is its exact logarithm: 8 gives bitLen(7) = 3.
  p.LogN = static_cast<uint8_t>(bitLen(static_cast<uint64_t>(N) - 1));
  // The order is stored as a multiple of N so that it fits a byte; N = 8192 with order 16384
  // stores 2. Decoding multiplies it back.
  p.NthRoot = static_cast<uint8_t>(NthRoot() / static_cast<uint64_t>(N));
  p.Modulus = Modulus;
  p.Factors = Factors;
  p.PrimitiveRoot = NTTTable->PrimitiveRoot;
  return p;
}

std::shared_ptr<SubRing> newSubRingFromParametersLiteral(const subRingParametersLiteral& p) {
  // Bounds beyond what the constructors check: a decoded description comes
  // from untrusted bytes.
  if (p.LogN < 3 || p.LogN > 20)
    throw Error(Sprintf("invalid ring degree: LogN=%d must be between 3 and 20", p.LogN));
  if (p.Modulus < 3 || p.Modulus >= (uint64_t{1} << 61))
    throw Error(Sprintf("invalid modulus: %llu must be in [3, 2^61)", static_cast<unsigned long long>(p.Modulus)));
  if (p.PrimitiveRoot % p.Modulus == 0)
    throw Error(Sprintf("invalid primitive root: %llu is zero modulo %llu",
                        static_cast<unsigned long long>(p.PrimitiveRoot),
                        static_cast<unsigned long long>(p.Modulus)));
  // The LogN bound above keeps this shift within int.
  const int N = 1 << p.LogN;
  NTTFactory factory;
  switch (p.Type) {
    case 0:
      if (p.NthRoot < 2)
        throw Error(Sprintf("invalid ring type: NthRoot must be at least 2N but is %dN", p.NthRoot));
      if (p.NthRoot != 2) throw Error(Sprintf("invalid ring type: NthRoot must be 2N but is %dN", p.NthRoot));
      factory = NewNumberTheoreticTransformerStandard;
      break;
    case 1:
      if (p.NthRoot < 4)
        throw Error(Sprintf("invalid ring type: NthRoot must be at least 4N but is %dN", p.NthRoot));
      if (p.NthRoot != 4) throw Error(Sprintf("invalid ring type: NthRoot must be 4N but is %dN", p.NthRoot));
      factory = NewNumberTheoreticTransformerConjugateInvariant;
      break;
    default:
      throw Error("invalid ring type");
  }
  auto s = NewSubRingWithCustomNTT(N, p.Modulus, factory, static_cast<uint64_t>(p.NthRoot) * static_cast<uint64_t>(N));
  s->NTTTable->PrimitiveRoot = p.PrimitiveRoot;
  // A supplied list is checked before it is stored. An empty one fails, because Modulus is at
  // least 3 and so Modulus - 1 still has a prime factor.
  if (p.Factors.has_value()) {
    // A present list (even an empty one) is validated with the given root.
    CheckPrimitiveRoot(p.PrimitiveRoot, p.Modulus, *p.Factors);
    s->Factors = *p.Factors;
  } else {
    // Zero makes generateNTTConstants search for a root, so without factors the root in the
    // description is not used.
    s->NTTTable->PrimitiveRoot = 0;  // recomputed with the factors
  }
  s->generateNTTConstants();
  return s;
}

// ---------------------------------------------------------------- roots

void CheckFactors(uint64_t m, std::span<const uint64_t> factors) {
  // Each listed prime is divided out as often as it occurs, and a complete list reduces m to 1: 12
  // with {2, 3} goes to 3, then 1, while {2} alone leaves 3 and throws. The primality test runs
  // first so that f is never 0 or 1, which the division loop could not handle. m must be nonzero.
  for (uint64_t f : factors) {
    if (!IsPrime(f)) throw Error("composite factor");
    while (m % f == 0) m /= f;
  }
  if (m != 1) throw Error("incomplete factor list");
}

void CheckPrimitiveRoot(uint64_t g, uint64_t q, std::span<const uint64_t> factors) {
  CheckFactors(q - 1, factors);
  // If the order of g were a proper divisor of q - 1, some power (q - 1) / f would already give 1.
  // Modulo 17 with f = 2, 3^8 = 16 passes, while 2^8 = 1 is rejected.
  for (uint64_t f : factors) {
    if (ModExp(g, (q - 1) / f, q) == 1) throw Error("invalid primitive root");
  }
}

std::pair<uint64_t, std::vector<uint64_t>> PrimitiveRoot(uint64_t q,
                                                         const std::optional<std::vector<uint64_t>>& factors) {
  std::vector<uint64_t> f;
  if (factors.has_value()) {
    CheckFactors(q - 1, *factors);
    f = *factors;
  } else {
    f = factorization::GetFactors(q - 1);
  }
  if (q < 3) throw Error("invalid modulus: no primitive root search below 3");
  // Z_q^* of a composite q need not be cyclic: the search would not end.
  if (!IsPrime(q)) throw Error(Sprintf("invalid modulus: %llu is not prime)", static_cast<unsigned long long>(q)));
  // For a prime q with a complete factor list a generator below q exists; the
  // bound only stops hostile inputs from looping.
  for (uint64_t g = 3; g < q + 3; g++) {
    bool ok = true;
    for (uint64_t fi : f) {
      // One failing factor rules out the candidate. For q = 41 with factors 2 and 5, 3 fails as
      // 3^8 = 1, 4 and 5 fail as their 20th powers are 1, and 6 is returned.
      if (ModExp(g, (q - 1) / fi, q) == 1) {
        ok = false;
        break;
      }
    }
    if (ok) return {g, f};
    if (f.empty()) break;
  }
  throw Error("cannot find a primitive root");
}

}  // namespace zelkfhe::ring
