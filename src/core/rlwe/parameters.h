// RLWE parameters: ring degree, the ciphertext chain Q, the auxiliary chain P
// (possibly empty), secret and error distributions, ring type, default scale
// and NTT flag. Built from a ParametersLiteral; immutable once built and cheap
// to copy (the rings are shared, read-only).
//
// Every constructor of the RLWE layer takes a ParameterProvider; Parameters
// implements it.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rlwe/scale.h"
#include "ring/distribution.h"
#include "ring/ring.h"
#include "utils/errors.h"

namespace zelkfhe::ringqp {
class Ring;
}  // namespace zelkfhe::ringqp

namespace zelkfhe::buffer {
class Writer;
class Reader;
}  // namespace zelkfhe::buffer

namespace zelkfhe::rlwe {

inline constexpr int MinLogN = 4;
inline constexpr int MaxLogN = 20;
// Generator of the Galois group used by GaloisElement.
inline constexpr uint64_t GaloisGen = 5;

// Ternary{P: 2/3}.
ring::DistributionPtr DefaultXs();
// DiscreteGaussian{Sigma: 3.2, Bound: 19.2}.
ring::DistributionPtr DefaultXe();

// Plain description of parameters; primes are given explicitly (Q, P) or as
// bit sizes to generate (LogQ, LogP).
struct ParametersLiteral {
  int64_t LogN = 0;
  int64_t LogNthRoot = 0;
  std::vector<uint64_t> Q;
  std::vector<uint64_t> P;
  std::vector<int64_t> LogQ;
  std::vector<int64_t> LogP;
  ring::DistributionPtr Xe;  // null: absent
  ring::DistributionPtr Xs;  // null: absent
  ring::Type RingType = ring::Type::Standard;
  Scale DefaultScale;
  bool NTTFlag = false;

  // Keys in field order; LogNthRoot, Q, P, LogQ, LogP, Xe, Xs, RingType and
  // NTTFlag left out when empty / absent / Standard / false.
  std::string MarshalJSON() const;
  // Reads every key written by MarshalJSON (LogNthRoot included). Refuses
  // malformed values with an Error; absent keys keep the current values. On
  // error the receiver is left unchanged.
  void UnmarshalJSON(std::string_view data);
};

// A distribution record with its derived figures.
struct Distribution {
  ring::DistributionPtr DistributionParameters;
  double Std = 0;       // standard deviation of one coefficient
  double AbsBound = 0;  // largest coefficient magnitude
  std::string Type() const { return DistributionParameters ? DistributionParameters->Type() : ""; }
};

// DiscreteGaussian: (Sigma, Bound); Ternary P != 0: (sqrt(P), 1); Ternary
// P = 0: (sqrt(H / (2^logN - 1)), 1); other kinds fail fatally with
// "invalid dist".
Distribution NewDistribution(const ring::DistributionPtr& params, int logN);

// Shape of an evaluation key; absent fields take the parameters' defaults.
struct EvaluationKeyParameters {
  std::optional<int> LevelQ;
  std::optional<int> LevelP;
  std::optional<int> BaseTwoDecomposition;
  bool Compressed = false;
};

class Parameters;

// Anything that can supply RLWE parameters.
class ParameterProvider {
 public:
  virtual ~ParameterProvider() = default;
  // A copy of the parameters (cheap: rings are shared).
  virtual Parameters GetRLWEParameters() const = 0;
};

class Parameters : public ParameterProvider {
 public:
  Parameters() = default;

  Parameters GetRLWEParameters() const override { return *this; }
  // Empty parameters (default-constructed) have no ring Q.
  bool IsValid() const { return ringQ_.IsValid(); }

  // For a Standard ring: *this; for ConjugateInvariant: a copy with LogN + 1
  // and a Standard ring (rings rebuilt; their Error propagates).
  Parameters StandardParameters() const;
  rlwe::ParametersLiteral ParametersLiteral() const;

  int N() const { return 1 << logN_; }
  int LogN() const { return logN_; }
  uint64_t NthRoot() const;
  int LogNthRoot() const;
  const Scale& DefaultScale() const { return defaultScale_; }
  template <class T>
  Scale NewScale(const T& x) const {
    Scale s = rlwe::NewScale(x);
    s.Mod = defaultScale_.Mod;
    return s;
  }
  const ring::Ring& RingQ() const { return ringQ_; }
  // Null when there are no P primes.
  const ring::Ring* RingP() const { return ringP_.IsValid() ? &ringP_ : nullptr; }
  ringqp::Ring RingQP() const;
  bool NTTFlag() const { return nttFlag_; }
  ring::Type RingType() const { return ringType_; }
  const Distribution& Xs() const { return xs_; }
  const Distribution& Xe() const { return xe_; }
  int XsHammingWeight() const;
  double NoiseBound() const { return xe_.AbsBound; }
  double NoiseFreshSK() const { return xe_.Std; }
  double NoiseFreshPK() const;

