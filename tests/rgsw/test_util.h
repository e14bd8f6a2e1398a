// Helpers shared by the key-switching, automorphism and RGSW tests: parameter
// sets, phases computed directly from the secret key, and noise measures.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/rlwe/element.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/keygenerator.h"
#include "core/rlwe/keys.h"
#include "core/rlwe/parameters.h"
#include "ring/poly.h"
#include "ring/ring.h"

namespace zelkfhe::testutil {

struct ParamCase {
  std::string name;
  int logN;
  std::vector<uint64_t> Q;
  std::vector<uint64_t> P;
  int base2;            // BaseTwoDecomposition of the keys
  uint64_t noiseBound;  // bound on |phase - expected| after one key switch
};

// 27-bit and 58-bit single-modulus sets of the gate scheme, multi-modulus
// sets with one and with two P moduli, and a set at the edge of the plain
// 64-bit accumulation.
inline std::vector<ParamCase> Cases() {
  return {
      {"q27_w7", 10, {134215681}, {}, 7, 1u << 21},
      {"q58_w10", 11, {288230376151388161ULL}, {}, 10, 1u << 26},
      {"q50x2_w10_noP", 10, {1125899906826241ULL, 562949953392641ULL}, {}, 10, 1u << 24},
      {"q50x2_P55_w0", 10, {1125899906826241ULL, 562949953392641ULL}, {36028797018820609ULL}, 0, 1u << 14},
      {"q50x2_P55_w16", 10, {1125899906826241ULL, 562949953392641ULL}, {36028797018820609ULL}, 16, 1u << 14},
      {"q50x3_P55x2_w0",
       10,
       {1125899906826241ULL, 562949953392641ULL, 35184372060161ULL},
       {36028797018820609ULL, 18014398509404161ULL},
       0,
       1u << 14},
  };
}

inline rlwe::Parameters MakeParams(int logN, const std::vector<uint64_t>& q, const std::vector<uint64_t>& p = {}) {
  rlwe::ParametersLiteral lit;
  lit.LogN = logN;
  lit.Q = q;
  lit.P = p;
  lit.NTTFlag = true;
  return rlwe::NewParametersFromLiteral(lit);
}

inline rlwe::Parameters MakeParams(const ParamCase& c) { return MakeParams(c.logN, c.Q, c.P); }

inline rlwe::EvaluationKeyParameters EvkParams(int base2) {
  rlwe::EvaluationKeyParameters e;
  e.BaseTwoDecomposition = base2;
  return e;
}

// A polynomial (coefficient form, reduced) with the same signed integer
// coefficients in [-bound, bound] in every row.
inline ring::Poly RandomSmallPoly(const ring::Ring& r, std::mt19937_64& g, int64_t bound) {
  ring::Poly p = r.NewPoly();
  std::uniform_int_distribution<int64_t> d(-bound, bound);
  const int N = r.N();
  for (int k = 0; k < N; k++) {
    const int64_t v = d(g);
    for (int u = 0; u <= r.Level(); u++) {
      const uint64_t q = r.SubRingAt(u).Modulus;
      const uint64_t a = static_cast<uint64_t>(v >= 0 ? v : -v) % q;
      p.Coeffs[static_cast<size_t>(u)][static_cast<size_t>(k)] = (v >= 0 || a == 0) ? a : q - a;
    }
  }
  return p;
}

// Encryption (NTT domain) of the coefficient-form polynomial m.
inline rlwe::Ciphertext EncryptCoeffs(const rlwe::Parameters& params, const rlwe::Encryptor& enc, const ring::Poly& m,
                                      int level) {
  rlwe::Plaintext pt = rlwe::NewPlaintext(params, level);
  const ring::Ring rQ = params.RingQ().AtLevel(level);
  rQ.NTT(m, pt.Value);
  pt.MetaData->IsNTT = true;
  rlwe::Ciphertext ct = rlwe::NewCiphertext(params, 1, level);
  enc.Encrypt(pt, ct);
  return ct;
}

// c0 + c1·s in the coefficient domain (rows 0 … ct level), for either domain
// of the ciphertext.
inline ring::Poly Phase(const rlwe::Parameters& params, const rlwe::Ciphertext& ct, const rlwe::SecretKey& sk) {
  const ring::Ring rQ = params.RingQ().AtLevel(ct.Level());
  ring::Poly p = rQ.NewPoly();
  if (ct.IsNTT()) {
    rQ.MulCoeffsMontgomery(ct.Value[1], sk.Value.Q, p);
    rQ.Add(p, ct.Value[0], p);
    rQ.INTT(p, p);
  } else {
    rQ.NTT(ct.Value[1], p);
    rQ.MulCoeffsMontgomery(p, sk.Value.Q, p);
    rQ.INTT(p, p);
    rQ.Add(p, ct.Value[0], p);
  }
  return p;
}

// Largest centred |a - b| over rows 0 … r.Level() and all coefficients.
inline uint64_t MaxDiff(const ring::Ring& r, const ring::Poly& a, const ring::Poly& b) {
  uint64_t m = 0;
  for (int u = 0; u <= r.Level(); u++) {
    const uint64_t q = r.SubRingAt(u).Modulus;
    for (int k = 0; k < r.N(); k++) {
      const uint64_t x = a.Coeffs[static_cast<size_t>(u)][static_cast<size_t>(k)] % q;
      const uint64_t y = b.Coeffs[static_cast<size_t>(u)][static_cast<size_t>(k)] % q;
      const uint64_t d = x >= y ? x - y : x + q - y;
      m = std::max(m, std::min(d, q - d));
    }
  }
  return m;
}

inline std::shared_ptr<const rlwe::SecretKey> Share(rlwe::SecretKey sk) {
  return std::make_shared<const rlwe::SecretKey>(std::move(sk));
}

}  // namespace zelkfhe::testutil
