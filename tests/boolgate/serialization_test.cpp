// Serialized forms of the scheme objects: exact layout where it is fixed,
// round trips that keep keys working, and refusal of bytes that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "boolgate/fixture.h"
#include "boolgate/serialization.h"
#include "core/rgsw/blindrot/evaluator.h"
#include "core/rgsw/blindrot/keys.h"
#include "core/rlwe/scale.h"
#include "utils/buffer/object_stream.h"
#include "utils/buffer/reader.h"
#include "utils/buffer/stream.h"
#include "utils/sampling/blake2.h"

namespace zelkfhe::boolgate {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Keys;

// Returns the message of the Error that f throws, or "<no error>" when f returns normally, so one
// comparison tells both whether a read was refused and why. Exceptions not derived from Error pass
// through and fail the test.
std::string What(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The body of a key's envelope: the bytes of the earlier format, which the
// readers still take (without identifier and checksum).
Bytes Body(const Bytes& b) { return Bytes(b.begin() + 32, b.end() - 32); }

// An envelope with a correct checksum around any body (as a writer would).
Bytes Envelope(uint8_t kind, const KeySetId& id, const Bytes& body) {
  Bytes e(32 + body.size() + 32, 0);
  std::memcpy(e.data(), "ZKKF", 4);
  e[4] = 2;
  e[6] = kind;
  std::memcpy(e.data() + 8, id.data(), 16);
  for (int i = 0; i < 8; i++) e[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(uint64_t{body.size()} >> (8 * i));
  if (!body.empty()) std::memcpy(e.data() + 32, body.data(), body.size());
  sampling::Blake2b h(32);
  h.Write(std::span<const uint8_t>(e.data(), 32 + body.size()));
  h.Sum(std::span<uint8_t>(e.data() + 32 + body.size(), 32));
  return e;
}

// Keys of set 1 without the (costly) bootstrap key.
struct Set1 {
  Parameters params = NewParametersFromLiteral(PN11QP54);
  SecretKey sk;
  PublicKey pk;
  // Both keys come from one GenKeyPair call, so pk encrypts for sk.
  Set1() { std::tie(sk, pk) = KeyGenerator(params).GenKeyPair(); }
};

TEST(SerializePoly, FixedLayoutAndEdgeCases) {
  ring::Poly p({ring::Row(2), ring::Row(1)});
  p.Coeffs[0][0] = 0x0102030405060708;
  p.Coeffs[0][1] = 9;
  p.Coeffs[1][0] = ~uint64_t{0};
  Bytes out;
  buffer::BufferedWriter w(out);
  serializePoly(w, p);
  w.Flush();
  // A row count, then for each row its length and its words, all little-endian, with 4-byte counts
  // and 8-byte words. Rows may differ in length: 4 + (4 + 16) + (4 + 8) = 36 bytes.
  const Bytes want = {2, 0, 0, 0,  2, 0, 0, 0,  8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0,
                      1, 0, 0, 0,  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(out, want);
  buffer::SpanReader r(out);
  EXPECT_TRUE(deserializePoly(r).Equal(p));

  const Bytes empty = {0, 0, 0, 0};
  buffer::SpanReader re(empty);
  // No rows at all is a valid polynomial; the level is the row count minus one.
  EXPECT_EQ(deserializePoly(re).Level(), -1);

  Bytes shortRow = {1, 0, 0, 0, 2, 0, 0, 0};
  // The row announces 2 words, which is 16 bytes, but only 8 follow the two counts.
  shortRow.resize(16, 0xab);
  buffer::SpanReader rs(shortRow);
  EXPECT_THROW(deserializePoly(rs), EOFError);
  // A forged row count is refused before anything is allocated.
  const Bytes forged = {0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0};
  buffer::SpanReader rf(forged);
  EXPECT_THROW(deserializePoly(rf), Error);
  // 64 empty rows are read; 65 are refused even when the input holds them.
  for (uint8_t rows : {uint8_t{64}, uint8_t{65}}) {
    Bytes manyRows = {rows, 0, 0, 0};
    // Each row is just a zero length, so the input is complete (4 + 4 · 65 = 264 bytes) and the
    // refusal can only come from the row limit, not from running out of bytes.
    manyRows.resize(4 + 4 * size_t{rows}, 0);
    buffer::SpanReader rm(manyRows);
    if (rows == 64) {
      EXPECT_EQ(deserializePoly(rm).Level(), 63);
    } else {
      EXPECT_THROW(deserializePoly(rm), Error);
    }
  }
}

TEST(SerializeSecretKey, TwoSelfContainedStreamsThatRoundTrip) {
  auto& k = Keys(0);
  const Bytes b = Body(MarshalBinary(k.sk));
  buffer::SpanReader r(b);
  EXPECT_TRUE(deserializeSecretKey(r).Equal(*k.sk.SKLWE));
  const int64_t first = r.Offset();
  EXPECT_EQ(Bytes(b.begin(), b.begin() + first), [&] {
    Bytes one;
    buffer::BufferedWriter w(one);
    serializeSecretKey(w, *k.sk.SKLWE);
    w.Flush();
    return one;
  }());
  EXPECT_TRUE(deserializeSecretKey(r).Equal(*k.sk.SKBR));
  EXPECT_EQ(r.Offset(), static_cast<int64_t>(b.size()));

  // A key read back decrypts what the original encrypted.
  SecretKey back;
  Bytes padded = b;
  padded.push_back(0x5a);  // a reader consumes exactly its input
  EXPECT_EQ(What([&] { UnmarshalBinary(back, padded, k.params); }), "1 unexpected bytes after the object");
  EXPECT_EQ(back.SKLWE, nullptr);
  UnmarshalBinary(back, b, k.params);
  EXPECT_TRUE(back.SKLWE->Equal(*k.sk.SKLWE));
  EXPECT_TRUE(back.SKBR->Equal(*k.sk.SKBR));
  Decryptor dec(k.params, back);
  for (bool v : {false, true}) EXPECT_EQ(dec.Decrypt(k.enc->Encrypt(v)), v);
}

TEST(SerializeCiphertext, PayloadIsTheRLWEFormAndMetadataSurvives) {
  auto& k = Keys(0);
  const Ciphertext ct = k.enc->Encrypt(true);
  const Bytes b = MarshalBinary(ct);
  // Description: 19 bytes: type -65, kind 1, name.
  const std::string name = TypeCiphertext;
  // The first byte counts what follows it: three bytes, the name length and the name. -65 is
  // stored as (64 << 1) | 1 = 129 = 0x81, with 0xff in front to announce one byte.
  Bytes head = {static_cast<uint8_t>(4 + name.size()), 0xff, 0x81, 0x01, static_cast<uint8_t>(name.size())};
  head.insert(head.end(), name.begin(), name.end());
  ASSERT_GT(b.size(), head.size());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(head.size())), head);
  // Value: length, type 65, 0, form length, form.
  const Bytes form = ct.Ct.MarshalBinary();
  ASSERT_GE(b.size(), form.size());
  EXPECT_EQ(Bytes(b.end() - static_cast<long>(form.size()), b.end()), form);
  buffer::SpanReader vr(std::span<const uint8_t>(b).subspan(head.size()));
  uint64_t msgLen = 0, formLen = 0;
  buffer::ReadUvarint(vr, msgLen);
  // Compared after the length's own bytes are consumed: it counts the rest of the input, type id
  // included.
  EXPECT_EQ(msgLen, static_cast<uint64_t>(vr.Remaining()));
  int64_t id = 0;
  buffer::ReadVarint(vr, id);
  EXPECT_EQ(id, 65);
  // Starts at 1 so that the check fails if the read stores nothing.
  uint8_t zero = 1;
  buffer::ReadUint8(vr, zero);
  EXPECT_EQ(zero, 0);
  buffer::ReadUvarint(vr, formLen);
  EXPECT_EQ(formLen, form.size());

  Ciphertext back;
  UnmarshalBinary(back, b, k.params);
  EXPECT_TRUE(back.Equal(ct));
  EXPECT_TRUE(back.IsNTT());
  EXPECT_TRUE(k.dec->Decrypt(back));
}

TEST(SerializeKeys, Set1SecretAndPublicKeysRoundTrip) {
  Set1 s;
  SecretKey sk;
  UnmarshalBinary(sk, MarshalBinary(s.sk), s.params);
  EXPECT_TRUE(sk.SKLWE->Equal(*s.sk.SKLWE));
  EXPECT_TRUE(sk.SKBR->Equal(*s.sk.SKBR));
  PublicKey pk;
  UnmarshalBinary(pk, MarshalBinary(s.pk), s.params);
  EXPECT_TRUE(pk.PKLWE->Equal(*s.pk.PKLWE));
  // Encrypt with the key read back, decrypt with the original.
  BitwisePublicEncryptor enc(s.params, pk);
  Decryptor dec(s.params, s.sk);
  for (bool v : {false, true}) {
    Ciphertext ct;
    // The ciphertext passes through bytes too, so a correct v vouches for both the public key and
    // the ciphertext read back.
    UnmarshalBinary(ct, MarshalBinary(enc.Encrypt(v)), s.params);
    EXPECT_EQ(dec.Decrypt(ct), v);
  }
}

TEST(SerializeKeys, BytesOfTheOtherParameterSetAreRefused) {
  auto& k = Keys(0);
  Set1 s;
  SecretKey sk = s.sk;
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(sk, MarshalBinary(k.sk), s.params); }), "deserialize SKLWE: "));
  // Compares pointers: sk still shares the object of s.sk, so not even an equal replacement was
  // stored.
  EXPECT_EQ(sk.SKLWE, s.sk.SKLWE);  // unchanged
  PublicKey pk;
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(pk, MarshalBinary(s.pk), k.params); }), "deserialize PKLWE: "));
  EXPECT_EQ(pk.PKLWE, nullptr);
  Ciphertext ct;
  EXPECT_NE(What([&] { UnmarshalBinary(ct, MarshalBinary(k.enc->Encrypt(true)), s.params); }), "<no error>");
  // The two halves of a secret key swapped: SKLWE has the wrong degree.
  SecretKey swapped{k.sk.SKBR, k.sk.SKLWE};
  // In set 0 SKBR has degree 1024 where SKLWE needs 512; the message prefix names the part that
  // was refused.
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(sk, MarshalBinary(swapped), k.params); }), "deserialize SKLWE: "));
  // A secret key read as a public key.
  EXPECT_NE(What([&] { UnmarshalBinary(pk, MarshalBinary(k.sk), k.params); }), "<no error>");
}

