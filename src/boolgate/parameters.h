// Parameter sets of the gate scheme. A bit at rest lives in the LWE ring
// (degree N_LWE, one modulus Q_LWE); bootstrapping works in the BR ring
// (degree N_BR = 2·N_LWE, one larger modulus Q_BR). Every evaluation key of a
// bootstrap key uses base-2^BaseTwoDecomposition digits.
#pragma once

#include <cstdint>

#include "core/rlwe/parameters.h"

namespace zelkfhe::boolgate {

struct ParametersLiteral {
  int64_t LogNLWE = 0;
  int64_t LogNBR = 0;
  uint64_t QLWE = 0;
  uint64_t QBR = 0;
  int64_t BaseTwoDecomposition = 0;
};

// Set 0: N_LWE = 512, N_BR = 1024, Q_LWE = 12289, Q_BR = 2^27 - 2^11 + 1.
inline constexpr ParametersLiteral PN10QP27{9, 10, 12289, 134215681, 7};
// Set 1: N_LWE = 1024, N_BR = 2048, Q_LWE = 65537 and the 58-bit prime
// 288230376151388161 = 1 mod 4096 as Q_BR (the largest such prime below
// 2^58 - 2^18 + 1, which is composite).
inline constexpr ParametersLiteral PN11QP54{10, 11, 65537, 288230376151388161ULL, 10};

// The built set: a plain value, copied into every scheme object (the rings
// inside are shared, read-only).
class Parameters {
 public:
  rlwe::Parameters paramsLWE;
  rlwe::Parameters paramsBR;
  rlwe::EvaluationKeyParameters evkParams;

  int N() const { return paramsLWE.N(); }
  int NBR() const { return paramsBR.N(); }
  uint64_t QLWE() const { return paramsLWE.Q()[0]; }
  uint64_t QBR() const { return paramsBR.Q()[0]; }
  const rlwe::Parameters& ParamsLWE() const { return paramsLWE; }
  const rlwe::Parameters& ParamsBR() const { return paramsBR; }
};

// Throws the RLWE layer's Error unchanged when a ring cannot be built.
Parameters NewParametersFromLiteral(const ParametersLiteral& lit);

// The literal of built-in set 0 (PN10QP27) or 1 (PN11QP54); any other number
// throws Error("invalid parameter set").
ParametersLiteral ParametersLiteralFromSet(int set);

}  // namespace zelkfhe::boolgate
