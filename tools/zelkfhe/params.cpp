// zelkfhe params: every parameter of the built-in sets, as text or as the
// JSON the lattice estimator's driver reads.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool.h"

namespace zktool {

// Prints parameter sets from the JSON text that the library produces for each one. Params settles
// which set numbers to show, by probing the library, and describe fetches the text of each. With
// --json the parsed objects are gathered into one document; otherwise printText lays each one out,
// using printRing and dist for the nested parts. No parameter value is kept here, so the output
// follows the library.
static const char* kHelp =
    "usage: zelkfhe params [--set N] [--json]\n"
    "\n"
    "Prints every parameter of every built-in set (or of set N): ring degrees\n"
    "and moduli, secret and error distributions, the decomposition of every\n"
    "key in the bootstrap key, the key switch, the measured failure\n"
    "probability, and the LWE instances an attacker sees with their estimated\n"
    "security. With --json, one JSON document {\"sets\": [...]} with the same\n"
    "content, in the form the lattice-estimator driver script reads:\n"
    "  zelkfhe params --json > params.json\n"
    "  sage -python estimate.py params.json\n";

namespace {

// Copies the library's string into a std::string and releases the original, so callers have
// nothing to free.
std::string describe(int set) {
  char* s = nullptr;
  Check(zelkfhe_params_describe(set, &s), "parameter set " + std::to_string(set));
  std::string out(s);
  zelkfhe_bytes_free(reinterpret_cast<uint8_t*>(s));
  return out;
}

std::string dist(const nlohmann::json& d) {
  if (d.value("type", "") == "ternary") {
    // A fixed Hamming weight takes precedence over a probability, as it states the number of
    // non-zero coefficients exactly.
    if (d.contains("hamming_weight")) return "ternary, " + d["hamming_weight"].dump() + " non-zero";
    char p[32];
    // Four significant digits: 0.6666667 prints as 0.6667 and 0.5 as 0.5.
    std::snprintf(p, sizeof p, "%.4g", d.value("nonzero_probability", 0.0));
    return std::string("ternary, each coefficient non-zero with probability ") + p;
  }
  if (d.value("type", "") == "discrete_gaussian")
    return "discrete Gaussian, sigma " + d["sigma"].dump() + ", bound " + d["bound"].dump();
  // An unfamiliar distribution is shown by its bare type name, or as "?" when it has none.
  return d.value("type", "?");
}

// r is const, so operator[] cannot add a missing key: N, Q, log2_Q, secret and error must all be
// there, and Q must be a non-empty array. dump() prints numbers whatever their integer width.
void printRing(const char* title, const nlohmann::json& r) {
  std::printf("  %s: N = %s, Q = %s (log2 %.2f), no special modulus\n", title, r["N"].dump().c_str(),
              r["Q"][0].dump().c_str(), r["log2_Q"].get<double>());
  std::printf("    secret: %s\n    error:  %s\n", dist(r["secret"]).c_str(), dist(r["error"]).c_str());
}

// Expects the full layout that describe returns. A value of the wrong type makes get throw, which
// ends the command with status 1 through main's handler.
void printText(const nlohmann::json& j) {
  std::printf("set %d: %s%s\n  %s\n", j["id"].get<int>(), j["name"].get<std::string>().c_str(),
              j["default"].get<bool>() ? " (default)" : "", j["summary"].get<std::string>().c_str());
  printRing("LWE ring", j["lwe_ring"]);
  printRing("bootstrapping ring", j["bootstrapping_ring"]);
  const auto& d = j["decomposition"];
  std::printf("  decomposition (every bootstrap-key component): base 2^%d, %d digits, %s\n",
              d["base_log2"].get<int>(), d["digits"].get<int>(),
              d["digits_signed"].get<bool>() ? "signed (balanced) in the blind rotation" : "unsigned");
  const auto& b = j["blind_rotation"];
  std::printf("  blind rotation: %s RGSW keys, %s automorphism keys (window %s), modulus %s\n",
              b["rgsw_keys"].dump().c_str(), b["automorphism_keys"].dump().c_str(),
              b["automorphism_window"].dump().c_str(), b["modulus"].dump().c_str());
  const auto& k = j["key_switch"];
  std::printf("  key switch: %s -> %s at modulus %s, base 2^%d, %d digits, then to modulus %s\n",
              k["from"].get<std::string>().c_str(), k["to"].get<std::string>().c_str(), k["modulus"].dump().c_str(),
              k["base_log2"].get<int>(), k["digits"].get<int>(), k["then_modulus_switch_to"].dump().c_str());
  std::printf("  failure probability per gate: at most 2^%s (worst gate and input kind)\n",
              j["failure_probability"]["worst_log2_per_gate"].dump().c_str());
  std::printf("  what an attacker sees (LWE instances; bits by the lattice estimator, full / rough estimate):\n");
  for (const auto& i : j["instances"]) {
    // q can come as a string or as a number; dump() on a string would print its quotes as well.
    const std::string q = i["q"].is_string() ? i["q"].get<std::string>() : i["q"].dump();
    // A null m stands for no limit on the number of samples.
    const std::string m = i["m"].is_null() ? "unbounded" : i["m"].dump();
    std::printf("    %s\n      n = %s, q = %s, sigma %s, %s secret, m %s: %.1f / %.1f bits\n",
                i["name"].get<std::string>().c_str(), i["n"].dump().c_str(), q.c_str(), i["sigma"].dump().c_str(),
                i["secret"].get<std::string>().c_str(), m.c_str(), i["estimated_bits"].get<double>(),
                i["estimated_bits_rough"].get<double>());
  }
}

}  // namespace

int Params(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"set"}, {"json"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("unexpected argument '" + a.positional[0] + "'");
  std::vector<int> sets;
  if (a.Has("set")) {
    const int set = static_cast<int>(ParseNumber("set", a.Required("set"), 0, 255));
    char* probe = nullptr;
    // Probing here makes an unknown number a usage error with status 2; left to describe, it would
    // go through Check and end with status 1.
    if (zelkfhe_params_describe(set, &probe) != 0) Usage("no parameter set " + std::to_string(set));
    zelkfhe_bytes_free(reinterpret_cast<uint8_t*>(probe));
    sets.push_back(set);
  } else {
    // Set numbers are taken to run from 0 without gaps: if 0, 1 and 2 answer and 3 does not, the
    // list is {0, 1, 2}. A set placed after a gap would not be listed.
    for (int s = 0;; s++) {
      char* probe = nullptr;
      if (zelkfhe_params_describe(s, &probe) != 0) break;
      zelkfhe_bytes_free(reinterpret_cast<uint8_t*>(probe));
      sets.push_back(s);
    }
  }
  if (a.Flag("json")) {
    nlohmann::json doc;
    doc["sets"] = nlohmann::json::array();
    // Parsing each text and adding it as an object, rather than joining strings, makes the result
    // one valid document.
    for (int s : sets) doc["sets"].push_back(nlohmann::json::parse(describe(s)));
    std::printf("%s\n", doc.dump(1).c_str());
    return 0;
  }
  for (size_t i = 0; i < sets.size(); i++) {
    // A blank line goes between sets, not before the first.
    if (i) std::printf("\n");
    printText(nlohmann::json::parse(describe(sets[i])));
  }
  return 0;
}

}  // namespace zktool