  int MaxLevel() const { return QCount() - 1; }
  int MaxLevelQ() const { return QCount() - 1; }
  int MaxLevelP() const { return PCount() - 1; }
  std::vector<uint64_t> Q() const { return qi_; }
  std::vector<uint64_t> P() const { return pi_; }
  std::vector<uint64_t> QP() const;
  int QCount() const { return static_cast<int>(qi_.size()); }
  int PCount() const { return static_cast<int>(pi_.size()); }
  int QPCount() const { return QCount() + PCount(); }
  mpz_class QBigInt() const;
  mpz_class PBigInt() const;
  mpz_class QPBigInt() const;
  double LogQ() const;
  double LogP() const;
  double LogQP() const { return LogQ() + LogP(); }
  std::vector<int> LogQi() const;
  std::vector<int> LogPi() const;
  int MaxBit(int levelQ, int levelP) const;
  // floor(2^64 / max(q_0 … q_level)); -1 for an empty chain; level -1 fails
  // fatally.
  int64_t QiOverflowMargin(int level) const;
  int64_t PiOverflowMargin(int level) const;
  // One entry per Q prime: the number of base-2 digits of w bits of q_i,
  // ceil(bitlen(q_i) / w), when w != 0 and levelP <= 0; else 1.
  std::vector<int> BaseTwoDecompositionVectorSize(int levelQ, int levelP, int base2) const;
  int BaseRNSDecompositionVectorSize(int levelQ, int levelP) const;
  // (MaxLevelQ, MaxLevelP) completed from the given levels.
  std::pair<int, int> UnpackLevelParams(std::span<const int> args) const;

  uint64_t GaloisElement(int64_t k) const;
  std::vector<uint64_t> GaloisElements(std::span<const int64_t> k) const;
  uint64_t ModInvGaloisElement(uint64_t galEl) const;
  uint64_t GaloisElementOrderTwoOrthogonalSubgroup() const;
  uint64_t SolveDiscreteLogGaloisElement(uint64_t galEl) const;

  bool Equal(const Parameters& other) const;

  std::string MarshalJSON() const;
  // Decodes a literal and builds it; the receiver takes the result (also on
  // a ParametersWarning, which is then rethrown).
  void UnmarshalJSON(std::string_view data);
  // u32 length L, then the L bytes of MarshalJSON.
  int64_t BinarySize() const;
  int64_t WriteTo(buffer::Writer& w) const;
  int64_t ReadFrom(buffer::Reader& r);
  std::vector<uint8_t> MarshalBinary() const;
  void UnmarshalBinary(std::span<const uint8_t> data);

 private:
  friend Parameters NewParameters(int logN, std::span<const uint64_t> q, std::span<const uint64_t> p,
                                  const ring::DistributionPtr& xs, const ring::DistributionPtr& xe,
                                  ring::Type ringType, const Scale& defaultScale, bool NTTFlag);
  int logN_ = 0;
  std::vector<uint64_t> qi_;
  std::vector<uint64_t> pi_;
  Distribution xe_;
  Distribution xs_;
  ring::Ring ringQ_;
  ring::Ring ringP_;  // invalid when pi_ is empty
  ring::Type ringType_ = ring::Type::Standard;
  Scale defaultScale_;
  bool nttFlag_ = false;
};

// Complete, usable parameters that come with a warning (zero Hamming weight
// or zero error deviation). Callers that treat any error as failure catch it
// as an Error; others take Params.
class ParametersWarning : public Error {
 public:
  ParametersWarning(const std::string& msg, Parameters p) : Error(msg), Params(std::move(p)) {}
  Parameters Params;
};

// Throws Error with the construction messages (or ParametersWarning).
Parameters NewParametersFromLiteral(const ParametersLiteral& lit);
Parameters NewParameters(int logN, std::span<const uint64_t> q, std::span<const uint64_t> p,
                         const ring::DistributionPtr& xs, const ring::DistributionPtr& xe,
                         ring::Type ringType, const Scale& defaultScale, bool NTTFlag);
// Refuses Q and P primes of more than 61 bits, zero entries and composites.
void CheckModuli(std::span<const uint64_t> q, std::span<const uint64_t> p);
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> GenModuli(int LogNthRoot, std::span<const int64_t> logQ,
                                                                  std::span<const int64_t> logP);

struct ResolvedEvaluationKeyParameters {
  int LevelQ;
  int LevelP;
  int BaseTwoDecomposition;
  bool Compressed;
};
// No argument: (MaxLevelQ, MaxLevelP, 0, false); otherwise from the first
// argument, absent fields replaced by the defaults. A negative
// BaseTwoDecomposition fails fatally.
ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params,
                                                               std::span<const EvaluationKeyParameters> evkParams);
ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params);
ResolvedEvaluationKeyParameters ResolveEvaluationKeyParameters(const Parameters& params,
                                                               const EvaluationKeyParameters& evkParams);

}  // namespace zelkfhe::rlwe
