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
  // Balanced digits in [-2^(w-1), 2^(w-1)) in the blind rotation (half the
  // noise of unsigned digits of the same width).
  bool SignedDigits = false;
};

// Sets 0 and 1 are below 128-bit security (the key-switching key of their
// bootstrap key is an LWE instance of dimension N_LWE at modulus Q_BR: about
// 65 and 60 bits by the lattice estimator); they stay as they are for the
// files and peers that use them. Set 2 is the default.
//
// Set 0: N_LWE = 512, N_BR = 1024, Q_LWE = 12289, Q_BR = 2^27 - 2^11 + 1.
inline constexpr ParametersLiteral PN10QP27{9, 10, 12289, 134215681, 7};
// Set 1: N_LWE = 1024, N_BR = 2048, Q_LWE = 65537 and the 58-bit prime
// 288230376151388161 = 1 mod 4096 as Q_BR (the largest such prime below
// 2^58 - 2^18 + 1, which is composite).
inline constexpr ParametersLiteral PN11QP54{10, 11, 65537, 288230376151388161ULL, 10};
// Set 2, S128F64: 128-bit security in every key, failure probability below
// 2^-64 per gate. N_LWE = N_BR = 1024, Q_LWE = 65537 and Q_BR = 67104769 =
// 2^26 - 2^12 + 1 (prime, 1 mod 2048), signed base-2^6 digits (5 per
// coefficient; balanced digits halve the blind rotation's noise against
// unsigned ones, so one digit fewer keeps every gate below 2^-64).
// Every secret is ternary of dimension 1024 and every error Gaussian of
// sigma 3.2: the bootstrapping-ring key (blind-rotation, automorphism and
// key-switching keys, all at Q_BR) is estimated at 131 bits, the LWE key
// (public key and ciphertexts at Q_LWE) far above. With the LWE key of the
// bootstrapping ring's degree the key switch needs no ring change and its
// target is as strong as its source.
inline constexpr ParametersLiteral S128F64{10, 10, 65537, 67104769, 6, true};

// Number of built-in sets (numbered from 0) and the default one.
inline constexpr int kBuiltInSets = 3;
inline constexpr int kDefaultSet = 2;

// The built set: a plain value, copied into every scheme object (the rings
// inside are shared, read-only).
class Parameters {
 public:
  rlwe::Parameters paramsLWE;
  rlwe::Parameters paramsBR;
  rlwe::EvaluationKeyParameters evkParams;
  // The built-in set whose literal this is (0 .. kBuiltInSets-1), -1 for any
  // other literal.
  int Set = -1;
  bool SignedDigits = false;  // balanced digits in the blind rotation (see ParametersLiteral)

  int N() const { return paramsLWE.N(); }
  int NBR() const { return paramsBR.N(); }
  uint64_t QLWE() const { return paramsLWE.Q()[0]; }
  uint64_t QBR() const { return paramsBR.Q()[0]; }
  const rlwe::Parameters& ParamsLWE() const { return paramsLWE; }
  const rlwe::Parameters& ParamsBR() const { return paramsBR; }
};

// Throws the RLWE layer's Error unchanged when a ring cannot be built.
Parameters NewParametersFromLiteral(const ParametersLiteral& lit);

// The literal of built-in set 0 (PN10QP27), 1 (PN11QP54) or 2 (S128F64); any
// other number throws Error("invalid parameter set").
ParametersLiteral ParametersLiteralFromSet(int set);
// The name of built-in set `set` ("PN10QP27", "PN11QP54", "S128F64"); throws
// as ParametersLiteralFromSet.
const char* ParametersNameOfSet(int set);

}  // namespace zelkfhe::boolgate
