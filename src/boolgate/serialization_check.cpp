// Shape checks of deserialized scheme objects against a parameter set.
#include <string>

#include "boolgate/serialization.h"
#include "boolgate/serialization_internal.h"
#include "core/rgsw/blindrot/keys.h"
#include "utils/errors.h"

namespace zelkfhe::boolgate {

namespace {

// Marked noreturn, so callers can treat the lines after a call as reached only when the test
// passed, for example when dereferencing a pointer just found non-null.
[[noreturn]] void misfit(const std::string& what, const std::string& why) {
  throw Error(what + " does not fit the parameter set: " + why);
}

// p has rows 0 … level of n words, each word below the modulus of its row
// in ring r (level -1: no rows; r may then be null).
void checkRows(const ring::Poly& p, int level, int n, const ring::Ring* r, const std::string& what) {
  // A parameter set without auxiliary moduli gives level -1. The function returns here, before r
  // is dereferenced, and a stray row in such an object is refused rather than ignored.
  if (level < 0) {
    if (!p.Coeffs.empty()) misfit(what, "unexpected auxiliary rows");
    return;
  }
  // Settles the row count and row length first, so the loop below can index Coeffs[j] for every j
  // up to level. For level 1 this means two rows of n words.
  if (!p.HasShape(level, n)) {
    misfit(what, Sprintf("%d rows of %d coefficients, want %d of %d", p.Level() + 1, p.N(), level + 1, n));
  }
  for (int j = 0; j <= level; j++) {
    const uint64_t q = r->SubRingAt(j).Modulus;
    for (uint64_t c : p.Coeffs[static_cast<size_t>(j)]) {
      // The bound is strict: with q = 17 the largest accepted word is 16, and 17 is refused
      // although it equals 0 modulo 17.
      if (c >= q) misfit(what, "coefficient not below its modulus");
    }
  }
}

// The Q and P parts have separate levels and rings. RingP is passed as a pointer because it may be
// null, which checkRows allows only together with level -1.
void checkQP(const ringqp::Poly& p, const rlwe::Parameters& params, int levelQ, int levelP, const std::string& what) {
  checkRows(p.Q, levelQ, params.N(), &params.RingQ(), what);
  checkRows(p.P, levelP, params.N(), params.RingP(), what);
}

// The expected shape comes from params and ev alone, never from g, so a malformed object cannot
// influence what it is measured against. The degree tells the two forms apart: 1 means body and
// mask (two polynomials per entry), 0 means the body alone, as in a compressed key.
void checkGadget(const rlwe::GadgetCiphertext& g, const rlwe::Parameters& params,
                 const rlwe::ResolvedEvaluationKeyParameters& ev, int degree, const std::string& what) {
  if (g.BaseTwoDecomposition != ev.BaseTwoDecomposition) misfit(what, "digit width");
  const size_t rows = static_cast<size_t>(params.BaseRNSDecompositionVectorSize(ev.LevelQ, ev.LevelP));
  const std::vector<int> cols = params.BaseTwoDecompositionVectorSize(ev.LevelQ, ev.LevelP, ev.BaseTwoDecomposition);
  // Both sizes must be settled before the loop, which indexes g.Value and cols with the same i.
  if (g.Value.size() != rows || cols.size() < rows) misfit(what, "gadget rows");
  for (size_t i = 0; i < rows; i++) {
    // The column count is looked up for each row, as rows may need different numbers of digits.
    if (g.Value[i].size() != static_cast<size_t>(cols[i])) misfit(what, "gadget columns");
    for (const rlwe::VectorQP& v : g.Value[i]) {
      if (v.size() != static_cast<size_t>(degree + 1)) misfit(what, "gadget entry degree");
      for (const ringqp::Poly& p : v) checkQP(p, params, ev.LevelQ, ev.LevelP, what);
    }
  }
}

void checkEvaluationKey(const rlwe::EvaluationKey& k, const rlwe::Parameters& params,
                        const rlwe::ResolvedEvaluationKeyParameters& ev, const std::string& what) {
  // An expanded key may keep the seed of its masks.
  if (!k.Seed.empty() && k.Seed.size() != rlwe::EvaluationKey::SeedSize) misfit(what, "seed length");
  // Degree 1 refuses a key that is still compressed, with one polynomial per entry, so a
  // compressed key must be expanded before it comes here.
  checkGadget(k, params, ev, 1, what);
}

void checkKey(const std::shared_ptr<const rlwe::SecretKey>& sk, const rlwe::Parameters& params,
              const std::string& what) {
  if (!sk) misfit(what, "absent");
  checkSecretKeyOf(params, *sk, what);
}

}  // namespace

// Expects the key at the top level of both Q and P. The caller chooses the ring through params,
// and what only names the object in the error text.
void checkSecretKeyOf(const rlwe::Parameters& params, const rlwe::SecretKey& sk, const std::string& what) {
  checkQP(sk.Value, params, params.MaxLevelQ(), params.MaxLevelP(), what);
}

// The two keys belong to different rings, so each is measured against its own parameters.
void CheckSecretKey(const Parameters& params, const SecretKey& sk) {
  checkKey(sk.SKLWE, params.paramsLWE, "SKLWE");
  checkKey(sk.SKBR, params.paramsBR, "SKBR");
}

void CheckPublicKey(const Parameters& params, const PublicKey& pk) {
  // The pointer and then the count are tested before the polynomials are visited; the loop alone
  // would accept an empty key.
  if (!pk.PKLWE) misfit("PKLWE", "absent");
  const rlwe::Parameters& p = params.paramsLWE;
  if (pk.PKLWE->Value.size() != 2) misfit("PKLWE", "not two polynomials");
  for (const ringqp::Poly& v : pk.PKLWE->Value) checkQP(v, p, p.MaxLevelQ(), p.MaxLevelP(), "PKLWE");
}

void CheckCiphertext(const Parameters& params, const Ciphertext& ct) {
  const rlwe::Parameters& p = params.paramsLWE;
  const rlwe::Ciphertext& c = ct.Ct;
  // The metadata pointer is tested before the flags behind it are read. The flags matter because
  // coefficients of the wrong domain could still have the right shape and range.
  if (!c.MetaData) misfit("ciphertext", "no metadata");
  if (c.MetaData->IsNTT != p.NTTFlag() || c.MetaData->IsMontgomery) misfit("ciphertext", "domain");
  if (c.Value.size() != 2) misfit("ciphertext", "degree");
  // Ciphertext polynomials have Q rows only, so checkRows is called directly instead of checkQP.
  for (const ring::Poly& v : c.Value) checkRows(v, p.MaxLevelQ(), p.N(), &p.RingQ(), "ciphertext");
}

// Both gadget halves must be in expanded form, each entry holding two polynomials.
void checkBlindRotationKey(const Parameters& params, const rgsw::Ciphertext& k) {
  const rlwe::Parameters& br = params.paramsBR;
  const auto ev = rlwe::ResolveEvaluationKeyParameters(br, params.evkParams);
  checkGadget(k.Value[0], br, ev, 1, "blind-rotation key");
  checkGadget(k.Value[1], br, ev, 1, "blind-rotation key");
}

void checkAutomorphismKey(const Parameters& params, size_t i, const rlwe::GaloisKey& k) {
  const rlwe::Parameters& br = params.paramsBR;
  // The position decides the element: i = 0 wants GaloisElement(1), i = windowSize - 1 wants
  // GaloisElement(windowSize), and the one extra key at i = windowSize wants NthRoot - 5, which is
  // 2043 for an NthRoot of 2048. Keys in another order are therefore refused.
  const uint64_t want = i < static_cast<size_t>(blindrot::windowSize)
                            ? br.GaloisElement(static_cast<int64_t>(i) + 1)
                            : br.NthRoot() - 5;
  if (k.GaloisElement != want || k.NthRoot != br.RingQ().NthRoot()) misfit("automorphism key", "Galois element");
  checkEvaluationKey(k, br, rlwe::ResolveEvaluationKeyParameters(br, params.evkParams), "automorphism key");
}

void checkTestPoly(const Parameters& params, const ring::Poly& p, const std::string& what) {
  const rlwe::Parameters& br = params.paramsBR;
  checkRows(p, br.MaxLevelQ(), br.N(), &br.RingQ(), what);
}

void checkKeySwitchingKey(const Parameters& params, const rlwe::EvaluationKey& k) {
  const rlwe::Parameters& br = params.paramsBR;
  // The key-switching key is measured in the bootstrapping ring with the same evkParams as the
  // blind-rotation keys, not in the LWE ring.
  checkEvaluationKey(k, br, rlwe::ResolveEvaluationKeyParameters(br, params.evkParams), "KSK");
}

void checkCompressedGadget(const Parameters& params, const rlwe::GadgetCiphertext& g, const std::string& what) {
  const rlwe::Parameters& br = params.paramsBR;
  // Same shape as the full key except for degree 0, so it can run before the masks are
  // regenerated.
  checkGadget(g, br, rlwe::ResolveEvaluationKeyParameters(br, params.evkParams), 0, what);
}

void CheckBootstrapKey(const Parameters& params, const BootstrapKey& bsk) {
  // The cast gives null both for an absent key set and for another implementation, so one test
  // covers the two.
  auto mem = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(bsk.BRK);
  if (!mem) misfit("BRK", "not an in-memory key set");
  // One blind-rotation key is needed for each of the N coefficients of the LWE secret.
  if (mem->BlindRotationKeys.size() != static_cast<size_t>(params.N())) misfit("BRK", "key count");
  for (const rgsw::Ciphertext& k : mem->BlindRotationKeys) checkBlindRotationKey(params, k);
  if (mem->AutomorphismKeys.size() != static_cast<size_t>(blindrot::windowSize) + 1) {
    misfit("BRK", "automorphism key count");
  }
  for (size_t i = 0; i < mem->AutomorphismKeys.size(); i++) {
    if (!mem->AutomorphismKeys[i]) misfit("BRK", "absent automorphism key");
    checkAutomorphismKey(params, i, *mem->AutomorphismKeys[i]);
  }
  const std::pair<const ring::Poly*, const char*> polys[] = {
      {&bsk.TestPolyAND, "TestPolyAND"},   {&bsk.TestPolyOR, "TestPolyOR"}, {&bsk.TestPolyNAND, "TestPolyNAND"},
      {&bsk.TestPolyNOR, "TestPolyNOR"},   {&bsk.TestPolyXOR, "TestPolyXOR"}, {&bsk.TestPolyXNOR, "TestPolyXNOR"},
      {&bsk.TestPolyID, "TestPolyID"},     {&bsk.TestPolyMAJORITY, "TestPolyMAJORITY"}};
  for (auto [p, name] : polys) checkTestPoly(params, *p, name);
  // An absent key-switching key passes this check, so a caller that requires one must test for it
  // separately.
  if (bsk.KSK) checkKeySwitchingKey(params, *bsk.KSK);
}

}  // namespace zelkfhe::boolgate
