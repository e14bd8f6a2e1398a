// Galois automorphisms with key switching, the index cache and its
// concurrency, and the hoisted variants.
#include <gtest/gtest.h>

#include <thread>

#include "core/rlwe/evaluator.h"
#include "rgsw/test_util.h"
#include "utils/errors.h"

namespace zelkfhe {
namespace {

using testutil::EncryptCoeffs;
using testutil::MakeParams;
using testutil::MaxDiff;
using testutil::Phase;

// Everything one test case needs around an evaluator. The elements are kept beside the keys so
// that a test loops over exactly those for which a key was generated.
struct KeySetup {
  rlwe::Parameters params;
  std::shared_ptr<const rlwe::SecretKey> sk;
  std::shared_ptr<rlwe::MemEvaluationKeySet> keys;
  std::vector<uint64_t> galEls;
};

// The Galois elements blind rotation uses: 5^1 … 5^10 and 2N - 5.
std::vector<uint64_t> BlindRotationElements(const rlwe::Parameters& p) {
  // The order is the order of the keys later. With N = 1024 the last element is 2043, which is -5
  // modulo 2N and so stands for the automorphism X → X^-5.
  std::vector<uint64_t> g;
  for (int k = 1; k <= 10; k++) g.push_back(p.GaloisElement(k));
  g.push_back(2 * static_cast<uint64_t>(p.N()) - 5);
  return g;
}

// Builds parameters, one fresh secret key and one Galois key per element, all from the same key
// generator. A null els selects the blind-rotation list; otherwise the list is copied, so the
// caller's vector need not outlive the call.
KeySetup MakeSetup(const testutil::ParamCase& c, const std::vector<uint64_t>* els = nullptr) {
  KeySetup s;
  s.params = MakeParams(c);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(s.params);
  s.sk = testutil::Share(kgen.GenSecretKeyNew());
  s.galEls = els ? *els : BlindRotationElements(s.params);
  std::vector<std::shared_ptr<const rlwe::GaloisKey>> gks;
  for (uint64_t g : s.galEls)
    gks.push_back(
        std::make_shared<const rlwe::GaloisKey>(kgen.GenGaloisKeyNew(g, *s.sk, testutil::EvkParams(c.base2))));
  // The null first argument leaves the set without a relinearization key; automorphisms use Galois
  // keys only.
  s.keys = rlwe::NewMemEvaluationKeySet(nullptr, gks);
  return s;
}

// The fixture holds no state: each parameter case generates its own keys inside the test body.
class AutomorphismTest : public ::testing::TestWithParam<testutil::ParamCase> {};

// Every blind-rotation element (fewer on the larger sets, to keep the run
// short): the result decrypts to m(X^galEl) within the noise bound, in place
// equals out of place.
TEST_P(AutomorphismTest, DecryptsToPermutedMessage) {
  const testutil::ParamCase& c = GetParam();
  // The elements depend on N, so the parameters are needed before the setup exists; MakeSetup
  // builds its own from the same case.
  rlwe::Parameters p0 = MakeParams(c);
  std::vector<uint64_t> els = BlindRotationElements(p0);
  // One small power, one larger power and the negative element remain when N exceeds 1024 or Q has
  // several moduli, where each key costs more to generate and apply.
  if (c.logN > 10 || c.Q.size() > 1) els = {p0.GaloisElement(1), p0.GaloisElement(7), 2 * uint64_t(p0.N()) - 5};
  KeySetup s = MakeSetup(c, &els);
  rlwe::Evaluator eval(s.params, s.keys);
  const int level = s.params.MaxLevelQ();
  const ring::Ring rQ = s.params.RingQ().AtLevel(level);
  std::mt19937_64 g(7);
  ring::Poly m = testutil::RandomSmallPoly(rQ, g, 1 << 20);
  rlwe::Ciphertext ct = EncryptCoeffs(s.params, rlwe::NewEncryptor(s.params, s.sk), m, level);
  for (uint64_t galEl : s.galEls) {
    // This lookup comes before the first use of galEl, so a table found here cannot have been
    // added by the Automorphism call below.
    EXPECT_FALSE(eval.AutomorphismIndex(galEl).empty()) << "table built at construction";
    rlwe::Ciphertext out = rlwe::NewCiphertext(s.params, 1, level);
    eval.Automorphism(ct, galEl, out);
    ring::Poly want = rQ.NewPoly();
    // The expected value comes from permuting the unencrypted coefficients, independent of the key
    // switch under test. The phase still carries noise, hence a bound and not equality.
    rQ.Automorphism(m, galEl, want);
    EXPECT_LT(MaxDiff(rQ, Phase(s.params, out, *s.sk), want), c.noiseBound) << c.name << " galEl " << galEl;
    // A copy keeps ct intact for the next element. With input and output the same object, an
    // evaluator that overwrote a polynomial before its last read would give a different result
    // here.
    rlwe::Ciphertext inPlace = ct.CopyNew();
    eval.Automorphism(inPlace, galEl, inPlace);
    EXPECT_TRUE(inPlace.Equal(out)) << galEl;
  }
}

// The generator takes the case name as the test suffix, so names must be unique and made of
// characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(Sets, AutomorphismTest, ::testing::ValuesIn(testutil::Cases()),
                         [](const auto& info) { return info.param.name; });

// Coefficient-domain input takes the coefficient permutation and gives the
// same plaintext as the NTT-domain path.
TEST(Automorphism, CoefficientDomainInput) {
  testutil::ParamCase c = testutil::Cases()[0];
  std::vector<uint64_t> els = {5};
  KeySetup s = MakeSetup(c, &els);
  rlwe::Evaluator eval(s.params, s.keys);
  // The full RingQ is used together with ciphertexts at level 0, so the chosen case must have a
  // single Q modulus.
  const ring::Ring& rQ = s.params.RingQ();
  std::mt19937_64 g(8);
  ring::Poly m = testutil::RandomSmallPoly(rQ, g, 1000);
  rlwe::Ciphertext ct = EncryptCoeffs(s.params, rlwe::NewEncryptor(s.params, s.sk), m, 0);
  rlwe::Ciphertext ntt = rlwe::NewCiphertext(s.params, 1, 0);
  eval.Automorphism(ct, 5, ntt);
  rlwe::Ciphertext coef = ct.CopyNew();
  // Both polynomials and the flag have to change together: the flag tells the evaluator which
  // permutation to use, and a stale one would permute NTT values as coefficients.
  rQ.INTT(coef.Value[0], coef.Value[0]);
  rQ.INTT(coef.Value[1], coef.Value[1]);
  coef.MetaData->IsNTT = false;
  rlwe::Ciphertext out = rlwe::NewCiphertext(s.params, 1, 0);
  eval.Automorphism(coef, 5, out);
  EXPECT_FALSE(out.IsNTT());
  rQ.NTT(out.Value[0], out.Value[0]);
  rQ.NTT(out.Value[1], out.Value[1]);
  // The results must agree exactly, not just within noise, since both calls use the same key on
  // the same ciphertext, only in another domain.
  EXPECT_TRUE(rQ.Equal(out.Value[0], ntt.Value[0]));
  EXPECT_TRUE(rQ.Equal(out.Value[1], ntt.Value[1]));
}

// Element 1 maps X to itself and therefore works without a key set, both out of place and in
// place. Other elements fail with a message that tells a missing key set from a missing key.
TEST(Automorphism, IdentityAndMissingKey) {
  rlwe::Parameters params = MakeParams(10, {134215681});
  rlwe::Evaluator eval(params);  // no key set
  rlwe::Ciphertext a = rlwe::NewCiphertext(params, 1, 0);
  a.Value[0].Coeffs[0][3] = 42;
  rlwe::Ciphertext b = rlwe::NewCiphertext(params, 1, 0);
  eval.Automorphism(a, 1, b);
  EXPECT_TRUE(b.Equal(a));
  eval.Automorphism(a, 1, a);
  EXPECT_EQ(a.Value[0].Coeffs[0][3], 42u);
  try {
    eval.Automorphism(a, 5, b);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot apply Automorphism: evaluation key interface is nil");
  }
  // The set exists but holds no keys, so the failure moves from the interface check to the lookup,
  // whose message also gives the exponent: 25 = 5^2.
  auto keys = rlwe::NewMemEvaluationKeySet(nullptr, {});
  rlwe::Evaluator withKeys = eval.WithKey(keys);
  try {
    withKeys.Automorphism(a, 25, b);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot apply Automorphism: GaloisKey[25] is nil: key for galEl 25 = 5^{2} key is missing");
  }
}

// Several threads on one evaluator, one of them using an element that the key
// set did not list at construction (late insertion into the cache): every
// result equals the single-threaded one.
TEST(Automorphism, ConcurrentUseAndLateInsertion) {
  testutil::ParamCase c = testutil::Cases()[0];
  std::vector<uint64_t> els = {5, 25, 125};
  KeySetup s = MakeSetup(c, &els);
  // The evaluator is built on a key set listing only 5; the full set comes in
  // through a key set whose list is empty, so 25 and 125 are inserted late.
  struct HiddenList : rlwe::EvaluationKeySet {
    // Lookups are forwarded here, so the keys can still be found although the list is empty.
    std::shared_ptr<rlwe::MemEvaluationKeySet> inner;
    std::shared_ptr<const rlwe::GaloisKey> GetGaloisKey(uint64_t g) const override { return inner->GetGaloisKey(g); }
    std::vector<uint64_t> GetGaloisKeysList() const override { return {}; }
    std::shared_ptr<const rlwe::RelinearizationKey> GetRelinearizationKey() const override {
      return inner->GetRelinearizationKey();
    }
  };
  auto hidden = std::make_shared<HiddenList>();
  hidden->inner = s.keys;
  rlwe::Evaluator eval(s.params, hidden);
  // The precondition of the test: no table exists yet, so the threads below have to insert the
  // tables for 5, 25 and 125 themselves.
  EXPECT_EQ(eval.IndexCache()->Size(), 0u);
  std::mt19937_64 g(9);
  ring::Poly m = testutil::RandomSmallPoly(s.params.RingQ(), g, 1000);
  rlwe::Ciphertext ct = EncryptCoeffs(s.params, rlwe::NewEncryptor(s.params, s.sk), m, 0);
  std::vector<rlwe::Ciphertext> want;
  {
    // The reference evaluator sees the full key list and runs before any thread starts. Its
    // results are stored in the order of els, so one index k selects both element and expected
    // ciphertext.
    rlwe::Evaluator ref(s.params, s.keys);
    for (uint64_t e : els) {
      want.push_back(rlwe::NewCiphertext(s.params, 1, 0));
      ref.Automorphism(ct, e, want.back());
    }
  }
  std::vector<std::thread> th;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop variable changes while the threads run. Each thread
    // has its own output and writes one slot of ok, so only the evaluator and read-only data are
    // shared.
    th.emplace_back([&, t] {
      rlwe::Ciphertext out = rlwe::NewCiphertext(s.params, 1, 0);
      int good = 0;
      for (int r = 0; r < 3; r++) {
        // Three rounds take each thread through the three elements, from different starts: threads
        // 0, 3 and 6 begin with 5, threads 1, 4 and 7 with 25, threads 2 and 5 with 125. Several
        // threads can thus compete to insert the same table.
        const size_t k = static_cast<size_t>((t + r) % 3);
        eval.Automorphism(ct, els[k], out);
        good += out.Equal(want[k]) ? 1 : 0;
      }
      ok[static_cast<size_t>(t)] = good;
    });
  }
  for (auto& x : th) x.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(ok[static_cast<size_t>(t)], 3) << t;
  // Competing insertions of one element must leave a single entry, so eight threads still end with
  // three tables.
  EXPECT_EQ(eval.IndexCache()->Size(), 3u);
}

