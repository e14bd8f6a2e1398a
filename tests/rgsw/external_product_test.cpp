// External product on its three paths.
#include <gtest/gtest.h>

#include "core/rgsw/encryptor.h"
#include "core/rgsw/evaluator.h"
#include "rgsw/test_util.h"
#include "utils/cpu.h"
#include "utils/errors.h"

namespace zelkfhe {
namespace {

using testutil::MakeParams;
using testutil::MaxDiff;
using testutil::Phase;

// RGSW encryption of X^s from a plaintext in NTT form, not Montgomery (as the
// blind-rotation key generation gives it).
rgsw::Ciphertext EncryptMonomial(const rlwe::Parameters& params, const rgsw::Encryptor& enc, int s, int base2) {
  // The monomial starts as the constant 1, which has residue 1 modulo each q, so coefficient 0 is
  // set in every row. MultByMonomial then moves it to X^s while still in coefficient form, before
  // the NTT.
  const ring::Ring& rQ = params.RingQ();
  rlwe::Plaintext pt = rlwe::NewPlaintext(params, params.MaxLevelQ());
  ring::Poly one = rQ.NewPoly();
  for (int u = 0; u <= rQ.Level(); u++) one.Coeffs[static_cast<size_t>(u)][0] = 1;
  rQ.MultByMonomial(one, s, pt.Value);
  rQ.NTT(pt.Value, pt.Value);
  // The encryptor picks its conversions from these two flags, so they must describe pt.Value
  // exactly: transformed by the NTT above, never multiplied by the Montgomery factor.
  pt.MetaData->IsNTT = true;
  pt.MetaData->IsMontgomery = false;
  rgsw::Ciphertext ct = rgsw::NewCiphertext(params, params.MaxLevelQ(), params.MaxLevelP(), base2);
  enc.Encrypt(pt, ct);
  return ct;
}

// One run of MultipliesByMonomial: a parameter set, the path forced on it, and whether the
// automatic choice should land on that same path.
struct PathCase {
  testutil::ParamCase set;
  rgsw::ExternalProductPath path;
  bool selected;  // the path ExternalProduct picks for this set
};

std::vector<PathCase> PathCases() {
  auto c = testutil::Cases();
  using P = rgsw::ExternalProductPath;
  // The first set runs twice, since it also fits the general path although the automatic choice is
  // Lazy64. SinglePAndBitDecomp covers sets with no P modulus (c[1], c[2]) as well as those with
  // one (c[3], c[4]); only c[5], with two P moduli, goes to MultipleP.
  return {{c[0], P::Lazy64, true},
          {c[0], P::SinglePAndBitDecomp, false},
          {c[1], P::SinglePAndBitDecomp, true},
          {c[2], P::SinglePAndBitDecomp, true},
          {c[3], P::SinglePAndBitDecomp, true},
          {c[4], P::SinglePAndBitDecomp, true},
          {c[5], P::MultipleP, true}};
}

class ExternalProductTest : public ::testing::TestWithParam<PathCase> {};

// Enc(m) ⊡ RGSW(X^s) decrypts to m·X^s for s = -1, 0, 1; in place equals out
// of place; opOut's metadata is not touched.
TEST_P(ExternalProductTest, MultipliesByMonomial) {
  const PathCase& pc = GetParam();
  rlwe::Parameters params = MakeParams(pc.set);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto sk = testutil::Share(kgen.GenSecretKeyNew());
  rgsw::Encryptor enc = rgsw::NewEncryptor(params, sk);
  rgsw::Evaluator eval(params);
  const int level = params.MaxLevelQ();
  const ring::Ring& rQ = params.RingQ();
  std::mt19937_64 g(5);
  ring::Poly m = testutil::RandomSmallPoly(rQ, g, 1 << 20);
  rlwe::Ciphertext ct = testutil::EncryptCoeffs(params, enc, m, level);
  for (int s : {-1, 0, 1}) {
    rgsw::Ciphertext key = EncryptMonomial(params, enc, s, pc.set.base2);
    // Compares two booleans, so a false entry is checked too: for q27_w7 forced onto
    // SinglePAndBitDecomp the automatic choice must be something else.
    EXPECT_EQ(eval.SelectExternalProductPath(key) == pc.path, pc.selected);
    rlwe::Ciphertext out = rlwe::NewCiphertext(params, 1, level);
    out.MetaData->IsMontgomery = true;  // a marker: must survive
    eval.ExternalProductOnPath(ct, key, out, pc.path);
    EXPECT_TRUE(out.MetaData->IsMontgomery);
    out.MetaData->IsMontgomery = false;
    ring::Poly want = rQ.NewPoly();
    // m is in coefficient form and Phase returns coefficient form, so the expected product is
    // built there without any NTT.
    rQ.MultByMonomial(m, s, want);
    EXPECT_LT(MaxDiff(rQ, Phase(params, out, *sk), want), 2 * pc.set.noiseBound) << pc.set.name << " s=" << s;
    // MaxDiff reduces its inputs modulo q itself and would accept an unreduced word, so full
    // reduction of the output has to be checked separately.
    for (int u = 0; u <= level; u++)
      for (uint64_t x : out.Value[0].Coeffs[static_cast<size_t>(u)]) ASSERT_LT(x, rQ.SubRingAt(u).Modulus);
    // Works on a copy because ct is the input again for the next s.
    rlwe::Ciphertext inPlace = ct.CopyNew();
    eval.ExternalProductOnPath(inPlace, key, inPlace, pc.path);
    EXPECT_TRUE(rQ.Equal(inPlace.Value[0], out.Value[0]) && rQ.Equal(inPlace.Value[1], out.Value[1]));
  }
}

// The path number is part of the name because q27_w7 occurs twice and gtest requires unique names,
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, ExternalProductTest, ::testing::ValuesIn(PathCases()), [](const auto& info) {
  return info.param.set.name + "_path" + std::to_string(static_cast<int>(info.param.path));
});

// The plain 64-bit path and the Montgomery path give the same words, for the
// gate set and at the edge of the bound (q = 1073707009, w = 0: 16·q² is
// 0.99994·2^64); an RGSW encryption of 0 gives an encryption of 0.
TEST(ExternalProduct, PathsAgreeNearTheLimit) {
  // The first modulus is below 2^27, so 16·q² stays under 2^58, far from the limit; the second
  // nearly fills 64 bits.
  struct Case {
    uint64_t q;
    int w;
  } cases[] = {{134215681, 7}, {1073707009, 0}};
  for (const Case& c : cases) {
    rlwe::Parameters params = MakeParams(10, {c.q});
    rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
    auto sk = testutil::Share(kgen.GenSecretKeyNew());
    rgsw::Encryptor enc = rgsw::NewEncryptor(params, sk);
    rgsw::Evaluator eval(params);
    // Uniform residues rather than a real encryption: the two paths are compared word for word, so
    // nothing has to decrypt. One coefficient is then forced to q - 1, the largest residue.
    rlwe::Ciphertext ct = rlwe::NewCiphertext(params, 1, 0);
    std::mt19937_64 g(c.q);
    for (auto& p : ct.Value)
      for (auto& x : p.Coeffs[0]) x = g() % c.q;
    ct.Value[1].Coeffs[0][0] = c.q - 1;
    rgsw::Ciphertext key = EncryptMonomial(params, enc, 1, c.w);
    // An assertion, because forcing Lazy64 on a key that does not fit it throws.
    ASSERT_EQ(eval.SelectExternalProductPath(key), rgsw::ExternalProductPath::Lazy64) << c.q;
    rlwe::Ciphertext a = rlwe::NewCiphertext(params, 1, 0);
    rlwe::Ciphertext b = rlwe::NewCiphertext(params, 1, 0);
    eval.ExternalProductOnPath(ct, key, a, rgsw::ExternalProductPath::Lazy64);
    eval.ExternalProductOnPath(ct, key, b, rgsw::ExternalProductPath::SinglePAndBitDecomp);
    EXPECT_TRUE(a.Value[0].Equal(b.Value[0]) && a.Value[1].Equal(b.Value[1])) << c.q;

    // Level -1 for P means no P modulus, matching params; the null plaintext below asks for an
    // encryption of zero.
    rgsw::Ciphertext zeroKey = rgsw::NewCiphertext(params, 0, -1, c.w);
    enc.Encrypt(nullptr, zeroKey);
    if (c.w == 0) continue;  // a whole-residue digit makes the noise as large as q
    rlwe::Ciphertext fresh =
        testutil::EncryptCoeffs(params, enc, testutil::RandomSmallPoly(params.RingQ(), g, 1000), 0);
    eval.ExternalProduct(fresh, zeroKey, a);
    EXPECT_LT(MaxDiff(params.RingQ(), Phase(params, a, *sk), params.RingQ().NewPoly()), 1u << 21);
  }
}

// With q close to 2^58, 16·q² is about 2^120, far too large for Lazy64, and without P moduli
// MultipleP does not apply either. The key is left unencrypted, as its shape alone must lead to
// the refusal.
TEST(ExternalProduct, WrongPathIsFatal) {
  rlwe::Parameters params = MakeParams(11, {288230376151388161ULL});
  rgsw::Evaluator eval(params);
  rgsw::Ciphertext key = rgsw::NewCiphertext(params, 0, -1, 10);
  rlwe::Ciphertext ct = rlwe::NewCiphertext(params, 1, 0);
  EXPECT_THROW(eval.ExternalProductOnPath(ct, key, ct, rgsw::ExternalProductPath::Lazy64), FatalError);
  EXPECT_THROW(eval.ExternalProductOnPath(ct, key, ct, rgsw::ExternalProductPath::MultipleP), FatalError);
  // An RGSW ciphertext of a smaller ring is refused, not read out of bounds.
  rgsw::Ciphertext small = rgsw::NewCiphertext(MakeParams(10, {288230376151388161ULL}), 0, -1, 10);
  // Same modulus and digit width, but N is 1024 against the evaluator's 2048, so the ring degree
  // is the only mismatch.
  EXPECT_THROW(eval.ExternalProduct(ct, small, ct), FatalError);
}

}  // namespace
}  // namespace zelkfhe

