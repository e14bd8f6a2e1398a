// Evaluator shell: key-set ownership, WithKey, output initialisation, and the
// P-less corner cases (overflow margin of an absent P chain, Q-only elements).
#include "core/rlwe/evaluator.h"

#include <gtest/gtest.h>

#include "core/rlwe/decryptor.h"
#include "rgsw/test_util.h"
#include "utils/errors.h"

namespace zelkfhe {
namespace {

using testutil::MakeParams;

// The evaluator shares ownership of the key set it uses: dropping every other
// reference leaves it alive and usable.
TEST(Evaluator, KeepsItsKeySetAlive) {
  rlwe::Parameters params = MakeParams(10, {134215681});
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto sk = testutil::Share(kgen.GenSecretKeyNew());
  std::vector<std::shared_ptr<const rlwe::GaloisKey>> gks = {
      std::make_shared<const rlwe::GaloisKey>(kgen.GenGaloisKeyNew(5, *sk, testutil::EvkParams(7)))};
  auto keys = rlwe::NewMemEvaluationKeySet(nullptr, gks);
  gks.clear();
  std::weak_ptr<rlwe::MemEvaluationKeySet> weak = keys;
  rlwe::Evaluator base(params);
  rlwe::Evaluator eval = base.WithKey(keys);
  keys.reset();
  ASSERT_FALSE(weak.expired());
  std::mt19937_64 g(1);
  ring::Poly m = testutil::RandomSmallPoly(params.RingQ(), g, 100);
  rlwe::Ciphertext ct = testutil::EncryptCoeffs(params, rlwe::NewEncryptor(params, sk), m, 0);
  eval.Automorphism(ct, 5, ct);
  ring::Poly want = params.RingQ().NewPoly();
  params.RingQ().Automorphism(m, 5, want);
  EXPECT_LT(testutil::MaxDiff(params.RingQ(), testutil::Phase(params, ct, *sk), want), 1u << 21);
  // The derived evaluator shares the index cache; the base has no key set.
  EXPECT_EQ(base.IndexCache(), eval.IndexCache());
  EXPECT_EQ(base.EvaluationKeySetPtr(), nullptr);
  eval = rlwe::Evaluator(params);
  EXPECT_TRUE(weak.expired());
  EXPECT_THROW(eval.WithKey(nullptr), FatalError);
}

TEST(Evaluator, OverflowMarginOfAbsentPChainIsMinusOne) {
  rlwe::Parameters params = MakeParams(10, {134215681});
  EXPECT_EQ(params.PiOverflowMargin(0), -1);
  EXPECT_EQ(params.PiOverflowMargin(-1), -1);  // no fatal stop for an absent chain
  EXPECT_EQ(params.QiOverflowMargin(0), static_cast<int64_t>(18446744073709551616.0 / 134215681.0));
}

// A Q-only element that is not a Ciphertext, encrypted with a public key on
// parameters without P, decrypts to zero (no-P path).
TEST(Evaluator, QOnlyElementWithoutPTakesNoPPath) {
  rlwe::Parameters params = MakeParams(10, {134215681});
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto [sk, pk] = kgen.GenKeyPairNew();
  auto skp = testutil::Share(sk);
  rlwe::Encryptor enc = rlwe::NewEncryptor(params, std::make_shared<const rlwe::PublicKey>(pk));
  rlwe::Element<ring::Poly> el = rlwe::NewElement(params, 1, 0);
  el.MetaData->IsNTT = true;
  enc.EncryptZero(el);
  rlwe::Ciphertext ct(el);
  ring::Poly zero = params.RingQ().NewPoly();
  EXPECT_LT(testutil::MaxDiff(params.RingQ(), testutil::Phase(params, ct, *skp), zero), 1u << 16);
}

TEST(Evaluator, InitOutputErrors) {
  rlwe::Parameters params = MakeParams(10, {134215681});
  rlwe::Evaluator eval(params);
  rlwe::Element<ring::Poly> pt0 = rlwe::NewElement(params, 0, 0);
  rlwe::Element<ring::Poly> pt1 = rlwe::NewElement(params, 0, 0);
  rlwe::Element<ring::Poly> ct = rlwe::NewElement(params, 1, 0);
  rlwe::Element<ring::Poly> out = rlwe::NewElement(params, 2, 0);
  auto expectError = [](auto&& f, const char* msg) {
    try {
      f();
      FAIL() << msg;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  };
  expectError([&] { eval.InitOutputBinaryOp(&pt0, &pt1, 2, &out); }, "op0 and op1 cannot be both plaintexts");
  expectError([&] { eval.InitOutputBinaryOp(&ct, nullptr, 2, &out); }, "op0, op1 and opOut cannot be nil");
  expectError([&] { eval.InitOutputBinaryOp(&ct, &ct, 1, &out); }, "op0 and op1 total degree cannot exceed 1 but is 2");
  auto [degree, level] = eval.InitOutputBinaryOp(&ct, &pt0, 2, &out);
  EXPECT_EQ(degree, 2);
  EXPECT_EQ(level, 0);
  ct.MetaData->IsNTT = !params.NTTFlag();
  expectError([&] { eval.InitOutputUnaryOp(&ct, &out); }, "op0.IsNTT() != true");
}

}  // namespace
}  // namespace zelkfhe
