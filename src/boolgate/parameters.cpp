/*
 * Builds a full parameter set from a literal: one single-modulus ring for bits at rest, one for
 * bootstrapping, and the digit base shared by the evaluation keys. Built-in sets are picked by
 * number and then go through the same construction.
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
  // Both levels are left unset, which is different from setting them to 0.
  p.evkParams.LevelQ.reset();
  p.evkParams.LevelP.reset();
  p.evkParams.BaseTwoDecomposition = static_cast<int>(lit.BaseTwoDecomposition);
  p.evkParams.Compressed = false;
  return p;
}

ParametersLiteral ParametersLiteralFromSet(int set) {
  switch (set) {
    case 0:
      return PN10QP27;
    case 1:
      return PN11QP54;
    default:
      throw Error("invalid parameter set");
  }
}

}  // namespace zelkfhe::boolgate
