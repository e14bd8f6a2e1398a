/*
 * Builds the two single-modulus rings of a parameter set from a literal of plain numbers, and
 * looks up built-in literals and names by number.
 */
#include "boolgate/parameters.h"

#include "utils/errors.h"

namespace zelkfhe::boolgate {

namespace {

rlwe::Parameters ringParameters(int64_t logN, uint64_t q) {
  rlwe::ParametersLiteral lit;
  lit.LogN = logN;
  lit.Q = {q};
  lit.RingType = ring::Type::Standard;
  lit.LogNthRoot = 0;
  lit.NTTFlag = true;
  return rlwe::NewParametersFromLiteral(lit);
}

}  // namespace

Parameters NewParametersFromLiteral(const ParametersLiteral& lit) {
  Parameters p;
  p.paramsLWE = ringParameters(lit.LogNLWE, lit.QLWE);
  p.paramsBR = ringParameters(lit.LogNBR, lit.QBR);
  p.evkParams.LevelQ.reset();
  p.evkParams.LevelP.reset();
  p.evkParams.BaseTwoDecomposition = static_cast<int>(lit.BaseTwoDecomposition);
  p.evkParams.Compressed = false;
  p.SignedDigits = lit.SignedDigits;
  // Set stays -1 unless all six fields agree. A literal equal to S128F64 but with SignedDigits
  // false therefore gets no set number, while the exact one gets 2.
  for (int s = 0; s < kBuiltInSets; s++) {
    const ParametersLiteral b = ParametersLiteralFromSet(s);
    if (b.LogNLWE == lit.LogNLWE && b.LogNBR == lit.LogNBR && b.QLWE == lit.QLWE && b.QBR == lit.QBR &&
        b.BaseTwoDecomposition == lit.BaseTwoDecomposition && b.SignedDigits == lit.SignedDigits)
      p.Set = s;
  }
  return p;
}

ParametersLiteral ParametersLiteralFromSet(int set) {
  switch (set) {
    case 0:
      return PN10QP27;
    case 1:
      return PN11QP54;
    case 2:
      return S128F64;
    default:
      throw Error("invalid parameter set");
  }
}

const char* ParametersNameOfSet(int set) {
  // Indexed by set number, so the order must follow the switch in ParametersLiteralFromSet.
  static const char* const names[kBuiltInSets] = {"PN10QP27", "PN11QP54", "S128F64"};
  if (set < 0 || set >= kBuiltInSets) throw Error("invalid parameter set");
  return names[set];
}

}  // namespace zelkfhe::boolgate
