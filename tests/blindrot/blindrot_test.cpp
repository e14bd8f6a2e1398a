#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

#include "blindrot/fixture.h"
#include "core/rgsw/blindrot/evaluator.h"
#include "core/rgsw/blindrot/keys.h"
#include "core/rlwe/decryptor.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/keygenerator.h"

namespace zelkfhe::blindrot {
namespace {

using testing::keys;
using testing::Keys;
using testing::ringParams;

TEST(BlindRotation, GaloisElementInverseMap) {
  const auto m = getGaloisElementInverseMap(5, 8);
  const std::unordered_map<uint64_t, int> want{{1, 0}, {15, 0}, {5, 1}, {11, -1}, {9, 2}, {7, -2}, {13, 3}, {3, -3}};
  EXPECT_EQ(m, want);
  EXPECT_THROW(getGaloisElementInverseMap(5, 0), FatalError);
}

TEST(BlindRotation, ScaleUp) {
  EXPECT_EQ(scaleUp(1, 16776960.125, 134215681), 16776960u);
  EXPECT_EQ(scaleUp(-1, 16776960.125, 134215681), 117438721u);
  EXPECT_EQ(scaleUp(0.25, 8.0, 7), 2u);
  EXPECT_THROW(scaleUp(std::nan(""), 1.0, 7), FatalError);
}

TEST(BlindRotation, InitTestPolynomialKnownAnswer) {
  const ring::Ring r = ring::NewRing(64, std::vector<uint64_t>{12289});
  ring::Poly F = InitTestPolynomial([](double x) { return x; }, rlwe::NewScale(64.0), r, -1, 1);
  r.INTT(F, F);
  const std::pair<int, uint64_t> want[] = {{0, 0}, {16, 12289 - 32}, {32, 12289 - 64},
                                           {33, 12289 - 62}, {48, 12289 - 32}, {63, 12289 - 2}};
  for (auto [pos, v] : want) EXPECT_EQ(F.Coeffs[0][pos], v) << pos;
}

TEST(BlindRotation, ModSwitchTo2N) {
  const rlwe::Parameters p = ringParams(9, 12289);
  ring::Poly c = p.RingQ().NewPoly();
  c.Coeffs[0][0] = 49;     // 4.08 in Z_1024: 4, made odd 5
  c.Coeffs[0][1] = 0;      // 0
  c.Coeffs[0][2] = 12277;  // 1022.9997 -> 1023
  c.Coeffs[0][3] = 12283;  // 1023.5 -> 1024 = 0
  c.Coeffs[0][4] = 48;     // 3.9995: 4, made odd 3 (the nearer odd value)
  std::vector<uint64_t> out(512);
  modSwitchRLWETo2NLvl(p.RingQ(), 0, c, 512, 1024, out, true);
  EXPECT_EQ(out[0], 5u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[2], 1023u);
  EXPECT_EQ(out[3], 0u);
  EXPECT_EQ(out[4], 3u);
  modSwitchRLWETo2NLvl(p.RingQ(), 0, c, 512, 1024, out, false);
  EXPECT_EQ(out[0], 4u);
  EXPECT_EQ(out[4], 4u);
}

// Known answers of the switch of one coefficient, at moduli where c·2N/q hits
// integers and halves exactly.
TEST(BlindRotation, SwitchCoefficientKnownAnswers) {
  struct Case {
    uint64_t c, q, twoN;
    uint64_t plain, odd;  // without and with makeOdd
  };
  const Case cases[] = {
      // q = 2N·3: c·2N/q = c/3.
      {12, 3072, 1024, 4, 5},        // exactly 4: a tie, goes up
      {11, 3072, 1024, 4, 3},        // 3.67: below 4
      {13, 3072, 1024, 4, 5},        // 4.33: above 4
      {10, 3072, 1024, 3, 3},        // 3.33: odd, kept
      {0, 3072, 1024, 0, 0},         // 0 stays 0
      {1, 3072, 1024, 0, 0},         // 0.33 -> 0
      {2, 3072, 1024, 1, 1},         // 0.67 -> 1
      {3070, 3072, 1024, 1023, 1023},  // 1023.33: 2N − 1 kept
      {3071, 3072, 1024, 0, 0},      // 1023.67 -> 1024 = 0
      {3068, 3072, 1024, 1023, 1023},  // 1022.67 -> 1023
      {3067, 3072, 1024, 1022, 1023},  // 1022.33: above 1022
      {3065, 3072, 1024, 1022, 1021},  // 1021.67: below 1022
      // q = 2N·2: c·2N/q = c/2, halves round up.
      {7, 2048, 1024, 4, 3},   // 3.5 -> 4, nearer odd 3
      {8, 2048, 1024, 4, 5},   // exactly 4
      {9, 2048, 1024, 5, 5},   // 4.5 -> 5
      // The gate set's LWE modulus.
      {48, 12289, 1024, 4, 3},
      {49, 12289, 1024, 4, 5},
      {12277, 12289, 1024, 1023, 1023},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(switchCoefficientTo2N(k.c, k.q, k.twoN, false), k.plain) << k.c << " mod " << k.q;
    EXPECT_EQ(switchCoefficientTo2N(k.c, k.q, k.twoN, true), k.odd) << k.c << " mod " << k.q;
  }
}

// The error t − c·2N/q of the odd-forced switch over random c: mean 0 (it
// would be +1/2 if an even t always went up) and variance 1/3 step².
TEST(BlindRotation, SwitchToOddIsUnbiased) {
  const uint64_t twoN = 1024;
  std::mt19937_64 rng(17);
  // Prime moduli: c·2N/q never hits an even integer (c ≠ 0), so no ties,
  // which go up and would bias a modulus like 3·2N.
  for (uint64_t q : {uint64_t{12289}, uint64_t{134215681}, uint64_t{18014398509404161}}) {
    const int n = 200000;
    double s = 0, s2 = 0;
    for (int i = 0; i < n; i++) {
      const uint64_t c = rng() % q;
      const uint64_t t = switchCoefficientTo2N(c, q, twoN, true);
      ASSERT_TRUE(t == 0 || (t & 1) == 1) << c;
      double e = static_cast<double>(t) - static_cast<double>(c) * static_cast<double>(twoN) / static_cast<double>(q);
      if (e > static_cast<double>(twoN) / 2) e -= static_cast<double>(twoN);
      if (e < -static_cast<double>(twoN) / 2) e += static_cast<double>(twoN);
      ASSERT_LE(std::abs(e), 1.0) << c;
      s += e, s2 += e * e;
    }
    // Standard error about 0.0013: the old +1 rounding misses by 0.5.
    EXPECT_NEAR(s / n, 0.0, 0.01) << q;
    EXPECT_NEAR(s2 / n, 1.0 / 3.0, 0.01) << q;
  }
}

// The multi-modulus path agrees with the exact switch of each coefficient.
TEST(BlindRotation, ModSwitchTo2NAtLevelOne) {
  rlwe::ParametersLiteral lit;
  lit.LogN = 4;
  lit.Q = {12289, 40961};
  lit.NTTFlag = true;
  const rlwe::Parameters p = rlwe::NewParametersFromLiteral(lit);
  const ring::Ring& r = p.RingQ();
  const uint64_t Q = 12289ull * 40961ull, twoN = 64;
  std::mt19937_64 rng(3);
  for (int round = 0; round < 40; round++) {
    ring::Poly c = r.NewPoly();
    std::vector<uint64_t> big(16);
    for (size_t i = 0; i < 16; i++) {
      // A quarter of the values sit next to a point t·Q/2N.
      big[i] = (i % 4 == 0) ? ((rng() % twoN) * Q / twoN + rng() % 3) % Q : rng() % Q;
      c.Coeffs[0][i] = big[i] % 12289;
      c.Coeffs[1][i] = big[i] % 40961;
    }
    for (bool odd : {false, true}) {
      std::vector<uint64_t> out(16);
      modSwitchRLWETo2NLvl(r, 1, c, 16, twoN, out, odd);
      for (size_t i = 0; i < 16; i++) EXPECT_EQ(out[i], switchCoefficientTo2N(big[i], Q, twoN, odd)) << big[i];
    }
  }
}

TEST(BlindRotation, KeySetShape) {
  const Keys& k = keys();
  EXPECT_EQ(k.brk->BlindRotationKeys.size(), 512u);
  ASSERT_EQ(k.brk->AutomorphismKeys.size(), 11u);
  const uint64_t want[] = {5, 25, 125, 625, 1077, 1289, 301, 1505, 1381, 761, 2043};
  auto evk = k.brk->GetEvaluationKeySet();
  for (size_t i = 0; i < 11; i++) {
    EXPECT_EQ(k.brk->AutomorphismKeys[i]->GaloisElement, want[i]);
    EXPECT_EQ(evk->GetGaloisKey(want[i])->GaloisElement, want[i]);
  }
  EXPECT_THROW(evk->GetRelinearizationKey(), Error);
  EXPECT_THROW(k.brk->GetBlindRotationKey(512), FatalError);
  for (int64_t v : k.s) EXPECT_LE(std::abs(v), 1);
}

// Decrypts a BR-ring ciphertext to centered coefficients.
std::vector<int64_t> decryptCentered(const Keys& k, const rlwe::Ciphertext& ct) {
  rlwe::Decryptor dec = rlwe::NewDecryptor(k.pBR, k.skBR);
  rlwe::Plaintext pt = dec.DecryptNew(ct);
  if (pt.IsNTT()) k.pBR.RingQ().INTT(pt.Value, pt.Value);
  const uint64_t q = k.pBR.Q()[0];
  std::vector<int64_t> out(static_cast<size_t>(k.pBR.N()));
  for (size_t i = 0; i < out.size(); i++) {
    const uint64_t c = pt.Value.Coeffs[0][i];
    out[i] = c > q / 2 ? -static_cast<int64_t>(q - c) : static_cast<int64_t>(c);
  }
  return out;
}

// The RGSW key of coefficient i multiplies an encryption of Δ by X^{s_i}.
TEST(BlindRotation, ExternalProductWithKeys) {
  const Keys& k = keys();
  const uint64_t q = k.pBR.Q()[0], delta = q / 4;
  rlwe::Encryptor enc = rlwe::NewEncryptor(k.pBR, k.skBR);
  GadgetKernels ker(k.pBR.RingQ().SubRings()[0]);
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 512 && (seen[0] + seen[1] + seen[2] < 6 || !(seen[0] && seen[1] && seen[2])); i++) {
    const int si = static_cast<int>(k.s[i]);
    if (seen[si + 1] >= 2) continue;
    seen[si + 1]++;
    rlwe::Plaintext pt = rlwe::NewPlaintext(k.pBR, 0);
    pt.Value.Coeffs[0][0] = delta;
    k.pBR.RingQ().NTT(pt.Value, pt.Value);
    rlwe::Ciphertext ct = enc.EncryptNew(pt);
    GadgetView g0, g1;
    ASSERT_TRUE(MakeGadgetView(k.brk->BlindRotationKeys[i].Value[0], g0));
    ASSERT_TRUE(MakeGadgetView(k.brk->BlindRotationKeys[i].Value[1], g1));
    ker.ExternalProduct(ct.Value[0].Coeffs[0], ct.Value[1].Coeffs[0], g0, g1);
    const auto m = decryptCentered(k, ct);
    // X^1 -> coefficient 1; X^0 -> 0; X^-1 = -X^{N-1}.
    const size_t pos = si == 1 ? 1 : (si == 0 ? 0 : 1023);
    const int64_t sign = si == -1 ? -1 : 1;
    for (size_t j = 0; j < m.size(); j++) {
      const int64_t want = j == pos ? sign * static_cast<int64_t>(delta) : 0;
      ASSERT_LT(std::abs(m[j] - want), static_cast<int64_t>(q / 64)) << "key " << i << " coeff " << j;
    }
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

// Reference phase of coefficient i, rounded to Z_2N as blind rotation does.
int64_t referencePhase(const Keys& k, const std::vector<uint64_t>& bt, const std::vector<uint64_t>& at, int i) {
  const int n = 512;
  int64_t m = static_cast<int64_t>(bt[static_cast<size_t>(i)]);
  for (int j = 0; j < n; j++) {
    const int64_t a = j <= i ? static_cast<int64_t>(at[static_cast<size_t>(i - j)])
                             : -static_cast<int64_t>(at[static_cast<size_t>(n + i - j)]);
    m += a * k.s[static_cast<size_t>(j)];
  }
  return ((m % 2048) + 2048) % 2048;
}

// Exactness: for inputs whose switched masks contain 0, 2N - 1, even values
// (made odd) and arbitrary odd values, the result decrypts to F·X^m exactly
// with m = b' + sum a'_j s_j (mod 2N). F = Δ, so the position and sign of
// the one large coefficient give m.
TEST(BlindRotation, ExactRotationIncludingZeroAndMinusOne) {
  const Keys& k = keys();
  const uint64_t qL = 12289, qB = 134215681, delta = qB / 4;
  Evaluator ev(k.pBR, k.pLWE);
  const ring::Ring rB = k.pBR.RingQ();
  ring::Poly F = rB.NewPoly();
  F.Coeffs[0][0] = delta;
  rB.NTT(F, F);
  std::mt19937_64 rng(5);
  auto toQ = [&](uint64_t r) { return static_cast<uint64_t>(std::llround(static_cast<double>(r) * qL / 2048.0)) % qL; };
  // An even non-zero t = round(c·2N/qL) goes to the odd neighbour nearer to
  // c·2N/qL: down when c·2N < t·qL.
  auto toOdd = [&](uint64_t t, uint64_t c) {
    if (t == 0 || (t & 1) == 1) return t;
    return c * 2048 < t * qL ? t - 1 : t + 1;
  };
  auto brk = std::static_pointer_cast<const BlindRotationEvaluationKeySet>(k.brk);
  for (int trial = 0; trial < 4; trial++) {
    std::vector<uint64_t> at(512), bt(512);
    for (size_t j = 0; j < 512; j++) {
      const uint64_t r = rng() % 8;
      // Trial 3: only 0 and 2N - 1 (placed where the key is non-zero).
      if (trial == 3 || r < 2)
        at[j] = (k.s[(512 - j) % 512] != 0 || trial == 3) ? ((rng() & 1) ? 0 : 2047) : 1;
      else
        at[j] = rng() % 2048;
      bt[j] = rng() % 2048;
    }
    rlwe::Ciphertext ct = rlwe::NewCiphertext(k.pLWE, 1, 0);
    for (size_t j = 0; j < 512; j++) {
      ct.Value[0].Coeffs[0][j] = toQ(bt[j]);
      ct.Value[1].Coeffs[0][j] = toQ(at[j]);
      at[j] = toOdd(at[j] % 2048, ct.Value[1].Coeffs[0][j]);
    }
    k.pLWE.RingQ().NTT(ct.Value[0], ct.Value[0]);
    k.pLWE.RingQ().NTT(ct.Value[1], ct.Value[1]);
    ct.MetaData->IsNTT = true;
    std::map<int, ring::Poly> slots{{0, F}, {7, F}};
    const auto res = ev.Evaluate(ct, slots, brk);
    ASSERT_EQ(res.size(), 2u);
    for (int idx : {0, 7}) {
      const auto m = decryptCentered(k, res.at(idx));
      size_t best = 0;
      for (size_t j = 1; j < m.size(); j++)
        if (std::abs(m[j]) > std::abs(m[best])) best = j;
      const int64_t got = m[best] > 0 ? static_cast<int64_t>(best) : static_cast<int64_t>(best) + 1024;
      EXPECT_EQ(got, referencePhase(k, bt, at, idx)) << "trial " << trial << " slot " << idx;
      for (size_t j = 0; j < m.size(); j++) {
        if (j != best) {
          EXPECT_LT(std::abs(m[j]), static_cast<int64_t>(qB / 16)) << j;  // noise std is about qB/270
        }
      }
      EXPECT_GT(std::abs(m[best]), static_cast<int64_t>(delta - qB / 16));
    }
  }
}

TEST(BlindRotation, EvaluateSlotsAndErrors) {
  const Keys& k = keys();
  Evaluator ev(k.pBR, k.pLWE);
  auto brk = std::static_pointer_cast<const BlindRotationEvaluationKeySet>(k.brk);
  rlwe::Ciphertext ct = rlwe::NewCiphertext(k.pLWE, 1, 0);
  EXPECT_TRUE(ev.Evaluate(ct, {}, brk).empty());
  const ring::Poly F = k.pBR.RingQ().NewPoly();
  EXPECT_TRUE(ev.Evaluate(ct, {{512, F}}, brk).empty());
  EXPECT_TRUE(ev.Evaluate(ct, {{-1, F}}, brk).empty());
  rlwe::Ciphertext acc = rlwe::NewCiphertext(k.pBR, 1, 0);
  std::vector<uint64_t> a(512, 1);
  a[3] = 4;
  EXPECT_THROW(ev.BlindRotateCore(a, acc, brk), FatalError);
  // A key set without automorphism keys: the first automorphism fails.
  auto bare = std::make_shared<MemBlindRotationEvaluationKeySet>();
  bare->BlindRotationKeys = k.brk->BlindRotationKeys;
  try {
    ev.Evaluate(ct, {{0, F}}, bare);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("BlindRotateCore: cannot apply Automorphism: GaloisKey[", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("key for galEl"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zelkfhe::blindrot
