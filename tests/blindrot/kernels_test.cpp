// The blind-rotation kernels against the RGSW/RLWE evaluators: external
// products, key switches and automorphism key switches agree word for word, on the packed
// (folded) and the plain key forms (external products and automorphisms), at
// every SIMD level, for both gate rings and every digit count of the first.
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
    // Written over two of the rows it reads.
    std::vector<std::vector<uint64_t>> dd = d;
    const uint64_t* ddp[rows];
    for (int r = 0; r < rows; r++) ddp[r] = dd[static_cast<size_t>(r)].data();
    f(k.data(), ddp, rows, dd[1].data(), dd[3].data(), n, q, qInv);
    EXPECT_EQ(dd[1], want0) << utils::String(lvl) << " in place";
    EXPECT_EQ(dd[3], want1) << utils::String(lvl) << " in place";
  }
  utils::SetSimdLevel(saved);
}

// The sum over rows of mixed widths (32-bit digit transforms, 64-bit whole
// values' transforms) against the sum over the same words all as 64-bit rows,
// in the gate shapes (8 rows: 3 digits and the whole value per half; 4 rows:
// the automorphism) and at the operands' bounds: keys q - 1, digit
// transforms 2^32 - 1 (above the raw bound of the 32-bit lane transforms),
// whole values q - 1; those sums still fit a word.
TEST(KernelsRows, PackedRowsMixedWidthsMatchWideRows) {
  const uint64_t q = 134215681, qInv = ring::GenMRedConstant(q);
  const uint64_t rawMax = 0xffffffffu;  // above every raw digit transform (rawBound·q <= 2^32)
  const size_t n = 64;
  struct Case {
    std::vector<bool> wide;  // per row: a 64-bit row
    bool bounds;
  } cases[] = {{{false, false, false, true, false, false, false, true}, true},
               {{false, false, false, true, false, false, false, true}, false},
               {{false, false, false, true}, true},
               {{true, false, true, false, false}, false}};
  uint64_t st = 777;
  auto next = [&st]() { return st = st * 6364136223846793005ULL + 1442695040888963407ULL, st >> 33; };
  const utils::SimdLevel saved = utils::ActiveSimdLevel();
  for (const auto& c : cases) {
    const int rows = static_cast<int>(c.wide.size());
    std::vector<uint32_t> k(static_cast<size_t>(rows) * 2 * n);
    for (auto& v : k) v = static_cast<uint32_t>(c.bounds ? q - 1 : next() % q);
    std::vector<std::vector<uint64_t>> d64(static_cast<size_t>(rows), std::vector<uint64_t>(n));
    std::vector<std::vector<uint32_t>> d32(static_cast<size_t>(rows), std::vector<uint32_t>(n));
    ring::u128 bound = 0;
    for (int r = 0; r < rows; r++) {
      const size_t ri = static_cast<size_t>(r);
      const uint64_t top = c.wide[ri] ? q - 1 : rawMax;
      bound += static_cast<ring::u128>(q - 1) * top;
      for (size_t i = 0; i < n; i++) {
        d64[ri][i] = c.bounds ? top : next() % (top + 1);
        d32[ri][i] = static_cast<uint32_t>(d64[ri][i]);
      }
    }
    ASSERT_LT(bound, static_cast<ring::u128>(1) << 64);
    const uint64_t* all[8];
    const uint64_t* wideRows[8];
    const uint32_t* narrowRows[8];
    for (int r = 0; r < rows; r++) {
      const size_t ri = static_cast<size_t>(r);
      all[r] = d64[ri].data();
      wideRows[r] = c.wide[ri] ? d64[ri].data() : nullptr;
      narrowRows[r] = c.wide[ri] ? nullptr : d32[ri].data();
    }
    std::vector<uint64_t> want0(n), want1(n);
    detail::macPackedRowsScalar(k.data(), all, rows, want0.data(), want1.data(), n, q, qInv);
    if (c.bounds) {  // every sum the same: rows·(q-1)·top, reduced
      ring::u128 sum = 0;
      for (int r = 0; r < rows; r++) sum += static_cast<ring::u128>(q - 1) * d64[static_cast<size_t>(r)][0];
      const uint64_t expect = ring::IMForm(static_cast<uint64_t>(sum), q, qInv);
      EXPECT_EQ(want0, std::vector<uint64_t>(n, expect));
    }
    for (auto [lvl, f] : {std::pair{utils::SimdLevel::Scalar, &detail::macPackedRowsMixedScalar},
                          std::pair{utils::SimdLevel::AVX512, &detail::macPackedRowsMixedAVX512}}) {
      if (utils::SetSimdLevel(lvl) != lvl) continue;
      const std::string ctx = std::string(utils::String(lvl)) + " rows=" + std::to_string(rows) + " bounds=" + std::to_string(c.bounds);
      std::vector<uint64_t> o0(n), o1(n);
      f(k.data(), narrowRows, wideRows, rows, o0.data(), o1.data(), n, q, qInv);
      EXPECT_EQ(o0, want0) << ctx;
      EXPECT_EQ(o1, want1) << ctx;
      // Written over the 64-bit rows it reads.
      int w0 = -1, w1 = -1;
      for (int r = 0; r < rows; r++)
        if (c.wide[static_cast<size_t>(r)]) (w0 < 0 ? w0 : w1) = r;
      if (w1 < 0) continue;
      std::vector<std::vector<uint64_t>> dd = d64;
      const uint64_t* ddp[8];
      for (int r = 0; r < rows; r++) ddp[r] = wideRows[r] ? dd[static_cast<size_t>(r)].data() : nullptr;
      f(k.data(), narrowRows, ddp, rows, dd[static_cast<size_t>(w0)].data(), dd[static_cast<size_t>(w1)].data(), n,
        q, qInv);
      EXPECT_EQ(dd[static_cast<size_t>(w0)], want0) << ctx << " in place";
      EXPECT_EQ(dd[static_cast<size_t>(w1)], want1) << ctx << " in place";
    }
  }
  utils::SetSimdLevel(saved);
}

