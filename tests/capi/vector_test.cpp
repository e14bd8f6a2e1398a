// Ciphertext vectors through the C interface: the byte layout (known header
// bytes), round trips into working handles, hostile bytes that give -7 and
// store nothing; and the per-thread last-error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelkfhe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Handles shared by the tests here, made once by F(). Unsuffixed members belong to the PN10QP27
// context, and those ending in 1 to the PN11QP54 context, which supplies valid objects of the
// wrong parameter set. 0 means not yet made.
struct Fixture {
  size_t ctx = 0, ctx1 = 0, sk = 0, enc = 0, dec = 0, sk1 = 0, enc1 = 0;
};

const Fixture& F() {
  static Fixture f;
  static std::once_flag once;
  // The ASSERT macros return from the enclosing function, so they need a void one; the lambda
  // provides it. A failed step leaves the later handles at 0 and is not retried, since call_once
  // counts a normal return as done.
  std::call_once(once, [] {
    ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &f.ctx), 0);
    ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN11QP54, &f.ctx1), 0);
    ASSERT_EQ(zelkfhe_keygen_secret(f.ctx, &f.sk), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_sk(f.ctx, f.sk, &f.enc), 0);
    ASSERT_EQ(zelkfhe_decryptor_new(f.ctx, f.sk, &f.dec), 0);
    ASSERT_EQ(zelkfhe_keygen_secret(f.ctx1, &f.sk1), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_sk(f.ctx1, f.sk1, &f.enc1), 0);
  });
  return f;
}

// Encrypts the values (each `width` bits of `value`, least significant first).
std::vector<size_t> Encrypt(size_t enc, const std::vector<std::pair<uint32_t, uint64_t>>& values) {
  std::vector<size_t> cts;
  for (auto [w, v] : values) {
    // One handle per bit, appended value after value, so the result has as many handles as the
    // widths add up to. {3, 0b101} gives encryptions of 1, 0, 1. The shift of a 64-bit value
    // limits a width to 64.
    for (uint32_t i = 0; i < w; i++) {
      size_t h = 0;
      EXPECT_EQ(zelkfhe_encrypt_bool(enc, ((v >> i) & 1) != 0, &h), 0);
      cts.push_back(h);
    }
  }
  return cts;
}

// Expects the widths to add up to cts.size(). The library allocates the buffer, so it is copied
// and handed back through zelkfhe_bytes_free. If the call fails and leaves p and n untouched, the
// result is an empty vector.
Bytes Serialize(const std::vector<size_t>& cts, const std::vector<uint32_t>& widths) {
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(zelkfhe_vector_serialize(cts.data(), cts.size(), widths.data(), widths.size(), &p, &n), 0)
      << zelkfhe_last_error_message();
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  return b;
}

// The handle the registry will issue next.
size_t NextHandle() {
  // Finds the counter by making a throwaway key and freeing it. Each call thus uses up one handle
  // itself: two calls in a row give next and next + 1, and a larger gap means something was stored
  // in between.
  size_t h = 0;
  EXPECT_EQ(zelkfhe_keygen_secret(F().ctx, &h), 0);
  zelkfhe_secretkey_free(h);
  return h + 1;
}

// Writes v little-endian over four existing bytes; b must already reach at + 4, as the vector is
// not grown.
void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Three values of widths 3, 5 and 1 (9 bits) under set 0.
struct Sample {
  std::vector<size_t> cts;
  std::vector<uint32_t> widths{3, 5, 1};
  Bytes bytes;
};

// Encrypted once and then only read: tests that change the bytes or the handle list work on
// copies, and the handles stay live for the whole process.
const Sample& S() {
  static Sample s;
  static std::once_flag once;
  std::call_once(once, [] {
    s.cts = Encrypt(F().enc, {{3, 0b101}, {5, 0b10011}, {1, 1}});
    s.bytes = Serialize(s.cts, s.widths);
  });
  return s;
}

