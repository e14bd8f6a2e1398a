// Distribution records: the small parameter records that describe what a
// sampler draws (uniform modulo each prime, ternary, discrete Gaussian), with
// their JSON forms.
//
// The records are plain values. Code that keeps "some distribution" holds a
// std::shared_ptr<const DistributionParameters> (DistributionPtr); Clone and
// DistributionEqual give the value semantics (copy, deep equality) that
// parameter records need.
//
// Validation: a record that a sampler or a decoder accepts has
//   * Ternary: exactly one of P, H non-zero; P (when set) finite and in (0, 1];
//     H (when set) in [0, N] (N the ring degree; MaxRingDegree when unknown).
//   * DiscreteGaussian: Sigma and Bound finite and >= 0, Bound > 0 when
//     Sigma > 0.
// Anything else is refused with an Error, so that no sampler can loop without
// end or convert an out-of-range float.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelkfhe::ring {

// Largest ring degree that a decoded Hamming weight is checked against when
// the degree is not known yet.
inline constexpr int64_t MaxRingDegree = int64_t(1) << 20;

class DistributionParameters {
 public:
  virtual ~DistributionParameters() = default;
  // The kind name: "Uniform", "Ternary" or "DiscreteGaussian".
  virtual std::string Type() const = 0;
  // The JSON form (keys in a fixed order, shortest round-trip numbers). Throws
  // Error for a value that JSON cannot hold (NaN, infinities).
  virtual std::string MarshalJSON() const = 0;
  // A copy of the record.
  virtual std::shared_ptr<DistributionParameters> Clone() const = 0;

 private:
  // Marker: only the three records below implement the interface.
  virtual void mustBeDist() const = 0;
};

using DistributionPtr = std::shared_ptr<const DistributionParameters>;

// Uniform modulo each prime. JSON {"Type":"Uniform"}.
struct Uniform final : DistributionParameters {
  std::string Type() const override { return "Uniform"; }
  std::string MarshalJSON() const override;
  std::shared_ptr<DistributionParameters> Clone() const override { return std::make_shared<Uniform>(*this); }
  // Reads the JSON form (ParametersFromMap); another kind is an error. The
  // receiver is changed only on success.
  void UnmarshalJSON(std::string_view data);
  bool operator==(const Uniform&) const { return true; }

 private:
  void mustBeDist() const override {}
};

// Coefficients in {-1, 0, 1}: either each non-zero with probability P, or
// exactly H non-zero coefficients. JSON {"Type":"Ternary","P":…,"H":…}, each
// of P and H left out when 0.
struct Ternary final : DistributionParameters {
  double P = 0;
  int64_t H = 0;

  Ternary() = default;
  Ternary(double p, int64_t h) : P(p), H(h) {}
  std::string Type() const override { return "Ternary"; }
  std::string MarshalJSON() const override;
  std::shared_ptr<DistributionParameters> Clone() const override { return std::make_shared<Ternary>(*this); }
  // Reads the JSON form (ParametersFromMap); another kind is an error. The
  // receiver is changed only on success.
  void UnmarshalJSON(std::string_view data);
  bool operator==(const Ternary& o) const { return P == o.P && H == o.H; }

 private:
  void mustBeDist() const override {}
};

// Discrete Gaussian of standard deviation Sigma, magnitudes above Bound
// rejected. JSON {"Type":"DiscreteGaussian","Sigma":…,"Bound":…}, each of Sigma
// and Bound left out when 0.
struct DiscreteGaussian final : DistributionParameters {
  double Sigma = 0;
  double Bound = 0;

  DiscreteGaussian() = default;
  DiscreteGaussian(double sigma, double bound) : Sigma(sigma), Bound(bound) {}
  std::string Type() const override { return "DiscreteGaussian"; }
  std::string MarshalJSON() const override;
  std::shared_ptr<DistributionParameters> Clone() const override {
    return std::make_shared<DiscreteGaussian>(*this);
  }
  // Reads the JSON form (ParametersFromMap); another kind is an error. The
  // receiver is changed only on success.
  void UnmarshalJSON(std::string_view data);
  bool operator==(const DiscreteGaussian& o) const { return Sigma == o.Sigma && Bound == o.Bound; }

 private:
  void mustBeDist() const override {}
};

// Reads a decoded JSON object (as the parameter-literal reader hands it over)
// into a record, and validates it (see the top of this file; Hamming weights
// against MaxRingDegree). Throws Error with the messages:
//   "map specifies no distribution type", "value for key Type of map should be
//   of type string", "unable to parse ternary parameters P: %w", "unable to
//   parse ternary parameters H: %w", "exactly one of the fields P or H need to
//   be set", "distribution type %s does not exist", "map specifies no value
//   for %s", "value for key %s in map should be of type float", "value for key
//   %s in map should be an integer", and the validation messages below.
std::shared_ptr<DistributionParameters> ParametersFromMap(const nlohmann::json& distDef);

// Parses JSON text and reads it with ParametersFromMap (the inverse of
// MarshalJSON). A JSON syntax error throws Error("invalid JSON: ...").
std::shared_ptr<DistributionParameters> UnmarshalDistributionJSON(std::string_view data);

// Checks the record's values; N is the ring degree the record will be used
// with (N <= 0: unknown, MaxRingDegree is used for Hamming weights). Uniform
// always passes; a null pointer or a foreign kind passes too (NewSampler
// refuses those with its own message). Throws Error:
//   "invalid TernaryDistribution: at exactly one of (H, P) should be > 0"
//   "invalid TernaryDistribution: P must be in (0, 1]"
//   "invalid TernaryDistribution: H must be in [0, N]"
//   "invalid DiscreteGaussian: Sigma must be finite and non-negative"
//   "invalid DiscreteGaussian: Bound must be finite and non-negative"
//   "invalid DiscreteGaussian: Bound must be > 0 when Sigma > 0"
void ValidateDistribution(const DistributionParameters* X, int64_t N = 0);

// Deep equality of two records (both null counts as equal).
bool DistributionEqual(const DistributionParameters* a, const DistributionParameters* b);

// The type name used in messages: "*ring.Uniform", "*ring.Ternary",
// "*ring.DiscreteGaussian", "<nil>" for null.
std::string DistributionTypeName(const DistributionParameters* X);

// Formats a double in the shortest form that reads back to the same value,
// plain decimal for 1e-6 <= |v| < 1e21 and exponent form otherwise ("1e-07"
// is written "1e-7"). Throws Error for NaN and infinities.
std::string FormatJSONFloat(double v);

}  // namespace zelkfhe::ring
