// Byte ciphertexts through the C interface: bits taken out and put together
// (checked against plain bytes, with gate results as bits), clones, and the
// byte form with its strict reader (exact length, fixed header, every bit of
// the context's set; nothing stored on failure).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <mutex>
#include <vector>

#include "zelkfhe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Handles that the tests share. K() creates them once and nothing in this file frees them, so a
// test may use them but must not release them. encSK and encPK encrypt for the same secret key, so
// dec opens the results of both.
struct Keys {
  size_t ctx = 0, ctx1 = 0, sk = 0, pk = 0, bsk = 0, encSK = 0, encPK = 0, dec = 0, ev = 0;
  size_t foreignBit = 0;  // a bit ciphertext of parameter set 1
};

// ASSERT_EQ needs a function returning void, hence the lambda. A failed assertion leaves only the
// lambda, and call_once still counts it as done: the setup is not tried again, and the handles not
// yet created stay 0 for the tests that follow.
const Keys& K() {
  static Keys k;
  static std::once_flag once;
  std::call_once(once, [] {
    ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &k.ctx), 0);
    ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN11QP54, &k.ctx1), 0);
    ASSERT_EQ(zelkfhe_keygen_all(k.ctx, &k.sk, &k.pk, &k.bsk), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_sk(k.ctx, k.sk, &k.encSK), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_pk(k.ctx, k.pk, &k.encPK), 0);
    ASSERT_EQ(zelkfhe_decryptor_new(k.ctx, k.sk, &k.dec), 0);
    ASSERT_EQ(zelkfhe_evaluator_new(k.ctx, k.bsk, 0, &k.ev), 0);
    // This secret key and encryptor serve only to make foreignBit, so they are released right
    // after it. The ciphertext stays usable without them. ctx1 is kept because later tests read
    // bytes against it.
    size_t sk1 = 0, enc1 = 0;
    ASSERT_EQ(zelkfhe_keygen_secret(k.ctx1, &sk1), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_sk(k.ctx1, sk1, &enc1), 0);
    ASSERT_EQ(zelkfhe_encrypt_bool(enc1, true, &k.foreignBit), 0);
    zelkfhe_encryptor_free(enc1);
    zelkfhe_secretkey_free(sk1);
  });
  return k;
}

// The encryptor is a parameter so that a test can choose between secret-key and public-key
// encryption. The caller frees the returned handle. On failure the test is marked failed but goes
// on, with the handle left at 0.
size_t EncByte(size_t enc, uint8_t v) {
  size_t h = 0;
  EXPECT_EQ(zelkfhe_encrypt_byte(enc, v, &h), 0);
  return h;
}

size_t EncBit(bool v) {
  size_t h = 0;
  EXPECT_EQ(zelkfhe_encrypt_bool(K().encSK, v, &h), 0);
  return h;
}

bool DecBit(size_t ct) {
  bool b = false;
  EXPECT_EQ(zelkfhe_decrypt_bool(K().dec, ct, &b), 0);
  return b;
}

uint8_t DecByte(size_t ct) {
  uint8_t v = 0;
  EXPECT_EQ(zelkfhe_decrypt_byte(K().dec, ct, &v), 0);
  return v;
}

// The library allocates the buffer, so it is copied into the vector first and then given back
// through zelkfhe_bytes_free, not through free or delete.
Bytes SerializeByte(size_t h) {
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(zelkfhe_byte_ciphertext_serialize(h, &p, &n), 0);
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  return b;
}

Bytes SerializeBit(size_t h) {
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(zelkfhe_ciphertext_serialize(h, &p, &n), 0);
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  return b;
}

// The handle the registry will issue next (and releases the probe).
size_t NextHandle() {
  // Relies on handles being issued one after another. If the probe gets 50, this returns 51. A
  // second call with nothing stored in between gets 51 and returns 52, which is before + 1. One
  // object stored by a failing call would make it 53.
  size_t h = 0;
  EXPECT_EQ(zelkfhe_context_new(0, &h), 0);
  zelkfhe_context_free(h);
  return h + 1;
}

