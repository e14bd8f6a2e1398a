/*
 * Converts distribution records to and from JSON and checks and compares their values. Reading
 * runs in one direction: text is parsed, ParametersFromMap picks the kind from "Type" and builds
 * the record, and ValidateDistribution has the last word before anything is returned. The
 * UnmarshalJSON methods sit on top of that path and add a check of the kind. Writing builds the
 * text by hand, so the key order is fixed and numbers go through FormatJSONFloat. Failures are
 * thrown as Error.
 */
#include "ring/distribution.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "utils/errors.h"

namespace zelkfhe::ring {

// Takes the shortest round-trip digits from std::to_chars in scientific form, then moves the
// decimal point itself, so the digits are never recomputed or rounded again.
std::string FormatJSONFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    throw Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  // Zero is answered early to avoid the form "0e+00"; signbit is needed because -0.0 compares
  // equal to 0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits and decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  // std::to_chars writes no terminator, so the end comes from res.ptr.
  std::string sci(buf, res.ptr);
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    // "1e-07" -> "1e-7" (a two-digit negative exponent with a leading zero).
    size_t n = sci.size();
    // For "1e-07" the length is 5 and the zero at index 3 is erased. Three-digit exponents such as
    // "1e-100" do not match, and positive exponents in this branch are at least 21, so they have
    // no leading zero.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  std::string sign, digits;
  size_t i = 0;
  if (sci[0] == '-') {
    sign = "-";
    i = 1;
  }
  const size_t epos = sci.find('e');
  for (; i < epos; i++) {
    if (sci[i] != '.') digits += sci[i];
  }
  // std::stoi accepts the sign, so "+03" reads as 3.
  const int e = std::stoi(sci.substr(epos + 1));
  const int k = static_cast<int>(digits.size());
  std::string out;
  // No fraction is left: 1500 is "1.5e+03", digits "15", e = 3, k = 2, so two zeros are appended.
  if (e >= k - 1) {
    out = digits + std::string(static_cast<size_t>(e - k + 1), '0');
  } else if (e >= 0) {
    // The point falls inside the digits: 12.5 is "1.25e+01", so e + 1 = 2 digits go before it.
    out = digits.substr(0, static_cast<size_t>(e + 1)) + "." + digits.substr(static_cast<size_t>(e + 1));
  } else {
    // Negative exponent: 0.0025 is "2.5e-03", so -e - 1 = 2 zeros go between the point and "25".
    out = "0." + std::string(static_cast<size_t>(-e - 1), '0') + digits;
  }
  return sign + out;
}

std::string Uniform::MarshalJSON() const { return "{\"Type\":\"Uniform\"}"; }

// A left-out field reads back as 0 in ParametersFromMap, so omitting zeros loses nothing.
std::string Ternary::MarshalJSON() const {
  std::string s = "{\"Type\":\"Ternary\"";
  if (P != 0) s += ",\"P\":" + FormatJSONFloat(P);
  if (H != 0) s += ",\"H\":" + std::to_string(H);
  return s + "}";
}

std::string DiscreteGaussian::MarshalJSON() const {
  std::string s = "{\"Type\":\"DiscreteGaussian\"";
  // NaN differs from 0, so it reaches FormatJSONFloat and is refused there instead of being
  // dropped.
  if (Sigma != 0) s += ",\"Sigma\":" + FormatJSONFloat(Sigma);
  if (Bound != 0) s += ",\"Bound\":" + FormatJSONFloat(Bound);
  return s + "}";
}

namespace {

double getFloatFromMap(const nlohmann::json& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) throw Error(Sprintf("map specifies no value for %s", key.c_str()));
  // JSON integers pass too, so "Sigma": 3 is read as 3.0.
  if (!it->is_number()) throw Error(Sprintf("value for key %s in map should be of type float", key.c_str()));
  return it->get<double>();
}

// A JSON number truncated to an integer. Values outside the signed 64-bit
// range cannot be converted and are refused.
int64_t getIntFromMap(const nlohmann::json& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) throw Error(Sprintf("map specifies no value for %s", key.c_str()));
  // Integers skip the double conversion below, which would lose precision above 2^53.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw Error(Sprintf("value for key %s in map is out of range", key.c_str()));
    }
    return it->get<int64_t>();
  }
  if (!it->is_number()) throw Error(Sprintf("value for key %s in map should be an integer", key.c_str()));
  double d = std::trunc(it->get<double>());
  // The upper bound is 2^63 and is excluded, because INT64_MAX has no exact double and the cast
  // would overflow. The negated test also refuses NaN, for which both comparisons are false.
  if (!(d >= -9.2233720368547748e18 && d < 9.2233720368547758e18)) {
    throw Error(Sprintf("value for key %s in map is out of range", key.c_str()));
  }
  return static_cast<int64_t>(d);
}

}  // namespace

