// Serialization through the C interface: calling convention and codes of the
// eight functions, round trips into new handles, and hostile bytes
// (truncated, bit-flipped, of another parameter set) that give -7.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#include "zelkfhe.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Keys {
  size_t ctx = 0, ctx1 = 0, sk = 0, pk = 0, bsk = 0, enc = 0, dec = 0, ev = 0, bitT = 0, bitF = 0, byteCt = 0;
};

const Keys& K() {
  static Keys k;
  static std::once_flag once;
  std::call_once(once, [] {
    ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &k.ctx), 0);
    ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN11QP54, &k.ctx1), 0);
    ASSERT_EQ(zelkfhe_keygen_all(k.ctx, &k.sk, &k.pk, &k.bsk), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_sk(k.ctx, k.sk, &k.enc), 0);
    ASSERT_EQ(zelkfhe_decryptor_new(k.ctx, k.sk, &k.dec), 0);
    ASSERT_EQ(zelkfhe_evaluator_new(k.ctx, k.bsk, 0, &k.ev), 0);
    ASSERT_EQ(zelkfhe_encrypt_bool(k.enc, true, &k.bitT), 0);
    ASSERT_EQ(zelkfhe_encrypt_bool(k.enc, false, &k.bitF), 0);
    ASSERT_EQ(zelkfhe_encrypt_byte(k.enc, 0x5a, &k.byteCt), 0);
  });
  return k;
}

using SerializeFn = int (*)(size_t, uint8_t**, size_t*);
using DeserializeFn = int (*)(size_t, const uint8_t*, size_t, size_t*);

Bytes Serialize(SerializeFn f, size_t h) {
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(f(h, &p, &n), 0);
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  return b;
}

// The handle the registry will issue next (and releases the probe).
size_t NextHandle() {
  size_t h = 0;
  EXPECT_EQ(zelkfhe_ciphertext_clone(K().bitT, &h), 0);
  zelkfhe_ciphertext_free(h);
  return h + 1;
}

bool Dec(size_t dec, size_t ct) {
  bool b = false;
  EXPECT_EQ(zelkfhe_decrypt_bool(dec, ct, &b), 0);
  return b;
}