// The permutation of the automorphism key switch against its scalar form, on
// the permutations of every automorphism of the blind rotation (each aligned
// block of 8 drawn from one block of 8, checked here: the one-load path) and
// on a random permutation (the gathering path).
TEST(KernelsRows, PermutePairMatchesScalar) {
  const rlwe::Parameters p = ringParams(10, 134215681);
  const size_t n = static_cast<size_t>(p.N());
  std::vector<std::vector<uint64_t>> perms;
  for (int k = 1; k <= windowSize; k++) perms.push_back(ring::AutomorphismNTTIndex(p.N(), p.NthRoot(), p.GaloisElement(k)));
  perms.push_back(ring::AutomorphismNTTIndex(p.N(), p.NthRoot(), p.NthRoot() - 5));
  for (const auto& idx : perms)
    for (size_t i = 0; i < n; i++) ASSERT_EQ(idx[i] >> 3, idx[i & ~size_t{7}] >> 3) << i;
  uint64_t st = 99;
  auto next = [&st]() { return st = st * 6364136223846793005ULL + 1442695040888963407ULL, st >> 33; };
  std::vector<uint64_t> shuffled(n);
  for (size_t i = 0; i < n; i++) shuffled[i] = i;
  for (size_t i = n - 1; i > 0; i--) std::swap(shuffled[i], shuffled[next() % (i + 1)]);
  perms.push_back(shuffled);
  std::vector<uint64_t> s0(n), s1(n);
  for (size_t i = 0; i < n; i++) s0[i] = next(), s1[i] = next();
  for (size_t t = 0; t < perms.size(); t++) {
    std::vector<uint64_t> want0(n), want1(n);
    for (size_t i = 0; i < n; i++) want0[i] = s0[perms[t][i]], want1[i] = s1[perms[t][i]];
    for (auto [lvl, f] : {std::pair{utils::SimdLevel::Scalar, &detail::permutePairScalar},
                          std::pair{utils::SimdLevel::AVX512, &detail::permutePairAVX512}}) {
      const utils::SimdLevel saved = utils::ActiveSimdLevel();
      const bool ok = utils::SetSimdLevel(lvl) == lvl;
      utils::SetSimdLevel(saved);
      if (!ok) continue;
      std::vector<uint64_t> o0(n), o1(n);
      f(s0.data(), s1.data(), perms[t].data(), o0.data(), o1.data(), n);
      EXPECT_EQ(o0, want0) << utils::String(lvl) << " permutation " << t;
      EXPECT_EQ(o1, want1) << utils::String(lvl) << " permutation " << t;
    }
  }
}

