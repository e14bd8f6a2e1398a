// RGSW ciphertexts: shapes, encryption in every plaintext form, and the
// binary forms of RGSW and gadget ciphertexts.
#include <gtest/gtest.h>

#include "core/rgsw/ciphertext.h"
#include "core/rgsw/encryptor.h"
#include "rgsw/test_util.h"
#include "utils/buffer/buffer.h"
#include "utils/errors.h"

namespace zelkfhe {
namespace {

using testutil::MakeParams;

TEST(RGSW, Shapes) {
  struct Row {
    int logN;
    uint64_t q;
    int w, cols;
  } rows[] = {{10, 134215681, 7, 4}, {11, 288230376151388161ULL, 10, 6}, {10, 134215681, 0, 1}};
  for (const Row& r : rows) {
    rlwe::Parameters params = MakeParams(r.logN, {r.q});
    rgsw::Ciphertext ct = rgsw::NewCiphertext(params, 0, -1, r.w);
    ASSERT_EQ(ct.Value[0].Value.size(), 1u);
    EXPECT_EQ(ct.Value[0].Value[0].size(), static_cast<size_t>(r.cols));
    EXPECT_EQ(ct.Value[1].BaseTwoDecompositionVectorSize(), std::vector<int>{r.cols});
    EXPECT_EQ(ct.LevelQ(), 0);
    EXPECT_EQ(ct.LevelP(), -1);
    // 2 gadgets · (16 + 8 + C·(8 + 2·(Q form + empty P form)))
    const int64_t poly = 8 + 8 + 8 * (int64_t{1} << r.logN);
    EXPECT_EQ(ct.BinarySize(), 2 * (16 + 8 + r.cols * (8 + 2 * (poly + 8))));
  }
}

// Entry [0][j] of Value[0] decrypts to m·2^(j·w); of Value[1] (times s) to
// m·2^(j·w)·s: checked through the phase of the entries for pt given in all
// four combinations of the NTT and Montgomery flags; pt is unchanged.
TEST(RGSW, EncryptAllPlaintextForms) {
  rlwe::Parameters params = MakeParams(10, {134215681});
  const ring::Ring& rQ = params.RingQ();
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto sk = testutil::Share(kgen.GenSecretKeyNew());
  rgsw::Encryptor enc = rgsw::NewEncryptor(params, sk);
  std::mt19937_64 g(3);
  ring::Poly m = testutil::RandomSmallPoly(rQ, g, 3);
  for (int form = 0; form < 4; form++) {
    const bool isNTT = form & 1, isMont = form & 2;
    rlwe::Plaintext pt = rlwe::NewPlaintext(params, 0);
    pt.Value.Copy(m);
    if (isNTT) rQ.NTT(pt.Value, pt.Value);
    if (isMont) rQ.MForm(pt.Value, pt.Value);
    pt.MetaData->IsNTT = isNTT;
    pt.MetaData->IsMontgomery = isMont;
    const ring::Poly before = pt.Value.CopyNew();
    rgsw::Ciphertext ct = rgsw::NewCiphertext(params, 0, -1, 7);
    enc.Encrypt(pt, ct);
    EXPECT_TRUE(pt.Value.Equal(before));
    for (int half = 0; half < 2; half++) {
      for (int j = 0; j < 4; j++) {
        const rlwe::VectorQP& e = ct.Value[static_cast<size_t>(half)].Value[0][static_cast<size_t>(j)];
        rlwe::Ciphertext el(rlwe::Element<ring::Poly>(std::make_shared<rlwe::MetaData>(), {e[0].Q, e[1].Q}));
        el.MetaData->IsNTT = true;
        ring::Poly ph = rQ.NewPoly();  // (c0 + c1·s) in Montgomery form -> IMForm
        rQ.MulCoeffsMontgomery(el.Value[1], sk->Value.Q, ph);
        rQ.Add(ph, el.Value[0], ph);
        rQ.IMForm(ph, ph);
        rQ.INTT(ph, ph);
        ring::Poly want = rQ.NewPoly();
        rQ.MulScalar(m, uint64_t{1} << (7 * j), want);
        if (half == 1) {  // m·g·s: the phase of (b, a) is b + a·s with m·g added to a
          ring::Poly ms = rQ.NewPoly();
          rQ.NTT(want, ms);
          rQ.MulCoeffsMontgomery(ms, sk->Value.Q, ms);
          rQ.INTT(ms, want);
        }
        EXPECT_LT(testutil::MaxDiff(rQ, ph, want), 64u) << form << " " << half << " " << j;
      }
    }
  }
}

TEST(RGSW, BinaryRoundTrip) {
  rlwe::Parameters params = MakeParams(10, {1125899906826241ULL, 562949953392641ULL}, {36028797018820609ULL});
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto sk = testutil::Share(kgen.GenSecretKeyNew());
  rgsw::Encryptor enc = rgsw::NewEncryptor(params, sk);
  rgsw::Ciphertext ct = rgsw::NewCiphertext(params, 1, 0, 16);
  enc.Encrypt(nullptr, ct);
  std::vector<uint8_t> bytes = ct.MarshalBinary();
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), ct.BinarySize());
  // The form is the two gadget forms back to back.
  std::vector<uint8_t> g0 = ct.Value[0].MarshalBinary();
  ASSERT_LT(g0.size(), bytes.size());
  EXPECT_TRUE(std::equal(g0.begin(), g0.end(), bytes.begin()));
  rgsw::Ciphertext back;
  back.UnmarshalBinary(bytes);
  EXPECT_TRUE(back.Equal(ct));
  rlwe::GadgetCiphertext gback;
  gback.UnmarshalBinary(g0);
  EXPECT_TRUE(gback.Equal(ct.Value[0]));
  // Truncated and mismatched inputs are errors and leave the receiver as it was.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 9);
  EXPECT_THROW(back.UnmarshalBinary(cut), Error);
  EXPECT_TRUE(back.Equal(ct));
  rgsw::Ciphertext other = rgsw::NewCiphertext(params, 1, 0, 0);
  std::vector<uint8_t> mixed = g0;
  std::vector<uint8_t> g1 = other.Value[1].MarshalBinary();
  mixed.insert(mixed.end(), g1.begin(), g1.end());
  EXPECT_THROW(back.UnmarshalBinary(mixed), Error);
  EXPECT_TRUE(back.Equal(ct));
}

// An RLWE target passed to the RGSW encryptor is encrypted by the RLWE
// encryptor.
TEST(RGSW, EncryptsRLWETargets) {
  rlwe::Parameters params = MakeParams(10, {134215681});
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
  auto sk = testutil::Share(kgen.GenSecretKeyNew());
  rgsw::Encryptor enc = rgsw::NewEncryptor(params, sk);
  rlwe::Ciphertext ct = rlwe::NewCiphertext(params, 1, 0);
  enc.EncryptZero(ct);
  EXPECT_LT(testutil::MaxDiff(params.RingQ(), testutil::Phase(params, ct, *sk), params.RingQ().NewPoly()), 20u);
}

}  // namespace
}  // namespace zelkfhe