TEST(CVector, HeaderBytesAreTheDocumentedLayout) {
  const Bytes& b = S().bytes;
  // Version 2: the key set of the bits (that of the fixture's keys) after the counts.
  uint8_t id[16];
  bool known = false;
  ASSERT_EQ(zelkfhe_key_set_id(S().cts[0], id, &known), 0);
  ASSERT_TRUE(known);
  // Magic in bytes 0 to 3, version at 4, parameter set at 6, value count 3 at 8, bit count 9 at
  // 12. The key set id fills 16 to 31, and three u32 widths follow at 32, which makes 44 bytes.
  uint8_t header[44] = {'Z', 'K', 'C', 'V', 2, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0};
  std::memcpy(header + 16, id, 16);
  const uint8_t widths[] = {3, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0};
  std::memcpy(header + 32, widths, sizeof widths);
  // Guards the reads below: the header and the first length field must be there before they are
  // indexed.
  ASSERT_GE(b.size(), sizeof header + 4);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + sizeof header), Bytes(header, header + sizeof header));
  // Then per bit a u32 length and exactly the bytes of the single-ciphertext form.
  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(zelkfhe_ciphertext_serialize(S().cts[0], &p, &n), 0);
  const Bytes one(p, p + n);
  zelkfhe_bytes_free(p);
  const size_t at = sizeof header;
  // The top byte is widened to uint32_t first, because shifting a promoted int by 24 could reach
  // the sign bit.
  EXPECT_EQ(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24), n);
  EXPECT_EQ(Bytes(b.begin() + at + 4, b.begin() + at + 4 + n), one);
  // Holds only if all nine ciphertexts have the same length n; the offsets in the corrupted cases
  // below rest on that too.
  EXPECT_EQ(b.size(), sizeof header + 9 * (4 + n));

  int set = -1;
  size_t nv = 0, nb = 0;
  ASSERT_EQ(zelkfhe_vector_info(b.data(), b.size(), &set, &nv, &nb), 0);
  EXPECT_EQ(set, 0);
  EXPECT_EQ(nv, 3u);
  EXPECT_EQ(nb, 9u);
  // Each output pointer may be null, so a caller can use this call just to check a header.
  EXPECT_EQ(zelkfhe_vector_info(b.data(), b.size(), nullptr, nullptr, nullptr), 0);
}

TEST(CVector, RoundTripDecryptsToTheSameValues) {
  const Fixture& f = F();
  const Bytes& b = S().bytes;
  std::vector<size_t> cts(9, 0);
  std::vector<uint32_t> widths(3, 0);
  ASSERT_EQ(zelkfhe_vector_deserialize(f.ctx, b.data(), b.size(), cts.data(), cts.size(), widths.data(), 3), 0);
  EXPECT_EQ(widths, S().widths);
  // Least significant bit first within each value: 0b101 gives 1, 0, 1, then 0b10011 gives 1, 1,
  // 0, 0, 1, and the last value gives 1.
  const bool want[9] = {1, 0, 1, 1, 1, 0, 0, 1, 1};
  for (size_t i = 0; i < 9; i++) {
    bool v = false;
    ASSERT_EQ(zelkfhe_decrypt_bool(f.dec, cts[i], &v), 0);
    EXPECT_EQ(v, want[i]) << "bit " << i;
  }
  // Read back and written again: the same bytes.
  EXPECT_EQ(Serialize(cts, widths), b);
  for (size_t h : cts) zelkfhe_ciphertext_free(h);
}