// Reads four bytes, lowest first: 08 00 00 00 gives 8. Each byte is widened before the shift, so a
// top byte of 0x80 or more does not shift into the sign of an int. There is no bounds check, so
// callers make sure that at + 4 fits.
uint32_t U32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(CByteCiphertext, BitsOfPublicAndSecretKeyBytesDecryptToThePlainBits) {
  const Keys& k = K();
  for (size_t enc : {k.encSK, k.encPK}) {
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x5a}, uint8_t{0x81}}) {
      const size_t byte = EncByte(enc, v);
      for (int i = 0; i < 8; i++) {
        size_t bit = 0;
        ASSERT_EQ(zelkfhe_byte_ciphertext_bit(byte, i, &bit), 0);
        // Index 0 is the least significant bit. For 0x5a the bits 1, 3, 4 and 6 are true and the
        // other four false.
        EXPECT_EQ(DecBit(bit), ((v >> i) & 1) != 0) << int{v} << " bit " << i;
        zelkfhe_ciphertext_free(bit);
      }
      zelkfhe_ciphertext_free(byte);
    }
  }
}

TEST(CByteCiphertext, BitOutlivesItsByteAndTheByteIsUnchanged) {
  // 0x02 has only bit 1 set, so the extracted bit must be true and its NOT false. Both are
  // decrypted after the byte is freed, which shows that neither refers back to it.
  const size_t byte = EncByte(K().encSK, 0x02);
  size_t bit = 0;
  ASSERT_EQ(zelkfhe_byte_ciphertext_bit(byte, 1, &bit), 0);
  size_t notBit = 0;
  ASSERT_EQ(zelkfhe_not(K().ev, bit, &notBit), 0);  // the gates take the bit
  EXPECT_EQ(DecByte(byte), 0x02);
  zelkfhe_ciphertext_free(byte);
  EXPECT_TRUE(DecBit(bit));
  EXPECT_FALSE(DecBit(notBit));
  zelkfhe_ciphertext_free(bit);
  zelkfhe_ciphertext_free(notBit);
}