TEST(SerializeCiphertext, CoefficientsAtOrAboveTheModulusAreRefused) {
  auto& k = Keys(0);
  Ciphertext ct = k.enc->Encrypt(false).CopyNew();
  // Residues run from 0 to Q - 1, so Q itself is the smallest value that has to be refused.
  ct.Ct.Value[1].Coeffs[0][17] = k.params.QLWE();
  Ciphertext back;
  EXPECT_NE(What([&] { UnmarshalBinary(back, MarshalBinary(ct), k.params); }).find("coefficient"), std::string::npos);
  Ciphertext notNTT = k.enc->Encrypt(false).CopyNew();
  notNTT.Ct.MetaData->IsNTT = false;
  EXPECT_NE(What([&] { UnmarshalBinary(back, MarshalBinary(notNTT), k.params); }), "<no error>");
}

TEST(SerializeCiphertext, TruncationsFailAndLeaveTheReceiverUnchanged) {
  auto& k = Keys(0);
  const Ciphertext ct = k.enc->Encrypt(true);
  const Bytes b = MarshalBinary(ct);
  const Ciphertext keep = k.enc->Encrypt(false);
  // The cuts fall before the first byte, inside the 20-byte description, right after it, further
  // into the value, and one byte short of the end.
  for (size_t n : {size_t{0}, size_t{1}, size_t{20}, size_t{30}, b.size() / 2, b.size() - 1}) {
    // back starts as an encryption of the other bit, so a partly stored ct would differ from keep.
    Ciphertext back = keep;
    EXPECT_NE(What([&] { UnmarshalBinary(back, std::span<const uint8_t>(b).first(n), k.params); }), "<no error>")
        << n;
    EXPECT_TRUE(back.Equal(keep));
  }
}