TEST(CVector, HostileBytesGiveMinus7AndStoreNothing) {
  const Fixture& f = F();
  const Bytes& good = S().bytes;
  // Removes the 44 header bytes, divides by the nine bits and takes off the u32 length. The first
  // ciphertext's length field is therefore at 44 and its body at 48.
  const size_t ctLen = (good.size() - 44) / 9 - 4;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  // Each edit starts from a fresh copy of the valid bytes, so a case differs from a readable
  // vector only by its own change.
  auto mutated = [&](auto&& edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // The cuts fall inside or at the end of each part: magic, counts (15, 16), key set id (31, 32),
  // widths (43, 44), the first length field (47), the middle of the first ciphertext, and one byte
  // before the end. The empty cut must stay first, as cases[0] is used again below.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{43},
                     size_t{44}, size_t{47}, size_t{48 + ctLen / 2}, good.size() - 1}) {
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(cut))});
  }
  cases.push_back({"one byte appended", mutated([](Bytes& b) { b.push_back(0); })});
  cases.push_back({"wrong magic", mutated([](Bytes& b) { b[3] = 'X'; })});
  cases.push_back({"version 3", mutated([](Bytes& b) { b[4] = 3; })});
  cases.push_back({"version 1 (no key set: widths misplaced)", mutated([](Bytes& b) { b[4] = 1; })});
  cases.push_back({"version 0", mutated([](Bytes& b) { b[4] = 0; })});
  cases.push_back({"set 1 in a set-0 context", mutated([](Bytes& b) { b[6] = 1; })});
  cases.push_back({"unknown set", mutated([](Bytes& b) { b[6] = 7; })});
  cases.push_back({"bit count above the width sum", mutated([](Bytes& b) { PutU32(b, 12, 10); })});
  cases.push_back({"bit count below the width sum", mutated([](Bytes& b) { PutU32(b, 12, 8); })});
  // The last width becomes 0 and the bit count drops to 8 = 3 + 5, so the sum still agrees and the
  // zero width itself has to be refused.
  cases.push_back({"width 0", mutated([](Bytes& b) {
                     PutU32(b, 40, 0);
                     PutU32(b, 12, 8);
                   })});
  // Cut to 32 bytes, the header without widths, so the length agrees with zero values and the
  // empty vector itself is what must be refused.
  cases.push_back({"no values", mutated([](Bytes& b) {
                     b.resize(32);
                     PutU32(b, 8, 0);
                     PutU32(b, 12, 0);
                   })});
  cases.push_back({"no values, bytes after", mutated([](Bytes& b) {
                     PutU32(b, 8, 0);
                     PutU32(b, 12, 0);
                   })});
  cases.push_back({"huge value count", mutated([](Bytes& b) { PutU32(b, 8, 0xffffffffu); })});
  // The first width is set so that (0xfffffff0 - 6) + 5 + 1 equals the bit count without wrapping.
  // The sum check passes, and the count has to be held against the bytes really present.
  cases.push_back({"huge bit count", mutated([](Bytes& b) {
                     PutU32(b, 12, 0xfffffff0u);
                     PutU32(b, 32, 0xfffffff0u - 6);
                   })});
  cases.push_back({"ciphertext length too long", mutated([&](Bytes& b) { PutU32(b, 44, static_cast<uint32_t>(ctLen + 1)); })});
  cases.push_back({"ciphertext length too short", mutated([&](Bytes& b) { PutU32(b, 44, static_cast<uint32_t>(ctLen - 1)); })});
  cases.push_back({"ciphertext length huge", mutated([&](Bytes& b) { PutU32(b, 44, 0xffffffffu); })});
  cases.push_back({"ciphertext bytes corrupted", mutated([&](Bytes& b) {
                     for (size_t i = 0; i < 64; i++) b[48 + i] ^= 0xa5;
                   })});
  // A metadata text the ciphertext reader takes but that has no canonical
  // form ("-.000…" for the scale "0.000…"): refused, not passed on.
  {
    const std::string key = "\"Value\":\"0.";
    const auto at = std::search(good.begin() + 48, good.begin() + 48 + static_cast<long>(ctLen), key.begin(), key.end());
    ASSERT_NE(at, good.begin() + 48 + static_cast<long>(ctLen)) << "no scale text in the ciphertext form";
    Bytes b = good;
    // The key is 11 characters long, so size() - 2 is the 0 before the point. Replacing one
    // character by another keeps every length field valid.
    b[static_cast<size_t>(at - good.begin()) + key.size() - 2] = '-';
    cases.push_back({"non-canonical metadata", b});
  }
  // A set-1 vector relabelled as set 0: every header check passes, the
  // ciphertexts are of the wrong ring.
  {
    std::vector<size_t> c1 = Encrypt(f.enc1, {{2, 3}});
    Bytes b = Serialize(c1, {2});
    b[6] = 0;
    cases.push_back({"ciphertexts of another set", b});
    for (size_t h : c1) zelkfhe_ciphertext_free(h);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t next = NextHandle();
    // Room for 16 exceeds the 9 bits and 3 values, so capacity cannot be the reason for a refusal,
    // and the 77s show any write to the outputs.
    std::vector<size_t> cts(16, 77);
    std::vector<uint32_t> widths(16, 77);
    const uint8_t* data = c.bytes.empty() ? nullptr : c.bytes.data();
    EXPECT_EQ(zelkfhe_vector_deserialize(f.ctx, data, c.bytes.size(), cts.data(), 16, widths.data(), 16),
              ZELKFHE_ERR_DESERIALIZATION);
    EXPECT_NE(std::string(zelkfhe_last_error_message()).find("ciphertext vector"), std::string::npos)
        << zelkfhe_last_error_message();
    EXPECT_EQ(cts, std::vector<size_t>(16, 77));
    EXPECT_EQ(widths, std::vector<uint32_t>(16, 77));
    // NextHandle took one handle before the read and takes one now. A ciphertext created and then
    // freed during the failed read would also widen the gap.
    EXPECT_EQ(NextHandle(), next + 1) << "a failed read stored an object";
  }
  // The header reader refuses what the header alone shows.
  EXPECT_EQ(zelkfhe_vector_info(cases[0].bytes.data(), 0, nullptr, nullptr, nullptr), ZELKFHE_ERR_DESERIALIZATION);
  const Bytes badSum = mutated([](Bytes& b) { PutU32(b, 12, 10); });
  EXPECT_EQ(zelkfhe_vector_info(badSum.data(), badSum.size(), nullptr, nullptr, nullptr), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_STREQ(zelkfhe_last_error_message(), "ciphertext vector: widths sum to 9 bits, header says 10");
}