// The last digit's transform of the wide path, derived from the others', at
// the gate's shape (58-bit q, 6 digits of 10 bits) and with fewer digits:
// the scalar form below 2q and congruent to cx·(x - sum_j 2^{wj}·d[j]), the
// AVX-512 and AVX2 forms word for word, operands at their bounds (d up to 8q - 1, x up
// to q - 1).
TEST(KernelsRows, LastDigitWideMatchesDefinition) {
  constexpr uint64_t q = 288230376151388161ULL;
  const int w = 10;
  const size_t n = 56;  // groups of blocks (32 coefficients with AVX-512, 24 with AVX2) and a remainder
  auto mulmod = [](uint64_t a, uint64_t b) { return static_cast<uint64_t>(static_cast<ring::u128>(a) * b % q); };
  auto shoupOf = [](uint64_t c) { return static_cast<uint64_t>((static_cast<ring::u128>(c) << 64) / q); };
  uint64_t st = 4242;
  auto next = [&st]() { return st = st * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int m : {1, 2, 5}) {
    uint64_t cx = 1;
    for (int i = 0; i < w * m; i++) cx = mulmod(cx, (q + 1) / 2);
    const uint64_t w2 = 1u << w;
    std::vector<std::vector<uint64_t>> d(static_cast<size_t>(m), std::vector<uint64_t>(n));
    for (auto& row : d)
      for (size_t i = 0; i < n; i++) row[i] = i % 4 == 0 ? 8 * q - 1 : next() % (8 * q);
    std::vector<uint64_t> x(n);
    for (size_t i = 0; i < n; i++) x[i] = i % 3 == 0 ? q - 1 : i % 3 == 1 ? 0 : next() % q;
    const uint64_t* dp[5];
    for (int j = 0; j < m; j++) dp[j] = d[static_cast<size_t>(j)].data();
    std::vector<uint64_t> want(n);
    ASSERT_LT(shoupOf(w2), uint64_t{1} << 32);
    detail::lastDigitWideScalar(x.data(), dp, m, w, shoupOf(w2), cx, shoupOf(cx), q, want.data(), n, nullptr,
                                nullptr);
    for (size_t i = 0; i < n; i++) {
      uint64_t sum = 0, pw = 1;
      for (int j = 0; j < m; j++, pw = mulmod(pw, w2)) sum = (sum + mulmod(d[static_cast<size_t>(j)][i] % q, pw)) % q;
      ASSERT_LT(want[i], 2 * q) << "m=" << m << " i=" << i;
      ASSERT_EQ(want[i] % q, mulmod((x[i] + q - sum) % q, cx)) << "m=" << m << " i=" << i;
    }
    const utils::SimdLevel saved = utils::ActiveSimdLevel();
    if (utils::SetSimdLevel(utils::SimdLevel::AVX512) == utils::SimdLevel::AVX512) {
      std::vector<uint64_t> got(n);
      detail::lastDigitWideAVX512(x.data(), dp, m, w, shoupOf(w2), cx, shoupOf(cx), q, got.data(), n, d[0].data(),
                                  x.data());
      EXPECT_EQ(got, want) << "m=" << m;
    }
    if (utils::SetSimdLevel(utils::SimdLevel::AVX2) == utils::SimdLevel::AVX2) {
      std::vector<uint64_t> got(n);
      detail::lastDigitWideAVX2(x.data(), dp, m, w, shoupOf(w2), cx, shoupOf(cx), q, got.data(), n, d[0].data(),
                                x.data());
      EXPECT_EQ(got, want) << "AVX2, m=" << m;
    }
    utils::SetSimdLevel(saved);
  }
}