TEST(SerializeBitCiphertext, EveryTypeRoundTripsWithItsHeader) {
  auto& k = Keys(0);
  for (uint8_t t = 0; t <= 8; t++) {
    const FheUintType type(t);
    const uint64_t value = 0xa5c3f00f12345679ULL;
    const BitCiphertext ct = k.penc->EncryptUint64(value, type);
    ASSERT_EQ(ct.NumBits(), type.NumBits());
    const Bytes b = MarshalBinary(ct);
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ(buffer::GetUint32(b.data()), static_cast<uint32_t>(type.NumBits()));
    EXPECT_EQ(b[4], t);
    // Each bit: 4-byte length, then its Ciphertext form.
    size_t off = 5;
    for (const Ciphertext& bit : ct.Bits()) {
      const Bytes one = MarshalBinary(bit);
      ASSERT_LE(off + 4 + one.size(), b.size());
      EXPECT_EQ(buffer::GetUint32(b.data() + off), one.size());
      EXPECT_EQ(0, std::memcmp(b.data() + off + 4, one.data(), one.size()));
      off += 4 + one.size();
    }
    // Each byte belongs to the 5-byte header or to the record of one bit; nothing follows the last
    // record.
    EXPECT_EQ(off, b.size());
    BitCiphertext back;
    UnmarshalBinary(back, b, k.params);
    EXPECT_EQ(back.NumBits(), type.NumBits());
    EXPECT_EQ(back.Type().Value(), t);
    ASSERT_EQ(back.Bits().size(), ct.Bits().size());
    for (size_t i = 0; i < ct.Bits().size(); i++) {
      EXPECT_TRUE(back.Bits()[i].Equal(ct.Bits()[i]));
      // Equality is checked for each bit, decryption only for a few: value ends in 9 = 1001b, so
      // bits 0 to 2 read 1, 0, 0, and bit 63 is 1.
      if (i < 3 || i == 63) {
        EXPECT_EQ(k.dec->Decrypt(back.Bits()[i]), ((value >> (i % 64)) & 1) != 0) << i;
      }
    }
    EXPECT_EQ(ToCompact(ct).Data, b);
    EXPECT_EQ(ToCompact(ct).NumBits, ct.NumBits());
    EXPECT_EQ(ToCompact(ct).Type.Value(), t);
  }
}

