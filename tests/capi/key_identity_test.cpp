// Key-set identity, key-file integrity and the compressed bootstrap key
// through the C interface: objects of two key sets never combine (-2 naming
// both handles), every damaged key byte is refused (-7), files of the
// earlier format still read, and a compressed bootstrap key evaluates gates.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "zelkfhe.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Take(int (*f)(size_t, uint8_t**, size_t*), size_t h) {
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(f(h, &p, &n), 0);
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  return b;
}

Bytes ReadFixture(const std::string& name) {
  std::ifstream f(std::string(ZK_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string LastError() { return zelkfhe_last_error_message(); }

// A key set of set 0 with its encryptor, decryptor and evaluator.
struct Set {
  size_t ctx = 0, sk = 0, pk = 0, bsk = 0, enc = 0, dec = 0, ev = 0;
  Set() {
    EXPECT_EQ(zelkfhe_context_new(0, &ctx), 0);
    EXPECT_EQ(zelkfhe_keygen_all(ctx, &sk, &pk, &bsk), 0);
    EXPECT_EQ(zelkfhe_encryptor_new_pk(ctx, pk, &enc), 0);
    EXPECT_EQ(zelkfhe_decryptor_new(ctx, sk, &dec), 0);
    EXPECT_EQ(zelkfhe_evaluator_new(ctx, bsk, 0, &ev), 0);
  }
  size_t Bit(bool v) const {
    size_t h = 0;
    EXPECT_EQ(zelkfhe_encrypt_bool(enc, v, &h), 0);
    return h;
  }
  bool Dec(size_t ct) const {
    bool b = false;
    EXPECT_EQ(zelkfhe_decrypt_bool(dec, ct, &b), 0) << LastError();
    return b;
  }
};

const Set& A() {
  static const Set s;
  return s;
}
const Set& B() {
  static const Set s;
  return s;
}

Bytes IdOf(size_t h, bool* known) {
  Bytes id(16, 0xee);
  EXPECT_EQ(zelkfhe_key_set_id(h, id.data(), known), 0);
  return id;
}

TEST(KeySetIdentity, KeysAndTheirCiphertextsShareOneIdentifier) {
  const Set& a = A();
  bool known = false;
  const Bytes id = IdOf(a.sk, &known);
  EXPECT_TRUE(known);
  EXPECT_NE(id, Bytes(16, 0));
  const size_t t = a.Bit(true);
  size_t g = 0;
  ASSERT_EQ(zelkfhe_and(a.ev, t, t, &g), 0);
  for (size_t h : {a.pk, a.bsk, t, g}) {
    EXPECT_EQ(IdOf(h, &known), id);
    EXPECT_TRUE(known);
  }
  bool other = false;
  EXPECT_NE(IdOf(B().sk, &other), id);
  // Bare ciphertext bytes carry no identifier: the bit read back has none.
  const Bytes bare = Take(zelkfhe_ciphertext_serialize, t);
  size_t back = 0;
  ASSERT_EQ(zelkfhe_ciphertext_deserialize(a.ctx, bare.data(), bare.size(), &back), 0);
  EXPECT_EQ(IdOf(back, &known), Bytes(16, 0));
  EXPECT_FALSE(known);
  uint8_t buf[16];
  EXPECT_EQ(zelkfhe_key_set_id(a.ev, buf, &known), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_key_set_id(a.sk, nullptr, &known), ZELKFHE_ERR_NULL_POINTER);
  for (size_t h : {t, g, back}) zelkfhe_ciphertext_free(h);
}

// Every function that combines objects refuses two key sets, names both
// handles, and still takes objects of an unknown key set.
TEST(KeySetIdentity, ObjectsOfTwoKeySetsAreRefusedNamingBothHandles) {
  const Set& a = A();
  const Set& b = B();
  const size_t ta = a.Bit(true), tb = b.Bit(true), fb = b.Bit(false);
  size_t circ = 0;
  const std::string text = "1 3\n2 1 1\n1 1\n2 1 0 1 2 AND\n";
  ASSERT_EQ(zelkfhe_circuit_parse(text.data(), text.size(), &circ), 0);
  size_t byteA = 0;
  ASSERT_EQ(zelkfhe_encrypt_byte(a.enc, 0x5a, &byteA), 0);
  // b's true bit through the bare form: of unknown key set.
  const Bytes bare = Take(zelkfhe_ciphertext_serialize, tb);
  size_t unknown = 0;
  ASSERT_EQ(zelkfhe_ciphertext_deserialize(b.ctx, bare.data(), bare.size(), &unknown), 0);

  bool bit = false;
  uint8_t byte = 0;
  size_t out = 777, outs[1] = {0};
  const uint32_t w2[1] = {2};
  uint8_t* data = nullptr;
  size_t len = 0;
  struct Case {
    const char* what;
    std::function<int()> call;
    size_t first, second;  // the handles the message names
  };
  const size_t mixed[8] = {tb, tb, tb, ta, tb, tb, tb, tb};
  const Case cases[] = {
      {"decrypt", [&] { return zelkfhe_decrypt_bool(b.dec, ta, &bit); }, ta, b.dec},
      {"decrypt byte", [&] { return zelkfhe_decrypt_byte(b.dec, byteA, &byte); }, byteA, b.dec},
      {"gate, first input", [&] { return zelkfhe_and(b.ev, ta, tb, &out); }, ta, b.ev},
      {"gate, second input", [&] { return zelkfhe_xor(b.ev, tb, ta, &out); }, ta, b.ev},
      {"mux", [&] { return zelkfhe_mux(b.ev, tb, fb, ta, &out); }, ta, b.ev},
      {"byte from bits", [&] { return zelkfhe_byte_ciphertext_from_bits(mixed, &out); }, ta, tb},
      {"vector", [&] {
         const size_t two[2] = {tb, ta};
         return zelkfhe_vector_serialize(two, 2, w2, 1, &data, &len);
       }, ta, tb},
      {"circuit", [&] {
         const size_t in[2] = {tb, ta};
         return zelkfhe_circuit_eval(b.bsk, circ, in, 2, outs, 1, 1, nullptr, nullptr);
       }, ta, b.bsk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), ZELKFHE_ERR_INVALID_PARAMETER);
    const std::string msg = LastError();
    EXPECT_NE(msg.find("another key set"), std::string::npos) << msg;
    EXPECT_NE(msg.find("handle " + std::to_string(c.first) + " "), std::string::npos) << msg;
    EXPECT_NE(msg.find("handle " + std::to_string(c.second) + " "), std::string::npos) << msg;
    EXPECT_EQ(out, 777u);
    EXPECT_EQ(data, nullptr);
  }
  // The same calls within one key set, and with a bit of unknown key set.
  EXPECT_EQ(zelkfhe_decrypt_bool(b.dec, unknown, &bit), 0);
  EXPECT_TRUE(bit);
  ASSERT_EQ(zelkfhe_and(b.ev, tb, fb, &out), 0);
  EXPECT_FALSE(b.Dec(out));
  zelkfhe_ciphertext_free(out);
  const size_t in[2] = {tb, tb};
  ASSERT_EQ(zelkfhe_circuit_eval(b.bsk, circ, in, 2, outs, 1, 1, nullptr, nullptr), 0);
  EXPECT_TRUE(b.Dec(outs[0]));
  zelkfhe_ciphertext_free(outs[0]);
  for (size_t h : {ta, tb, fb, byteA, unknown}) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(circ);
}

TEST(KeySetIdentity, VectorsCarryTheKeySetOfTheirBits) {
  const Set& a = A();
  const size_t bits[2] = {a.Bit(true), a.Bit(false)};
  const uint32_t widths[1] = {2};
  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(zelkfhe_vector_serialize(bits, 2, widths, 1, &p, &n), 0);
  const Bytes v(p, p + n);
  zelkfhe_bytes_free(p);
  bool known = false;
  const Bytes id = IdOf(a.sk, &known);
  EXPECT_EQ(v[4], 2);  // version 2
  EXPECT_EQ(Bytes(v.begin() + 16, v.begin() + 32), id);
  Bytes got(16, 0);
  ASSERT_EQ(zelkfhe_vector_key_set(v.data(), v.size(), got.data(), &known), 0);
  EXPECT_TRUE(known);
  EXPECT_EQ(got, id);
  size_t cts[2] = {0, 0};
  uint32_t w[1] = {0};
  ASSERT_EQ(zelkfhe_vector_deserialize(a.ctx, v.data(), v.size(), cts, 2, w, 1), 0);
  EXPECT_EQ(IdOf(cts[0], &known), id);
  bool bit = false;
  EXPECT_EQ(zelkfhe_decrypt_bool(B().dec, cts[0], &bit), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(a.Dec(cts[0]));
  EXPECT_FALSE(a.Dec(cts[1]));
  for (size_t h : {bits[0], bits[1], cts[0], cts[1]}) zelkfhe_ciphertext_free(h);
}

// The envelope's checksum covers every byte: a table of positions over the
// header, the body and the checksum, each byte changed two ways, is refused
// with -7 ("corrupted") and stores nothing; so are a lost and an added byte.
TEST(KeyIntegrity, EveryChangedByteOfAKeyIsRefused) {
  const Set& a = A();
  struct Key {
    const char* name;
    Bytes bytes;
    int (*read)(size_t, const uint8_t*, size_t, size_t*);
  };
  const Key keys[] = {{"secret key", Take(zelkfhe_secretkey_serialize, a.sk), zelkfhe_secretkey_deserialize},
                      {"public key", Take(zelkfhe_publickey_serialize, a.pk), zelkfhe_publickey_deserialize}};
  for (const Key& k : keys) {
    SCOPED_TRACE(k.name);
    const size_t n = k.bytes.size();
    std::vector<size_t> positions;
    for (size_t i = 0; i < 32; i++) positions.push_back(i);          // header
    for (size_t i = 0; i < 64; i++) positions.push_back(32 + i * (n - 64) / 64);  // body
    for (size_t i = n - 32; i < n; i++) positions.push_back(i);      // checksum
    for (size_t pos : positions) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xff}}) {
        Bytes m = k.bytes;
        m[pos] ^= flip;
        size_t h = 777;
        ASSERT_EQ(k.read(a.ctx, m.data(), m.size(), &h), ZELKFHE_ERR_DESERIALIZATION) << "byte " << pos;
        EXPECT_EQ(h, 777u);
        // Past the magic the checksum decides (a changed magic reads as the
        // earlier format, which does not parse).
        if (pos >= 4) {
          EXPECT_EQ(LastError().rfind("corrupted", 0), 0u) << pos << ": " << LastError();
        }
      }
    }
    Bytes shorter(k.bytes.begin(), k.bytes.end() - 1), longer = k.bytes;
    longer.push_back(0);
    for (const Bytes& m : {shorter, longer}) {
      size_t h = 777;
      EXPECT_EQ(k.read(a.ctx, m.data(), m.size(), &h), ZELKFHE_ERR_DESERIALIZATION);
      EXPECT_EQ(h, 777u);
    }
    size_t h = 0;
    ASSERT_EQ(k.read(a.ctx, k.bytes.data(), k.bytes.size(), &h), 0);
    bool known = false;
    EXPECT_EQ(IdOf(h, &known), IdOf(a.sk, &known));
    zelkfhe_secretkey_free(h);
  }
  // A key of the right checksum but another kind.
  const Bytes pk = Take(zelkfhe_publickey_serialize, a.pk);
  size_t h = 777;
  EXPECT_EQ(zelkfhe_secretkey_deserialize(a.ctx, pk.data(), pk.size(), &h), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_NE(LastError().find("public key"), std::string::npos) << LastError();
}