// Packed keys of every digit count of the modulus 134215681 in one pass (1 to
// 4 digits) and beyond (6, digit by digit; the automorphism key then keeps to
// its view): the packed rows hold the folded form, which unfolds into the
// key's own rows, and the packed products agree word for word with the
// evaluators at every level.
TEST(PackedKeys, FoldedAtEveryDigitCount) {
  constexpr uint64_t q = 134215681;
  auto pow2 = [](int e) {
    uint64_t v = 1;
    for (int i = 0; i < e; i++) v = v * 2 % q;
    return v;
  };
  for (int w : {5, 7, 9, 14, 27}) {
    const std::string ctx = "w=" + std::to_string(w);
    const Ring r = makeRing(10, q, w, 5);
    const int D = (27 + w - 1) / w;
    const size_t n = static_cast<size_t>(r.p.N());
    MemBlindRotationEvaluationKeySet set;
    set.BlindRotationKeys.push_back(r.key);
    set.AutomorphismKeys.push_back(r.gk);
    const PackedRGSWKeys* pk = set.Packed(q);
    const PackedRGSWKeys* pa = set.PackedAutomorphism(q);
    ASSERT_TRUE(pk && pa) << ctx;
    ASSERT_EQ(pk->Digits0, D) << ctx;
    ASSERT_EQ(pk->Digits1, D) << ctx;
    ASSERT_EQ(pa->Digits0, D) << ctx;
    // Rows R_j of a half unfold as K_j = R_j + 2^{wj}·R_{D-1} (j < D-1) and
    // K_{D-1} = 2^{w(D-1)}·R_{D-1}.
    auto unfolds = [&](const PackedRGSWKeys& p, int row0, const rlwe::GadgetCiphertext& g) {
      size_t bad = 0;
      for (int j = 0; j < D; j++)
        for (size_t t = 0; t < 2; t++)
          for (size_t i = 0; i < n; i++) {
            const size_t at = 2 * (i / 16 * 16) + 16 * t + i % 16;
            const uint64_t rj = p.Row(0, row0 + j)[at], rl = p.Row(0, row0 + D - 1)[at];
            const uint64_t want = g.Value[0][static_cast<size_t>(j)][t].Q.Coeffs[0][i];
            const uint64_t got = j < D - 1 ? (rj + pow2(w * j) * rl) % q : pow2(w * (D - 1)) * rl % q;
            bad += got != want || rj >= q;
          }
      return bad;
    };
    EXPECT_EQ(unfolds(*pk, 0, r.key.Value[0]), 0u) << ctx;
    EXPECT_EQ(unfolds(*pk, D, r.key.Value[1]), 0u) << ctx;
    EXPECT_EQ(unfolds(*pa, 0, *r.gk), 0u) << ctx;

    const rlwe::Ciphertext ct = randomCiphertext(r);
    rlwe::Ciphertext want = ct.CopyNew(), wantAut = ct.CopyNew();
    rgsw::NewEvaluator(r.p).ExternalProduct(ct, r.key, want);
    auto ks = rlwe::NewMemEvaluationKeySet(nullptr, std::vector<std::shared_ptr<const rlwe::GaloisKey>>{r.gk});
    rlwe::NewEvaluator(r.p, ks).Automorphism(ct, r.gk->GaloisElement, wantAut);
    const auto index = ring::AutomorphismNTTIndex(r.p.N(), r.p.NthRoot(), r.gk->GaloisElement);
    const utils::SimdLevel saved = utils::ActiveSimdLevel();
    for (utils::SimdLevel lvl : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
      if (utils::SetSimdLevel(lvl) != lvl) continue;
      const std::string at = ctx + " " + utils::String(lvl);
      GadgetKernels ker(r.p.RingQ().SubRings()[0]);
      ASSERT_TRUE(ker.PlainFits(pk->Rows())) << at;
      rlwe::Ciphertext got = ct.CopyNew();
      ker.ExternalProductPacked(got.Value[0].Coeffs[0], got.Value[1].Coeffs[0], *pk, 0);
      EXPECT_TRUE(got.Value[0].Equal(want.Value[0]) && got.Value[1].Equal(want.Value[1])) << at;
      rlwe::Ciphertext gotA = ct.CopyNew();
      const bool packed =
          ker.KeySwitchThenPermutePacked(gotA.Value[0].Coeffs[0], gotA.Value[1].Coeffs[0], *pa, 0, index);
      EXPECT_EQ(packed, D <= 6) << at;
      if (packed) {
        EXPECT_TRUE(gotA.Value[0].Equal(wantAut.Value[0]) && gotA.Value[1].Equal(wantAut.Value[1])) << at;
      }
    }
    utils::SetSimdLevel(saved);
  }
}

