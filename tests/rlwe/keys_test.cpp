/*
 * Generates secret, public, evaluation, relinearization and Galois keys from small parameter sets
 * and checks them by noise, coefficients and serialized bytes. The parameterized tests take their
 * shapes from keyCases, turn them into parameters with build, and pass each generated key to
 * EvaluationKeyNoise with the secrets it should connect. Those secrets must be in the form in
 * which keys store them, NTT and Montgomery, so expected secrets are derived in that form, while
 * tests that read coefficients first undo both. The remaining tests cover ring degree changes, key
 * sets and failed reads, which must leave their target unchanged.
 */
#include <gtest/gtest.h>

#include "core/rlwe/keys.h"
#include "rlwe/rlwe_test_util.h"

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

// A case gives either explicit moduli in q or bit sizes in logQ and logP. rows and cols are the
// expected decomposition sizes: rows over the groups of moduli, cols over the base-two digits.
struct KeyCase {
  const char* name;
  int logN;
  std::vector<uint64_t> q;
  std::vector<int64_t> logQ, logP;
  int base2;
  int rows, cols;
};

// An empty q selects generated moduli, so a case that fills q has its logQ and logP ignored.
Parameters build(const KeyCase& c) {
  return c.q.empty() ? MakeGenParams(c.logN, c.logQ, c.logP) : MakeParams(c.logN, c.q);
}

const std::vector<KeyCase>& keyCases() {
  // The expected columns are the modulus bits divided by the digit bits, rounded up: 27/7 gives 4
  // and 58/10 gives 6. In the last case three Q moduli are grouped by the two P moduli, giving 2
  // rows, and without base-two digits there is 1 column.
  static const std::vector<KeyCase> v = {
      {"q27_w7", 10, {kQ27}, {}, {}, 7, 1, 4},
      {"q58_w10", 10, {kQ58}, {}, {}, 10, 1, 6},
      {"QP", 9, {}, {30, 30, 30}, {35, 35}, 0, 2, 1},
  };
  return v;
}

class KeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTest, EvaluationKeysSwitchBetweenTheirSecrets) {
  const KeyCase& c = GetParam();
  Parameters params = build(c);
  KeyGenerator kgen = NewKeyGenerator(params);
  SecretKey skIn = kgen.GenSecretKeyNew(), skOut = kgen.GenSecretKeyNew();
  EvaluationKeyParameters ep;
  ep.BaseTwoDecomposition = c.base2;
  for (bool compressed : {false, true}) {
    ep.Compressed = compressed;
    EvaluationKey evk = kgen.GenEvaluationKeyNew(skIn, skOut, ep);
    ASSERT_EQ(evk.BaseRNSDecompositionVectorSize(), c.rows);
    // The column count is kept per row, so the expected vector repeats cols once for each row.
    EXPECT_EQ(evk.BaseTwoDecompositionVectorSize(), std::vector<int>(c.rows, c.cols));
    EXPECT_EQ(evk.IsCompressed(), compressed);
    // A compressed key stores one polynomial per entry, hence degree 0; the second one is
    // regenerated from the seed by Expand.
    EXPECT_EQ(evk.Degree(), compressed ? 0 : 1);
    EXPECT_EQ(evk.BinarySize(), static_cast<int64_t>(evk.MarshalBinary().size()));
    EvaluationKey back;
    // The key is read back before it is expanded, so the checks below also show that the
    // serialized seed is enough to rebuild the full key.
    back.UnmarshalBinary(evk.MarshalBinary());
    EXPECT_TRUE(back.Equal(evk));
    EXPECT_EQ(back.Seed, evk.Seed);
    if (compressed) {
      ASSERT_EQ(evk.Seed.size(), 32u);
      // Two copies expanded from the same seed, one into a caller's buffer.
      EvaluationKey other = back.CopyNew();
      back.Expand(params);
      GadgetCiphertext buf = NewGadgetCiphertext(params, 0, evk.LevelQ(), evk.LevelP(), c.base2);
      other.Expand(params, &buf);
      EXPECT_TRUE(back.Equal(other));
      EXPECT_FALSE(back.IsCompressed());
      // The key owns its polynomials: reusing the buffer changes nothing.
      for (auto& row : buf.Value)
        for (auto& e : row) e[0].Q.Zero();
      EXPECT_TRUE(back.Equal(other));
      EXPECT_LE(EvaluationKeyNoise(params, back, skIn.Value.Q, skOut.Value.Q), 19);
      // The first Expand turned the key into an uncompressed one, so a second call is refused
      // instead of overwriting it.
      EXPECT_EQ(ThrownMessage<Error>([&] { back.Expand(params); }), "evaluation key is not compressed");
    } else {
      EXPECT_LE(EvaluationKeyNoise(params, evk, skIn.Value.Q, skOut.Value.Q), 19);
    }
  }
}