TEST(SerializeBitCiphertext, HostileHeadersAndBits) {
  auto& k = Keys(0);
  const Bytes b = MarshalBinary(k.penc->EncryptUint64(5, EUint4));
  BitCiphertext back;
  // More bits announced than present; a bit length beyond the input; a bad bit.
  Bytes more = b;
  // The low byte of the bit count goes from 4 to 200, while records for only 4 bits follow.
  more[0] = 200;
  EXPECT_NE(What([&] { UnmarshalBinary(back, more, k.params); }), "<no error>");
  Bytes longBit = b;
  // The top byte of the first bit's little-endian length, which becomes at least 0x7f000000, about
  // 2 GB.
  longBit[5 + 3] = 0x7f;
  EXPECT_NE(What([&] { UnmarshalBinary(back, longBit, k.params); }), "<no error>");
  Bytes badBit = b;
  // The first byte of bit 0's own form, the length of its description: 19 becomes 83. The record
  // length in front is intact, so the error arises while parsing the bit and carries its index.
  badBit[5 + 4] ^= 0x40;
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(back, badBit, k.params); }), "bit 0: "));
  EXPECT_EQ(back.NumBits(), 0);
  // A count of zero makes a complete value, and the type byte is kept as stored.
  const Bytes header = {0, 0, 0, 0, 3};
  UnmarshalBinary(back, header, k.params);
  EXPECT_EQ(back.NumBits(), 0);
  EXPECT_EQ(back.Type().Value(), 3);
}