// Signed-digit packed keys against the definition: the gadget products of
// both halves with the balanced digits in [-2^(w-1), 2^(w-1)) of each
// coefficient in [0, q) (the top digit taking the rest), summed in the coefficient-wise
// NTT domain; and the automorphism key switch likewise. At every SIMD level,
// for digit widths whose digits fit the packed path.
TEST(PackedKeys, SignedDigitsMatchBalancedDecomposition) {
  constexpr uint64_t q = 67104769;  // 2^26 - 2^12 + 1
  using u128 = unsigned __int128;
  uint64_t rInv = 1;  // 2^-64 mod q
  for (int i = 0; i < 64; i++) rInv = rInv % 2 == 0 ? rInv / 2 : (rInv + q) / 2;
  for (int w : {5, 6, 7}) {
    const std::string ctx = "w=" + std::to_string(w);
    const Ring r = makeRing(10, q, w, -1);
    const int D = (26 + w - 1) / w;
    const size_t n = static_cast<size_t>(r.p.N());
    const ring::SubRing& s = *r.p.RingQ().SubRings()[0];
    MemBlindRotationEvaluationKeySet set;
    set.BlindRotationKeys.push_back(r.key);
    set.AutomorphismKeys.push_back(r.gk);
    const PackedRGSWKeys* pk = set.Packed(q, true);
    const PackedRGSWKeys* pa = set.PackedAutomorphism(q, true);
    ASSERT_TRUE(pk && pa && pk->Signed && pa->Signed) << ctx;
    ASSERT_EQ(pk->Rows(), 2 * D + 1) << ctx;
    const rlwe::Ciphertext ct = randomCiphertext(r);
    // sum_j NTT(d_j(x)) * K_j (keys in Montgomery form), x = INTT(xhat).
    auto gadget = [&](const uint64_t* xhat, const rlwe::GadgetCiphertext& g, std::vector<uint64_t>& acc0,
                      std::vector<uint64_t>& acc1) {
      std::vector<uint64_t> x(n), d(n), dh(n);
      s.INTT(std::span<const uint64_t>(xhat, n), x);
      std::vector<int64_t> rest(n);
      for (size_t i = 0; i < n; i++) rest[i] = static_cast<int64_t>(x[i]);  // in [0, q)
      const int64_t B = int64_t{1} << w;
      for (int j = 0; j < D; j++) {
        for (size_t i = 0; i < n; i++) {
          int64_t dj = rest[i];
          if (j < D - 1) {
            dj = ((rest[i] % B) + B) % B;
            if (dj >= B / 2) dj -= B;
            rest[i] = (rest[i] - dj) / B;
          }
          d[i] = dj >= 0 ? static_cast<uint64_t>(dj) : q - static_cast<uint64_t>(-dj);
        }
        s.NTT(d, dh);
        const uint64_t* kb = g.Value[0][static_cast<size_t>(j)][0].Q.Coeffs[0].data();
        const uint64_t* ka = g.Value[0][static_cast<size_t>(j)][1].Q.Coeffs[0].data();
        for (size_t i = 0; i < n; i++) {
          acc0[i] = static_cast<uint64_t>((acc0[i] + static_cast<u128>(dh[i]) * kb[i] % q * rInv) % q);
          acc1[i] = static_cast<uint64_t>((acc1[i] + static_cast<u128>(dh[i]) * ka[i] % q * rInv) % q);
        }
      }
    };
    std::vector<uint64_t> w0(n, 0), w1(n, 0);
    gadget(ct.Value[0].Coeffs[0].data(), r.key.Value[0], w0, w1);
    gadget(ct.Value[1].Coeffs[0].data(), r.key.Value[1], w0, w1);
    std::vector<uint64_t> a0(ct.Value[0].Coeffs[0].begin(), ct.Value[0].Coeffs[0].end()), a1(n, 0);
    gadget(ct.Value[1].Coeffs[0].data(), *r.gk, a0, a1);
    const auto index = ring::AutomorphismNTTIndex(r.p.N(), r.p.NthRoot(), r.gk->GaloisElement);
    const utils::SimdLevel saved = utils::ActiveSimdLevel();
    for (utils::SimdLevel lvl : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
      if (utils::SetSimdLevel(lvl) != lvl) continue;
      const std::string at = ctx + " " + utils::String(lvl);
      GadgetKernels ker(r.p.RingQ().SubRings()[0]);
      rlwe::Ciphertext got = ct.CopyNew();
      ker.ExternalProductPacked(got.Value[0].Coeffs[0], got.Value[1].Coeffs[0], *pk, 0);
      size_t bad = 0;
      for (size_t i = 0; i < n; i++) bad += got.Value[0].Coeffs[0][i] != w0[i] || got.Value[1].Coeffs[0][i] != w1[i];
      EXPECT_EQ(bad, 0u) << at;
      rlwe::Ciphertext gotA = ct.CopyNew();
      ASSERT_TRUE(ker.KeySwitchThenPermutePacked(gotA.Value[0].Coeffs[0], gotA.Value[1].Coeffs[0], *pa, 0, index))
          << at;
      bad = 0;
      for (size_t i = 0; i < n; i++)
        bad += gotA.Value[0].Coeffs[0][i] != a0[index[i]] || gotA.Value[1].Coeffs[0][i] != a1[index[i]];
      EXPECT_EQ(bad, 0u) << at;
    }
    utils::SetSimdLevel(saved);
  }
}

