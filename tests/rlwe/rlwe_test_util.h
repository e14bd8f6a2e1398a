// Shared helpers of the RLWE tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/rlwe/decryptor.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/keygenerator.h"
#include "core/rlwe/parameters.h"

namespace zelkfhe::rlwe::testutil {

inline constexpr uint64_t kQ27 = 134215681;            // 27 bits, 1 mod 2^12
inline constexpr uint64_t kQ58 = 288230376151388161;   // 58 bits, 1 mod 2^12

inline Parameters MakeParams(int logN, std::vector<uint64_t> q, std::vector<uint64_t> p = {}, bool ntt = true) {
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.Q = std::move(q);
  lit.P = std::move(p);
  lit.NTTFlag = ntt;
  return NewParametersFromLiteral(lit);
}

inline Parameters MakeGenParams(int logN, std::vector<int64_t> logQ, std::vector<int64_t> logP, bool ntt = true) {
  ParametersLiteral lit;
  lit.LogN = logN;
  lit.LogQ = std::move(logQ);
  lit.LogP = std::move(logP);
  lit.NTTFlag = ntt;
  return NewParametersFromLiteral(lit);
}

// Centred value of a residue.
inline int64_t Centered(uint64_t v, uint64_t q) {
  return v > q / 2 ? -static_cast<int64_t>(q - v) : static_cast<int64_t>(v);
}

// Largest |a_j - b_j| over every row of the coefficient forms (centred).
inline int64_t MaxDiff(const ring::Ring& r, const ring::Poly& a, const ring::Poly& b) {
  int64_t m = 0;
  for (int i = 0; i <= r.Level(); i++) {
    uint64_t q = r.SubRingAt(i).Modulus;
    for (int j = 0; j < r.N(); j++) {
      uint64_t d = (a.Coeffs[i][j] + q - b.Coeffs[i][j] % q) % q;
      m = std::max<int64_t>(m, std::abs(Centered(d, q)));
    }
  }
  return m;
}

// A message polynomial (coefficient form) with entries delta·(j mod 4) in
// every row, at the ring's level.
inline ring::Poly Message(const ring::Ring& r, uint64_t delta) {
  ring::Poly m = r.NewPoly();
  for (int i = 0; i <= r.Level(); i++) {
    uint64_t q = r.SubRingAt(i).Modulus;
    for (int j = 0; j < r.N(); j++) m.Coeffs[i][j] = (delta % q) * static_cast<uint64_t>(j % 4) % q;
  }
  return m;
}

// Error message of an exception thrown by f (empty when nothing is thrown).
template <class Ex, class F>
std::string ThrownMessage(F&& f) {
  try {
    f();
  } catch (const Ex& e) {
    return e.what();
  }
  return "";
}

}  // namespace zelkfhe::rlwe::testutil

namespace zelkfhe::rlwe::testutil {

inline uint64_t MulMod(uint64_t a, uint64_t b, uint64_t q) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}
inline uint64_t MFormOf(uint64_t a, uint64_t q) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a % q) << 64) % q);
}

// Largest centred coefficient, over every entry and Q row, of
// b + a·skOut - g[i][j]·skIn (taken out of NTT and Montgomery form): the
// noise of a key-switching key from skIn to skOut (both NTT, Montgomery).
inline int64_t EvaluationKeyNoise(const Parameters& params, const GadgetCiphertext& evk, const ring::Poly& skIn,
                                  const ring::Poly& skOut) {
  const int levelQ = evk.LevelQ(), levelP = evk.LevelP();
  const ring::Ring ringQ = params.RingQ().AtLevel(levelQ);
  mpz_class P = 1;
  for (int k = 0; k <= levelP; k++) P *= mpz_class(std::to_string(params.P()[k]));
  const int block = levelP < 0 ? 1 : levelP + 1;
  int64_t worst = 0;
  ring::Row tmp(static_cast<size_t>(ringQ.N())), term(static_cast<size_t>(ringQ.N()));
  for (size_t i = 0; i < evk.Value.size(); i++) {
    for (size_t j = 0; j < evk.Value[i].size(); j++) {
      const VectorQP& e = evk.Value[i][j];
      for (int k = 0; k <= levelQ; k++) {
        const ring::SubRing& s = ringQ.SubRingAt(k);
        const uint64_t q = s.Modulus;
        s.MulCoeffsMontgomery(e[1].Q.Coeffs[k], skOut.Coeffs[k], tmp);
        s.Add(e[0].Q.Coeffs[k], tmp, tmp);
        if (k / block == static_cast<int>(i)) {
          mpz_class pm = P % mpz_class(std::to_string(q));
          uint64_t c = MulMod(std::stoull(pm.get_str()), MulMod(1, 1, q), q);
          for (size_t t = 0; t < j * static_cast<size_t>(evk.BaseTwoDecomposition); t++) c = MulMod(c, 2, q);
          s.MulScalarMontgomery(skIn.Coeffs[k], MFormOf(c, q), term);
          s.Sub(tmp, term, tmp);
        }
        s.IMForm(tmp, tmp);
        s.INTT(tmp, tmp);
        for (uint64_t v : tmp) worst = std::max<int64_t>(worst, std::abs(Centered(v, q)));
      }
    }
  }
  return worst;
}

}  // namespace zelkfhe::rlwe::testutil
