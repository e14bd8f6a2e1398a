// Key switching with explicit evaluation keys, between ring degrees, and its
// error cases.
#include <gtest/gtest.h>

#include "core/rlwe/evaluator.h"
#include "rgsw/test_util.h"
#include "utils/errors.h"

namespace zelkfhe {
namespace {

using testutil::Cases;
using testutil::EncryptCoeffs;
using testutil::MakeParams;
using testutil::MaxDiff;
using testutil::ParamCase;
using testutil::Phase;

class KeySwitchTest : public ::testing::TestWithParam<ParamCase> {};

// Switching an encryption of m from sk1 to sk2 decrypts under sk2 to m within
// the case's noise bound; in place and out of place agree bit for bit.
TEST_P(KeySwitchTest, SwitchesToAnotherKey) {
  const ParamCase& c = GetParam();
  rlwe::Parameters params = MakeParams(c);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto sk1 = testutil::Share(kgen.GenSecretKeyNew());
  auto sk2 = testutil::Share(kgen.GenSecretKeyNew());
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(*sk1, *sk2, testutil::EvkParams(c.base2));
  rlwe::Encryptor enc = rlwe::NewEncryptor(params, sk1);
  std::mt19937_64 g(1);
  const int level = params.MaxLevelQ();
  const ring::Ring rQ = params.RingQ().AtLevel(level);
  ring::Poly m = testutil::RandomSmallPoly(rQ, g, 1 << 20);
  rlwe::Ciphertext ct = EncryptCoeffs(params, enc, m, level);

  rlwe::Evaluator eval(params);
  rlwe::Ciphertext out = rlwe::NewCiphertext(params, 1, level);
  eval.ApplyEvaluationKey(ct, evk, out);
  EXPECT_TRUE(out.IsNTT());
  const uint64_t noise = MaxDiff(rQ, Phase(params, out, *sk2), m);
  EXPECT_LT(noise, c.noiseBound) << c.name;
  // The same ciphertext under the wrong key is far from m.
  EXPECT_GT(MaxDiff(rQ, Phase(params, out, *sk1), m), rQ.SubRingAt(0).Modulus / 4);

  rlwe::Ciphertext inPlace = ct.CopyNew();
  eval.ApplyEvaluationKey(inPlace, evk, inPlace);
  EXPECT_TRUE(inPlace.Equal(out));
}

INSTANTIATE_TEST_SUITE_P(Sets, KeySwitchTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// A key of a lower level than the ciphertext: the result is at the key's
// level, every row written, and decrypts correctly.
TEST(KeySwitch, KeyBelowCiphertextLevelWorksAtCommonLevel) {
  rlwe::Parameters params = MakeParams(10, {1125899906826241ULL, 562949953392641ULL});
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto sk1 = testutil::Share(kgen.GenSecretKeyNew());
  auto sk2 = testutil::Share(kgen.GenSecretKeyNew());
  rlwe::EvaluationKeyParameters ep = testutil::EvkParams(10);
  ep.LevelQ = 0;
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(*sk1, *sk2, ep);
  ASSERT_EQ(evk.LevelQ(), 0);
  std::mt19937_64 g(2);
  ring::Poly m = testutil::RandomSmallPoly(params.RingQ(), g, 1000);
  rlwe::Ciphertext ct = EncryptCoeffs(params, rlwe::NewEncryptor(params, sk1), m, 1);
  rlwe::Evaluator eval(params);
  rlwe::Ciphertext out = rlwe::NewCiphertext(params, 1, 1);
  eval.ApplyEvaluationKey(ct, evk, out);
  ASSERT_EQ(out.Level(), 0);
  EXPECT_LT(MaxDiff(params.RingQ().AtLevel(0), Phase(params, out, *sk2), m), 1u << 24);
}

void toCoefficients(const ring::Ring& r, rlwe::Ciphertext& ct) {
  r.INTT(ct.Value[0], ct.Value[0]);
  r.INTT(ct.Value[1], ct.Value[1]);
  ct.MetaData->IsNTT = false;
}

// N_BR = 2048 to N_LWE = 1024: with a key to the small key embedded as
// s(X^2), the small decryption holds the even coefficients of the large
// plaintext; and back up: the small ciphertext embedded by Y -> X^2 and
// switched to the large key decrypts to m(X^2). Both domains.
TEST(KeySwitch, RingDegreeDownAndUp) {
  const std::vector<uint64_t> q = {288230376151388161ULL};
  rlwe::Parameters pLarge = MakeParams(11, q);
  rlwe::Parameters pSmall = MakeParams(10, q);
  rlwe::KeyGenerator kLarge = rlwe::NewKeyGenerator(pLarge);
  rlwe::KeyGenerator kSmall = rlwe::NewKeyGenerator(pSmall);
  auto skLarge = testutil::Share(kLarge.GenSecretKeyNew());
  auto skSmall = testutil::Share(kSmall.GenSecretKeyNew());
  // s_small(X^2) in the large ring.
  const ring::Ring& rL = pLarge.RingQ();
  const ring::Ring& rS = pSmall.RingQ();
  ring::Poly sSmallCoeffs = rS.NewPoly();
  rS.IMForm(skSmall->Value.Q, sSmallCoeffs);
  rS.INTT(sSmallCoeffs, sSmallCoeffs);
  ring::Poly emb = rL.NewPoly();
  for (int k = 0; k < rS.N(); k++)
    emb.Coeffs[0][static_cast<size_t>(2 * k)] = sSmallCoeffs.Coeffs[0][static_cast<size_t>(k)];
  rlwe::SecretKey skEmb = rlwe::NewSecretKey(pLarge);
  rL.NTT(emb, skEmb.Value.Q);
  rL.MForm(skEmb.Value.Q, skEmb.Value.Q);

  rlwe::Evaluator eval(pLarge);
  std::mt19937_64 g(3);
  {  // down
    rlwe::EvaluationKey evk = kLarge.GenEvaluationKeyNew(*skLarge, skEmb, testutil::EvkParams(10));
    ring::Poly m = testutil::RandomSmallPoly(rL, g, 1 << 30);
    rlwe::Ciphertext ct = EncryptCoeffs(pLarge, rlwe::NewEncryptor(pLarge, skLarge), m, 0);
    ring::Poly even = rS.NewPoly();
    for (int k = 0; k < rS.N(); k++) even.Coeffs[0][static_cast<size_t>(k)] = m.Coeffs[0][static_cast<size_t>(2 * k)];
    for (bool ntt : {true, false}) {
      if (!ntt) toCoefficients(rL, ct);
      rlwe::Ciphertext out = rlwe::NewCiphertext(pSmall, 1, 0);
      eval.ApplyEvaluationKey(ct, evk, out);
      EXPECT_EQ(out.IsNTT(), ntt);
      EXPECT_LT(MaxDiff(rS, Phase(pSmall, out, *skSmall), even), 1u << 26) << ntt;
      EXPECT_GT(MaxDiff(rS, Phase(pSmall, out, *skSmall), m), 1u << 28);  // not the first half of m
    }
  }
  {  // up
    rlwe::EvaluationKey evk = kLarge.GenEvaluationKeyNew(skEmb, *skLarge, testutil::EvkParams(10));
    ring::Poly m = testutil::RandomSmallPoly(rS, g, 1 << 30);
    rlwe::Ciphertext ct = EncryptCoeffs(pSmall, rlwe::NewEncryptor(pSmall, skSmall), m, 0);
    ring::Poly spread = rL.NewPoly();
    for (int k = 0; k < rS.N(); k++) spread.Coeffs[0][static_cast<size_t>(2 * k)] = m.Coeffs[0][static_cast<size_t>(k)];
    for (bool ntt : {true, false}) {
      if (!ntt) toCoefficients(rS, ct);
      rlwe::Ciphertext out = rlwe::NewCiphertext(pLarge, 1, 0);
      for (auto& r : out.Value[0].Coeffs) r[1] = 77;  // stale content must not leak into the result
      eval.ApplyEvaluationKey(ct, evk, out);
      EXPECT_EQ(out.IsNTT(), ntt);
      EXPECT_LT(MaxDiff(rL, Phase(pLarge, out, *skLarge), spread), 1u << 26) << ntt;
    }
  }
}

TEST(KeySwitch, Errors) {
  rlwe::Parameters params = MakeParams(10, {288230376151388161ULL});
  rlwe::Parameters p12 = MakeParams(11, {288230376151388161ULL});
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  rlwe::SecretKey sk = kgen.GenSecretKeyNew();
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(sk, sk, testutil::EvkParams(10));
  rlwe::Evaluator eval(params);
  rlwe::Ciphertext ct2 = rlwe::NewCiphertext(params, 2, 0);
  rlwe::Ciphertext ct1 = rlwe::NewCiphertext(params, 1, 0);
  try {
    eval.ApplyEvaluationKey(ct2, evk, ct1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot ApplyEvaluationKey: input and output Ciphertext must be of degree 1");
  }
  rlwe::Ciphertext big = rlwe::NewCiphertext(p12, 1, 0);
  try {
    eval.ApplyEvaluationKey(ct1, evk, big);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot ApplyEvaluationKey: opOut ring degree does not match evaluator params ring degree");
  }
  try {
    eval.ApplyEvaluationKey(big, evk, ct1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot ApplyEvaluationKey: ctIn ring degree does not match evaluator params ring degree");
  }
  try {
    eval.Relinearize(ct1, ct1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot relinearize: ctIn.Degree() should be 2 but is 1");
  }
}

// A degree-2 ciphertext (c0, c1, c2) relinearizes to a degree-1 ciphertext
// whose phase is c0 + c1·s + c2·s² up to the key's noise.
TEST(KeySwitch, Relinearize) {
  for (size_t ci : {size_t{0}, size_t{3}}) {
    const ParamCase c = Cases()[ci];
    rlwe::Parameters params = MakeParams(c);
    rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
    auto sk = testutil::Share(kgen.GenSecretKeyNew());
    auto rlk = std::make_shared<const rlwe::RelinearizationKey>(
        kgen.GenRelinearizationKeyNew(*sk, testutil::EvkParams(c.base2)));
    auto keys = rlwe::NewMemEvaluationKeySet(rlk, {});
    rlwe::Evaluator eval(params, keys);
    const int level = params.MaxLevelQ();
    const ring::Ring rQ = params.RingQ().AtLevel(level);
    std::mt19937_64 g(4);
    ring::Poly m = testutil::RandomSmallPoly(rQ, g, 1 << 20);
    rlwe::Ciphertext ct = EncryptCoeffs(params, rlwe::NewEncryptor(params, sk), m, level);
    ct.Resize(2, level);
    ring::Poly c2 = testutil::RandomSmallPoly(rQ, g, 1 << 25);
    rQ.NTT(c2, ct.Value[2]);
    // expected = m + c2·s² (coefficient form)
    ring::Poly s2 = rQ.NewPoly();
    rQ.MulCoeffsMontgomery(ct.Value[2], sk->Value.Q, s2);
    rQ.MulCoeffsMontgomery(s2, sk->Value.Q, s2);
    rQ.INTT(s2, s2);
    rQ.Add(s2, m, s2);
    rlwe::Ciphertext out = rlwe::NewCiphertext(params, 1, level);
    eval.Relinearize(ct, out);
    ASSERT_EQ(out.Degree(), 1);
    EXPECT_LT(MaxDiff(rQ, Phase(params, out, *sk), s2), c.noiseBound) << c.name;
    eval.Relinearize(ct, ct);  // in place
    EXPECT_EQ(ct.Degree(), 1);
    EXPECT_TRUE(ct.Equal(out));
  }
}

// Coefficient-form ring switching: known small case (N 16 -> 8 and back).
TEST(KeySwitch, SwitchCiphertextRingDegreeCoefficients) {
  rlwe::Parameters p16 = MakeParams(4, {12289});
  rlwe::Parameters p8 = MakeParams(4, {12289});
  rlwe::Ciphertext a = rlwe::NewCiphertext(p16, 1, 0);
  for (size_t i = 0; i < 2; i++)
    for (size_t k = 0; k < 16; k++) a.Value[i].Coeffs[0][k] = 100 * i + k;
  rlwe::Ciphertext b;
  b.MetaData = std::make_shared<rlwe::MetaData>();
  b.Value = {ring::NewPoly(8, 0), ring::NewPoly(8, 0)};
  rlwe::SwitchCiphertextRingDegree(a, b);
  for (size_t i = 0; i < 2; i++)
    for (size_t k = 0; k < 8; k++) EXPECT_EQ(b.Value[i].Coeffs[0][k], 100 * i + 2 * k);
  rlwe::Ciphertext c = rlwe::NewCiphertext(p16, 1, 0);
  rlwe::SwitchCiphertextRingDegree(b, c);
  for (size_t i = 0; i < 2; i++)
    for (size_t k = 0; k < 16; k++) EXPECT_EQ(c.Value[i].Coeffs[0][k], k % 2 == 0 ? 100 * i + k : 0);
}

}  // namespace
}  // namespace zelkfhe
