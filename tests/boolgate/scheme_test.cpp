/*
 * Checks the parts the gates are built on, without evaluating a gate: parameter sets, key
 * generation, bit encoding, encryption of single bits and wider integers, and the contents of the
 * bootstrapping key. Encryption cases send values through the encryptors and read them back with
 * the decryptor, looking at the raw phase where the noise matters. Many expected numbers are
 * written out for set 0 (LWE modulus 12289, ring degrees 512 and 1024), so a change to that set or
 * to the encoding means working them out again. The last case runs one encryptor and decryptor
 * from several threads at once.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "boolgate/fixture.h"
#include "ring/primes.h"

namespace zelkfhe::boolgate {
namespace {

using testing::Keys;

TEST(Parameters, BuiltInSets) {
  struct Want {
    int set, n, nbr;
    uint64_t qlwe, qbr;
    int base;
  };
  for (const Want& w : {Want{0, 512, 1024, 12289, 134215681, 7}, Want{1, 1024, 2048, 65537, 288230376151388161ULL, 10},
                        Want{2, 1024, 1024, 65537, 67104769, 6}}) {
    const Parameters p = NewParametersFromLiteral(ParametersLiteralFromSet(w.set));
    EXPECT_EQ(p.N(), w.n);
    EXPECT_EQ(p.Set, w.set);
    EXPECT_EQ(p.SignedDigits, w.set == 2);
    EXPECT_EQ(p.NBR(), w.nbr);
    EXPECT_EQ(p.QLWE(), w.qlwe);
    EXPECT_EQ(p.QBR(), w.qbr);
    EXPECT_EQ(p.paramsLWE.QCount(), 1);
    EXPECT_EQ(p.paramsBR.QCount(), 1);
    EXPECT_EQ(p.paramsLWE.PCount(), 0);
    EXPECT_EQ(p.paramsBR.PCount(), 0);
    EXPECT_TRUE(p.paramsLWE.NTTFlag());
    EXPECT_FALSE(p.evkParams.LevelQ.has_value());
    EXPECT_FALSE(p.evkParams.LevelP.has_value());
    EXPECT_EQ(p.evkParams.BaseTwoDecomposition.value_or(-1), w.base);
    // The negacyclic NTT of degree N needs a 2N-th root of unity modulo the prime, hence q = 1 mod
    // 2N. For set 0, 134215681 = 65535 · 2048 + 1.
    EXPECT_EQ(w.qbr % (2 * static_cast<uint64_t>(w.nbr)), 1u);
  }
  EXPECT_TRUE(ring::IsPrime(288230376151388161ULL));
  // Equal to 2^58 - 2^18 + 1, so it is 1 modulo 4096 and passes the congruence above for N = 2048.
  // Only a primality test can reject it.
  EXPECT_FALSE(ring::IsPrime(288230376151449601ULL));  // 67 · 1447 · 6571 · 452444119
  EXPECT_THROW(ParametersLiteralFromSet(3), Error);
  EXPECT_THROW(ParametersLiteralFromSet(-1), Error);
  EXPECT_TRUE(ring::IsPrime(67104769));
  ParametersLiteral bad = PN11QP54;
  bad.QBR = 288230376151449601ULL;
  // Everything but QBR comes from a built-in literal, so the throw is tied to the composite
  // modulus.
  EXPECT_THROW(NewParametersFromLiteral(bad), Error);
}

TEST(Keys, GeneratorAndScale) {
  const Parameters p = NewParametersFromLiteral(PN10QP27);
  KeyGenerator kgen(p);
  // One eighth of QBR: 134215681 / 8 = 16776960.125. The fraction is exact in a double, so plain
  // equality works here.
  EXPECT_EQ(kgen.ScaleBR(), 16776960.125);
  const SecretKey a = kgen.GenSecretKey(), b = kgen.GenSecretKey();
  // Two calls on one generator must give independent secrets, for both the LWE key and the blind
  // rotation key.
  EXPECT_FALSE(a.SKLWE->Equal(*b.SKLWE));
  EXPECT_FALSE(a.SKBR->Equal(*b.SKBR));
  EXPECT_EQ(a.SKLWE->Value.Q.N(), 512);
  EXPECT_EQ(a.SKBR->Value.Q.N(), 1024);
}

TEST(Encryption, EncodingAndThreshold) {
  auto& k = Keys(0);
  // A bit is encoded as plus or minus Q/8, rounded: 12289 / 8 = 1536.125 gives 1536 for true, and
  // false is stored as 12289 - 1536 = 10753.
  EXPECT_EQ(EncodeBit(12289, true), 1536u);
  EXPECT_EQ(EncodeBit(12289, false), 10753u);
  EXPECT_EQ(EncodeBit(65537, true), 8192u);
  EXPECT_EQ(EncodeBit(65537, false), 57345u);
  // Noiseless ciphertexts (m, 0): the phase is m itself.
  for (auto [phase, want] : {std::pair<uint64_t, bool>{1536, true}, {10753, false}, {6143, true}, {6144, false},
                             {0, true}, {12288, false}}) {
    rlwe::Ciphertext ct = rlwe::NewCiphertext(k.params.paramsLWE, 1, 0);
    // Only the constant coefficient is set, which is the one the phase is read from. The NTT below
    // then brings the polynomial into the domain the ciphertext is kept in.
    ct.Value[0].Coeffs[0][0] = phase;
    k.params.paramsLWE.RingQ().NTT(ct.Value[0], ct.Value[0]);
    const Ciphertext c(ct);
    EXPECT_EQ(k.dec->Phase(c), phase);
    // The cut lies at floor(Q/2) = 6144: phases 0 to 6143 read as true, 6144 and above as false.
    // So 12288, which is -1 modulo Q, is false while 0 is true.
    EXPECT_EQ(k.dec->Decrypt(c), want) << phase;
  }
}

TEST(Encryption, FreshNoiseIsSmall) {
  for (int set : {0, 1}) {
    auto& k = Keys(set);
    const uint64_t Q = k.params.QLWE();
    for (bool v : {false, true})
      for (int pub = 0; pub < 2; pub++) {
        const Ciphertext ct = pub ? k.penc->Encrypt(v) : k.enc->Encrypt(v);
        EXPECT_EQ(ct.Degree(), 1);
        EXPECT_EQ(ct.Level(), 0);
        EXPECT_TRUE(ct.IsNTT());
        int64_t d = static_cast<int64_t>(k.dec->Phase(ct)) - static_cast<int64_t>(EncodeBit(Q, v));
        // Brings the difference into the centred range, as phases wrap modulo Q. With Q = 12289, a
        // phase of 10 against the encoding 10753 gives -10743, which becomes 1546 after adding Q.
        if (d > static_cast<int64_t>(Q / 2)) d -= static_cast<int64_t>(Q);
        if (d < -static_cast<int64_t>(Q / 2)) d += static_cast<int64_t>(Q);
        // Q/32 is a quarter of the distance Q/8 between an encoding and the nearest decision
        // boundary, so a fresh ciphertext must leave most of that distance unused.
        EXPECT_LT(std::abs(d), static_cast<int64_t>(Q / 32)) << "set " << set << " pub " << pub;
        EXPECT_EQ(k.dec->Decrypt(ct), v);
      }
    // The input 2 has a clear low bit yet must decrypt to 1, so the bit is not taken as the value
    // modulo 2.
    EXPECT_EQ(k.dec->DecryptBit(k.enc->EncryptBit(2)), 1);
    EXPECT_EQ(k.dec->DecryptBit(k.enc->EncryptBit(0)), 0);
  }
}

TEST(Encryption, MultiBit) {
  auto& k = Keys(0);
  const auto byte = k.enc->EncryptByte(0x01);
  ASSERT_EQ(byte.size(), 8u);
  // Bits are stored least significant first, so 0x01 sets element 0 only.
  EXPECT_TRUE(k.dec->Decrypt(byte[0]));
  for (size_t i = 1; i < 8; i++) EXPECT_FALSE(k.dec->Decrypt(byte[i]));
  EXPECT_EQ(k.dec->DecryptByte(byte), 0x01);
  EXPECT_EQ(k.dec->DecryptByte(k.enc->EncryptByte(0xA6)), 0xA6);
  EXPECT_EQ(k.dec->DecryptUint32(k.enc->EncryptUint32(0xDEADBEEFu)), 0xDEADBEEFu);
  EXPECT_EQ(k.dec->DecryptUint64(k.enc->EncryptUint64(0x8000000000000005ULL)), 0x8000000000000005ULL);
  // Limbs are also least significant first: bit 63 of limb 3 is bit 3 · 64 + 63 = 255 overall.
  const std::array<uint64_t, 4> v{1, 0, 0, 1ULL << 63};
  const auto big = k.enc->EncryptUint256(v);
  ASSERT_EQ(big.size(), 256u);
  for (size_t i = 0; i < 256; i++) EXPECT_EQ(k.dec->Decrypt(big[i]), i == 0 || i == 255) << i;
  EXPECT_EQ(k.dec->DecryptUint256(big), v);

  // Type 6 is 128 bits wide, more than the 64-bit input, so the upper half must be encryptions of
  // zero. The value 5 sets bits 0 and 2.
  const BitCiphertext bc = k.penc->EncryptUint64(5, FheUintType(6));
  EXPECT_EQ(bc.NumBits(), 128);
  EXPECT_EQ(bc.Type().Value(), 6);
  ASSERT_EQ(bc.Bits().size(), 128u);
  for (size_t i = 0; i < 128; i++) EXPECT_EQ(k.dec->Decrypt(bc.Bits()[i]), i == 0 || i == 2) << i;
  // An unknown type code yields an empty ciphertext, not an exception.
  const BitCiphertext none = k.penc->EncryptUint64(5, FheUintType(9));
  EXPECT_EQ(none.NumBits(), 0);
  EXPECT_TRUE(none.Bits().empty());
}

TEST(Encryption, FheUintTypes) {
  const char* names[] = {"ebool", "euint4", "euint8", "euint16", "euint32", "euint64", "euint128", "euint160",
                         "euint256"};
  const int bits[] = {1, 4, 8, 16, 32, 64, 128, 160, 256};
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(FheUintType(static_cast<uint8_t>(i)).String(), names[i]);
    EXPECT_EQ(FheUintType(static_cast<uint8_t>(i)).NumBits(), bits[i]);
  }
  EXPECT_EQ(FheUintType(9).String(), "unknown");
  EXPECT_EQ(FheUintType(9).NumBits(), 0);
  EXPECT_EQ(FheUintType(255).NumBits(), 0);
}

// Coefficients of the test polynomials of set 0 before their transform
// (a = 16776960, -a stored as 117438721).
TEST(BootstrapKey, TestPolynomialsKnownAnswer) {
  auto& k = Keys(0);
  const uint64_t A = 16776960, NA = 117438721;
  const ring::Ring& r = k.params.paramsBR.RingQ();
  auto coeffs = [&](const ring::Poly& p) {
    // The inverse transform works in place, so it runs on a copy and the key's own polynomial
    // stays in NTT form.
    ring::Poly c = p.CopyNew();
    r.INTT(c, c);
    return c;
  };
  // Each run is an inclusive end position and a sign, starting where the previous run stopped.
  // With negate set, the signs swap, so a gate and its complement share one table. The closing
  // check on pos catches a table that does not cover all 1024 coefficients.
  auto expectRuns = [&](const ring::Poly& p, std::vector<std::pair<int, bool>> runs, bool negate, const char* what) {
    ring::Poly c = coeffs(p);
    ASSERT_EQ(c.Coeffs.size(), 1u);
    ASSERT_EQ(c.Coeffs[0].size(), 1024u);
    int pos = 0;
    for (auto [end, plus] : runs) {
      for (; pos <= end; pos++) ASSERT_EQ(c.Coeffs[0][pos], (plus != negate) ? A : NA) << what << " at " << pos;
    }
    EXPECT_EQ(pos, 1024) << what;
  };
  // Position j <= 512 samples x = -j/512 and stores g(x); j > 512 samples
  // x = (1024 - j)/512 and stores -g(x). AND flips at x = 0.5 (j = 768), OR
  // at x = -0.5 (j = 256), XOR only where the negacyclic extension does.
  const std::vector<std::pair<int, bool>> AND{{767, false}, {1023, true}};
  const std::vector<std::pair<int, bool>> OR{{255, true}, {1023, false}};
  const std::vector<std::pair<int, bool>> XOR{{512, true}, {1023, false}};
  expectRuns(k.bsk->TestPolyAND, AND, false, "AND");
  expectRuns(k.bsk->TestPolyOR, OR, false, "OR");
  expectRuns(k.bsk->TestPolyXOR, XOR, false, "XOR");
  expectRuns(k.bsk->TestPolyNAND, AND, true, "NAND");
  expectRuns(k.bsk->TestPolyNOR, OR, true, "NOR");
  expectRuns(k.bsk->TestPolyXNOR, XOR, true, "XNOR");
  // ID and MAJORITY both take the sign of x and differ only at position 0, where x = 0: ID gives
  // +1 there, MAJORITY -1.
  expectRuns(k.bsk->TestPolyID, {{0, true}, {1023, false}}, false, "ID");
  expectRuns(k.bsk->TestPolyMAJORITY, {{1023, false}}, false, "MAJORITY");
}

TEST(BootstrapKey, ShapeAndKeySwitchImage) {
  auto& k = Keys(0);
  auto mem = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(k.bsk->BRK);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->BlindRotationKeys.size(), 512u);
  EXPECT_EQ(mem->AutomorphismKeys.size(), 11u);
  ASSERT_TRUE(k.bsk->KSK);
  EXPECT_EQ(k.bsk->KSK->BaseTwoDecomposition, 7);
  EXPECT_EQ(k.bsk->KSK->Value.size(), 1u);
  // One entry per base-2^7 digit of QBR: the modulus has 27 bits, and 27 / 7 rounds up to 4.
  EXPECT_EQ(k.bsk->KSK->Value[0].size(), 4u);
  // The image carries coefficient i of SKLWE at position 2i.
  const rlwe::SecretKey img = LWEKeyImageInBRRing(k.params, *k.sk.SKLWE);
  const auto s = blindrot::SecretKeySignedCoefficients(k.params.paramsLWE, *k.sk.SKLWE);
  // The two keys live under different moduli, so they are compared as signed integers, not as
  // residues.
  const auto t = blindrot::SecretKeySignedCoefficients(k.params.paramsBR, img);
  ASSERT_EQ(t.size(), 1024u);
  for (size_t i = 0; i < 512; i++) {
    EXPECT_EQ(t[2 * i], s[i]);
    EXPECT_EQ(t[2 * i + 1], 0);
    EXPECT_LE(std::abs(s[i]), 1);
  }
}

}  // namespace
}  // namespace zelkfhe::boolgate

namespace zelkfhe::boolgate {
namespace {

// One encryptor and one decryptor serve overlapping calls from many threads.
TEST(Encryption, SharedEncryptorAndDecryptorAcrossThreads) {
  auto& k = testing::Keys(0);
  constexpr int kThreads = 8, kPerThread = 200;
  // Each thread appends only to its own vector, and the main thread reads them after the joins, so
  // no lock is needed.
  std::vector<std::vector<int>> bad(kThreads);
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++)
    th.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        const bool v = ((i * 7 + t) % 3) == 0;
        const Ciphertext ct = (i & 1) ? k.penc->Encrypt(v) : k.enc->Encrypt(v);
        const uint64_t ph = k.dec->Phase(ct);
        const int64_t d = static_cast<int64_t>(ph) - static_cast<int64_t>(EncodeBit(12289, v));
        // The difference needs no centring: both encodings lie 1536 away from the wrap at 0, and a
        // phase that did wrap would exceed the bound of 384 and be recorded.
        if (k.dec->Decrypt(ct) != v || std::abs(d) > 12289 / 32) bad[t].push_back(i);
      }
    });
  for (auto& x : th) x.join();
  for (int t = 0; t < kThreads; t++) EXPECT_TRUE(bad[t].empty()) << "thread " << t << ": " << bad[t].size() << " bad";
  // Decryption alone, in tight loops over ciphertexts of both values.
  std::vector<Ciphertext> cts;
  for (int i = 0; i < 16; i++) cts.push_back(k.enc->Encrypt(i % 2 == 0));
  std::atomic<int> wrong{0};
  // The joined threads must be removed first, since joining them a second time below would throw.
  th.clear();
  for (int t = 0; t < kThreads; t++)
    th.emplace_back([&, t] {
      // The offset t starts the threads on different ciphertexts. Even indices hold true, which
      // gives the expected value.
      for (int i = 0; i < 2000; i++)
        if (k.dec->Decrypt(cts[static_cast<size_t>((i + t) % 16)]) != (((i + t) % 16) % 2 == 0)) wrong++;
    });
  for (auto& x : th) x.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelkfhe::boolgate