TEST_P(KeyTest, RelinearizationAndGaloisKeys) {
  const KeyCase& c = GetParam();
  Parameters params = build(c);
  KeyGenerator kgen = NewKeyGenerator(params);
  SecretKey sk = kgen.GenSecretKeyNew();
  EvaluationKeyParameters ep;
  ep.BaseTwoDecomposition = c.base2;
  const ring::Ring& ringQ = params.RingQ();

  RelinearizationKey rlk = kgen.GenRelinearizationKeyNew(sk, ep);
  ring::Poly s2 = sk.Value.Q.CopyNew();
  // Both factors are in Montgomery form and the product drops one factor, so s2 is s² in
  // Montgomery form again, the form EvaluationKeyNoise gets for other secrets.
  ringQ.MulCoeffsMontgomery(s2, sk.Value.Q, s2);
  EXPECT_LE(EvaluationKeyNoise(params, rlk, s2, sk.Value.Q), 19);

  const uint64_t g = params.GaloisElement(3);
  GaloisKey gk = kgen.GenGaloisKeyNew(g, sk, ep);
  EXPECT_EQ(gk.GaloisElement, g);
  EXPECT_EQ(gk.NthRoot, 2u * params.N());
  // The key switches from s to s permuted by the inverse of g. Applying the automorphism g after
  // the switch then brings the ciphertext back under s, so the index must be built from the
  // inverse and not from g.
  std::vector<uint64_t> idx = ring::AutomorphismNTTIndex(params.N(), params.NthRoot(), params.ModInvGaloisElement(g));
  ring::Poly permuted = ringQ.NewPoly();
  ringQ.AutomorphismNTTWithIndex(sk.Value.Q, idx, permuted);
  EXPECT_LE(EvaluationKeyNoise(params, gk, sk.Value.Q, permuted), 19);
  GaloisKey back;
  back.UnmarshalBinary(gk.MarshalBinary());
  EXPECT_TRUE(back.Equal(gk));
  EXPECT_EQ(gk.BinarySize(), static_cast<int64_t>(gk.MarshalBinary().size()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeyTest, ::testing::ValuesIn(keyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyGenerator, KeysOfASmallerRingDegree) {
  Parameters big = MakeParams(10, {kQ27});
  Parameters small = MakeParams(9, {kQ27});
  SecretKey skBig = NewKeyGenerator(big).GenSecretKeyNew();
  SecretKey skSmall = NewKeyGenerator(small).GenSecretKeyNew();
  EvaluationKeyParameters ep;
  ep.BaseTwoDecomposition = 7;
  EvaluationKey evk = NewKeyGenerator(big).GenEvaluationKeyNew(skBig, skSmall, ep);
  ring::Poly mapped = big.RingQ().NewPoly();
  // The small secret has degree 512 and the key lives in degree 1024, so the noise can only be
  // measured against the small secret embedded in the large ring.
  ring::MapSmallDimensionToLargerDimensionNTT(skSmall.Value.Q, mapped);
  EXPECT_LE(EvaluationKeyNoise(big, evk, skBig.Value.Q, mapped), 19);
}

TEST(KeyGenerator, SecretKeysAreTernaryInBothHalves) {
  Parameters params = MakeGenParams(10, {30, 30}, {35});
  SecretKey sk = NewKeyGenerator(params).GenSecretKeyNew();
  ringqp::Poly s = sk.Value.CopyNew();
  ringqp::Ring r = params.RingQP();
  // The secret is stored in NTT and Montgomery form; both must be undone before its coefficients
  // can be read as small integers.
  r.IMForm(s, s);
  r.INTT(s, s);
  int nonZero = 0;
  for (int j = 0; j < params.N(); j++) {
    // Centered maps a residue to its signed value, so q - 1 reads as -1. The same integer must
    // then appear under the other Q modulus and under P, or the residues would describe different
    // secrets.
    int64_t v = Centered(s.Q.Coeffs[0][j], params.Q()[0]);
    ASSERT_LE(std::abs(v), 1);
    nonZero += v != 0;
    EXPECT_EQ(Centered(s.Q.Coeffs[1][j], params.Q()[1]), v);
    EXPECT_EQ(Centered(s.P.Coeffs[0][j], params.P()[0]), v);
  }
  // With three equally likely values about 1024·2/3 = 683 coefficients are non-zero, with a
  // standard deviation near 15. The limits lie more than six deviations away, so chance failures
  // are negligible.
  EXPECT_GT(nonZero, 580);
  EXPECT_LT(nonZero, 780);

  SecretKey sparse = NewKeyGenerator(params).GenSecretKeyWithHammingWeightNew(64);
  r.IMForm(sparse.Value, sparse.Value);
  r.INTT(sparse.Value, sparse.Value);
  int hw = 0;
  for (int j = 0; j < params.N(); j++) hw += sparse.Value.Q.Coeffs[0][j] != 0;
  // Unlike the density above, the Hamming weight is exact. A weight of 0 is rejected with
  // FatalError.
  EXPECT_EQ(hw, 64);
  EXPECT_THROW(NewKeyGenerator(params).GenSecretKeyWithHammingWeightNew(0), FatalError);
}

TEST(KeyGenerator, PublicKeyIsAnEncryptionOfZero) {
  for (const Parameters& params : {MakeParams(10, {kQ27}), MakeGenParams(10, {30, 30}, {35})}) {
    KeyGenerator kgen = NewKeyGenerator(params);
    auto [sk, pk] = kgen.GenKeyPairNew();
    // The Q parts of the public key are used directly as a degree-1 ciphertext. The fresh metadata
    // must be marked as NTT, since that is the form of the key's polynomials.
    Ciphertext ct(Element<ring::Poly>(std::make_shared<MetaData>(), {pk.Value[0].Q, pk.Value[1].Q}));
    ct.MetaData->IsNTT = true;
    Decryptor dec = NewDecryptor(params, std::make_shared<const SecretKey>(sk));
    Plaintext pt = dec.DecryptNew(ct);
    // The key's polynomials carry a Montgomery factor that decryption does not remove. Without
    // this step the small error would look like a large random value.
    params.RingQ().IMForm(pt.Value, pt.Value);
    params.RingQ().INTT(pt.Value, pt.Value);
    EXPECT_LE(MaxDiff(params.RingQ(), pt.Value, params.RingQ().NewPoly()), 19);
    EXPECT_EQ(pk.LevelQ(), params.MaxLevelQ());
    EXPECT_EQ(pk.LevelP(), params.MaxLevelP());
  }
}

TEST(Keys, BinaryRoundTripsAndMalformedInput) {
  Parameters params = MakeGenParams(9, {30, 30}, {35});
  KeyGenerator kgen = NewKeyGenerator(params);
  auto [sk, pk] = kgen.GenKeyPairNew();
  SecretKey sk2;
  sk2.UnmarshalBinary(sk.MarshalBinary());
  EXPECT_TRUE(sk2.Equal(sk));
  PublicKey pk2;
  pk2.UnmarshalBinary(pk.MarshalBinary());
  EXPECT_TRUE(pk2.Equal(pk));
  EXPECT_EQ(pk.BinarySize(), static_cast<int64_t>(pk.MarshalBinary().size()));

  std::vector<uint8_t> b = pk.MarshalBinary();
  std::vector<uint8_t> truncated(b.begin(), b.end() - 8);
  std::vector<uint8_t> threePolys = b;
  // The encoding starts with the polynomial count in little-endian order. Byte 0 set to 3 claims
  // one polynomial too many, and 0x40 in byte 7 claims at least 2^62, which must be refused rather
  // than allocated.
  threePolys[0] = 3;
  std::vector<uint8_t> hugeCount = b;
  hugeCount[7] = 0x40;
  for (const auto& bad : {truncated, threePolys, hugeCount}) {
    // The target starts as a valid key, which shows that a failed read leaves the old content
    // whole and not half overwritten.
    PublicKey t = pk.CopyNew();
    EXPECT_THROW(t.UnmarshalBinary(bad), Error);
    EXPECT_TRUE(t.Equal(pk));
  }
  // A secret key whose P rows have another degree.
  SecretKey odd(ringqp::Poly(ring::NewPoly(512, 1), ring::NewPoly(256, 0)));
  EXPECT_THROW(sk2.UnmarshalBinary(odd.MarshalBinary()), Error);

  EvaluationKeyParameters ep;
  ep.Compressed = true;
  EvaluationKey evk = kgen.GenEvaluationKeyNew(sk, sk, ep);
  std::vector<uint8_t> e = evk.MarshalBinary();
  EvaluationKey t;
  EXPECT_THROW(t.UnmarshalBinary(std::vector<uint8_t>(e.begin(), e.end() - 1)), Error);  // seed cut short
  // Without its seed a compressed key has lost its second polynomial for good, so both writing and
  // expanding it must fail.
  evk.Seed.clear();
  EXPECT_EQ(ThrownMessage<Error>([&] { evk.MarshalBinary(); }), "writing compressed evaluation key: the seed is nil");
  EXPECT_EQ(ThrownMessage<Error>([&] { evk.Expand(params); }), "seed is missing");
}

TEST(Keys, ExpandValidatesItsBuffer) {
  Parameters params = MakeParams(10, {kQ27});
  KeyGenerator kgen = NewKeyGenerator(params);
  SecretKey sk = kgen.GenSecretKeyNew();
  EvaluationKeyParameters ep;
  ep.Compressed = true;
  ep.BaseTwoDecomposition = 7;
  EvaluationKey evk = kgen.GenEvaluationKeyNew(sk, sk, ep);
  GadgetCiphertext deg1 = NewGadgetCiphertext(params, 1, 0, -1, 7);
  EXPECT_EQ(ThrownMessage<Error>([&] { evk.Expand(params, &deg1); }), "invalid buffer, degree should be 0 but is 1");
  // Digits of 9 bits need 27/9 = 3 columns, while the key with 7-bit digits has 4, so the buffer
  // is too small.
  GadgetCiphertext cols = NewGadgetCiphertext(params, 0, 0, -1, 9);
  EXPECT_EQ(ThrownMessage<Error>([&] { evk.Expand(params, &cols); }),
            "invalid buffer BaseTwoDecompositionVectorSize, should be [4] but is [3]");
  // A refused buffer leaves the key compressed, so the caller can try again with a fitting one.
  EXPECT_TRUE(evk.IsCompressed());
}

TEST(MemEvaluationKeySet, LookupAndSerializedForm) {
  Parameters params = MakeParams(9, {kQ27});
  KeyGenerator kgen = NewKeyGenerator(params);
  SecretKey sk = kgen.GenSecretKeyNew();
  EvaluationKeyParameters ep;
  ep.BaseTwoDecomposition = 7;
  std::vector<std::shared_ptr<const GaloisKey>> gks;
  // The keys are added in the order 2, 1, which gives the Galois elements 5² = 25 and then 5.
  // gks[0] is therefore the key for 25, and the sorted list below shows that insertion order does
  // not matter.
  for (int k : {2, 1}) gks.push_back(std::make_shared<GaloisKey>(kgen.GenGaloisKeyNew(params.GaloisElement(k), sk, ep)));
  auto set = NewMemEvaluationKeySet(nullptr, gks);
  EXPECT_EQ(set->GetGaloisKeysList(), (std::vector<uint64_t>{5, 25}));
  // This compares shared pointers, so the set must hand out the very object it was given and not a
  // copy.
  EXPECT_EQ(set->GetGaloisKey(25), gks[0]);
  EXPECT_EQ(ThrownMessage<Error>([&] { set->GetGaloisKey(7); }), "GaloisKey[7] is nil");
  EXPECT_EQ(ThrownMessage<Error>([&] { set->GetRelinearizationKey(); }), "RelinearizationKey is nil");

  std::vector<uint8_t> b = set->MarshalBinary();
  ASSERT_EQ(static_cast<int64_t>(b.size()), set->BinarySize());
  // The first byte says that no relinearization key follows, the second that Galois keys do.
  // Writing the smallest element first makes the bytes independent of insertion order.
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2], 2);  // u32 entry count
  EXPECT_EQ(b[6], 5);  // smallest key first
  MemEvaluationKeySet back;
  back.UnmarshalBinary(b);
  EXPECT_EQ(back.GetGaloisKeysList(), (std::vector<uint64_t>{5, 25}));
  EXPECT_TRUE(back.GetGaloisKey(5)->Equal(*gks[1]));
  std::vector<uint8_t> cut(b.begin(), b.end() - 10);
  MemEvaluationKeySet t;
  EXPECT_THROW(t.UnmarshalBinary(cut), Error);
  // Although the first key may have been read in full before the data ran out, nothing of it is
  // kept.
  EXPECT_FALSE(t.GaloisKeys.has_value());
}

}  // namespace
}  // namespace zelkfhe::rlwe

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

