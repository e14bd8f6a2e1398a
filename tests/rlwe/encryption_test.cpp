/*
 * Checks that encrypting and then decrypting returns the message up to a small error, for secret
 * and public keys, with and without P, in the NTT and the coefficient domain. Each parameterised
 * test generates a key pair, runs once per key type and measures the largest coefficient error
 * after leaving the NTT domain. Further tests compare decryption with a direct polynomial
 * evaluation, check levels and error messages, and share encryptors and a decryptor between
 * threads. The last one checks the shapes of pooled buffers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/rlwe/buffer_pool.h"
#include "rlwe/rlwe_test_util.h"

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

// One parameter set, given either by explicit moduli or by the bit sizes of moduli to generate.
struct EncCase {
  const char* name;
  int logN;
  std::vector<uint64_t> q;
  std::vector<int64_t> logQ, logP;  // used when q is empty
  bool ntt;
  // 4000 for the sets without P and 40 for those with P, where the division by P shrinks the noise
  // from the public key. Secret-key encryption is held to 19 throughout.
  int64_t pkBound;  // bound on the public-key encryption error
};

// Explicit moduli take precedence; the bit sizes count only when q is empty. The NTT flag is
// passed on in both forms.
Parameters build(const EncCase& c) {
  return c.q.empty() ? MakeGenParams(c.logN, c.logQ, c.logP, c.ntt) : MakeParams(c.logN, c.q, {}, c.ntt);
}

// A function-local static is built on the first call, so the list is ready when gtest reads it
// during static initialisation, and the returned reference stays valid.
const std::vector<EncCase>& cases() {
  static const std::vector<EncCase> v = {
      {"N512_q27_ntt", 9, {kQ27}, {}, {}, true, 4000},
      {"N1024_q58_coeff", 10, {kQ58}, {}, {}, false, 4000},
      {"N1024_QP_ntt", 10, {}, {45, 45}, {50}, true, 40},
      {"N512_QP2_coeff", 9, {}, {40, 40, 40}, {45, 45}, false, 40},
  };
  return v;
}

class EncryptionTest : public ::testing::TestWithParam<EncCase> {};

// Encrypts delta·m under sk and under pk, decrypts, compares.
TEST_P(EncryptionTest, RoundTripsUnderSecretAndPublicKey) {
  const EncCase& c = GetParam();
  Parameters params = build(c);
  KeyGenerator kgen = NewKeyGenerator(params);
  auto [sk0, pk0] = kgen.GenKeyPairNew();
  auto sk = std::make_shared<const SecretKey>(std::move(sk0));
  auto pk = std::make_shared<const PublicKey>(std::move(pk0));
  const ring::Ring& ringQ = params.RingQ();
  ring::Poly msg = Message(ringQ, uint64_t(1) << 20);

  Plaintext pt = NewPlaintext(params);
  pt.Value.Copy(msg);
  // Message yields coefficients, so the data must be transformed when the plaintext is flagged
  // NTT; otherwise content and flag would disagree.
  if (pt.IsNTT()) ringQ.NTT(pt.Value, pt.Value);
  Decryptor dec = NewDecryptor(params, sk);
  for (int withPk = 0; withPk < 2; withPk++) {
    Encryptor enc = withPk ? NewEncryptor(params, pk) : NewEncryptor(params, sk);
    Ciphertext ct = enc.EncryptNew(pt);
    EXPECT_EQ(ct.IsNTT(), c.ntt);
    Plaintext out = dec.DecryptNew(ct);
    EXPECT_EQ(out.IsNTT(), c.ntt);
    // The error is small only in coefficient form; in the NTT domain it spreads over the whole
    // range of q.
    if (out.IsNTT()) ringQ.INTT(out.Value, out.Value);
    int64_t err = MaxDiff(ringQ, out.Value, msg);
    EXPECT_LE(err, withPk ? c.pkBound : 19) << c.name << (withPk ? " pk" : " sk");
  }
}

// A target marked Montgomery receives the Montgomery form of an encryption:
// leaving that form gives an ordinary encryption of zero.
TEST_P(EncryptionTest, MontgomeryTargetsGetTheMontgomeryForm) {
  const EncCase& c = GetParam();
  Parameters params = build(c);
  KeyGenerator kgen = NewKeyGenerator(params);
  auto [sk0, pk0] = kgen.GenKeyPairNew();
  auto sk = std::make_shared<const SecretKey>(std::move(sk0));
  auto pk = std::make_shared<const PublicKey>(std::move(pk0));
  const ring::Ring& ringQ = params.RingQ();
  Decryptor dec = NewDecryptor(params, sk);
  for (int withPk = 0; withPk < 2; withPk++) {
    Encryptor enc = withPk ? NewEncryptor(params, pk) : NewEncryptor(params, sk);
    Ciphertext ct = NewCiphertext(params, 1);
    // The flag is set before the call because EncryptZero reads the wanted form from its target.
    ct.MetaData->IsMontgomery = true;
    enc.EncryptZero(ct);
    // Both polynomials leave the Montgomery form before the flag is cleared, so that the decryptor
    // gets data that matches its metadata.
    for (auto& p : ct.Value) ringQ.IMForm(p, p);
    ct.MetaData->IsMontgomery = false;
    Plaintext out = dec.DecryptNew(ct);
    if (out.IsNTT()) ringQ.INTT(out.Value, out.Value);
    EXPECT_LE(MaxDiff(ringQ, out.Value, ringQ.NewPoly()), withPk ? c.pkBound : 19) << c.name << " pk=" << withPk;
  }
}

// Encryption of zero into an element of degree 2 is a valid encryption.
TEST_P(EncryptionTest, EncryptZeroIntoDegreeTwo) {
  const EncCase& c = GetParam();
  Parameters params = build(c);
  KeyGenerator kgen = NewKeyGenerator(params);
  auto [sk0, pk0] = kgen.GenKeyPairNew();
  auto sk = std::make_shared<const SecretKey>(std::move(sk0));
  auto pk = std::make_shared<const PublicKey>(std::move(pk0));
  const ring::Ring& ringQ = params.RingQ();
  Decryptor dec = NewDecryptor(params, sk);
  for (int withPk = 0; withPk < 2; withPk++) {
    Encryptor enc = withPk ? NewEncryptor(params, pk) : NewEncryptor(params, sk);
    Ciphertext ct = NewCiphertext(params, 2);
    // Stale contents in the last polynomial must not survive.
    for (auto& row : ct.Value[2].Coeffs) row[0] = 12345;
    // Decryption adds c_2·s^2, so a leftover 12345 would be multiplied by s^2 and push the error
    // far beyond the bound.
    enc.EncryptZero(ct);
    Plaintext out = dec.DecryptNew(ct);
    if (out.IsNTT()) ringQ.INTT(out.Value, out.Value);
    EXPECT_LE(MaxDiff(ringQ, out.Value, ringQ.NewPoly()), withPk ? c.pkBound : 19) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Params, EncryptionTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Decryption equals the reduced value of c_0 + c_1·s + … + c_d·s^d for every
// degree (the accumulation is lazy and must end reduced).
TEST(Decryptor, MatchesTheDirectEvaluationForDegreesUpToNine) {
  Parameters params = MakeParams(9, {kQ58});
  KeyGenerator kgen = NewKeyGenerator(params);
  auto sk = std::make_shared<const SecretKey>(kgen.GenSecretKeyNew());
  Decryptor dec = NewDecryptor(params, sk);
  const ring::Ring& ringQ = params.RingQ();
  const uint64_t q = kQ58;
  for (int d = 0; d <= 9; d++) {
    Ciphertext ct = NewCiphertext(params, d);
    // A different nonzero start for each degree; the xorshift steps below would stay at zero
    // forever if they started there.
    uint64_t x = 0x9E3779B97F4A7C15ull * (d + 1);
    for (auto& p : ct.Value) {
      for (int j = 0; j < ringQ.N(); j++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        p.Coeffs[0][j] = x % q;
      }
    }
    // Horner with exact (reduced) operations.
    ring::Poly ref = ct.Value[d].CopyNew();
    // For d = 2 this computes (c_2·s + c_1)·s + c_0; for d = 0 the loop does not run and the
    // result is c_0. The Montgomery product cancels the factor carried by the stored key, so ref
    // stays in ordinary form.
    for (int i = d; i > 0; i--) {
      ringQ.MulCoeffsMontgomery(ref, sk->Value.Q, ref);
      ringQ.Add(ref, ct.Value[i - 1], ref);
    }
    Plaintext pt = dec.DecryptNew(ct);
    EXPECT_TRUE(pt.Value.Equal(ref)) << "degree " << d;
    // Checks the range on its own, so that an unreduced value is reported as such.
    for (int j = 0; j < ringQ.N(); j++) ASSERT_LT(pt.Value.Coeffs[0][j], q);
  }
}

TEST(Encryptor, ResizesTheCiphertextToThePlaintextLevel) {
  Parameters params = MakeGenParams(9, {30, 30, 30}, {});
  auto sk = std::make_shared<const SecretKey>(NewKeyGenerator(params).GenSecretKeyNew());
  Encryptor enc = NewEncryptor(params, sk);
  Plaintext pt = NewPlaintext(params, 0);
  // The target starts two levels above the plaintext. Encrypt has to drop the extra rows but keep
  // both polynomials.
  Ciphertext ct = NewCiphertext(params, 1, 2);
  enc.Encrypt(pt, ct);
  EXPECT_EQ(ct.Level(), 0);
  EXPECT_EQ(ct.Degree(), 1);
}

// A missing key is a recoverable Error raised on use, while a key of the wrong ring degree is a
// FatalError raised as soon as it is handed over.
TEST(Encryptor, ErrorsAndContractViolations) {
  Parameters params = MakeParams(9, {kQ27});
  Encryptor noKey = NewEncryptor(params);
  Ciphertext ct = NewCiphertext(params, 1);
  EXPECT_EQ(ThrownMessage<Error>([&] { noKey.EncryptZero(ct); }), "cannot encrypt: Encryptor has no encryption key");

  // Only the ring degree differs, 1024 against 512 with the same modulus, so the degree check is
  // what must fire.
  Parameters big = MakeParams(10, {kQ27});
  auto skBig = std::make_shared<const SecretKey>(NewKeyGenerator(big).GenSecretKeyNew());
  EXPECT_EQ(ThrownMessage<FatalError>([&] { NewDecryptor(params, skBig); }),
            "cannot NewDecryptor: secret_key ring degree does not match parameters ring degree");
  EXPECT_EQ(ThrownMessage<FatalError>([&] { NewEncryptor(params, skBig); }),
            "key is not correct: sk ring degree does not match params ring degree");
  EXPECT_EQ(ThrownMessage<FatalError>([&] { noKey.WithKey(skBig); }),
            "cannot WithKey: sk ring degree does not match params ring degree");
}

// One encryptor and one decryptor serve several threads at once.
TEST(Encryptor, SharedAcrossThreads) {
  Parameters params = MakeParams(9, {kQ27});
  KeyGenerator kgen = NewKeyGenerator(params);
  auto [sk0, pk0] = kgen.GenKeyPairNew();
  auto sk = std::make_shared<const SecretKey>(std::move(sk0));
  auto pk = std::make_shared<const PublicKey>(std::move(pk0));
  // Const objects limit the threads to const methods. Even thread numbers use the secret key and
  // odd ones the public key, so both kinds run at once.
  const Encryptor encs[2] = {NewEncryptor(params, sk), NewEncryptor(params, pk)};
  const Decryptor dec = NewDecryptor(params, sk);
  const ring::Ring& ringQ = params.RingQ();
  const ring::Poly msg = Message(ringQ, kQ27 / 4);
  Plaintext pt = NewPlaintext(params);
  pt.Value.Copy(msg);
  // The transform is unconditional since these parameters use the NTT domain by default.
  ringQ.NTT(pt.Value, pt.Value);
  std::vector<int64_t> worst(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        Ciphertext ct = encs[t % 2].EncryptNew(pt);
        Plaintext out = dec.DecryptNew(ct);
        ringQ.INTT(out.Value, out.Value);
        // Each thread updates only its own slot, and the bounds are checked after the join, so no
        // lock is needed.
        worst[t] = std::max(worst[t], MaxDiff(ringQ, out.Value, msg));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; t++) EXPECT_LE(worst[t], t % 2 ? 4000 : 19) << t;
}

TEST(BufferPool, CiphertextAndPlaintextShapes) {
  Parameters params = MakeGenParams(9, {30, 30, 30}, {31});
  auto pool = rlwe::NewPool(params.RingQP());
  // Without arguments the pool gives degree 2 at the maximum level, here 2 for three Q moduli.
  Ciphertext c2 = pool->GetBuffCt();
  EXPECT_EQ(c2.Degree(), 2);
  EXPECT_EQ(c2.Level(), 2);
  Ciphertext c1 = pool->GetBuffCt(1, 0);
  EXPECT_EQ(c1.Degree(), 1);
  EXPECT_EQ(c1.Level(), 0);
  Plaintext pt = pool->GetBuffPt(1);
  EXPECT_EQ(pt.Level(), 1);
  // One P modulus means blocks of one Q modulus, so level 2 needs three digits.
  EXPECT_EQ(pool->GetBuffDecompQP(params, 2, 0).size(), 3u);
  // Moving hands the buffers back to the pool, so the variables must not be used afterwards.
  pool->RecycleBuffCt(std::move(c2));
  pool->RecycleBuffCt(std::move(c1));
  pool->RecycleBuffPt(std::move(pt));
}

}  // namespace
}  // namespace zelkfhe::rlwe
