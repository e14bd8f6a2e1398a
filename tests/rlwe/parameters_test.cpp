/*
 * Checks how RLWE parameters are built from a literal, which values are derived from them, and how
 * they are serialized. Literals pass through NewParametersFromLiteral, directly or by way of the
 * shared helpers, which fills in defaults, validates or generates the moduli and throws on bad
 * input. The expected numbers mostly follow from the ring degree N = 2^LogN and the bit lengths of
 * the primes. Decoding tests also check that a refused input leaves its receiver unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/rlwe/parameters.h"
#include "ring/primes.h"
#include "rlwe/rlwe_test_util.h"
#include "utils/buffer/stream.h"

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

const std::string kScaleOne =
    "{\"Value\":\"1.000000000000000000000000000000000000000e+00\",\"Mod\":"
    "\"0.000000000000000000000000000000000000000e+00\"}";

// With N = 512 and P = 2/3, the expected number of nonzero secret coefficients is 341.33, rounded
// up to 342. The fresh public-key noise uses that weight plus one: sqrt(343)·3.2, about 59.3.
// NthRoot is 2N = 1024, and 12289 = 12·1024 + 1 meets the matching congruence. Without P, the ring
// is null, its level is -1 and its overflow margin is -1 too.
TEST(Parameters, DefaultsOfASmallLiteral) {
  Parameters p = MakeParams(9, {12289});
  const auto* xs = dynamic_cast<const ring::Ternary*>(p.Xs().DistributionParameters.get());
  const auto* xe = dynamic_cast<const ring::DiscreteGaussian*>(p.Xe().DistributionParameters.get());
  ASSERT_NE(xs, nullptr);
  ASSERT_NE(xe, nullptr);
  EXPECT_EQ(xs->P, 0.6666666666666666);
  EXPECT_EQ(xe->Sigma, 3.2);
  EXPECT_EQ(xe->Bound, 19.2);
  EXPECT_EQ(p.DefaultScale().Float64(), 1.0);
  EXPECT_FALSE(p.DefaultScale().Mod.has_value());
  EXPECT_EQ(p.RingP(), nullptr);
  EXPECT_EQ(p.MaxLevelP(), -1);
  EXPECT_EQ(p.XsHammingWeight(), 342);
  EXPECT_EQ(p.NthRoot(), 1024u);
  EXPECT_EQ(p.LogNthRoot(), 10);
  EXPECT_EQ(p.N(), 512);
  EXPECT_EQ(p.NoiseBound(), 19.2);
  EXPECT_EQ(p.NoiseFreshSK(), 3.2);
  EXPECT_DOUBLE_EQ(p.NoiseFreshPK(), std::sqrt(343 * 3.2 * 3.2));
  EXPECT_EQ(p.QiOverflowMargin(0), static_cast<int64_t>(std::ldexp(1.0, 64) / 12289.0));
  EXPECT_EQ(p.PiOverflowMargin(0), -1);
  EXPECT_THROW(p.QiOverflowMargin(-1), FatalError);
}

// The JSON lists the defaults that were filled in, such as Xe and Xs, but leaves out P, LogNthRoot
// and RingType, which this literal never set. The binary form is that same text behind a 4-byte
// little-endian length.
TEST(Parameters, JSONAndBinaryForms) {
  Parameters p = MakeParams(9, {12289});
  const std::string want = "{\"LogN\":9,\"Q\":[12289],\"Xe\":{\"Type\":\"DiscreteGaussian\",\"Sigma\":3.2,\"Bound\":19.2},"
                           "\"Xs\":{\"Type\":\"Ternary\",\"P\":0.6666666666666666},\"DefaultScale\":" +
                           kScaleOne + ",\"NTTFlag\":true}";
  EXPECT_EQ(p.MarshalJSON(), want);
  std::vector<uint8_t> bin = p.MarshalBinary();
  ASSERT_EQ(static_cast<int64_t>(bin.size()), p.BinarySize());
  ASSERT_EQ(bin.size(), want.size() + 4);
  EXPECT_EQ(bin[0] | (bin[1] << 8) | (bin[2] << 16) | (bin[3] << 24), static_cast<int>(want.size()));
  EXPECT_EQ(std::string(bin.begin() + 4, bin.end()), want);
  Parameters back;
  back.UnmarshalBinary(bin);
  EXPECT_TRUE(back.Equal(p));
  EXPECT_EQ(back.RingQ().ModuliChain(), std::vector<uint64_t>{12289});

  // Through a buffered stream.
  std::vector<uint8_t> out;
  buffer::BufferedWriter w(out);
  // The next line compares out with no Flush call in between, so WriteTo must leave nothing behind
  // in the writer's buffer.
  EXPECT_EQ(p.WriteTo(w), p.BinarySize());
  EXPECT_EQ(out, bin);
  buffer::BufferedReader r{std::span<const uint8_t>(out)};
  Parameters back2;
  back2.ReadFrom(r);
  EXPECT_TRUE(back2.Equal(p));
}

TEST(ParametersLiteral, JSONRoundTripKeepsEveryField) {
  ParametersLiteral lit;
  lit.LogN = 10;
  lit.LogNthRoot = 12;
  lit.LogQ = {40, 41};
  lit.LogP = {50};
  lit.Xs = std::make_shared<ring::Ternary>(0, 64);
  lit.RingType = ring::Type::ConjugateInvariant;
  lit.DefaultScale = NewScale(1024.0);
  lit.NTTFlag = true;
  ParametersLiteral back;
  back.UnmarshalJSON(lit.MarshalJSON());
  EXPECT_EQ(back.LogN, 10);
  EXPECT_EQ(back.LogNthRoot, 12);
  EXPECT_EQ(back.LogQ, lit.LogQ);
  EXPECT_EQ(back.LogP, lit.LogP);
  EXPECT_TRUE(ring::DistributionEqual(back.Xs.get(), lit.Xs.get()));
  // An unset distribution stays null through the round trip. Defaults are applied when parameters
  // are built, not when a literal is read.
  EXPECT_EQ(back.Xe, nullptr);
  EXPECT_EQ(back.RingType, ring::Type::ConjugateInvariant);
  EXPECT_EQ(back.DefaultScale.Float64(), 1024.0);
  EXPECT_TRUE(back.NTTFlag);
  EXPECT_EQ(back.MarshalJSON(), lit.MarshalJSON());
}

TEST(ParametersLiteral, MalformedJSONIsRefusedAndLeavesTheLiteral) {
  ParametersLiteral lit;
  lit.LogN = 7;
  // The texts cover wrong value types, negative and fractional moduli, input that is not an object
  // or ends early, a distribution without its parameter, an unknown ring type, and a bad number
  // nested inside the scale.
  for (const char* bad : {"{\"LogN\":\"x\"}", "{\"Q\":[-1]}", "{\"Q\":[1.5]}", "{\"NTTFlag\":1}", "[1]", "{",
                          "{\"Xs\":{\"Type\":\"Ternary\"}}", "{\"RingType\":\"Other\"}",
                          "{\"DefaultScale\":{\"Value\":\"abc\",\"Mod\":\"0\"}}"}) {
    EXPECT_THROW(lit.UnmarshalJSON(bad), Error) << bad;
    EXPECT_EQ(lit.LogN, 7) << bad;
  }
}

TEST(Parameters, ConstructionErrors) {
  struct Case {
    int64_t logN;
    std::vector<uint64_t> q, p;
    std::vector<int64_t> logQ, logP;
    std::string want;  // prefix of the message
  };
  const uint64_t q61 = 2305843009213693951ull;  // 2^61 - 1, prime
  const uint64_t q62 = 4611686018427387847ull;  // 2^62 - 57, prime
  // The order of the checks matters to the expected text. A zero modulus is reported by the
  // bit-size check, before primality is looked at, while 15 = 3·5 and 21 = 3·7 get as far as the
  // prime check. The size intervals for generated moduli exclude 0, and their upper limit is 60
  // for logQ but 61 for logP.
  const std::vector<Case> cases = {
      {3, {12289}, {}, {}, {}, "logN=3 is smaller than MinLogN=4"},
      {21, {12289}, {}, {}, {}, "logN=21 is larger than MaxLogN=20"},
      // LogN 20 passes the size check: the ring then refuses the modulus.
      {20, {12289}, {}, {}, {}, "cannot NewParameters: initRings/ringQ: "},
      {9, {}, {}, {}, {}, "rlwe.NewParametersFromLiteral: both Q and LogQ fields are empty"},
      {9, {12289}, {}, {30}, {}, "rlwe.NewParametersFromLiteral: both Q and LogQ fields are set"},
      {9, {12289}, {40961}, {}, {30}, "rlwe.NewParametersFromLiteral: both P and LogP fields are set"},
      {9, {q62}, {}, {}, {}, "a Qi bit-size (i=0) is larger than 60"},
      {9, {12289, 0}, {}, {}, {}, "a Qi bit-size (i=1) is larger than 60"},
      {9, {15}, {}, {}, {}, "a Qi (i=0) is not a prime"},
      {9, {12289}, {40961, q62}, {}, {}, "a Pi bit-size (i=1) is larger than 60"},
      {9, {12289}, {21}, {}, {}, "a Pi (i=0) is not a prime"},
      {9, {}, {}, {61}, {}, "rlwe.NewParametersFromLiteral: unable to generate standard ring moduli: logQ[0]=61 is not in ]0, 60]"},
      {9, {}, {}, {30}, {0}, "rlwe.NewParametersFromLiteral: unable to generate standard ring moduli: logP[0]=0 is not in ]0,61]"},
  };
  (void)q61;
  for (const Case& c : cases) {
    ParametersLiteral lit;
    lit.LogN = c.logN;
    lit.Q = c.q;
    lit.P = c.p;
    lit.LogQ = c.logQ;
    lit.LogP = c.logP;
    std::string msg = ThrownMessage<Error>([&] { NewParametersFromLiteral(lit); });
    // Only the start is compared, because some messages continue with detail from a lower layer,
    // as the ring error for LogN 20 does. If nothing is thrown, msg is empty and the comparison
    // fails.
    EXPECT_EQ(msg.substr(0, c.want.size()), c.want) << msg;
  }
  // A 61-bit prime still passes the check for both Q and P, whereas the 62-bit q62 above is
  // refused. The next line takes the smallest allowed degree: LogN 4 needs a prime that is 1 mod
  // 32, and 97 = 3·32 + 1.
  EXPECT_EQ(ThrownMessage<Error>([&] { CheckModuli(std::vector<uint64_t>{q61}, std::vector<uint64_t>{q61}); }), "");
  EXPECT_EQ(ThrownMessage<Error>([&] { MakeParams(4, {97}); }), "");
}

TEST(Parameters, GeneratedModuliAreDistinctAndNTTFriendly) {
  Parameters p = MakeGenParams(10, {50, 50}, {50});
  std::vector<uint64_t> all = p.QP();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(p.QCount(), 2);
  EXPECT_EQ(p.PCount(), 1);
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_TRUE(ring::IsPrime(all[i]));
    // N is 1024, so the transform needs a root of unity of order 2048, which exists modulo a prime
    // q only when 2048 divides q - 1.
    EXPECT_EQ(all[i] % 2048, 1u);
    EXPECT_NEAR(std::log2(static_cast<double>(all[i])), 50.0, 0.5);
    for (size_t j = 0; j < i; j++) EXPECT_NE(all[i], all[j]);
  }
  EXPECT_EQ(p.LogQi(), (std::vector<int>{50, 50}));
  EXPECT_NEAR(p.LogQP(), 150, 1.5);
  int maxBit = 0;
  // A prime near 2^50 has 50 bits if it lies below that power and 51 if above, so the expected
  // maximum is computed from the actual primes. MaxBit(0, -1) covers only the first Q prime, since
  // level -1 means no P.
  for (uint64_t q : all) maxBit = std::max(maxBit, 64 - __builtin_clzll(q));
  EXPECT_EQ(p.MaxBit(1, 0), maxBit);
  EXPECT_EQ(p.MaxBit(0, -1), 64 - __builtin_clzll(all[0]));
  EXPECT_EQ(p.QBigInt() * p.PBigInt(), p.QPBigInt());
}

// A warning is thrown as an exception but carries usable parameters, so a caller may catch it and
// go on with w.Params. A standard deviation of 0 triggers it here.
TEST(Parameters, WarningsComeWithCompleteParameters) {
  ParametersLiteral lit;
  lit.LogN = 9;
  lit.Q = {12289};
  lit.Xe = std::make_shared<ring::DiscreteGaussian>(0, 0);
  try {
    NewParametersFromLiteral(lit);
    FAIL() << "no warning";
  } catch (const ParametersWarning& w) {
    EXPECT_STREQ(w.what(), "warning error standard deviation 0");
    EXPECT_EQ(w.Params.N(), 512);
    EXPECT_TRUE(w.Params.IsValid());
  }
}

TEST(Parameters, GaloisElements) {
  Parameters p = MakeParams(9, {12289});
  const uint64_t M = p.NthRoot();
  uint64_t g = 1;
  // Builds 5^(M-1) mod M, the element for rotation -1. The powers of 5 modulo 1024 repeat every
  // M/4 = 256 steps and 1023 = -1 mod 256, so g is the inverse of 5: 205, as 5·205 = 1025.
  for (uint64_t i = 0; i < M - 1; i++) g = g * 5 % M;
  EXPECT_EQ(p.GaloisElement(-1), g);
  EXPECT_EQ(p.GaloisElement(0), 1u);
  EXPECT_EQ(p.GaloisElement(1), 5u);
  // Stopping at M/4 keeps the powers of 5 distinct, so the discrete logarithm has one answer, k
  // itself. Both factors stay below 1024, so the products can't overflow.
  for (uint64_t k = 0; k < M / 4; k++) {
    uint64_t gk = p.GaloisElement(static_cast<int64_t>(k));
    ASSERT_EQ(p.SolveDiscreteLogGaloisElement(gk), k);
    ASSERT_EQ(gk * p.ModInvGaloisElement(gk) % M, 1u);
  }
  EXPECT_EQ(p.GaloisElementOrderTwoOrthogonalSubgroup(), M - 1);
}

TEST(Parameters, DigitCountsUseTheBitLength) {
  Parameters p27 = MakeParams(10, {kQ27});
  // The count is the bit length divided by the digit size, rounded up: 27/7 gives 4 and 58/10
  // gives 6. A digit size of 0 turns the split off and leaves one digit.
  EXPECT_EQ(p27.BaseTwoDecompositionVectorSize(0, -1, 7), std::vector<int>{4});
  EXPECT_EQ(p27.BaseTwoDecompositionVectorSize(0, -1, 0), std::vector<int>{1});
  Parameters p58 = MakeParams(10, {kQ58});
  EXPECT_EQ(p58.BaseTwoDecompositionVectorSize(0, -1, 10), std::vector<int>{6});
  // A 29-bit prime just above 2^28: log2 rounds to 28 but the residues need
  // 29 bits, i.e. 5 digits of 7 bits.
  uint64_t q = (uint64_t(1) << 28) + 1;
  while (!ring::IsPrime(q)) q += 2048;
  ASSERT_LT(std::log2(static_cast<double>(q)), 28.5);
  Parameters p29 = MakeParams(10, {q});
  EXPECT_EQ(p29.LogQi(), std::vector<int>{28});
  // Using the rounded logarithm would give 28/7 = 4 digits and lose the top bit of the largest
  // residues.
  EXPECT_EQ(p29.BaseTwoDecompositionVectorSize(0, -1, 7), std::vector<int>{5});
  Parameters pqp = MakeGenParams(10, {30, 30}, {31, 31});
  // With two P primes the answer is one digit for each Q prime, although a digit size of 7 is
  // passed. The RNS count groups Q primes by the number of P primes: 2/2 = 1 group, or one group
  // per Q prime without P.
  EXPECT_EQ(pqp.BaseTwoDecompositionVectorSize(1, 1, 7), (std::vector<int>{1, 1}));
  EXPECT_EQ(pqp.BaseRNSDecompositionVectorSize(1, 1), 1);
  EXPECT_EQ(pqp.BaseRNSDecompositionVectorSize(1, -1), 2);
}

TEST(Parameters, EvaluationKeyParametersResolution) {
  Parameters p = MakeGenParams(10, {30, 30}, {31});
  ResolvedEvaluationKeyParameters d = ResolveEvaluationKeyParameters(p);
  EXPECT_EQ(d.LevelQ, 1);
  EXPECT_EQ(d.LevelP, 0);
  EXPECT_EQ(d.BaseTwoDecomposition, 0);
  EvaluationKeyParameters e;
  // Level 0 is a real choice and must be kept, not mistaken for unset and replaced by the maximum,
  // 1. LevelP is left unset and resolves to the highest P level, 0.
  e.LevelQ = 0;
  e.BaseTwoDecomposition = 7;
  e.Compressed = true;
  ResolvedEvaluationKeyParameters r = ResolveEvaluationKeyParameters(p, e);
  EXPECT_EQ(r.LevelQ, 0);
  EXPECT_EQ(r.LevelP, 0);
  EXPECT_EQ(r.BaseTwoDecomposition, 7);
  EXPECT_TRUE(r.Compressed);
  e.BaseTwoDecomposition = -1;
  EXPECT_THROW(ResolveEvaluationKeyParameters(p, e), FatalError);
}

TEST(Parameters, MalformedBinaryIsRefused) {
  Parameters p = MakeParams(9, {12289});
  std::vector<uint8_t> bin = p.MarshalBinary();
  std::vector<uint8_t> truncated(bin.begin(), bin.end() - 3);
  std::vector<uint8_t> longLen = bin;
  // Byte 3 is the top byte of the little-endian length, so the prefix now claims over two billion
  // bytes. The other inputs end 3 bytes early or are too short to hold the prefix at all.
  longLen[3] = 0x7f;
  for (const auto& bad : {truncated, longLen, std::vector<uint8_t>{1, 0}}) {
    Parameters q = p;
    EXPECT_THROW(q.UnmarshalBinary(bad), Error);
    EXPECT_TRUE(q.Equal(p));
  }
}

TEST(Parameters, StandardParametersOfAConjugateInvariantRing) {
  ParametersLiteral lit;
  lit.LogN = 9;
  lit.LogQ = {30};
  lit.RingType = ring::Type::ConjugateInvariant;
  Parameters ci = NewParametersFromLiteral(lit);
  // A conjugate-invariant ring needs a root of order 4N, here 4·512 = 2048. The standard ring of
  // twice the degree needs 2·1024 = 2048, the same order, so StandardParameters can raise LogN to
  // 10 and keep the moduli.
  EXPECT_EQ(ci.NthRoot(), 2048u);
  EXPECT_THROW(ci.GaloisElementOrderTwoOrthogonalSubgroup(), FatalError);
  Parameters st = ci.StandardParameters();
  EXPECT_EQ(st.LogN(), 10);
  EXPECT_EQ(st.RingType(), ring::Type::Standard);
  EXPECT_EQ(st.Q(), ci.Q());
}

}  // namespace
}  // namespace zelkfhe::rlwe