TEST(CVector, CapacitiesAndArgumentsAreChecked) {
  const Fixture& f = F();
  const Sample& s = S();
  const Bytes& b = s.bytes;
  std::vector<size_t> cts(9, 5);
  std::vector<uint32_t> widths(3, 5);
  const size_t next = NextHandle();
  // One slot short for the 9 bits, then one short for the 3 values. Too little room has its own
  // code, distinct from that for bad bytes.
  EXPECT_EQ(zelkfhe_vector_deserialize(f.ctx, b.data(), b.size(), cts.data(), 8, widths.data(), 3),
            ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(zelkfhe_vector_deserialize(f.ctx, b.data(), b.size(), cts.data(), 9, widths.data(), 2),
            ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(zelkfhe_vector_deserialize(f.ctx, b.data(), b.size(), nullptr, 9, widths.data(), 3),
            ZELKFHE_ERR_NULL_POINTER);
  // Handle 0 counts as a null pointer, a live handle of another kind as an invalid parameter, and
  // a real context of the other set as a deserialization failure.
  EXPECT_EQ(zelkfhe_vector_deserialize(0, b.data(), b.size(), cts.data(), 9, widths.data(), 3),
            ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_vector_deserialize(f.sk, b.data(), b.size(), cts.data(), 9, widths.data(), 3),
            ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_vector_deserialize(f.ctx1, b.data(), b.size(), cts.data(), 9, widths.data(), 3),
            ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(cts, std::vector<size_t>(9, 5));
  EXPECT_EQ(NextHandle(), next + 1);

  uint8_t* p = nullptr;
  // n starts at 3 and p at null so that the checks at the end can show that none of the failed
  // calls wrote to them.
  size_t n = 3;
  // w8 misses the 9 bits by one; w0 adds up to 9 but contains a zero width, which is refused on
  // its own account.
  const uint32_t w9[] = {9}, w8[] = {8}, w0[] = {0, 9};
  EXPECT_EQ(zelkfhe_vector_serialize(s.cts.data(), 9, w9, 1, nullptr, &n), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_vector_serialize(nullptr, 9, w9, 1, &p, &n), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_vector_serialize(s.cts.data(), 9, w8, 1, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_STREQ(zelkfhe_last_error_message(), "widths sum to 8 bits, but 9 were given");
  EXPECT_EQ(zelkfhe_vector_serialize(s.cts.data(), 9, w0, 2, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_vector_serialize(s.cts.data(), 0, w9, 0, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
  // A handle of another kind, a dead handle, bits of two parameter sets.
  std::vector<size_t> mixed = s.cts;
  mixed[4] = f.sk;
  EXPECT_EQ(zelkfhe_vector_serialize(mixed.data(), 9, w9, 1, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
  mixed[4] = 0;
  EXPECT_EQ(zelkfhe_vector_serialize(mixed.data(), 9, w9, 1, &p, &n), ZELKFHE_ERR_NULL_POINTER);
  std::vector<size_t> other = Encrypt(f.enc1, {{1, 1}});
  mixed[4] = other[0];
  EXPECT_EQ(zelkfhe_vector_serialize(mixed.data(), 9, w9, 1, &p, &n), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_STREQ(zelkfhe_last_error_message(), "bit 4 is of another parameter set");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 3u);
  zelkfhe_ciphertext_free(other[0]);
}

TEST(CLastError, EveryFailureLeavesItsTextOnItsOwnThread) {
  const Fixture& f = F();
  size_t h = 0;
  // The code's own string where nothing more specific is known.
  EXPECT_EQ(zelkfhe_context_new(5, &h), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_STREQ(zelkfhe_last_error_message(), "invalid parameter");
  EXPECT_EQ(zelkfhe_keygen_secret(f.ctx, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_STREQ(zelkfhe_last_error_message(), "null pointer");
  // Handles that name nothing, or the wrong kind.
  EXPECT_EQ(zelkfhe_keygen_secret(987654321, &h), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_STREQ(zelkfhe_last_error_message(), "handle 987654321 names no object");
  bool v = false;
  EXPECT_EQ(zelkfhe_decrypt_bool(f.dec, f.sk, &v), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(std::string(zelkfhe_last_error_message()), "handle " + std::to_string(f.sk) + " names an object of another kind");
  // A reader's own reason reaches the caller.
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_EQ(zelkfhe_ciphertext_deserialize(f.ctx, junk, sizeof junk, &h), ZELKFHE_ERR_DESERIALIZATION);
  // Copied into a string, because the text is compared again after the other thread has failed.
  const std::string reason = zelkfhe_last_error_message();
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason, "deserialization failed");

  // Another thread's failures do not touch this thread's text, and a fresh
  // thread starts with none.
  std::string seen = "unset";
  // The new thread reads its text before its first failure. The join must come before seen is
  // compared, since the lambda writes it by reference.
  std::thread t([&] {
    seen = zelkfhe_last_error_message();
    size_t x = 0;
    EXPECT_EQ(zelkfhe_context_new(9, &x), ZELKFHE_ERR_INVALID_PARAMETER);
  });
  t.join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(zelkfhe_last_error_message(), reason);

  char* s = zelkfhe_error_string(ZELKFHE_ERR_CANCELLED);
  EXPECT_STREQ(s, "cancelled");
  // The string from zelkfhe_error_string belongs to the caller and goes back through the
  // byte-buffer release, hence the cast. The last-error text is never freed by these tests.
  zelkfhe_bytes_free(reinterpret_cast<uint8_t*>(s));
}

}  // namespace