TEST(KeyGenerator, RingSwapKeys) {
  Parameters std10 = MakeParams(10, {kQ27});
  ParametersLiteral lit;
  lit.LogN = 9;
  lit.Q = {kQ27};
  // The conjugate-invariant ring has degree 512, half that of the standard ring, and its secret
  // unfolds into a standard secret of degree 1024.
  lit.RingType = ring::Type::ConjugateInvariant;
  lit.NTTFlag = true;
  Parameters ci9 = NewParametersFromLiteral(lit);
  KeyGenerator kgen = NewKeyGenerator(std10);
  SecretKey skStd = kgen.GenSecretKeyNew();
  SecretKey skCI = NewKeyGenerator(ci9).GenSecretKeyNew();
  EvaluationKeyParameters ep;
  ep.BaseTwoDecomposition = 7;
  auto [stdToCi, ciToStd] = kgen.GenEvaluationKeysForRingSwapNew(skStd, skCI, std::span(&ep, 1));
  ring::Poly unfolded = std10.RingQ().NewPoly();
  std10.RingQ().UnfoldConjugateInvariantToStandard(skCI.Value.Q, unfolded);
  // The two keys use the same pair of secrets in opposite roles, so swapping the returned keys
  // would fail both checks.
  EXPECT_LE(EvaluationKeyNoise(std10, stdToCi, skStd.Value.Q, unfolded), 19);
  EXPECT_LE(EvaluationKeyNoise(std10, ciToStd, unfolded, skStd.Value.Q), 19);
}

}  // namespace
}  // namespace zelkfhe::rlwe

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

// An input key holding only its first residue still gives a complete key:
// the other residues are rebuilt from the small integer coefficients.
TEST(KeyGenerator, InputKeyWithFewerLevels) {
  Parameters params = MakeGenParams(9, {30, 30, 30}, {35});
  KeyGenerator kgen = NewKeyGenerator(params);
  SecretKey skFull = kgen.GenSecretKeyNew(), skOut = kgen.GenSecretKeyNew();
  // The input has one Q row and no P part, while the noise below is measured against the full
  // secret. A wrongly rebuilt residue would therefore show up as large noise.
  SecretKey skIn(ringqp::Poly(skFull.Value.Q.View(0), ring::Poly()));
  EvaluationKey evk = kgen.GenEvaluationKeyNew(skIn, skOut);
  EXPECT_EQ(evk.LevelQ(), 2);
  EXPECT_LE(EvaluationKeyNoise(params, evk, skFull.Value.Q, skOut.Value.Q), 19);
}

}  // namespace
}  // namespace zelkfhe::rlwe
