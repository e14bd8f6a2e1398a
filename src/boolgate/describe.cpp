#include "boolgate/describe.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "boolgate/parameters.h"
#include "ring/distribution.h"
#include "utils/errors.h"

namespace zelkfhe::boolgate {

namespace {

// What the release measured and estimated for each set (README.md, "Parameter
// sets" and "Speed and noise"): the lattice estimator's full estimate of each
// instance below, in the order they are listed, and the worst failure
// probability per gate over every gate kind and input kind (log2).
// The rough figures are the estimator's core-SVP estimate (lower).
struct Figures {
  double bits[3];
  double rough[3];
  double log2Failure;
  const char* summary;
};
constexpr Figures kFigures[kBuiltInSets] = {
    {{126.4, 126.2, 65.0}, {102.5, 99.9, 36.2}, -69,
     "BELOW 128-BIT SECURITY (the key-switching key: 65 bits): research only"},
    {{214.0, 117.1, 59.7}, {190.8, 88.2, 28.6}, -496,
     "BELOW 128-BIT SECURITY (the key-switching key: 60 bits): research only"},
    {{214.0, 131.3, 131.3}, {190.8, 104.8, 104.8}, -113,
     "128-bit security in every key (131 bits at the weakest), failure below 2^-64 per gate: the default"},
};

nlohmann::json distribution(const rlwe::Distribution& d) {
  const ring::DistributionPtr& p = d.DistributionParameters;
  nlohmann::json j = nlohmann::json::object();
  if (const auto* t = dynamic_cast<const ring::Ternary*>(p.get())) {
    j["type"] = "ternary";
    if (t->P != 0) j["nonzero_probability"] = t->P;
    if (t->H != 0) j["hamming_weight"] = t->H;
  } else if (const auto* g = dynamic_cast<const ring::DiscreteGaussian*>(p.get())) {
    j["type"] = "discrete_gaussian";
    j["sigma"] = g->Sigma;
    j["bound"] = g->Bound;
  } else {
    j["type"] = d.Type();
  }
  return j;
}

nlohmann::json ring(const rlwe::Parameters& p) {
  nlohmann::json j;
  j["N"] = p.N();
  j["Q"] = nlohmann::json::array();
  for (uint64_t q : p.Q()) j["Q"].push_back(q);
  j["log2_Q"] = std::log2(static_cast<double>(p.Q()[0]));
  j["special_modulus_P"] = nullptr;  // no auxiliary moduli
  j["secret"] = distribution(p.Xs());
  j["error"] = distribution(p.Xe());
  return j;
}

double sigmaOf(const rlwe::Parameters& p) {
  const auto* g = dynamic_cast<const ring::DiscreteGaussian*>(p.Xe().DistributionParameters.get());
  return g != nullptr ? g->Sigma : 0;
}

// The estimator's name for a secret distribution.
std::string secretName(const rlwe::Parameters& p) {
  const auto* t = dynamic_cast<const ring::Ternary*>(p.Xs().DistributionParameters.get());
  if (t == nullptr) return p.Xs().Type();
  if (t->H != 0) return "hamming:" + std::to_string(t->H);
  // Each coefficient non-zero with probability 2/3: uniform on {-1, 0, 1}.
  return std::fabs(t->P - 2.0 / 3.0) < 1e-9 ? "ternary" : "ternary:" + std::to_string(t->P);
}

nlohmann::json instance(const char* name, int64_t n, uint64_t q, const rlwe::Parameters& errorsOf,
                        const rlwe::Parameters& secretOf, const nlohmann::json& m, double bits, double rough,
                        const char* via) {
  nlohmann::json j;
  j["name"] = name;
  j["n"] = n;
  // Moduli above 2^53 as decimal strings, so that no reader rounds them.
  if (q < (uint64_t{1} << 53))
    j["q"] = q;
  else
    j["q"] = std::to_string(q);
  j["sigma"] = sigmaOf(errorsOf);
  j["secret"] = secretName(secretOf);
  j["m"] = m;
  j["estimated_bits"] = bits;
  j["estimated_bits_rough"] = rough;
  j["exposed_by"] = via;
  return j;
}

}  // namespace

std::string DescribeParameterSet(int set) {
  const ParametersLiteral lit = ParametersLiteralFromSet(set);  // throws for unknown sets
  const Parameters p = NewParametersFromLiteral(lit);
  const Figures& f = kFigures[set];
  const int w = static_cast<int>(lit.BaseTwoDecomposition);
  const int logQBR = static_cast<int>(std::ceil(std::log2(static_cast<double>(p.QBR()))));
  const int digits = (logQBR + w - 1) / w;
  const int64_t nLWE = p.N(), nBR = p.NBR();

  nlohmann::json j;
  j["id"] = set;
  j["name"] = ParametersNameOfSet(set);
  j["default"] = set == kDefaultSet;
  j["summary"] = f.summary;
  j["lwe_ring"] = ring(p.paramsLWE);
  j["bootstrapping_ring"] = ring(p.paramsBR);
  nlohmann::json dec;
  dec["base_log2"] = w;
  dec["digits"] = digits;
  dec["digits_signed"] = lit.SignedDigits;
  j["decomposition"] = dec;  // of every key of the bootstrap key
  nlohmann::json brk;
  brk["rgsw_keys"] = nLWE;  // one RGSW encryption of X^{s_i} per LWE-key coefficient
  brk["automorphism_keys"] = 11;
  brk["automorphism_window"] = 10;
  brk["modulus"] = p.QBR();
  j["blind_rotation"] = brk;
  nlohmann::json ks;
  ks["from"] = "bootstrapping-ring key";
  ks["to"] = nBR == nLWE ? "LWE-ring key" : "LWE-ring key in the bootstrapping ring, X -> X^" +
                                                   std::to_string(nBR / nLWE);
  ks["modulus"] = p.QBR();
  ks["base_log2"] = w;
  ks["digits"] = digits;
  ks["then_modulus_switch_to"] = p.QLWE();
  j["key_switch"] = ks;
  nlohmann::json fail;
  fail["worst_log2_per_gate"] = f.log2Failure;
  fail["note"] = "every gate kind, inputs fresh secret-key, fresh public-key or gate outputs; see README.md";
  j["failure_probability"] = fail;

  // The instances an attacker sees. m = null: as many samples as wanted.
  nlohmann::json in = nlohmann::json::array();
  in.push_back(instance("LWE-ring key (public key, ciphertexts)", nLWE, p.QLWE(), p.paramsLWE, p.paramsLWE, nullptr,
                        f.bits[0], f.rough[0], "the public key and every ciphertext"));
  in.push_back(instance("bootstrapping-ring key (blind-rotation, automorphism keys)", nBR, p.QBR(), p.paramsBR,
                        p.paramsBR, nullptr, f.bits[1], f.rough[1], "the bootstrap key: RGSW and automorphism keys"));
  // The key-switching key: digits x N_BR samples at Q_BR under the LWE key
  // (its image in the bootstrapping ring splits into N_BR / N_LWE samples of
  // dimension N_LWE per coefficient row when the rings differ).
  in.push_back(instance(nBR == nLWE ? "LWE-ring key (key-switching key)"
                                    : "LWE-ring key (key-switching key, split at even positions)",
                        nLWE, p.QBR(), p.paramsBR, p.paramsLWE, static_cast<int64_t>(digits) * nBR, f.bits[2],
                        f.rough[2], "the bootstrap key: key-switching key"));
  j["instances"] = in;
  return j.dump();
}

}  // namespace zelkfhe::boolgate