// Files of release 1 (tests/data/v1: the tool's 16-byte framing, then the
// bare key; a version-1 vector) still read and decrypt to what they held.
TEST(KeyIntegrity, FilesOfTheEarlierFormatStillRead) {
  size_t ctx = 0, sk = 0, pk = 0;
  ASSERT_EQ(zelkfhe_context_new(0, &ctx), 0);
  const Bytes skFile = ReadFixture("v1/secret.key"), pkFile = ReadFixture("v1/public.key");
  const Bytes ct = ReadFixture("v1/a.ct");
  ASSERT_GT(skFile.size(), 16u);
  ASSERT_EQ(zelkfhe_secretkey_deserialize(ctx, skFile.data() + 16, skFile.size() - 16, &sk), 0) << LastError();
  ASSERT_EQ(zelkfhe_publickey_deserialize(ctx, pkFile.data() + 16, pkFile.size() - 16, &pk), 0) << LastError();
  bool known = true;
  EXPECT_EQ(IdOf(sk, &known), Bytes(16, 0));
  EXPECT_FALSE(known);
  Bytes id(16, 1);
  ASSERT_EQ(zelkfhe_vector_key_set(ct.data(), ct.size(), id.data(), &known), 0);
  EXPECT_FALSE(known);
  size_t cts[4];
  uint32_t w[1];
  ASSERT_EQ(zelkfhe_vector_deserialize(ctx, ct.data(), ct.size(), cts, 4, w, 1), 0) << LastError();
  size_t dec = 0;
  ASSERT_EQ(zelkfhe_decryptor_new(ctx, sk, &dec), 0);
  unsigned value = 0;
  for (int i = 0; i < 4; i++) {
    bool b = false;
    ASSERT_EQ(zelkfhe_decrypt_bool(dec, cts[i], &b), 0);
    value |= (b ? 1u : 0u) << i;
  }
  EXPECT_EQ(value, 0xau);
  // Bits of no known key set are written again in version 1, byte for byte
  // the earlier release's file, so that release reads them too.
  {
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(zelkfhe_vector_serialize(cts, 4, w, 1, &data, &len), 0) << LastError();
    EXPECT_EQ(Bytes(data, data + len), ct);
    zelkfhe_bytes_free(data);
  }
  // The public key still encrypts for the secret key; a key of unknown key
  // set meets a key set's objects without complaint.
  size_t enc = 0, t = 0;
  ASSERT_EQ(zelkfhe_encryptor_new_pk(ctx, pk, &enc), 0);
  ASSERT_EQ(zelkfhe_encrypt_bool(enc, true, &t), 0);
  bool b = false;
  ASSERT_EQ(zelkfhe_decrypt_bool(dec, t, &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(zelkfhe_decrypt_bool(A().dec, t, &b), 0);
  // Written again, the key gets the envelope (with an unknown key set).
  const Bytes again = Take(zelkfhe_secretkey_serialize, sk);
  EXPECT_EQ(std::memcmp(again.data(), "ZKKF", 4), 0);
  EXPECT_EQ(Bytes(again.begin() + 32, again.end() - 32), Bytes(skFile.begin() + 16, skFile.end()));
  for (size_t h : {cts[0], cts[1], cts[2], cts[3], t}) zelkfhe_ciphertext_free(h);
  for (size_t h : {enc, dec, sk, pk, ctx}) zelkfhe_ciphertext_free(h);
}

// The compressed form: at most 0.55 of the full form, read back into a key
// that equals the original (its full form byte for byte) and evaluates gates
// right; refused when damaged, foreign or written from a key without seeds.
TEST(CompressedBootstrapKey, RoundTripsExactlyAndEvaluates) {
  const Set& a = A();
  const Bytes full = Take(zelkfhe_bootstrapkey_serialize, a.bsk);
  const Bytes small = Take(zelkfhe_bootstrapkey_serialize_compressed, a.bsk);
  EXPECT_EQ(small[6], 4);
  EXPECT_LE(static_cast<double>(small.size()), 0.55 * static_cast<double>(full.size()));
  size_t bsk = 0, ev = 0;
  ASSERT_EQ(zelkfhe_bootstrapkey_deserialize(a.ctx, small.data(), small.size(), &bsk), 0) << LastError();
  EXPECT_EQ(Take(zelkfhe_bootstrapkey_serialize, bsk), full);
  EXPECT_EQ(Take(zelkfhe_bootstrapkey_serialize_compressed, bsk), small);
  bool known = false;
  EXPECT_EQ(IdOf(bsk, &known), IdOf(a.sk, &known));
  ASSERT_EQ(zelkfhe_evaluator_new(a.ctx, bsk, 0, &ev), 0);
  const size_t in[2] = {a.Bit(false), a.Bit(true)};
  for (int x = 0; x < 2; x++) {
    for (int y = 0; y < 2; y++) {
      size_t r = 0, s = 0;
      ASSERT_EQ(zelkfhe_and(ev, in[x], in[y], &r), 0);
      ASSERT_EQ(zelkfhe_xor(ev, in[x], in[y], &s), 0);
      EXPECT_EQ(a.Dec(r), (x & y) != 0) << x << y;
      EXPECT_EQ(a.Dec(s), (x ^ y) != 0) << x << y;
      zelkfhe_ciphertext_free(r);
      zelkfhe_ciphertext_free(s);
    }
  }
  // A key read from the full form has no seeds.
  size_t fromFull = 0;
  ASSERT_EQ(zelkfhe_bootstrapkey_deserialize(a.ctx, full.data(), full.size(), &fromFull), 0);
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(zelkfhe_bootstrapkey_serialize_compressed(fromFull, &p, &n), ZELKFHE_ERR_SERIALIZATION);
  EXPECT_EQ(p, nullptr);
  // Damaged, truncated, longer, foreign.
  size_t ctx1 = 0;
  ASSERT_EQ(zelkfhe_context_new(1, &ctx1), 0);
  Bytes flipped = small, longer = small;
  flipped[small.size() / 2] ^= 4;
  longer.push_back(0);
  const Bytes truncated(small.begin(), small.end() - 1);
  struct Bad {
    const char* what;
    size_t ctx;
    const Bytes& bytes;
  } bad[] = {{"flipped", a.ctx, flipped}, {"longer", a.ctx, longer}, {"truncated", a.ctx, truncated},
             {"set 1", ctx1, small}};
  for (const Bad& c : bad) {
    size_t h = 777;
    EXPECT_EQ(zelkfhe_bootstrapkey_deserialize(c.ctx, c.bytes.data(), c.bytes.size(), &h),
              ZELKFHE_ERR_DESERIALIZATION)
        << c.what;
    EXPECT_EQ(h, 777u) << c.what;
  }
  for (size_t h : {in[0], in[1], ev, bsk, fromFull, ctx1}) zelkfhe_ciphertext_free(h);
}

}  // namespace