std::shared_ptr<DistributionParameters> ParametersFromMap(const nlohmann::json& distDef) {
  if (!distDef.is_object()) throw Error("map specifies no distribution type");
  auto it = distDef.find("Type");
  if (it == distDef.end()) throw Error("map specifies no distribution type");
  if (!it->is_string()) throw Error("value for key Type of map should be of type string");
  const std::string type = it->get<std::string>();

  std::shared_ptr<DistributionParameters> out;
  if (type == "Ternary") {
    double p = 0;
    int64_t h = 0;
    if (distDef.contains("P")) {
      try {
        p = getFloatFromMap(distDef, "P");
      } catch (const Error& e) {
        throw Error::Wrap("unable to parse ternary parameters P: ", e);
      }
    }
    if (distDef.contains("H")) {
      try {
        h = getIntFromMap(distDef, "H");
      } catch (const Error& e) {
        throw Error::Wrap("unable to parse ternary parameters H: ", e);
      }
    }
    // An explicit 0 counts as unset, and so does an H such as 0.5, which truncates to 0.
    if ((p != 0) == (h != 0)) throw Error("exactly one of the fields P or H need to be set");
    out = std::make_shared<Ternary>(p, h);
  } else if (type == "Uniform") {
    out = std::make_shared<Uniform>();
  } else if (type == "DiscreteGaussian") {
    // Both keys are required here, whereas the ternary fields are optional one by one.
    double sigma = getFloatFromMap(distDef, "Sigma");
    double bound = getFloatFromMap(distDef, "Bound");
    out = std::make_shared<DiscreteGaussian>(sigma, bound);
  } else {
    throw Error(Sprintf("distribution type %s does not exist", type.c_str()));
  }
  // No degree is known at this point, so H is checked against MaxRingDegree; a caller that knows N
  // can validate again with it.
  ValidateDistribution(out.get());
  return out;
}

std::shared_ptr<DistributionParameters> UnmarshalDistributionJSON(std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    // Library exceptions are turned into Error so that callers handle one type.
    throw Error(std::string("invalid JSON: ") + e.what());
  }
  return ParametersFromMap(j);
}

namespace {
// Parses into a separate record and assigns it in the last statement, so a syntax error, a bad
// value or another kind leaves dst untouched.
template <class T>
void unmarshalInto(T& dst, std::string_view data) {
  auto d = UnmarshalDistributionJSON(data);
  auto t = dynamic_cast<const T*>(d.get());
  if (t == nullptr) {
    throw Error("cannot UnmarshalJSON: distribution type " + d->Type() + " is not " + dst.Type());
  }
  dst = *t;
}
}  // namespace

void Uniform::UnmarshalJSON(std::string_view data) { unmarshalInto(*this, data); }
void Ternary::UnmarshalJSON(std::string_view data) { unmarshalInto(*this, data); }
void DiscreteGaussian::UnmarshalJSON(std::string_view data) { unmarshalInto(*this, data); }

void ValidateDistribution(const DistributionParameters* X, int64_t N) {
  if (X == nullptr) return;
  if (auto t = dynamic_cast<const Ternary*>(X)) {
    if ((t->P != 0) == (t->H != 0)) throw Error("invalid TernaryDistribution: at exactly one of (H, P) should be > 0");
    // NaN counts as set in the test above; the negated range here is what refuses it.
    if (t->P != 0 && !(t->P > 0 && t->P <= 1)) throw Error("invalid TernaryDistribution: P must be in (0, 1]");
    int64_t maxH = N > 0 ? N : MaxRingDegree;
    if (t->H < 0 || t->H > maxH) throw Error("invalid TernaryDistribution: H must be in [0, N]");
  } else if (auto g = dynamic_cast<const DiscreteGaussian*>(X)) {
    if (!std::isfinite(g->Sigma) || g->Sigma < 0) {
      throw Error("invalid DiscreteGaussian: Sigma must be finite and non-negative");
    }
    if (!std::isfinite(g->Bound) || g->Bound < 0) {
      throw Error("invalid DiscreteGaussian: Bound must be finite and non-negative");
    }
    // Sigma = 0 is accepted with any finite non-negative Bound, including 0.
    if (g->Sigma > 0 && !(g->Bound > 0)) throw Error("invalid DiscreteGaussian: Bound must be > 0 when Sigma > 0");
  }
}

// Compares the dynamic kinds first and the fields second. A NaN field makes a record unequal even
// to itself, and a foreign kind is equal to nothing.
bool DistributionEqual(const DistributionParameters* a, const DistributionParameters* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (auto x = dynamic_cast<const Uniform*>(a)) {
    auto y = dynamic_cast<const Uniform*>(b);
    return y != nullptr && *x == *y;
  }
  if (auto x = dynamic_cast<const Ternary*>(a)) {
    auto y = dynamic_cast<const Ternary*>(b);
    return y != nullptr && *x == *y;
  }
  if (auto x = dynamic_cast<const DiscreteGaussian*>(a)) {
    auto y = dynamic_cast<const DiscreteGaussian*>(b);
    return y != nullptr && *x == *y;
  }
  return false;
}

std::string DistributionTypeName(const DistributionParameters* X) {
  if (X == nullptr) return "<nil>";
  return "*ring." + X->Type();
}

}  // namespace zelkfhe::ring
