// Word programs through the C interface: a few operations on small encrypted
// words (set 0) against plain integer arithmetic, and the argument checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "capi/set0_keys.h"
#include "zelkfhe.h"

namespace {

using Keys = zelkfhe::testing::Set0Keys;
const Keys& K() { return zelkfhe::testing::Set0(); }

// Appends one operation to program p and returns the handle of its result word, which later
// operations take as an argument. The handle is returned even after a failure, which is recorded
// without stopping the test.
size_t op(size_t p, int code, std::vector<size_t> args, uint32_t k = 0) {
  size_t v = 0;
  EXPECT_EQ(zelkfhe_program_op(p, code, args.data(), args.size(), k, 0, &v, nullptr), 0)
      << zelkfhe_last_error_message();
  return v;
}

TEST(CProgram, EncryptedWordsMatchIntegerArithmetic) {
  const Keys& k = K();
  size_t p = 0;
  ASSERT_EQ(zelkfhe_program_new(&p), 0);
  size_t a = 0, b = 0, three = 0;
  ASSERT_EQ(zelkfhe_program_input(p, 4, &a), 0);
  ASSERT_EQ(zelkfhe_program_input(p, 4, &b), 0);
  const uint64_t c3 = 3;
  ASSERT_EQ(zelkfhe_program_constant(p, 4, &c3, 1, &three), 0);
  const size_t sum = op(p, ZELKFHE_WORD_ADD, {a, b});
  const size_t lt = op(p, ZELKFHE_WORD_LT_S, {a, three});
  const size_t prod = op(p, ZELKFHE_WORD_MUL, {a, b});
  // The condition comes first, then the word taken when it is 1, then the other: the product if a
  // < 3, else a shifted right by one with its sign kept.
  const size_t sel = op(p, ZELKFHE_WORD_SELECT, {lt, prod, op(p, ZELKFHE_WORD_SHR_S, {a}, 1)});
  const size_t quo = op(p, ZELKFHE_WORD_DIV_U, {a, b});
  const std::vector<size_t> outs{sum, lt, sel, quo};
  size_t ins[4] = {}, nIns = 0, circ = 0;
  ASSERT_EQ(zelkfhe_program_compile(p, outs.data(), outs.size(), 2, ins, 4, &nIns, &circ), 0)
      << zelkfhe_last_error_message();
  // The constant is no input of the circuit, so only a and b are listed, in the order they were
  // created. The encrypted bits below rely on that order.
  ASSERT_EQ(nIns, 2u);
  EXPECT_EQ(ins[0], a);
  EXPECT_EQ(ins[1], b);
  size_t nOutBits = 0;
  ASSERT_EQ(zelkfhe_circuit_wires(circ, nullptr, nullptr, &nOutBits), 0);
  // The outputs lie end to end in the order of outs: 4 bits of sum, 1 of comparison, 4 of
  // selection and 4 of quotient, 13 in all.
  ASSERT_EQ(nOutBits, 4u + 1 + 4 + 4);
  // a = -6 (0b1010), b = 0: the sum wraps, -6 < 3 selects the product, division by zero gives all ones.
  for (auto [x, y] : {std::pair<unsigned, unsigned>{10, 0}, {5, 7}}) {
    std::vector<size_t> bits;
    for (unsigned v : {x, y}) {
      // Lowest bit first, all of a before b: 10 is encrypted as 0, 1, 0, 1.
      for (int i = 0; i < 4; i++) {
        size_t h = 0;
        ASSERT_EQ(zelkfhe_encrypt_bool(k.enc, (v >> i) & 1, &h), 0);
        bits.push_back(h);
      }
    }
    std::vector<size_t> out(nOutBits);
    ASSERT_EQ(zelkfhe_circuit_eval(k.bsk, circ, bits.data(), bits.size(), out.data(), out.size(), 2, nullptr,
                                   nullptr),
              0)
        << zelkfhe_last_error_message();
    std::vector<unsigned> got;
    // Runs on across the words, so the widths in the loop below must follow the order of outs.
    size_t at = 0;
    for (int w : {4, 1, 4, 4}) {
      unsigned v = 0;
      for (int i = 0; i < w; i++) {
        bool bit = false;
        ASSERT_EQ(zelkfhe_decrypt_bool(k.dec, out[at++], &bit), 0);
        v |= unsigned{bit} << i;
      }
      got.push_back(v);
    }
    // Reads the 4-bit pattern as two's complement, so 10 becomes 10 - 16 = -6 while 5 stays 5.
    const int sx = x >= 8 ? static_cast<int>(x) - 16 : static_cast<int>(x);
    EXPECT_EQ(got[0], (x + y) % 16);
    EXPECT_EQ(got[1], sx < 3 ? 1u : 0u);
    // The low four bits of a product are the same for signed and unsigned factors, so x * y needs
    // no sign handling.
    EXPECT_EQ(got[2], sx < 3 ? (x * y) % 16 : static_cast<unsigned>(sx >> 1) & 15);
    EXPECT_EQ(got[3], y == 0 ? 15u : x / y);
    for (size_t h : bits) zelkfhe_ciphertext_free(h);
    for (size_t h : out) zelkfhe_ciphertext_free(h);
  }
  zelkfhe_circuit_free(circ);
  zelkfhe_program_free(p);
}

TEST(CProgram, ArgumentChecks) {
  size_t p = 0, a = 0, b = 0, v = 0, circ = 0, n = 0;
  ASSERT_EQ(zelkfhe_program_new(&p), 0);
  ASSERT_EQ(zelkfhe_program_input(p, 32, &a), 0);
  ASSERT_EQ(zelkfhe_program_input(p, 16, &b), 0);
  const size_t ab[2] = {a, b};
  EXPECT_EQ(zelkfhe_program_op(p, ZELKFHE_WORD_ADD, ab, 2, 0, 0, &v, nullptr), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_NE(std::string(zelkfhe_last_error_message()).find("32 and 16 bits"), std::string::npos);
  EXPECT_EQ(zelkfhe_program_op(p, 99, ab, 2, 0, 0, &v, nullptr), ZELKFHE_ERR_INVALID_PARAMETER);
  // Only two words exist in p so far, and 7 names neither of them.
  const size_t bad[1] = {7};
  EXPECT_EQ(zelkfhe_program_op(p, ZELKFHE_WORD_NOT, bad, 1, 0, 0, &v, nullptr), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_program_input(p, 0, &v), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_program_input(p, 5000, &v), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_program_input(p, 8, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_program_input(0, 8, &v), ZELKFHE_ERR_NULL_POINTER);
  uint32_t w = 0;
  // A multiplication given one operand is refused.
  ASSERT_EQ(zelkfhe_program_op(p, ZELKFHE_WORD_MULW_S, ab, 1, 0, 0, &v, &w), ZELKFHE_ERR_INVALID_PARAMETER);
  const size_t aa[2] = {a, a};
  // The widening product of two 32-bit words has 64 bits, reported through the last argument. It
  // also sets v to the word compiled below, so this call has to succeed first.
  ASSERT_EQ(zelkfhe_program_op(p, ZELKFHE_WORD_MULW_S, aa, 2, 0, 0, &v, &w), 0);
  EXPECT_EQ(w, 64u);
  // Too little room for the inputs: -10 and the count.
  EXPECT_EQ(zelkfhe_program_compile(p, &v, 1, 0, nullptr, 0, &n, &circ), ZELKFHE_ERR_OUT_OF_RANGE);
  // The count is stored although the call fails, so a caller can learn how much room to provide.
  // It is 1 because v is a times a and does not use b.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(circ, 0u);
  EXPECT_EQ(zelkfhe_program_compile(p, &v, 1, -1, nullptr, 0, &n, &circ), ZELKFHE_ERR_INVALID_PARAMETER);
  // A live handle of another kind gives a different code from handle 0 above, which counts as a
  // null pointer.
  size_t ctx = 0;
  ASSERT_EQ(zelkfhe_context_new(0, &ctx), 0);
  EXPECT_EQ(zelkfhe_program_input(ctx, 8, &v), ZELKFHE_ERR_INVALID_PARAMETER);  // not a program
  zelkfhe_context_free(ctx);
  zelkfhe_program_free(p);
}

}  // namespace