// With P moduli: the hoisted automorphism (decomposition made once) equals
// the plain one bit for bit.
TEST(Automorphism, HoistedEqualsPlain) {
  testutil::ParamCase c = testutil::Cases()[5];
  // The second element is 2N - 5 written out for N = 1024, so the case picked above must have that
  // ring degree.
  std::vector<uint64_t> els = {5, 2 * 1024 - 5};
  KeySetup s = MakeSetup(c, &els);
  rlwe::Evaluator eval(s.params, s.keys);
  const int levelQ = s.params.MaxLevelQ();
  const int levelP = s.params.MaxLevelP();
  std::mt19937_64 g(10);
  ring::Poly m = testutil::RandomSmallPoly(s.params.RingQ(), g, 1000);
  rlwe::Ciphertext ct = EncryptCoeffs(s.params, rlwe::NewEncryptor(s.params, s.sk), m, levelQ);
  const int B = s.params.BaseRNSDecompositionVectorSize(levelQ, levelP);
  std::vector<ringqp::Poly> dec;
  for (int i = 0; i < B; i++) dec.push_back(ringqp::NewPoly(s.params.N(), levelQ, levelP));
  // Only c_1 is decomposed, as it is the part that gets multiplied by the key. The digits do not
  // depend on the element, so the loop reuses dec for both. levelP + 1 is the number of P moduli.
  eval.DecomposeNTT(levelQ, levelP, levelP + 1, ct.Value[1], true, dec);
  for (uint64_t e : els) {
    rlwe::Ciphertext plain = rlwe::NewCiphertext(s.params, 1, levelQ);
    rlwe::Ciphertext hoisted = rlwe::NewCiphertext(s.params, 1, levelQ);
    eval.Automorphism(ct, e, plain);
    eval.AutomorphismHoisted(levelQ, ct, dec, e, hoisted);
    EXPECT_TRUE(hoisted.Equal(plain)) << e;
    // The lazy form, left modulo Q×P, mods down to the same ciphertext.
    rlwe::Element<ringqp::Poly> qp(std::make_shared<rlwe::MetaData>(*ct.MetaData),
                                   std::vector<ringqp::Poly>{ringqp::NewPoly(s.params.N(), levelQ, levelP),
                                                             ringqp::NewPoly(s.params.N(), levelQ, levelP)});
    eval.AutomorphismHoistedLazy(levelQ, ct, dec, e, qp);
    rlwe::Ciphertext down = rlwe::NewCiphertext(s.params, 1, levelQ);
    eval.ModDown(levelQ, levelP, qp, down);
    // The phases are compared with a tolerance of 64 instead of the ciphertexts bit for bit, which
    // leaves room for rounding differences in the separate ModDown.
    EXPECT_LT(MaxDiff(s.params.RingQ(), Phase(s.params, down, *s.sk), Phase(s.params, plain, *s.sk)), 64u) << e;
  }
}

}  // namespace
}  // namespace zelkfhe
