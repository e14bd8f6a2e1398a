// The blind-rotation kernels against the RGSW/RLWE evaluators: external
// products, key switches and automorphism key switches agree word for word, on the packed
// and the plain key forms (external products and automorphisms), at every SIMD
// level, for both gate rings.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "blindrot/fixture.h"
#include "core/rgsw/blindrot/gadget_kernels.h"
#include "core/rgsw/blindrot/gadget_kernels_simd.h"
#include "core/rgsw/encryptor.h"
#include "core/rgsw/evaluator.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/evaluator.h"
#include "ring/modular_reduction.h"
#include "ring/ring.h"
#include "utils/cpu.h"

namespace zelkfhe::blindrot {
namespace {

using testing::ringParams;

struct Ring {
  rlwe::Parameters p;
  std::shared_ptr<const rlwe::SecretKey> sk;
  rgsw::Ciphertext key;
  std::shared_ptr<const rlwe::GaloisKey> gk;
  int w;
};

Ring makeRing(int logN, uint64_t q, int w, int64_t exponent) {
  Ring r;
  r.p = ringParams(logN, q);
  r.w = w;
  auto kg = rlwe::NewKeyGenerator(r.p);
  r.sk = std::make_shared<const rlwe::SecretKey>(kg.GenSecretKeyNew());
  rlwe::EvaluationKeyParameters evk;
  evk.BaseTwoDecomposition = w;
  r.key = rgsw::NewCiphertext(r.p, 0, -1, w);
  rlwe::Plaintext pt = rlwe::NewPlaintext(r.p, 0);
  *pt.MetaData = rlwe::MetaData();
  pt.MetaData->IsNTT = true;
  const int N = r.p.N();
  const int64_t k = ((exponent % (2 * N)) + 2 * N) % (2 * N);
  pt.Value.Coeffs[0][static_cast<size_t>(k % N)] = k < N ? 1 : q - 1;
  r.p.RingQ().NTT(pt.Value, pt.Value);
  rgsw::NewEncryptor(r.p, r.sk).Encrypt(pt, r.key);
  r.gk = std::make_shared<const rlwe::GaloisKey>(
      kg.GenGaloisKeyNew(r.p.GaloisElement(3), *r.sk, std::span<const rlwe::EvaluationKeyParameters>(&evk, 1)));
  return r;
}

rlwe::Ciphertext randomCiphertext(const Ring& r) {
  rlwe::Encryptor enc = rlwe::NewEncryptor(r.p, r.sk);
  rlwe::Plaintext pt = rlwe::NewPlaintext(r.p, 0);
  for (int i = 0; i < r.p.N(); i++) pt.Value.Coeffs[0][static_cast<size_t>(i)] = (static_cast<uint64_t>(i) * 7919u) % r.p.Q()[0];
  r.p.RingQ().NTT(pt.Value, pt.Value);
  return enc.EncryptNew(pt);
}

class KernelsTest : public ::testing::TestWithParam<int> {};

TEST_P(KernelsTest, MatchEvaluators) {
  const Ring r = GetParam() == 0 ? makeRing(10, 134215681, 7, -1) : makeRing(11, 288230376151388161ULL, 10, 1);
  const rlwe::Ciphertext ct = randomCiphertext(r);

  // External product.
  rgsw::Evaluator ref = rgsw::NewEvaluator(r.p);
  rlwe::Ciphertext want = ct.CopyNew();
  ref.ExternalProduct(ct, r.key, want);
  GadgetView g0, g1;
  ASSERT_TRUE(MakeGadgetView(r.key.Value[0], g0));
  ASSERT_TRUE(MakeGadgetView(r.key.Value[1], g1));

  // Automorphism by 5^3.
  auto ks = rlwe::NewMemEvaluationKeySet(nullptr, std::vector<std::shared_ptr<const rlwe::GaloisKey>>{r.gk});
  rlwe::Evaluator rev = rlwe::NewEvaluator(r.p, ks);
  rlwe::Ciphertext wantAut = ct.CopyNew();
  rev.Automorphism(ct, r.gk->GaloisElement, wantAut);
  GadgetView ga;
  ASSERT_TRUE(MakeGadgetView(*r.gk, ga));
  const auto index = ring::AutomorphismNTTIndex(r.p.N(), r.p.NthRoot(), r.gk->GaloisElement);

  // A packed key set holding the key (only for moduli below 2^29).
  MemBlindRotationEvaluationKeySet set;
  set.BlindRotationKeys.push_back(r.key);
  const PackedRGSWKeys* packed = set.Packed(r.p.Q()[0]);
  EXPECT_EQ(packed != nullptr, GetParam() == 0);
  set.AutomorphismKeys.push_back(r.gk);
  const PackedRGSWKeys* packedAut = set.PackedAutomorphism(r.p.Q()[0]);
  EXPECT_EQ(packedAut != nullptr, GetParam() == 0);

  const utils::SimdLevel saved = utils::ActiveSimdLevel();
  for (utils::SimdLevel lvl : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
    if (utils::SetSimdLevel(lvl) != lvl) continue;
    GadgetKernels ker(r.p.RingQ().SubRings()[0]);
    rlwe::Ciphertext got = ct.CopyNew();
    ker.ExternalProduct(got.Value[0].Coeffs[0], got.Value[1].Coeffs[0], g0, g1);
    EXPECT_TRUE(got.Value[0].Equal(want.Value[0]) && got.Value[1].Equal(want.Value[1])) << utils::String(lvl);
    if (packed) {
      rlwe::Ciphertext gotP = ct.CopyNew();
      ker.ExternalProductPacked(gotP.Value[0].Coeffs[0], gotP.Value[1].Coeffs[0], *packed, 0);
      EXPECT_TRUE(gotP.Value[0].Equal(want.Value[0]) && gotP.Value[1].Equal(want.Value[1])) << utils::String(lvl);
    }
    rlwe::Ciphertext gotA = ct.CopyNew();
    ker.KeySwitchThenPermute(gotA.Value[0].Coeffs[0], gotA.Value[1].Coeffs[0], ga, index);
    EXPECT_TRUE(gotA.Value[0].Equal(wantAut.Value[0]) && gotA.Value[1].Equal(wantAut.Value[1])) << utils::String(lvl);
    if (packedAut) {
      rlwe::Ciphertext gotAP = ct.CopyNew();
      ASSERT_TRUE(ker.KeySwitchThenPermutePacked(gotAP.Value[0].Coeffs[0], gotAP.Value[1].Coeffs[0], *packedAut, 0,
                                                 index));
      EXPECT_TRUE(gotAP.Value[0].Equal(wantAut.Value[0]) && gotAP.Value[1].Equal(wantAut.Value[1]))
          << utils::String(lvl);
    }
    // KeySwitch is the same without the permutation.
    rlwe::Ciphertext gotK = ct.CopyNew();
    ker.KeySwitch(gotK.Value[0].Coeffs[0], gotK.Value[1].Coeffs[0], ga);
    rlwe::Ciphertext perm = gotK.CopyNew();
    for (int t = 0; t < 2; t++)
      for (size_t i = 0; i < index.size(); i++) perm.Value[t].Coeffs[0][i] = gotK.Value[t].Coeffs[0][index[i]];
    EXPECT_TRUE(perm.Value[0].Equal(wantAut.Value[0]) && perm.Value[1].Equal(wantAut.Value[1])) << utils::String(lvl);
  }
  utils::SetSimdLevel(saved);
}

INSTANTIATE_TEST_SUITE_P(Rings, KernelsTest, ::testing::Values(0, 1));

// The single-pass sum over all key rows against the row-by-row kernels, with
// halves of unequal digit counts (a shape the gate rings do not reach).
TEST(KernelsRows, PackedRowsMatchRowByRow) {
  const uint64_t q = 134215681, qInv = ring::GenMRedConstant(q);
  const size_t n = 64;
  const int rows = 5;
  std::vector<uint32_t> k(static_cast<size_t>(rows) * 2 * n);
  std::vector<std::vector<uint64_t>> d(rows, std::vector<uint64_t>(n));
  uint64_t st = 12345;
  auto next = [&st]() { return st = st * 6364136223846793005ULL + 1442695040888963407ULL, st >> 33; };
  for (auto& v : k) v = static_cast<uint32_t>(next() % q);
  for (auto& row : d)
    for (auto& v : row) v = next() % (8 * q);
  std::vector<uint64_t> a0(n), a1(n), want0(n), want1(n);
  for (int r = 0; r < rows; r++)
    detail::macPackedScalar(k.data() + static_cast<size_t>(r) * 2 * n, d[static_cast<size_t>(r)].data(), a0.data(),
                            a1.data(), n, r == 0);
  detail::imformSmallScalar(a0.data(), want0.data(), n, q, qInv);
  detail::imformSmallScalar(a1.data(), want1.data(), n, q, qInv);
  const uint64_t* dp[rows];
  for (int r = 0; r < rows; r++) dp[r] = d[static_cast<size_t>(r)].data();
  const utils::SimdLevel saved = utils::ActiveSimdLevel();
  for (auto [lvl, f] : {std::pair{utils::SimdLevel::Scalar, &detail::macPackedRowsScalar},
                        std::pair{utils::SimdLevel::AVX2, &detail::macPackedRowsAVX2},
                        std::pair{utils::SimdLevel::AVX512, &detail::macPackedRowsAVX512}}) {
    if (utils::SetSimdLevel(lvl) != lvl) continue;
    std::vector<uint64_t> o0(n), o1(n);
    f(k.data(), dp, rows, o0.data(), o1.data(), n, q, qInv);
    EXPECT_EQ(o0, want0) << utils::String(lvl);
    EXPECT_EQ(o1, want1) << utils::String(lvl);
  }
  utils::SetSimdLevel(saved);
}

// The pass that derives the last digits inside the sum over the key rows
// against the explicit steps (last digits by lastDigit, then row-by-row sums
// and one reduction), at every level, for two halves and for one, with the
// outputs written over the inputs x0/x1 and operands at their bounds: digit
// transforms up to 2^32 - 1 (transforms left without their final reductions),
// keys up to q - 1.
TEST(KernelsRows, PackedRowsLastMatchExplicitSteps) {
  constexpr uint64_t q = 134215681;
  const uint64_t qInv = ring::GenMRedConstant(q);
  const size_t n = 64;
  const int m = 3, w = 7;
  // cx = 2^{-w·m}, c[j] = 2^{w·j}·cx (mod q) and their 32-bit Shoup companions.
  auto mulmod = [](uint64_t a, uint64_t b) { return static_cast<uint64_t>(static_cast<ring::u128>(a) * b % q); };
  auto shoupOf = [](uint64_t c) { return static_cast<uint64_t>((static_cast<ring::u128>(c) << 32) / q); };
  uint64_t cx = 1;
  for (int i = 0; i < w * m; i++) cx = mulmod(cx, (q + 1) / 2);
  uint64_t c[m], cs[m];
  for (int j = 0; j < m; j++) {
    c[j] = j == 0 ? cx : mulmod(c[j - 1], uint64_t{1} << w);
    cs[j] = shoupOf(c[j]);
  }
  const uint64_t cxs = shoupOf(cx);
  uint64_t st = 777;
  auto next = [&st]() { return st = st * 6364136223846793005ULL + 1442695040888963407ULL, st >> 31; };
  const size_t rows = 2 * (m + 1);
  std::vector<uint32_t> k(rows * 2 * n);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint32_t>(i % 7 == 0 ? q - 1 : next() % q);
  std::vector<std::vector<uint64_t>> d(2 * m, std::vector<uint64_t>(n));
  for (auto& row : d)
    for (size_t i = 0; i < n; i++) row[i] = i % 5 == 0 ? 0xFFFFFFFFu : next() % (uint64_t{1} << 32);
  std::vector<uint64_t> x[2];
  for (auto& v : x) {
    v.resize(n);
    for (size_t i = 0; i < n; i++) v[i] = i % 3 == 0 ? 0xFFFFFFFFu : next() % q;
    v[1] = 0;
  }
  const uint64_t* dp[2 * m];
  for (int r = 0; r < 2 * m; r++) dp[r] = d[static_cast<size_t>(r)].data();
  for (int halves = 1; halves <= 2; halves++) {
    // The explicit steps.
    std::vector<uint64_t> a0(n), a1(n), want0(n), want1(n), last(n);
    size_t row = 0;
    for (int h = 0; h < halves; h++) {
      detail::lastDigitScalar(x[h].data(), dp + h * m, m, c, cs, cx, cxs, q, last.data(), n);
      for (int j = 0; j <= m; j++, row++)
        detail::macPackedScalar(k.data() + row * 2 * n, j < m ? dp[h * m + j] : last.data(), a0.data(), a1.data(), n,
                                row == 0);
    }
    detail::imformSmallScalar(a0.data(), want0.data(), n, q, qInv);
    detail::imformSmallScalar(a1.data(), want1.data(), n, q, qInv);
    const utils::SimdLevel saved = utils::ActiveSimdLevel();
    for (auto [lvl, f] : {std::pair{utils::SimdLevel::Scalar, &detail::macPackedRowsLastScalar},
                          std::pair{utils::SimdLevel::AVX2, &detail::macPackedRowsLastAVX2},
                          std::pair{utils::SimdLevel::AVX512, &detail::macPackedRowsLastAVX512}}) {
      if (utils::SetSimdLevel(lvl) != lvl) continue;
      const std::string ctx = std::string(utils::String(lvl)) + " halves=" + std::to_string(halves);
      std::vector<uint64_t> o0 = x[0], o1 = x[1];  // written over the inputs
      f(k.data(), dp, m, o0.data(), halves == 2 ? o1.data() : nullptr, c, cs, cx, cxs, o0.data(), o1.data(), n, q,
        qInv);
      EXPECT_EQ(o0, want0) << ctx;
      EXPECT_EQ(o1, want1) << ctx;
    }
    utils::SetSimdLevel(saved);
  }
}

}  // namespace
}  // namespace zelkfhe::blindrot