TEST(CByteCiphertext, BitRefusesBadArgumentsAndWritesNothing) {
  const Keys& k = K();
  const size_t byte = EncByte(k.encSK, 7);
  const size_t bit = EncBit(true);
  // A handle that was valid once. The table expects it to give the same error as handle 0, while a
  // live handle of another kind gives ZELKFHE_ERR_INVALID_PARAMETER.
  size_t dead = EncByte(k.encSK, 1);
  zelkfhe_ciphertext_free(dead);
  struct Case {
    size_t h;
    int i;
    int want;
  };
  const Case cases[] = {{byte, -1, ZELKFHE_ERR_OUT_OF_RANGE}, {byte, 8, ZELKFHE_ERR_OUT_OF_RANGE},
                        {byte, 1 << 30, ZELKFHE_ERR_OUT_OF_RANGE}, {0, 0, ZELKFHE_ERR_NULL_POINTER},
                        {dead, 0, ZELKFHE_ERR_NULL_POINTER},      {bit, 0, ZELKFHE_ERR_INVALID_PARAMETER},
                        {k.ctx, 0, ZELKFHE_ERR_INVALID_PARAMETER}};
  // Taken after the setup above has created its handles. An encryption between the two probes
  // would move the count and fail the comparison at the end.
  const size_t before = NextHandle();
  for (const Case& c : cases) {
    // 42 marks the output as untouched. It is set anew for each case, so one stray write cannot
    // hide behind another.
    size_t out = 42;
    EXPECT_EQ(zelkfhe_byte_ciphertext_bit(c.h, c.i, &out), c.want) << c.h << " " << c.i;
    EXPECT_EQ(out, 42u);
  }
  EXPECT_EQ(zelkfhe_byte_ciphertext_bit(byte, 0, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(NextHandle(), before + 1);  // only the probe's own handle
  zelkfhe_ciphertext_free(byte);
  zelkfhe_ciphertext_free(bit);
}

// Each failure leaves its own text, also the early ones (no stale text of
// an earlier failure).
TEST(CByteCiphertext, FailuresLeaveTheirOwnLastErrorText) {
  const Keys& k = K();
  const size_t byte = EncByte(k.encSK, 3);
  const Bytes good = SerializeByte(byte);
  // One extra byte is enough to break the exact-length rule, while the rest of the form stays
  // valid.
  Bytes longer = good;
  longer.push_back(0);
  size_t out = 0;
  uint8_t* p = nullptr;
  size_t n = 0;
  // Eight byte handles where bit handles are expected, so the call must fail on the kind of object
  // and not on a null handle.
  const size_t nine[8] = {byte, byte, byte, byte, byte, byte, byte, byte};
  struct Case {
    // Wrapping the calls as functions without arguments lets entry points with different
    // signatures share one table. The lambdas capture by reference, so out, p and n must live as
    // long as the table does.
    std::function<int()> call;
    int want;
    const char* text;  // the whole text, or a part of it when `part` is set
    bool part;
  };
  const Case cases[] = {
      {[&] { return zelkfhe_byte_ciphertext_bit(byte, 9, &out); }, ZELKFHE_ERR_OUT_OF_RANGE,
       "bit index 9 is not in 0..7", false},
      {[&] { return zelkfhe_byte_ciphertext_serialize(byte, nullptr, &n); }, ZELKFHE_ERR_NULL_POINTER, "null pointer",
       false},
      {[&] { return zelkfhe_byte_ciphertext_deserialize(k.ctx, longer.data(), longer.size(), &out); },
       ZELKFHE_ERR_DESERIALIZATION, "byte ciphertext: ", true},
      {[&] { return zelkfhe_byte_ciphertext_from_bits(nine, &out); }, ZELKFHE_ERR_INVALID_PARAMETER,
       "names an object of another kind", true},
      {[&] { return zelkfhe_byte_ciphertext_serialize(k.ctx, &p, &n); }, ZELKFHE_ERR_INVALID_PARAMETER,
       "names an object of another kind", true},
      {[&] { return zelkfhe_byte_ciphertext_clone(0, &out); }, ZELKFHE_ERR_NULL_POINTER, "handle 0 names no object",
       false},
      {[&] { return zelkfhe_byte_ciphertext_deserialize(0, good.data(), good.size(), &out); },
       ZELKFHE_ERR_NULL_POINTER, "handle 0 names no object", false},
      {[&] { return zelkfhe_byte_ciphertext_deserialize(k.ctx1, good.data(), good.size(), &out); },
       ZELKFHE_ERR_DESERIALIZATION, "byte ciphertext: ", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.call(), c.want) << c.text;
    // The text is copied straight after the failing call, before another library call can replace
    // it.
    const std::string text = zelkfhe_last_error_message();
    if (c.part) {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  zelkfhe_ciphertext_free(byte);
}

// A byte assembled from gate results: XOR of two encrypted bytes, bit by bit,
// against the plain XOR (with a repeated handle among the eight), on
// public-key encryptions as a user would make them.
TEST(CByteCiphertext, FromBitsOfGateResultsDecryptsToThePlainByte) {
  const Keys& k = K();
  // The plain result is 0xc5 ^ 0x3c = 0xf9. Its bit 0 is 1 and its bit 2 is 0, so the byte built
  // further down from eight copies of bit 2 must decrypt to 0x00.
  const uint8_t a = 0xc5, b = 0x3c;
  const size_t ea = EncByte(k.encPK, a), eb = EncByte(k.encPK, b);
  size_t bits[8];
  for (int i = 0; i < 8; i++) {
    size_t x = 0, y = 0;
    ASSERT_EQ(zelkfhe_byte_ciphertext_bit(ea, i, &x), 0);
    ASSERT_EQ(zelkfhe_byte_ciphertext_bit(eb, i, &y), 0);
    // The gate result is an object of its own, so both operands can be freed in the same round of
    // the loop.
    ASSERT_EQ(zelkfhe_xor(k.ev, x, y, &bits[i]), 0);
    zelkfhe_ciphertext_free(x);
    zelkfhe_ciphertext_free(y);
  }
  size_t byte = 0;
  ASSERT_EQ(zelkfhe_byte_ciphertext_from_bits(bits, &byte), 0);
  EXPECT_EQ(DecByte(byte), a ^ b);
  // The bits stay usable; a handle may stand at several places.
  EXPECT_EQ(DecBit(bits[0]), ((a ^ b) & 1) != 0);
  const size_t same[8] = {bits[2], bits[2], bits[2], bits[2], bits[2], bits[2], bits[2], bits[2]};
  size_t all = 0;
  ASSERT_EQ(zelkfhe_byte_ciphertext_from_bits(same, &all), 0);
  EXPECT_EQ(DecByte(all), ((a ^ b) >> 2 & 1) ? 0xff : 0x00);
  for (size_t h : bits) zelkfhe_ciphertext_free(h);
  for (size_t h : {ea, eb, byte, all}) zelkfhe_ciphertext_free(h);
}

TEST(CByteCiphertext, FromBitsRefusesBadHandlesAndWritesNothing) {
  const Keys& k = K();
  size_t bits[8];
  // Eight valid bits of set 0. Each case copies them and replaces one place, so the expected error
  // can come only from that place.
  for (int i = 0; i < 8; i++) bits[i] = EncBit(i % 2 == 0);
  const size_t byte = EncByte(k.encSK, 9);
  size_t dead = EncBit(false);
  zelkfhe_ciphertext_free(dead);
  struct Case {
    int at;
    size_t h;
    int want;
  };
  // The foreign bit is tried at two places. At 0 it comes before the bits it disagrees with, at 6
  // after them, so the check for one common parameter set must work in both orders.
  const Case cases[] = {{0, 0, ZELKFHE_ERR_NULL_POINTER},
                        {7, dead, ZELKFHE_ERR_NULL_POINTER},
                        {3, byte, ZELKFHE_ERR_INVALID_PARAMETER},
                        {5, k.ev, ZELKFHE_ERR_INVALID_PARAMETER},
                        {0, k.foreignBit, ZELKFHE_ERR_INVALID_PARAMETER},
                        {6, k.foreignBit, ZELKFHE_ERR_INVALID_PARAMETER}};
  const size_t before = NextHandle();
  for (const Case& c : cases) {
    size_t in[8];
    std::memcpy(in, bits, sizeof in);
    in[c.at] = c.h;
    size_t out = 42;
    EXPECT_EQ(zelkfhe_byte_ciphertext_from_bits(in, &out), c.want) << c.at;
    EXPECT_EQ(out, 42u);
  }
  size_t out = 0;
  EXPECT_EQ(zelkfhe_byte_ciphertext_from_bits(nullptr, &out), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_byte_ciphertext_from_bits(bits, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(NextHandle(), before + 1);
  // Eight bits of set 1 make a byte of set 1, which a set-0 decryptor refuses.
  const size_t foreign[8] = {k.foreignBit, k.foreignBit, k.foreignBit, k.foreignBit,
                             k.foreignBit, k.foreignBit, k.foreignBit, k.foreignBit};
  ASSERT_EQ(zelkfhe_byte_ciphertext_from_bits(foreign, &out), 0);
  uint8_t v = 0;
  EXPECT_EQ(zelkfhe_decrypt_byte(k.dec, out, &v), ZELKFHE_ERR_INVALID_PARAMETER);
  zelkfhe_ciphertext_free(out);
  for (size_t h : bits) zelkfhe_ciphertext_free(h);
  zelkfhe_ciphertext_free(byte);
}

TEST(CByteCiphertext, CloneIsIndependentAndTakesOnlyBytes) {
  const Keys& k = K();
  const size_t byte = EncByte(k.encPK, 0xa7);
  size_t copy = 0;
  ASSERT_EQ(zelkfhe_byte_ciphertext_clone(byte, &copy), 0);
  EXPECT_NE(copy, byte);
  // Equal bytes show that the clone is the same ciphertext, not merely another encryption of the
  // same value.
  EXPECT_EQ(SerializeByte(copy), SerializeByte(byte));
  zelkfhe_ciphertext_free(byte);
  EXPECT_EQ(DecByte(copy), 0xa7);
  const size_t bit = EncBit(true);
  size_t out = 42;
  EXPECT_EQ(zelkfhe_byte_ciphertext_clone(bit, &out), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_byte_ciphertext_clone(byte, &out), ZELKFHE_ERR_NULL_POINTER);  // freed
  EXPECT_EQ(zelkfhe_byte_ciphertext_clone(copy, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(out, 42u);
  // The bit-ciphertext functions keep refusing bytes.
  EXPECT_EQ(zelkfhe_ciphertext_clone(copy, &out), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_not(k.ev, copy, &out), ZELKFHE_ERR_INVALID_PARAMETER);
  zelkfhe_ciphertext_free(copy);
  zelkfhe_ciphertext_free(bit);
}

// The byte form is the documented layout: header 8, 2, then eight
// length-prefixed bit forms equal to what zelkfhe_ciphertext_serialize writes
// for the byte's bits.
TEST(CByteCiphertext, ByteFormIsTheDocumentedLayoutAndRoundTrips) {
  const Keys& k = K();
  const size_t byte = EncByte(k.encSK, 0x6d);
  const Bytes b = SerializeByte(byte);
  ASSERT_GE(b.size(), 5u);
  EXPECT_EQ(U32(b, 0), 8u);
  EXPECT_EQ(b[4], 2);
  // The first bit's length prefix starts after the four-byte count and the one-byte type code.
  size_t at = 5;
  for (int i = 0; i < 8; i++) {
    size_t bit = 0;
    ASSERT_EQ(zelkfhe_byte_ciphertext_bit(byte, i, &bit), 0);
    const Bytes one = SerializeBit(bit);
    // U32 does not check its range, so this must hold before the prefix is read. The second size
    // check does the same for the comparison of the bit's bytes.
    ASSERT_LE(at + 4, b.size());
    ASSERT_EQ(U32(b, at), one.size()) << i;
    ASSERT_LE(at + 4 + one.size(), b.size());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), b.begin() + static_cast<long>(at + 4))) << i;
    at += 4 + one.size();
    zelkfhe_ciphertext_free(bit);
  }
  EXPECT_EQ(at, b.size());
  // Less the 5 header bytes, 68344 bytes remain for eight bits. That is 8543 for each when they
  // are equally long: a 4-byte prefix and a form of 8539 bytes.
  EXPECT_EQ(b.size(), 68349u);  // the size the header documents for set 0

  size_t back = 0;
  ASSERT_EQ(zelkfhe_byte_ciphertext_deserialize(k.ctx, b.data(), b.size(), &back), 0);
  EXPECT_EQ(DecByte(back), 0x6d);
  EXPECT_EQ(SerializeByte(back), b);
  for (size_t h : {byte, back}) zelkfhe_ciphertext_free(h);
}

TEST(CByteCiphertext, SerializerCallingConvention) {
  const Keys& k = K();
  const size_t byte = EncByte(k.encSK, 1);
  const size_t bit = EncBit(true);
  // p and n keep these start values through all five failing calls and are checked once after
  // them.
  uint8_t* p = nullptr;
  size_t n = 7;
  EXPECT_EQ(zelkfhe_byte_ciphertext_serialize(byte, nullptr, &n), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_byte_ciphertext_serialize(byte, &p, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_byte_ciphertext_serialize(0, &p, &n), ZELKFHE_ERR_NULL_POINTER);
  // The two serializers refuse each other's kind of ciphertext, so bytes of one form cannot be
  // written under the other's name by passing the wrong handle.
  EXPECT_EQ(zelkfhe_byte_ciphertext_serialize(bit, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_ciphertext_serialize(byte, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 7u);
  const Bytes b = SerializeByte(byte);
  size_t out = 99;
  EXPECT_EQ(zelkfhe_byte_ciphertext_deserialize(k.ctx, b.data(), b.size(), nullptr), ZELKFHE_ERR_NULL_POINTER);
  // A null pointer with a nonzero size is an argument error. The same pointer with size 0, three
  // calls below, counts as an empty input and so fails as malformed data.
  EXPECT_EQ(zelkfhe_byte_ciphertext_deserialize(k.ctx, nullptr, b.size(), &out), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_byte_ciphertext_deserialize(0, b.data(), b.size(), &out), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_byte_ciphertext_deserialize(k.sk, b.data(), b.size(), &out), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_byte_ciphertext_deserialize(k.ctx, nullptr, 0, &out), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(out, 99u);
  zelkfhe_ciphertext_free(byte);
  zelkfhe_ciphertext_free(bit);
}

// Every way the input can differ from a canonical byte form of the context's
// set gives -7 and stores nothing.
TEST(CByteCiphertext, ReaderRefusesEverythingButTheExactForm) {
  const Keys& k = K();
  const size_t byte = EncByte(k.encSK, 0x33);
  const Bytes good = SerializeByte(byte);
  // The length prefix of bit 0 sits right after the 5-byte header.
  const size_t bit0 = U32(good, 5);
  // This counts back from the end by the length of bit 0's form, so it needs bit 7's form to be
  // equally long. With forms of 8539 bytes it gives 68349 - 8539 = 59810.
  const size_t lastBitAt = good.size() - bit0;  // start of bit 7's own bytes

  struct Case {
    const char* what;
    Bytes b;
    size_t ctx;
  };
  std::vector<Case> cases;
  // The cuts fall at chosen borders: inside the count, before the type code, after the header,
  // after the first length prefix, inside the bit forms, and just before the end.
  for (size_t n : {size_t{1}, size_t{4}, size_t{5}, size_t{9}, size_t{200}, good.size() / 2, good.size() - 8,
                   good.size() - 1}) {
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(n)), k.ctx});
  }
  {
    Bytes b = good;
    b.push_back(0);
    cases.push_back({"one trailing byte", b, k.ctx});
  }
  for (uint8_t count : {uint8_t{7}, uint8_t{9}, uint8_t{0}}) {
    Bytes b = good;
    // The count is stored lowest byte first and the other three bytes are 0 for a count of 8, so
    // changing this byte alone gives a count of 7, 9 or 0.
    b[0] = count;
    cases.push_back({"bit count", b, k.ctx});
  }
  for (uint8_t type : {uint8_t{0}, uint8_t{3}, uint8_t{0xff}}) {
    Bytes b = good;
    b[4] = type;
    cases.push_back({"type code", b, k.ctx});
  }
  {
    // A bit's length grown by one with a byte inserted at its end: each bit
    // must consume its own bytes exactly.
    Bytes b = good;
    // The new length is written back lowest byte first. A length of 8539 becomes 8540, stored as
    // 5c 21 00 00.
    const uint32_t l = U32(b, 5) + 1;
    for (int j = 0; j < 4; j++) b[5 + static_cast<size_t>(j)] = static_cast<uint8_t>(l >> (8 * j));
    // The extra byte goes at the end of bit 0's form, so the prefixes of the later bits are still
    // found where the new length says. Only the check inside bit 0 can notice it.
    b.insert(b.begin() + static_cast<long>(5 + 4 + bit0), 0);
    cases.push_back({"bit longer than its form", b, k.ctx});
  }
  {
    Bytes b = good;
    b.back() ^= 0x80;  // the top bit of the last coefficient: above the modulus
    cases.push_back({"coefficient above the modulus", b, k.ctx});
  }
  {
    Bytes b = good;
    b[lastBitAt] ^= 0x01;  // the framing of bit 7
    cases.push_back({"framing of bit 7", b, k.ctx});
  }
  cases.push_back({"another parameter set", good, k.ctx1});
  {
    // A bit ciphertext's bytes are no byte ciphertext.
    size_t bit = EncBit(true);
    cases.push_back({"a bit ciphertext", SerializeBit(bit), k.ctx});
    zelkfhe_ciphertext_free(bit);
  }

  // The last case above encrypts a bit and so uses up a handle, which is why the probe comes after
  // the whole table is built.
  const size_t before = NextHandle();
  for (const Case& c : cases) {
    size_t out = 42;
    EXPECT_EQ(zelkfhe_byte_ciphertext_deserialize(c.ctx, c.b.data(), c.b.size(), &out),
              ZELKFHE_ERR_DESERIALIZATION)
        << c.what << " (" << c.b.size() << " bytes)";
    EXPECT_EQ(out, 42u) << c.what;
  }
  EXPECT_EQ(NextHandle(), before + 1);  // only the probe's own handle
  // Every shorter prefix of the first few hundred bytes too.
  for (size_t n = 0; n < 400; n++) {
    size_t out = 0;
    ASSERT_EQ(zelkfhe_byte_ciphertext_deserialize(k.ctx, good.data(), n, &out), ZELKFHE_ERR_DESERIALIZATION) << n;
  }
  zelkfhe_ciphertext_free(byte);
}

}  // namespace
