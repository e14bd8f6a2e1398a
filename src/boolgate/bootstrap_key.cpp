/*
 * Builds the key material that gate bootstrapping needs and reports on it. GenBootstrapKey ties
 * the steps together: it generates blind-rotation keys from both secret keys, embeds the LWE key
 * in the larger blind-rotation ring, makes a key-switching key towards that image, and finally
 * tabulates the gate functions as test polynomials. Those polynomials are derived from the key's
 * own parameters, so the parameters must be stored before SetTestPolynomials runs. Size and seed
 * queries look inside the blind-rotation keys only when these are the in-memory key set.
 */
#include "boolgate/bootstrap_key.h"

#include <cmath>

#include "core/rgsw/blindrot/evaluator.h"
#include "core/rlwe/scale.h"
#include "utils/errors.h"
#include "utils/wipe.h"

namespace zelkfhe::boolgate {

namespace testfunc {
// Every boundary lies midway between the points a gate separates: AND-type
// gates see x in {-1, 0, +1} and decide at ±0.5; XOR and XNOR see the doubled
// sum, x in {-2, 0, +2}, and are constant on [-1, 1), so that the negacyclic
// extension flips them at ±1. A NaN compares false everywhere: -1 for AND,
// OR, XOR, ID and MAJORITY, +1 for NAND, NOR and XNOR.
double AND(double x) { return x > 0.5 ? 1 : -1; }
double OR(double x) { return x > -0.5 ? 1 : -1; }
double XOR(double x) { return (x >= -1 && x < 1) ? 1 : -1; }
// NaN fails the first comparison, so without the isnan branch it would give -1 instead of the
// negation of AND.
double NAND(double x) { return x <= 0.5 ? 1 : (std::isnan(x) ? 1 : -1); }
double NOR(double x) { return x <= -0.5 ? 1 : (std::isnan(x) ? 1 : -1); }
double XNOR(double x) { return (x >= -1 && x < 1) ? -1 : 1; }
// Zero counts as positive here but as negative in MAJORITY, so the two differ only at x = 0.
double ID(double x) { return x >= 0 ? 1 : -1; }
double MAJORITY(double x) { return x > 0 ? 1 : -1; }
}  // namespace testfunc

// Maps s(X) to s(X^gap), with gap = NBR / N. With N = 512 and NBR = 1024 the gap is 2, so
// coefficient 3 lands at index 6. NBR must be a multiple of N for the spacing to fit the ring.
rlwe::SecretKey LWEKeyImageInBRRing(const Parameters& params, const rlwe::SecretKey& skLWE) {
  std::vector<int64_t> s = blindrot::SecretKeySignedCoefficients(params.paramsLWE, skLWE);
  const ring::Ring& rq = params.paramsBR.RingQ();
  const size_t gap = static_cast<size_t>(params.NBR() / params.N());
  rlwe::SecretKey img = rlwe::NewSecretKey(params.paramsBR);
  for (int j = 0; j <= rq.Level(); j++) {
    const uint64_t q = rq.SubRingAt(j).Modulus;
    ring::Row& row = img.Value.Q.Coeffs[static_cast<size_t>(j)];
    for (size_t i = 0; i < s.size(); i++) {
      const int64_t c = s[i];
      // Negative coefficients are stored as residues: -1 becomes q - 1 under each modulus.
      row[i * gap] = c >= 0 ? static_cast<uint64_t>(c) % q : q - (static_cast<uint64_t>(-c) % q);
    }
  }
  // The signed coefficients are secret and are not read again, so the buffer is cleared before it
  // is freed.
  utils::SecureWipe(std::span<int64_t>(s));
  // The gap placement above works on plain coefficients, so it has to be finished before the
  // transform; Montgomery form is applied last, in place.
  rq.NTT(img.Value.Q, img.Value.Q);
  rq.MForm(img.Value.Q, img.Value.Q);
  return img;
}

namespace {
// Counts 8 bytes per stored coefficient, over every modulus row.
int64_t polyBytes(const ring::Poly& p) {
  int64_t n = 0;
  for (const auto& r : p.Coeffs) n += static_cast<int64_t>(r.size()) * 8;
  return n;
}
int64_t gadgetBytes(const rlwe::GadgetCiphertext& g) {
  int64_t n = 0;
  for (const auto& row : g.Value)
    for (const auto& e : row)
      for (const auto& p : e) n += polyBytes(p.Q) + polyBytes(p.P);
  return n;
}
}  // namespace

// Counts polynomial coefficients only, not seeds or container overhead. If BRK is empty or of
// another key-set type, the cast yields null and the blind-rotation part adds nothing.
int64_t BootstrapKey::SizeInBytes() const {
  int64_t n = 0;
  if (auto mem = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(BRK)) {
    for (const auto& k : mem->BlindRotationKeys) n += gadgetBytes(k.Value[0]) + gadgetBytes(k.Value[1]);
    for (const auto& k : mem->AutomorphismKeys) n += gadgetBytes(*k);
  }
  if (KSK) n += gadgetBytes(*KSK);
  for (const ring::Poly* p : {&TestPolyAND, &TestPolyOR, &TestPolyXOR, &TestPolyNAND, &TestPolyNOR, &TestPolyXNOR,
                              &TestPolyID, &TestPolyMAJORITY})
    n += polyBytes(*p);
  return n;
}

// True only if the key-switching key, each blind-rotation key and each automorphism key has a seed
// of exactly SeedSize bytes. One missing seed makes the whole answer false.
bool BootstrapKey::HasSeeds() const {
  auto mem = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(BRK);
  if (!mem || !KSK || KSK->Seed.size() != rlwe::EvaluationKey::SeedSize) return false;
  if (mem->Seeds.size() != mem->BlindRotationKeys.size()) return false;
  for (const auto& s : mem->Seeds)
    if (s.size() != rlwe::EvaluationKey::SeedSize) return false;
  for (const auto& k : mem->AutomorphismKeys)
    if (!k || k->Seed.size() != rlwe::EvaluationKey::SeedSize) return false;
  return true;
}

void SetTestPolynomials(BootstrapKey& bsk) {
  const ring::Ring& ringQBR = bsk.params.paramsBR.RingQ();
  // The functions return ±1, so this scale encodes their results as ±QBR/8.
  const rlwe::Scale scale = rlwe::NewScale(static_cast<double>(bsk.params.QBR()) * 0.125);
  auto tp = [&](double (*g)(double)) { return blindrot::InitTestPolynomial(g, scale, ringQBR, -1, 1); };
  bsk.TestPolyAND = tp(testfunc::AND);
  bsk.TestPolyOR = tp(testfunc::OR);
  bsk.TestPolyXOR = tp(testfunc::XOR);
  bsk.TestPolyNAND = tp(testfunc::NAND);
  bsk.TestPolyNOR = tp(testfunc::NOR);
  bsk.TestPolyXNOR = tp(testfunc::XNOR);
  bsk.TestPolyID = tp(testfunc::ID);
  bsk.TestPolyMAJORITY = tp(testfunc::MAJORITY);
}

std::shared_ptr<BootstrapKey> KeyGenerator::GenBootstrapKey(const SecretKey& sk) const {
  auto bsk = std::make_shared<BootstrapKey>();
  bsk->params = params_;
  bsk->Id = sk.Id;
  const rlwe::EvaluationKeyParameters evk = params_.evkParams;
  // 1. Blind-rotation keys.
  bsk->BRK = blindrot::GenEvaluationKeyNew(params_.paramsBR, *sk.SKBR, params_.paramsLWE, *sk.SKLWE,
                                           std::span<const rlwe::EvaluationKeyParameters>(&evk, 1));
  // 2-3. Key switch from SKBR to the image of SKLWE.
  const rlwe::SecretKey image = LWEKeyImageInBRRing(params_, *sk.SKLWE);
  // Its masks come from a fresh seed, kept in the key (see GenEvaluationKeyNew).
  rlwe::EvaluationKeyParameters seeded = evk;
  // Set on a copy, so evk keeps the settings the blind-rotation keys were generated with.
  seeded.Compressed = true;
  rlwe::EvaluationKey ksk = kgenBR_.GenEvaluationKeyNew(*sk.SKBR, image, seeded);
  try {
    // Must run before the move below, since the key is held as const from then on.
    ksk.Expand(params_.paramsBR);
  } catch (const Error& e) {
    throw FatalError(e.what());
  }
  bsk->KSK = std::make_shared<const rlwe::EvaluationKey>(std::move(ksk));
  // 4-5. Test polynomials.
  SetTestPolynomials(*bsk);
  return bsk;
}

}  // namespace zelkfhe::boolgate