// MarshalBinaryInto writes the very bytes of MarshalBinary into the memory
// it asks for once, of exactly their size; an allocation that fails ends the
// write with that failure.
TEST(SerializeInto, SameBytesInOneAllocationOfTheExactSize) {
  auto& k = Keys(0);
  const Ciphertext ct = k.enc->Encrypt(true);
  struct Case {
    const char* name;
    Bytes want;
    std::function<void(const Allocate&)> into;
  };
  const Case cases[] = {
      {"secret key", MarshalBinary(k.sk), [&](const Allocate& a) { MarshalBinaryInto(k.sk, a); }},
      {"public key", MarshalBinary(k.pk), [&](const Allocate& a) { MarshalBinaryInto(k.pk, a); }},
      {"ciphertext", MarshalBinary(ct), [&](const Allocate& a) { MarshalBinaryInto(ct, a); }},
      {"bootstrap key", MarshalBinary(*k.bsk), [&](const Allocate& a) { MarshalBinaryInto(*k.bsk, a); }},
  };
  for (const Case& c : cases) {
    // Filled with a pattern first, so that a byte left unwritten shows.
    Bytes got;
    int calls = 0;
    // The returned pointer stays valid because assign runs once; a second request could move the
    // buffer, and calls would show it.
    c.into([&](size_t size) {
      calls++;
      got.assign(size, 0xa5);
      return got.data();
    });
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
    // This lambda only throws, so its return type must be spelled out to fit Allocate.
    EXPECT_THROW(c.into([](size_t) -> uint8_t* { throw std::bad_alloc(); }), std::bad_alloc) << c.name;
  }
}

TEST(SerializeBootstrapKey, ReadBackKeyBootstrapsExactlyLikeTheOriginal) {
  auto& k = Keys(0);
  const Bytes b = MarshalBinary(*k.bsk);
  auto back = std::make_shared<BootstrapKey>();
  UnmarshalBinary(*back, b, k.params);
  for (const ring::Poly BootstrapKey::*f :
       {&BootstrapKey::TestPolyAND, &BootstrapKey::TestPolyOR, &BootstrapKey::TestPolyXOR, &BootstrapKey::TestPolyNAND,
        &BootstrapKey::TestPolyNOR, &BootstrapKey::TestPolyXNOR, &BootstrapKey::TestPolyID,
        &BootstrapKey::TestPolyMAJORITY}) {
    EXPECT_TRUE(((*back).*f).Equal((*k.bsk).*f));
  }
  ASSERT_TRUE(back->KSK);
  EXPECT_TRUE(back->KSK->Equal(*k.bsk->KSK));
  auto mem = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(back->BRK);
  auto orig = std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(k.bsk->BRK);
  ASSERT_TRUE(mem && orig);
  ASSERT_EQ(mem->BlindRotationKeys.size(), orig->BlindRotationKeys.size());
  // Only the first and last keys are compared directly; the byte comparison below covers those in
  // between.
  EXPECT_TRUE(mem->BlindRotationKeys[0].Equal(orig->BlindRotationKeys[0]));
  EXPECT_TRUE(mem->BlindRotationKeys.back().Equal(orig->BlindRotationKeys.back()));
  EXPECT_EQ(back->SizeInBytes(), k.bsk->SizeInBytes());
  // Writing the key read back gives the same bytes.
  EXPECT_EQ(MarshalBinary(*back), b);

  Evaluator eval(k.params, back);
  // Both evaluators get the same ciphertexts. Encryption is randomised but a gate is not, so equal
  // keys must give outputs that agree in every coefficient, not merely decrypt to the same bit.
  const Ciphertext t = k.enc->Encrypt(true), f = k.enc->Encrypt(false);
  EXPECT_TRUE(eval.AND(t, f).Equal(k.eval->AND(t, f)));
  EXPECT_TRUE(eval.XOR(t, f).Equal(k.eval->XOR(t, f)));
  EXPECT_TRUE(eval.MAJORITY(t, f, t).Equal(k.eval->MAJORITY(t, f, t)));
  EXPECT_TRUE(k.dec->Decrypt(eval.NAND(f, f)));
}