// The AVX2 permutation of the automorphism key switch against its
// definition: on the automorphisms of both gate rings (every aligned block of
// 4 drawn from one block of 4, checked here: the one-load path), on
// permutations that keep blocks of 8 but not of 4 (each 8 rotated by 2: the
// first 4 straddle two blocks of 4), that keep all blocks but one (one word
// swapped across blocks, in the second half of its 8 and in the first), and
// on a random one (the word-by-word path).
TEST(KernelsRows, PermutePairAVX2MatchesDefinition) {
  const utils::SimdLevel saved = utils::ActiveSimdLevel();
  const bool avx2 = utils::SetSimdLevel(utils::SimdLevel::AVX2) == utils::SimdLevel::AVX2;
  utils::SetSimdLevel(saved);
  if (!avx2) GTEST_SKIP() << "no AVX2";
  uint64_t st = 4242;
  auto next = [&st]() { return st = st * 6364136223846793005ULL + 1442695040888963407ULL, st >> 33; };
  for (auto [logN, q] : {std::pair{10, uint64_t{134215681}}, std::pair{11, uint64_t{288230376151388161ULL}}}) {
    const rlwe::Parameters p = ringParams(logN, q);
    const size_t n = static_cast<size_t>(p.N());
    std::vector<std::pair<std::string, std::vector<uint64_t>>> perms;
    for (int k = 1; k <= windowSize; k++)
      perms.emplace_back("5^" + std::to_string(k), ring::AutomorphismNTTIndex(p.N(), p.NthRoot(), p.GaloisElement(k)));
    perms.emplace_back("-5", ring::AutomorphismNTTIndex(p.N(), p.NthRoot(), p.NthRoot() - 5));
    for (const auto& [name, idx] : perms)
      for (size_t i = 0; i < n; i++) ASSERT_EQ(idx[i] >> 2, idx[i & ~size_t{3}] >> 2) << name << " " << i;
    std::vector<uint64_t> rot(n), swapped = perms[0].second, shuffled(n);
    for (size_t i = 0; i < n; i++) rot[i] = (i & ~size_t{7}) | ((i + 2) & 7);
    std::swap(swapped[5], swapped[n - 8]);
    for (size_t i = 0; i < n; i++) shuffled[i] = i;
    for (size_t i = n - 1; i > 0; i--) std::swap(shuffled[i], shuffled[next() % (i + 1)]);
    perms.emplace_back("rotated by 2 in each 8", rot);
    perms.emplace_back("two words swapped", swapped);
    perms.emplace_back("random", shuffled);
    std::vector<uint64_t> s0(n), s1(n);
    for (size_t i = 0; i < n; i++) s0[i] = next() | (next() << 31), s1[i] = next();
    s0[n - 1] = ~uint64_t{0};
    for (const auto& [name, idx] : perms) {
      std::vector<uint64_t> want0(n), want1(n), o0(n), o1(n);
      for (size_t i = 0; i < n; i++) want0[i] = s0[idx[i]], want1[i] = s1[idx[i]];
      detail::permutePairAVX2(s0.data(), s1.data(), idx.data(), o0.data(), o1.data(), n);
      EXPECT_EQ(o0, want0) << "N=" << n << " " << name;
      EXPECT_EQ(o1, want1) << "N=" << n << " " << name;
    }
  }
}

}  // namespace
}  // namespace zelkfhe::blindrot
