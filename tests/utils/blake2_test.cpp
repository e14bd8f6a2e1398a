// BLAKE2b and BLAKE2Xb against published known answers: the RFC 7693
// BLAKE2b-512("abc") example, and the reference keyed BLAKE2b and BLAKE2Xb
// test vectors (key 00 01 .. 3f, input 00 01 02 ...).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/errors.h"
#include "utils/sampling/blake2.h"

namespace zelkfhe::sampling {
namespace {

// A row of a known-answer table. The digits in hex are lower case without separators because the
// tests compare them as text with the output of Hex; an upper-case digit would fail even when the
// bytes are right.
struct HashCase {
  int n;  // input length (BLAKE2b) or output length (BLAKE2Xb)
  const char* hex;
};

// keyed BLAKE2b-512 (key 00..3f) of the first n bytes of 00 01 02 ...
const HashCase kKeyedBlake2b[] = {
    {0,
     "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
     "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568"},
    {1,
     "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4"
     "187b0bc9fe30492b16b0d0bc4ef9b0f34c7003fac09a5ef1532e69430234cebd"},
    {127,
     "76d2d819c92bce55fa8e092ab1bf9b9eab237a25267986cacf2b8ee14d214d73"
     "0dc9a5aa2d7b596e86a1fd8fa0804c77402d2fcd45083688b218b1cdfa0dcbcb"},
    {128,
     "72065ee4dd91c2d8509fa1fc28a37c7fc9fa7d5b3f8ad3d0d7a25626b57b1b44"
     "788d4caf806290425f9890a3a2a35a905ab4b37acfd0da6e4517b2525c9651e4"},
    {129,
     "64475dfe7600d7171bea0b394e27c9b00d8e74dd1e416a79473682ad3dfdbb70"
     "6631558055cfc8a40e07bd015a4540dcdea15883cbbf31412df1de1cd4152b91"},
    {254,
     "d444bfa2362a96df213d070e33fa841f51334e4e76866b8139e8af3bb3398be2"
     "dfaddcbc56b9146de9f68118dc5829e74b0c28d7711907b121f9161cb92b69a9"},
};
// BLAKE2Xb (key 00..3f, input 00..ff) for fixed output lengths
const HashCase kBlake2xb[] = {
    {1,
     "64"},
    {2,
     "f457"},
    {63,
     "e101f43179d8e8546e5ce6a96d7556b7e6b9d4a7d00e7aade5579d085d527ce3"
     "4a9329551ebcaf6ba946949bbe38e30a62ae344c1950b4bde55306b3bac432"},
    {64,
     "4324561d76c370ef35ac36a4adf8f3773a50d86504bd284f71f7ce9e2bc4c1f1"
     "d34a7fb2d67561d101955d448b67577eb30dfee96a95c7f921ef53e20be8bc44"},
    {65,
     "78f0ed6e220b3da3cc9381563b2f72c8dc830cb0f39a48c6ae479a6a78dcfa94"
     "002631dec467e9e9b47cc8f0887eb680e340aec3ec009d4a33d241533c76c8ca"
     "8c"},
    {128,
     "2d7dc80c19a1d12d5fe3963569547a5d1d3e821e6f06c5d5e2c09401f946c9f7"
     "e13cd019f2f9a878b62dd850453b6294b99ccaa068e542993524b0f63832d48e"
     "865be31e8ec1ee103c718340c904b32efb69170b67f038d50a3252794b1b4076"
     "c0620621ab3d91215d55ffea99f23d54e161a90d8d4902fda5931d9f6a27146a"},
    {129,
     "77dff4c7ad30c954338c4b23639dae4b275086cbe654d401a2343528065e4c9f"
     "1f2eca22aa025d49ca823e76fdbb35df78b1e5075ff2c82b680bca385c6d57f7"
     "ea7d1030bb392527b25dd73e9eeff97bea397cf3b9dda0c817a9c870ed12c006"
     "cc054968c64000e0da874e9b7d7d621b0679866912243ea096c7b38a1344e98f"
     "74"},
    {200,
     "8ca704fe7208fe5f9c23110c0b3b4eee0ef632cae82bda68d8db2436ad409aa0"
     "5cf159223586e1e6d8bdae9f316ea786809fbe7fe81ec61c61552d3a83cd6bea"
     "f652d1263862664df6aae321d0323440430f400f291c3efbe5d5c690b0cc6b0b"
     "f871b3933befb40bc870e2ee1ebb68025a2dcc11b68daadef6be29b5f21e4403"
     "74301bde1e80dcfade4c9d681480e65ec494a6af48df232c3d51447b9d06be71"
     "4949249c44c43cf73ed13ef0d533e770284e51369d94ae241a5fb2f163893071"
     "b2b4c118aeaf9eae"},
    {256,
     "1e9b2c454e9de3a2d723d850331037dbf54133dbe27488ff757dd255833a27d8"
     "eb8a128ad12d0978b6884e25737086a704fb289aaaccf930d5b582ab4df1f55f"
     "0c429b6875edec3fe45464fa74164be056a55e243c4222c586bec5b18f39036a"
     "a903d98180f24f83d09a454dfa1e03a60e6a3ba4613e99c35f874d790174ee48"
     "a557f4f021ade4d1b278d7997ef094569b37b3db0505951e9ee8400adaea275c"
     "6db51b325ee730c69df97745b556ae41cd98741e28aa3a49544541eeb3da1b1e"
     "8fa4e8e9100d66dd0c7f5e2c271b1ecc077de79c462b9fe4c273543ecd82a5be"
     "a63c5acc01eca5fb780c7d7c8c9fe208ae8bd50cad1769693d92c6c8649d20d8"},
};

// Gives two lower-case digits per byte, high nibble first, so 0xba becomes "ba". Comparing text
// instead of arrays makes a failed check print the digest in the same form as the tables.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Builds 00 01 02 ... for use as key or message. The cast wraps modulo 256, so Seq(256) ends in ff
// and a longer sequence would start again at 00.
std::vector<uint8_t> Seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(Blake2b, RFC7693Abc) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Hex(Blake2bSum512(abc)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// Without key and data, BLAKE2b still compresses one zero-filled block, so this covers
// finalization with nothing buffered.
TEST(Blake2b, EmptyInput) {
  EXPECT_EQ(Hex(Blake2bSum512({})),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
}

// The digest length is part of the parameter block, so a short digest is not
// a prefix of the long one.
TEST(Blake2b, ShorterDigests) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  // The length given here and the size of out must agree, since Hex prints the whole array. The
  // digest starts bddd81, while the 64-byte digest of the same input starts ba80a5.
  Blake2b h(32);
  h.Write(abc);
  uint8_t out[32];
  h.Sum(out);
  EXPECT_EQ(Hex(out), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// BLAKE2b works on 128-byte blocks and pads the key to a first block of its own. Inputs of 127,
// 128 and 129 bytes therefore end just before, on and just after a block edge. At 128 a full block
// must be held back until it is known whether more input follows, because the last block is
// compressed with a final flag.
TEST(Blake2b, KeyedVectorsSingleAndBytewiseWrites) {
  const auto key = Seq(64);
  const auto input = Seq(256);
  for (const auto& c : kKeyedBlake2b) {
    SCOPED_TRACE(c.n);
    Blake2b h(64, key);
    h.Write(std::span(input).first(c.n));
    uint8_t sum[64];
    h.Sum(sum);
    EXPECT_EQ(Hex(sum), c.hex);
    // Sum does not finalize the state; Reset restores the keyed start.
    h.Reset();
    // One byte per call shows that the split of the input between Write calls does not change the
    // digest. For n = 0 the loop does nothing, and Sum directly after Reset has to give the keyed
    // digest of the empty input.
    for (int i = 0; i < c.n; i++) h.Write(std::span(input).subspan(i, 1));
    h.Sum(sum);
    EXPECT_EQ(Hex(sum), c.hex);
  }
}

// BLAKE2b takes keys of up to 64 bytes and digests of 1 to 64 bytes, so these are the nearest
// values outside the ranges.
TEST(Blake2b, RejectsBadSizes) {
  const auto key65 = Seq(65);
  EXPECT_THROW(Blake2b(64, key65), Error);
  EXPECT_THROW(Blake2b(0), Error);
  EXPECT_THROW(Blake2b(65), Error);
}

// BLAKE2Xb makes its output in blocks of up to 64 bytes, so length 65 needs a second block for a
// single byte. The total length is hashed in as well, which is why the 2-byte row starts with f4
// although the 1-byte row is 64.
TEST(Blake2x, FixedLengthVectors) {
  const auto key = Seq(64);
  const auto input = Seq(256);
  for (const auto& c : kBlake2xb) {
    SCOPED_TRACE(c.n);
    Blake2x x(static_cast<uint32_t>(c.n), key);
    x.Write(input);
    // The ten extra bytes make the request longer than what the hash may give; they are cut off
    // again before the comparison.
    std::vector<uint8_t> out(static_cast<size_t>(c.n) + 10);
    // Asking for more than the fixed length gives exactly the length.
    EXPECT_EQ(x.Read(out), c.n);
    out.resize(static_cast<size_t>(c.n));
    EXPECT_EQ(Hex(out), c.hex);
    uint8_t one[1];
    // Once the fixed length is used up, a non-empty Read throws instead of returning 0.
    EXPECT_THROW(x.Read(one), EOFError);

    // Byte-by-byte absorption and byte-by-byte output give the same bytes.
    x.Reset();
    for (uint8_t b : input) x.Write(std::span(&b, 1));
    std::vector<uint8_t> out2(static_cast<size_t>(c.n));
    // The loop variable has to be a reference, because Read stores through its address; with a
    // copy out2 would stay zero.
    for (auto& b : out2) ASSERT_EQ(x.Read(std::span(&b, 1)), 1);
    EXPECT_EQ(Hex(out2), c.hex);
  }
}

// Published first 64 bytes of BLAKE2Xb with the output length left open
// (length field 2^32-1), key 00..3f and input 00..ff.
TEST(Blake2x, OpenLengthVector) {
  const auto key = Seq(64);
  const auto input = Seq(256);
  Blake2x x(Blake2x::OutputLengthUnknown, key);
  EXPECT_EQ(x.LengthField(), 0xFFFFFFFFu);
  x.Write(input);
  uint8_t out[64];
  EXPECT_EQ(x.Read(out), 64);
  EXPECT_EQ(Hex(out),
            "3dbba8516da76bf7330055c66ea36cf1005e92714262b24d9710f51d9e126406"
            "e1bcd6497059f9331f1091c3634b695428d475ed432f987040575520a1c29f5e");
}

TEST(Blake2x, Errors) {
  const auto key65 = Seq(65);
  EXPECT_THROW(Blake2x(Blake2x::OutputLengthUnknown, key65), Error);
  // 2^32-1 is the length field of the open form, so it is refused as an explicit length.
  // OutputLengthUnknown must be a different argument value, since the constructor accepts it with
  // the same empty key.
  EXPECT_THROW(Blake2x(0xFFFFFFFFu, {}), Error);
  Blake2x x(Blake2x::OutputLengthUnknown, {});
  uint8_t b[3];
  x.Read(b);
  // The first Read ends the input phase. Bytes already given out could not depend on later input,
  // so Write throws from then on.
  EXPECT_THROW(x.Write(b), Error);
  // An empty request is no error and returns 0.
  EXPECT_EQ(x.Read(std::span<uint8_t>()), 0);
}

}  // namespace
}  // namespace zelkfhe::sampling