// A key written with other test polynomials (an earlier release decided at
// ±0.25) is read with those of the parameter set.
TEST(SerializeBootstrapKey, StoredTestPolynomialsAreReplacedOnRead) {
  auto& k = Keys(0);
  BootstrapKey old = *k.bsk;
  const rlwe::Scale scale = rlwe::NewScale(static_cast<double>(k.params.QBR()) * 0.125);
  const ring::Ring& rq = k.params.paramsBR.RingQ();
  old.TestPolyAND = blindrot::InitTestPolynomial([](double x) { return x > 0.25 ? 1.0 : -1.0; }, scale, rq, -1, 1);
  old.TestPolyXOR =
      blindrot::InitTestPolynomial([](double x) { return (x > -0.25 && x < 0.25) ? 1.0 : -1.0; }, scale, rq, -1, 1);
  // The MAJORITY polynomial is well formed but wrong for XNOR, so a range check cannot catch it;
  // only replacement restores the right one.
  old.TestPolyXNOR = old.TestPolyMAJORITY;
  // Guards the test itself: with equal polynomials the checks below would pass even if nothing
  // were replaced.
  ASSERT_FALSE(old.TestPolyAND.Equal(k.bsk->TestPolyAND));
  const Bytes b = MarshalBinary(old);
  EXPECT_EQ(b.size(), MarshalBinary(*k.bsk).size());  // same layout
  BootstrapKey back;
  UnmarshalBinary(back, b, k.params);
  EXPECT_TRUE(back.TestPolyAND.Equal(k.bsk->TestPolyAND));
  EXPECT_TRUE(back.TestPolyXOR.Equal(k.bsk->TestPolyXOR));
  EXPECT_TRUE(back.TestPolyXNOR.Equal(k.bsk->TestPolyXNOR));
  EXPECT_TRUE(back.TestPolyMAJORITY.Equal(k.bsk->TestPolyMAJORITY));
}

// No gate can bootstrap without the key-switching key: such a key is refused
// on read. Every failed read leaves the receiver unchanged.
TEST(SerializeBootstrapKey, WithoutKeySwitchingKeyAndHostileBytes) {
  auto& k = Keys(0);
  BootstrapKey noKSK = *k.bsk;
  noKSK.KSK = nullptr;
  const Bytes b = Body(MarshalBinary(noKSK));
  EXPECT_EQ(b.back(), 0);
  BootstrapKey back = *k.bsk;
  EXPECT_EQ(What([&] { UnmarshalBinary(back, b, k.params); }), "deserialize KSK: the key-switching key is absent");
  EXPECT_EQ(back.KSK, k.bsk->KSK);

  // Another parameter set, a bad presence byte, truncations.
  Set1 s;
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(back, b, s.params); }), "deserialize BRK: "));
  Bytes bad = b;
  bad.back() = 2;
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(back, bad, k.params); }), "deserialize KSK: "));
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(back, std::span<const uint8_t>(b).first(b.size() - 1), k.params); }),
                         "deserialize KSK: "));
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(back, std::span<const uint8_t>(b).first(b.size() / 2), k.params); }),
                         "deserialize BRK: "));
  // A test polynomial coefficient at the modulus.
  BootstrapKey big = noKSK;
  big.TestPolyNOR = big.TestPolyNOR.CopyNew();
  big.TestPolyNOR.Coeffs[0][3] = k.params.QBR();
  EXPECT_TRUE(StartsWith(What([&] { UnmarshalBinary(back, Body(MarshalBinary(big)), k.params); }),
                         "deserialize TestPolyNOR: "));
  EXPECT_EQ(back.KSK, k.bsk->KSK);
  EXPECT_TRUE(back.TestPolyNOR.Equal(k.bsk->TestPolyNOR));  // unchanged by the failed reads
}

// The envelope byte for byte: magic, version, kind, the key set, the body
// length, the body (the earlier form) and its BLAKE2b-256 checksum.
TEST(SerializeKeyEnvelope, LayoutIdentifierAndEarlierForm) {
  auto& k = Keys(0);
  ASSERT_TRUE(IsKnown(k.sk.Id));
  EXPECT_EQ(k.pk.Id, k.sk.Id);
  EXPECT_EQ(k.bsk->Id, k.sk.Id);
  const Bytes b = MarshalBinary(k.sk);
  const Bytes body = Body(b);
  EXPECT_EQ(b, Envelope(1, k.sk.Id, body));
  EXPECT_EQ(Body(MarshalBinary(k.pk)), Body(Envelope(2, k.pk.Id, Body(MarshalBinary(k.pk)))));
  EXPECT_EQ(MarshalBinary(k.pk)[6], 2);
  const KeyInfo info = ReadKeyInfo(b);
  EXPECT_EQ(info.format, KeyFormat::SecretKey);
  EXPECT_EQ(info.id, k.sk.Id);
  SecretKey back;
  UnmarshalBinary(back, b, k.params);
  EXPECT_EQ(back.Id, k.sk.Id);
  // The earlier form: the body alone, read with an unknown key set.
  SecretKey old;
  UnmarshalBinary(old, body, k.params);
  EXPECT_FALSE(IsKnown(old.Id));
  EXPECT_TRUE(old.SKLWE->Equal(*k.sk.SKLWE));
  EXPECT_EQ(ReadKeyInfo(body).format, KeyFormat::Earlier);
  // Damage in the header is caught by the checksum before the kind is read.
  Bytes bad = b;
  bad[6] = 9;
  EXPECT_EQ(What([&] { ReadKeyInfo(bad); }), "corrupted: the checksum does not match the contents");
  EXPECT_EQ(What([&] { ReadKeyInfo(Envelope(9, k.sk.Id, body)); }), "unknown key kind 9");
}

