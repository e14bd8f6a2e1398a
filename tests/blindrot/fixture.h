// Blind-rotation keys of the default gate set, built once per test process.
#pragma once

#include <memory>
#include <mutex>

#include "core/rgsw/blindrot/keys.h"
#include "core/rlwe/keygenerator.h"

namespace zelkfhe::blindrot::testing {

// The NTT needs q = 1 mod 2^(logN+1): 12289 = 12·1024 + 1 serves logN 9, and 134215681 =
// 65535·2048 + 1 serves logN 10.
inline rlwe::Parameters ringParams(int logN, uint64_t q) {
  rlwe::ParametersLiteral lit;
  lit.LogN = logN;
  lit.Q = {q};
  lit.NTTFlag = true;
  return rlwe::NewParametersFromLiteral(lit);
}

// Blind-rotation keys of the default gate set (N_LWE 512, N_BR 1024, base 2^7),
// built once.
struct Keys {
  rlwe::Parameters pLWE, pBR;
  std::shared_ptr<const rlwe::SecretKey> skLWE, skBR;
  std::shared_ptr<const MemBlindRotationEvaluationKeySet> brk;
  // Signed coefficients of skLWE, from which tests predict the rotation exponent b' + sum a'_j
  // s_j.
  std::vector<int64_t> s;
};

inline const Keys& keys() {
  static std::unique_ptr<Keys> k;
  static std::once_flag once;
  std::call_once(once, [] {
    auto x = std::make_unique<Keys>();
    x->pLWE = ringParams(9, 12289);
    x->pBR = ringParams(10, 134215681);
    x->skLWE = std::make_shared<const rlwe::SecretKey>(rlwe::NewKeyGenerator(x->pLWE).GenSecretKeyNew());
    x->skBR = std::make_shared<const rlwe::SecretKey>(rlwe::NewKeyGenerator(x->pBR).GenSecretKeyNew());
    rlwe::EvaluationKeyParameters evk;
    // Digits of 7 bits: the 27-bit modulus of pBR splits into ceil(27/7) = 4 of them.
    evk.BaseTwoDecomposition = 7;
    x->brk = GenEvaluationKeyNew(x->pBR, *x->skBR, x->pLWE, *x->skLWE,
                                 std::span<const rlwe::EvaluationKeyParameters>(&evk, 1));
    x->s = SecretKeySignedCoefficients(x->pLWE, *x->skLWE);
    // Assigned last: if a step above throws, k stays null and call_once runs the build again on
    // the next call.
    k = std::move(x);
  });
  return *k;
}

}  // namespace zelkfhe::blindrot::testing
