// Gadget product: known answers for cx = 0 and cx = 1, agreement of the plain
// 64-bit and the Montgomery accumulations, hoisting, and error texts.
#include <gtest/gtest.h>

#include "core/rlwe/evaluator.h"
#include "core/rlwe/evaluator_workspace.h"
#include "core/rlwe/gadget_product_core.h"
#include "rgsw/test_util.h"
#include "utils/errors.h"

namespace zelkfhe {
namespace {

using testutil::MakeParams;
using testutil::MaxDiff;
using testutil::Phase;

class GadgetProductTest : public ::testing::TestWithParam<testutil::ParamCase> {};

// With a key from s1 to s2: cx = 0 gives exactly (0, 0); cx = 1 gives an
// encryption of s1 under s2 (noise of the key, divided by P when present).
TEST_P(GadgetProductTest, ZeroAndOne) {
  const testutil::ParamCase& c = GetParam();
  rlwe::Parameters params = MakeParams(c);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  rlwe::SecretKey s1 = kgen.GenSecretKeyNew();
  rlwe::SecretKey s2 = kgen.GenSecretKeyNew();
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(s1, s2, testutil::EvkParams(c.base2));
  rlwe::Evaluator eval(params);
  const int level = params.MaxLevelQ();
  const ring::Ring rQ = params.RingQ().AtLevel(level);

  rlwe::Ciphertext ct = rlwe::NewCiphertext(params, 1, level);
  ring::Poly zero = rQ.NewPoly();
  eval.GadgetProduct(level, zero, evk, ct);
  for (const auto& p : ct.Value)
    for (int u = 0; u <= level; u++)
      for (uint64_t x : p.Coeffs[static_cast<size_t>(u)]) ASSERT_EQ(x, 0u);

  ring::Poly one = rQ.NewPoly();
  for (int u = 0; u <= level; u++) one.Coeffs[static_cast<size_t>(u)][0] = 1;
  rQ.NTT(one, one);
  eval.GadgetProduct(level, one, evk, ct);
  ring::Poly s1c = rQ.NewPoly();
  rQ.IMForm(s1.Value.Q, s1c);
  rQ.INTT(s1c, s1c);
  // The key entries' noise (a few units), or after the division by P the
  // rounding of both polynomials (r0 + r1·s, |r| <= 1/2).
  const uint64_t bound = c.P.empty() ? 64 : 128;
  EXPECT_LT(MaxDiff(rQ, Phase(params, ct, s2), s1c), bound) << c.name;
}

// A coefficient-form output (cx read as coefficients) is the inverse
// transform of the NTT-form result, on every path (incl. the mod-down of the
// P paths in the coefficient domain).
TEST_P(GadgetProductTest, CoefficientFormMatchesNTTForm) {
  const testutil::ParamCase& c = GetParam();
  rlwe::Parameters params = MakeParams(c);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  rlwe::SecretKey s1 = kgen.GenSecretKeyNew();
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(s1, kgen.GenSecretKeyNew(), testutil::EvkParams(c.base2));
  rlwe::Evaluator eval(params);
  const int level = params.MaxLevelQ();
  const ring::Ring rQ = params.RingQ().AtLevel(level);
  std::mt19937_64 g(12);
  ring::Poly x = testutil::RandomSmallPoly(rQ, g, 1 << 30);
  ring::Poly xNTT = rQ.NewPoly();
  rQ.NTT(x, xNTT);
  rlwe::Ciphertext a = rlwe::NewCiphertext(params, 1, level);
  rlwe::Ciphertext b = rlwe::NewCiphertext(params, 1, level);
  b.MetaData->IsNTT = false;
  eval.GadgetProduct(level, xNTT, evk, a);
  eval.GadgetProduct(level, x, evk, b);
  rQ.NTT(b.Value[0], b.Value[0]);
  rQ.NTT(b.Value[1], b.Value[1]);
  EXPECT_TRUE(rQ.Equal(a.Value[0], b.Value[0]) && rQ.Equal(a.Value[1], b.Value[1])) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Sets, GadgetProductTest, ::testing::ValuesIn(testutil::Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(GadgetProduct, Lazy64Bound) {
  struct Row {
    uint64_t q;
    int columns, products;
    bool exact;
  } rows[] = {
      {134215681, 4, 2, true},  // gate set 0: 2·4 products of 27-bit values
      {134215681, 4, 1, true},  // its automorphism key switch
      {288230376151388161ULL, 6, 2, false},
      {(1ULL << 30) - 1, 1, 2, true},  // 16·q² just below 2^64
      {(1ULL << 30) + 1, 1, 2, false},
      {759207937, 2, 2, true},  // 32·q² < 2^64
      {1073707009, 2, 2, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(rlwe::Evaluator::Lazy64GadgetProductIsExact(r.q, r.columns, r.products), r.exact) << r.q;
}

// The plain 64-bit accumulation and the Montgomery accumulation give the same
// words, for the gate set and for a modulus at the edge of the bound
// (16·q² = 0.99994·2^64).
TEST(GadgetProduct, Lazy64MatchesMontgomeryNearTheLimit) {
  struct Case {
    uint64_t q;
    int w;
  } cases[] = {{134215681, 7}, {1073707009, 0}};
  for (const Case& c : cases) {
    rlwe::Parameters params = MakeParams(10, {c.q});
    rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
    rlwe::SecretKey s1 = kgen.GenSecretKeyNew();
    rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(s1, kgen.GenSecretKeyNew(), testutil::EvkParams(c.w));
    std::mt19937_64 g(c.q);
    const int N = params.N();
    ring::Poly x = ring::NewPoly(N, 0);
    for (auto& v : x.Coeffs[0]) v = g() % c.q;
    x.Coeffs[0][0] = c.q - 1;  // largest residue, largest digits
    rlwe::detail::Workspace ws(N, 1, 0);
    ring::Poly out[2][2] = {{ring::NewPoly(N, 0), ring::NewPoly(N, 0)}, {ring::NewPoly(N, 0), ring::NewPoly(N, 0)}};
    for (int mode = 0; mode < 2; mode++) {
      const uint64_t* in[1] = {x.Coeffs[0].data()};
      uint64_t* o0[1] = {out[mode][0].Coeffs[0].data()};
      uint64_t* o1[1] = {out[mode][1].Coeffs[0].data()};
      rlwe::detail::BitDecompJob job;
      job.in[0] = in;
      job.g[0] = &evk;
      job.outQ[0] = o0;
      job.outQ[1] = o1;
      job.allowLazy64 = mode == 0;
      EXPECT_EQ(rlwe::detail::BitDecompUsesLazy64(params, job), mode == 0);
      rlwe::detail::RunBitDecomp(params, job, ws);
    }
    EXPECT_TRUE(out[0][0].Equal(out[1][0])) << c.q;
    EXPECT_TRUE(out[0][1].Equal(out[1][1])) << c.q;
  }
}

// Hoisted product (decomposition made once) equals the plain product.
TEST(GadgetProduct, HoistedEqualsPlain) {
  testutil::ParamCase c = testutil::Cases()[5];
  rlwe::Parameters params = MakeParams(c);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  rlwe::SecretKey s1 = kgen.GenSecretKeyNew();
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(s1, kgen.GenSecretKeyNew(), testutil::EvkParams(0));
  rlwe::Evaluator eval(params);
  const int levelQ = params.MaxLevelQ();
  const int levelP = params.MaxLevelP();
  std::mt19937_64 g(11);
  ring::Poly x = testutil::RandomSmallPoly(params.RingQ(), g, 1 << 30);
  params.RingQ().NTT(x, x);
  std::vector<ringqp::Poly> dec;
  for (int i = 0; i < params.BaseRNSDecompositionVectorSize(levelQ, levelP); i++)
    dec.push_back(ringqp::NewPoly(params.N(), levelQ, levelP));
  eval.DecomposeNTT(levelQ, levelP, levelP + 1, x, true, dec);
  rlwe::Ciphertext a = rlwe::NewCiphertext(params, 1, levelQ);
  rlwe::Ciphertext b = rlwe::NewCiphertext(params, 1, levelQ);
  eval.GadgetProduct(levelQ, x, evk, a);
  eval.GadgetProductHoisted(levelQ, dec, evk, b);
  EXPECT_TRUE(a.Equal(b));
}

TEST(GadgetProduct, Errors) {
  testutil::ParamCase c = testutil::Cases()[3];  // one P modulus
  rlwe::Parameters params = MakeParams(c);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  rlwe::SecretKey s = kgen.GenSecretKeyNew();
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(s, s, testutil::EvkParams(0));
  rlwe::EvaluationKey evk2 = kgen.GenEvaluationKeyNew(s, s, testutil::EvkParams(16));
  rlwe::Evaluator eval(params);
  ring::Poly x = params.RingQ().NewPoly();
  rlwe::Element<ringqp::Poly> noP(std::make_shared<rlwe::MetaData>(),
                                  {ringqp::NewPoly(params.N(), 1, -1), ringqp::NewPoly(params.N(), 1, -1)});
  noP.MetaData->IsNTT = true;
  try {
    eval.GadgetProductLazy(1, x, evk, noP);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ctQP.LevelP()=-1 < gadgetCt.LevelP()=0");
  }
  std::vector<ringqp::Poly> dec;
  try {
    eval.GadgetProductHoistedLazy(1, dec, evk2, noP);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "method is unsupported for BaseTwoDecomposition != 0");
  }
}

}  // namespace
}  // namespace zelkfhe