// Seeded masks: the compressed form reads back into the very key (its full
// form byte for byte), and its body is checked behind a valid checksum as
// the full form is; a failed read leaves the receiver unchanged.
TEST(SerializeBootstrapKey, CompressedFormIsExactAndChecked) {
  auto& k = Keys(0);
  ASSERT_TRUE(k.bsk->HasSeeds());
  const Bytes small = MarshalBinaryCompressed(*k.bsk);
  BootstrapKey back;
  UnmarshalBinary(back, small, k.params);
  EXPECT_TRUE(back.HasSeeds());
  EXPECT_EQ(back.Id, k.bsk->Id);
  EXPECT_EQ(MarshalBinary(back), MarshalBinary(*k.bsk));
  // From the full form the seeds are unknown.
  BootstrapKey full;
  UnmarshalBinary(full, MarshalBinary(*k.bsk), k.params);
  EXPECT_FALSE(full.HasSeeds());
  EXPECT_TRUE(StartsWith(What([&] { MarshalBinaryCompressed(full); }), "the seeds of the key's masks are unknown"));

  const Bytes body = Body(small);
  // A body coefficient at the modulus in the first blind-rotation key.
  BootstrapKey big = *k.bsk;
  const auto& orig = *std::dynamic_pointer_cast<const blindrot::MemBlindRotationEvaluationKeySet>(k.bsk->BRK);
  auto mem = std::make_shared<blindrot::MemBlindRotationEvaluationKeySet>();
  mem->BlindRotationKeys = orig.BlindRotationKeys;
  mem->AutomorphismKeys = orig.AutomorphismKeys;
  mem->Seeds = orig.Seeds;
  mem->BlindRotationKeys[0] = mem->BlindRotationKeys[0].CopyNew();
  mem->BlindRotationKeys[0].Value[1].Value[0][0][0].Q.Coeffs[0][5] = k.params.QBR();
  big.BRK = mem;
  Bytes count = body;
  count[0] ^= 1;
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;  // prefix
  };
  const Case cases[] = {
      {"key count", Envelope(4, k.bsk->Id, count), "513 blind-rotation keys, want 512"},
      {"coefficient", MarshalBinaryCompressed(big), "blind-rotation key 0: "},
      {"truncated body", Envelope(4, k.bsk->Id, Bytes(body.begin(), body.begin() + body.size() / 2)),
       "blind-rotation key "},
      {"trailing byte", [&] {
         Bytes b = body;
         b.push_back(0);
         return Envelope(4, k.bsk->Id, b);
       }(), "1 unexpected bytes after the object"},
      {"full body as compressed", Envelope(4, k.bsk->Id, Body(MarshalBinary(*k.bsk))), ""},
      {"compressed body as full", Envelope(3, k.bsk->Id, body), "deserialize BRK: "},
  };
  for (const Case& c : cases) {
    const std::string e = What([&] { UnmarshalBinary(back, c.bytes, k.params); });
    EXPECT_NE(e, "<no error>") << c.what;
    EXPECT_TRUE(StartsWith(e, c.error)) << c.what << ": " << e;
  }
  EXPECT_EQ(back.Id, k.bsk->Id);
  EXPECT_TRUE(back.HasSeeds());  // unchanged by the failed reads
  Set1 s;
  EXPECT_NE(What([&] { UnmarshalBinary(back, small, s.params); }), "<no error>");
}

}  // namespace
}  // namespace zelkfhe::boolgate