namespace zelkfhe {
namespace {

// Every dispatch level gives the words of the portable path, for the
// external product and the automorphism key switch.
TEST(ExternalProduct, SimdLevelsAgreeWithPortablePath) {
  const auto cases = testutil::Cases();
  // A 27-bit set, a 58-bit set and a two-modulus set with one P, so both Lazy64 and
  // SinglePAndBitDecomp run at each level.
  for (size_t ci : {size_t{0}, size_t{1}, size_t{4}}) {
    const testutil::ParamCase& c = cases[ci];
    rlwe::Parameters params = MakeParams(c);
    rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
    auto sk = testutil::Share(kgen.GenSecretKeyNew());
    rgsw::Encryptor enc = rgsw::NewEncryptor(params, sk);
    // Automorphism by 5 below needs the Galois key for exactly that element.
    std::vector<std::shared_ptr<const rlwe::GaloisKey>> gks = {
        std::make_shared<const rlwe::GaloisKey>(kgen.GenGaloisKeyNew(5, *sk, testutil::EvkParams(c.base2)))};
    rgsw::Evaluator eval(params, rlwe::NewMemEvaluationKeySet(nullptr, gks));
    std::mt19937_64 g(ci);
    const int level = params.MaxLevelQ();
    rlwe::Ciphertext ct =
        testutil::EncryptCoeffs(params, enc, testutil::RandomSmallPoly(params.RingQ(), g, 1 << 20), level);
    rgsw::Ciphertext key = EncryptMonomial(params, enc, 1, c.base2);
    std::vector<rlwe::Ciphertext> res;
    const utils::SimdLevel top = utils::DetectedSimdLevel();
    // Level 0 runs first and its two results become the reference. Inputs and keys are made once,
    // outside the loop, so the level is the only thing that changes.
    for (int l = 0; l <= static_cast<int>(top); l++) {
      utils::SetSimdLevel(static_cast<utils::SimdLevel>(l));
      rlwe::Ciphertext a = rlwe::NewCiphertext(params, 1, level);
      rlwe::Ciphertext b = rlwe::NewCiphertext(params, 1, level);
      eval.ExternalProduct(ct, key, a);
      eval.Automorphism(ct, 5, b);
      res.push_back(a);
      res.push_back(b);
    }
    // The chosen level outlasts this loop, so the detected one is put back before the next set and
    // later tests.
    utils::SetSimdLevel(top);
    // Even entries are external products and odd ones automorphisms, so i % 2 finds the level 0
    // result of the same kind: entry 5, the automorphism at level 2, is compared with entry 1.
    for (size_t i = 2; i < res.size(); i++) EXPECT_TRUE(res[i].Equal(res[i % 2])) << c.name << " " << i;
  }
}

}  // namespace
}  // namespace zelkfhe