TEST(CSerialize, CallingConventionOfTheSerializers) {
  const Keys& k = K();
  struct Case {
    SerializeFn f;
    size_t good, wrongKind;
  };
  const Case cases[] = {{zelkfhe_secretkey_serialize, k.sk, k.pk},
                        {zelkfhe_ciphertext_serialize, k.bitT, k.byteCt},
                        {zelkfhe_publickey_serialize, k.pk, k.sk},
                        {zelkfhe_bootstrapkey_serialize, k.bsk, k.ctx}};
  size_t dead = 0;
  ASSERT_EQ(zelkfhe_ciphertext_clone(k.bitT, &dead), 0);
  zelkfhe_ciphertext_free(dead);
  for (const Case& c : cases) {
    uint8_t* p = nullptr;
    size_t n = 7;
    EXPECT_EQ(c.f(c.good, &p, nullptr), ZELKFHE_ERR_NULL_POINTER);
    EXPECT_EQ(c.f(c.good, nullptr, &n), ZELKFHE_ERR_NULL_POINTER);
    EXPECT_EQ(c.f(0, &p, &n), ZELKFHE_ERR_NULL_POINTER);
    EXPECT_EQ(c.f(dead, &p, &n), ZELKFHE_ERR_NULL_POINTER);
    EXPECT_EQ(c.f(c.wrongKind, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 7u);
    ASSERT_EQ(c.f(c.good, &p, &n), 0);
    EXPECT_GT(n, 0u);
    EXPECT_NE(p, nullptr);
    zelkfhe_bytes_free(p);
  }
}

TEST(CSerialize, CallingConventionOfTheDeserializers) {
  const Keys& k = K();
  const Bytes ct = Serialize(zelkfhe_ciphertext_serialize, k.bitT);
  for (DeserializeFn f : {zelkfhe_secretkey_deserialize, zelkfhe_publickey_deserialize,
                          zelkfhe_bootstrapkey_deserialize, zelkfhe_ciphertext_deserialize}) {
    size_t out = 99;
    EXPECT_EQ(f(k.ctx, ct.data(), ct.size(), nullptr), ZELKFHE_ERR_NULL_POINTER);
    EXPECT_EQ(f(k.ctx, nullptr, ct.size(), &out), ZELKFHE_ERR_NULL_POINTER);
    EXPECT_EQ(f(0, ct.data(), ct.size(), &out), ZELKFHE_ERR_NULL_POINTER);
    EXPECT_EQ(f(k.sk, ct.data(), ct.size(), &out), ZELKFHE_ERR_INVALID_PARAMETER);
    // No bytes at all: malformed.
    EXPECT_EQ(f(k.ctx, nullptr, 0, &out), ZELKFHE_ERR_DESERIALIZATION);
    EXPECT_EQ(out, 99u);
  }
  // Bytes of one kind are refused by the readers of the others.
  const Bytes sk = Serialize(zelkfhe_secretkey_serialize, k.sk);
  size_t out = 0;
  EXPECT_EQ(zelkfhe_publickey_deserialize(k.ctx, sk.data(), sk.size(), &out), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(zelkfhe_ciphertext_deserialize(k.ctx, sk.data(), sk.size(), &out), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(zelkfhe_bootstrapkey_deserialize(k.ctx, ct.data(), ct.size(), &out), ZELKFHE_ERR_DESERIALIZATION);
  // Bytes of the other parameter set.
  EXPECT_EQ(zelkfhe_secretkey_deserialize(k.ctx1, sk.data(), sk.size(), &out), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(zelkfhe_ciphertext_deserialize(k.ctx1, ct.data(), ct.size(), &out), ZELKFHE_ERR_DESERIALIZATION);
}

TEST(CSerialize, KeysAndCiphertextsRoundTripIntoWorkingHandles) {
  const Keys& k = K();
  size_t sk = 0, pk = 0, bsk = 0, ct = 0;
  const Bytes skb = Serialize(zelkfhe_secretkey_serialize, k.sk);
  ASSERT_EQ(zelkfhe_secretkey_deserialize(k.ctx, skb.data(), skb.size(), &sk), 0);
  EXPECT_EQ(Serialize(zelkfhe_secretkey_serialize, sk), skb);
  const Bytes pkb = Serialize(zelkfhe_publickey_serialize, k.pk);
  ASSERT_EQ(zelkfhe_publickey_deserialize(k.ctx, pkb.data(), pkb.size(), &pk), 0);
  EXPECT_EQ(Serialize(zelkfhe_publickey_serialize, pk), pkb);
  const Bytes bskb = Serialize(zelkfhe_bootstrapkey_serialize, k.bsk);
  ASSERT_EQ(zelkfhe_bootstrapkey_deserialize(k.ctx, bskb.data(), bskb.size(), &bsk), 0);
  const Bytes ctb = Serialize(zelkfhe_ciphertext_serialize, k.bitT);
  ASSERT_EQ(zelkfhe_ciphertext_deserialize(k.ctx, ctb.data(), ctb.size(), &ct), 0);
  EXPECT_EQ(Serialize(zelkfhe_ciphertext_serialize, ct), ctb);

  // The public key read back encrypts for the original secret key; the
  // secret key read back decrypts; the bootstrap key read back evaluates
  // bit for bit like the original.
  size_t encPK = 0, dec = 0, ev = 0, x = 0, y = 0, z = 0;
  ASSERT_EQ(zelkfhe_encryptor_new_pk(k.ctx, pk, &encPK), 0);
  ASSERT_EQ(zelkfhe_decryptor_new(k.ctx, sk, &dec), 0);
  ASSERT_EQ(zelkfhe_evaluator_new(k.ctx, bsk, 0, &ev), 0);
  ASSERT_EQ(zelkfhe_encrypt_bool(encPK, true, &x), 0);
  EXPECT_TRUE(Dec(k.dec, x));
  EXPECT_TRUE(Dec(dec, ct));
  ASSERT_EQ(zelkfhe_xor(ev, ct, k.bitF, &y), 0);
  ASSERT_EQ(zelkfhe_xor(k.ev, k.bitT, k.bitF, &z), 0);
  EXPECT_EQ(Serialize(zelkfhe_ciphertext_serialize, y), Serialize(zelkfhe_ciphertext_serialize, z));
  EXPECT_TRUE(Dec(dec, y));
  for (size_t h : {sk, pk, bsk, ct, encPK, dec, ev, x, y, z}) zelkfhe_ciphertext_free(h);
}

TEST(CSerialize, TruncatedAndFlippedBytesGiveMinus7AndStoreNothing) {
  const Keys& k = K();
  struct Case {
    DeserializeFn f;
    Bytes b;
    size_t step;
  };
  const Case cases[] = {
      {zelkfhe_ciphertext_deserialize, Serialize(zelkfhe_ciphertext_serialize, k.bitT), 1},
      {zelkfhe_secretkey_deserialize, Serialize(zelkfhe_secretkey_serialize, k.sk), 7},
      {zelkfhe_publickey_deserialize, Serialize(zelkfhe_publickey_serialize, k.pk), 7},
  };
  for (const Case& c : cases) {
    size_t out = 0;
    for (size_t n = 0; n < c.b.size(); n += c.step) {
      ASSERT_EQ(c.f(k.ctx, c.b.data(), n, &out), ZELKFHE_ERR_DESERIALIZATION) << n;
    }
    ASSERT_EQ(c.f(k.ctx, c.b.data(), c.b.size() - 1, &out), ZELKFHE_ERR_DESERIALIZATION);
    // Flips in the framing and metadata are refused; a flip anywhere either
    // is refused or yields an object.
    for (size_t i = 0; i < c.b.size(); i += (i < 400 ? 1 : 97)) {
      for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0x80}}) {
        Bytes b = c.b;
        b[i] ^= bit;
        size_t h = 0;
        const int rc = c.f(k.ctx, b.data(), b.size(), &h);
        ASSERT_TRUE(rc == ZELKFHE_ERR_DESERIALIZATION || rc == 0) << i;
        if (i < 20) {
          EXPECT_EQ(rc, ZELKFHE_ERR_DESERIALIZATION) << i;
        }
        if (rc == 0) zelkfhe_ciphertext_free(h);
      }
    }
    // The top bit of the last coefficient puts it above the modulus.
    Bytes b = c.b;
    b.back() ^= 0x80;
    EXPECT_EQ(c.f(k.ctx, b.data(), b.size(), &out), ZELKFHE_ERR_DESERIALIZATION);
  }
  const Bytes bsk = Serialize(zelkfhe_bootstrapkey_serialize, k.bsk);
  size_t out = 0;
  for (size_t n : {size_t{0}, size_t{3}, size_t{40}, size_t{200}, bsk.size() / 3, bsk.size() - 9, bsk.size() - 1}) {
    EXPECT_EQ(zelkfhe_bootstrapkey_deserialize(k.ctx, bsk.data(), n, &out), ZELKFHE_ERR_DESERIALIZATION) << n;
  }
  EXPECT_EQ(zelkfhe_bootstrapkey_deserialize(k.ctx1, bsk.data(), bsk.size(), &out), ZELKFHE_ERR_DESERIALIZATION);
  const size_t before = NextHandle();
  EXPECT_EQ(zelkfhe_ciphertext_deserialize(k.ctx, bsk.data(), 10, &out), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(NextHandle(), before + 1);  // only the probe's own handle
}

// Every reader of a metadata text takes only the text the writer produces:
// a scale spelt "-.000…" for "0.000…", or a flag "0x02" that would be read
// as false, is refused (-7, nothing stored), so whatever a reader accepts can
// be written again. Each kind's own writer gives the bytes (the key forms
// hold no metadata text; the vector reader has its own case).
TEST(CSerialize, NonCanonicalMetadataTextGivesMinus7AndStoresNothing) {
  const Keys& k = K();
  struct Kind {
    const char* name;
    Bytes good;
    DeserializeFn read;
    void (*release)(size_t);
  };
  const Kind kinds[] = {
      {"ciphertext", Serialize(zelkfhe_ciphertext_serialize, k.bitT), zelkfhe_ciphertext_deserialize,
       zelkfhe_ciphertext_free},
      {"byte ciphertext", Serialize(zelkfhe_byte_ciphertext_serialize, k.byteCt), zelkfhe_byte_ciphertext_deserialize,
       zelkfhe_ciphertext_free},
  };
  struct Edit {
    const char* name;
    std::string key;  // the text edited is the first occurrence of key
    size_t offset;    // the byte of key replaced
    char by;
  };
  const Edit edits[] = {{"scale \"-.000…\"", "\"Value\":\"0.", 9, '-'},
                        {"flag \"0x02\"", "\"IsBatched\":\"0x00\"", 16, '2'}};
  for (const Kind& kind : kinds) {
    size_t back = 0;
    ASSERT_EQ(kind.read(k.ctx, kind.good.data(), kind.good.size(), &back), 0) << kind.name;
    kind.release(back);
    for (const Edit& e : edits) {
      const auto at = std::search(kind.good.begin(), kind.good.end(), e.key.begin(), e.key.end());
      ASSERT_NE(at, kind.good.end()) << kind.name << ": no " << e.key;
      Bytes b = kind.good;
      b[static_cast<size_t>(at - kind.good.begin()) + e.offset] = e.by;
      const size_t next = NextHandle();
      size_t out = 99;
      EXPECT_EQ(kind.read(k.ctx, b.data(), b.size(), &out), ZELKFHE_ERR_DESERIALIZATION) << kind.name << ", " << e.name;
      EXPECT_EQ(out, 99u);
      EXPECT_NE(std::string(zelkfhe_last_error_message()).find("canonical"), std::string::npos)
          << kind.name << ", " << e.name << ": " << zelkfhe_last_error_message();
      EXPECT_EQ(NextHandle(), next + 1) << kind.name << ", " << e.name;  // only the probe's own handle
    }
  }
}

}  // namespace
