/*
 * Checks the matrix-shaped gadget ciphertexts: rows follow the blocks of Q moduli, columns the
 * base-two digits, and each entry is a vector of polynomials over Q and P. One group of tests
 * fixes the byte format and the refusal of malformed input. The other adds a known plaintext times
 * the gadget vector to zero ciphertexts, so the entries can be read off directly without keys or
 * decryption.
 */
#include <gtest/gtest.h>

#include "core/rlwe/gadget_ciphertext.h"
#include "rlwe/rlwe_test_util.h"

namespace zelkfhe::rlwe {
namespace {

using namespace testutil;

TEST(GadgetCiphertext, ShapesAndBinaryForm) {
  struct C {
    uint64_t q;
    int w, cols;
  };
  // The column count is the number of w-bit digits that cover q: four digits of 7 bits reach 28
  // bits, six digits of 10 bits reach 60.
  for (const C& c : {C{kQ27, 7, 4}, C{kQ58, 10, 6}}) {
    Parameters params = MakeParams(10, {c.q});
    // Level -1 for P means that there are no P moduli, which leaves an empty P part in the
    // entries.
    GadgetCiphertext g = NewGadgetCiphertext(params, 1, 0, -1, c.w);
    ASSERT_EQ(g.BaseRNSDecompositionVectorSize(), 1);
    EXPECT_EQ(g.BaseTwoDecompositionVectorSize(), std::vector<int>{c.cols});
    EXPECT_EQ(g.Degree(), 1);
    EXPECT_EQ(g.LevelQ(), 0);
    EXPECT_EQ(g.LevelP(), -1);
    // Marks the last polynomial of the last column, so a reader that stops early or mixes up the
    // order fails the comparison.
    g.Value[0][c.cols - 1][1].Q.Coeffs[0][7] = 42;
    // 16 + row (8 + cols·(8 + 2·(Q form 8+8+8N + empty P form 8))).
    const int64_t want = 16 + 8 + c.cols * (8 + 2 * (8 + 8 + 8 * 1024 + 8));
    // With four columns this is 24 + 4 · 16440 = 65784 bytes.
    EXPECT_EQ(g.BinarySize(), want);
    std::vector<uint8_t> b = g.MarshalBinary();
    ASSERT_EQ(static_cast<int64_t>(b.size()), want);
    EXPECT_EQ(b[0], c.w);
    GadgetCiphertext back;
    back.UnmarshalBinary(b);
    EXPECT_TRUE(back.Equal(g));
    EXPECT_TRUE(g.CopyNew().Equal(g));
    // Malformed: truncated, no rows, huge column count, w out of range.
    std::vector<uint8_t> noRows = b;
    std::fill(noRows.begin() + 8, noRows.begin() + 16, 0);
    std::vector<uint8_t> hugeCols = b;
    // Bytes 16 to 23 hold the column count of the first row in little-endian order; 0x20 in the
    // top byte makes it 2^61 more.
    hugeCols[23] = 0x20;
    std::vector<uint8_t> badW = b;
    badW[0] = 200;
    for (const auto& bad : {std::vector<uint8_t>(b.begin(), b.end() - 1), noRows, hugeCols, badW}) {
      GadgetCiphertext t = g.CopyNew();
      EXPECT_THROW(t.UnmarshalBinary(bad), Error);
      // A refused input must leave the receiver unchanged, so nothing may be stored before the
      // whole input is accepted.
      EXPECT_TRUE(t.Equal(g));
    }
  }
  EXPECT_THROW(NewGadgetCiphertext(MakeParams(10, {kQ27}), 1, 0, -1, -3), FatalError);
}

TEST(GadgetCiphertext, EntriesOfDifferentDegreesAreRefused) {
  Parameters params = MakeParams(9, {kQ27});
  GadgetCiphertext g = NewGadgetCiphertext(params, 1, 0, -1, 7);
  // Gives one entry a single polynomial where its neighbours have two. Writing still works, so the
  // reader has to notice the mismatch.
  g.Value[0][2] = NewVectorQP(params, 1, 0, -1);
  GadgetCiphertext t;
  EXPECT_THROW(t.UnmarshalBinary(g.MarshalBinary()), Error);
}

TEST(GadgetCiphertext, AddPolyTimesGadgetVector) {
  Parameters params = MakeGenParams(9, {30, 30}, {35});
  const ring::Ring& ringQ = params.RingQ();
  ring::Poly pt = ringQ.NewPoly();
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 512; j++) pt.Coeffs[i][j] = static_cast<uint64_t>(j * 3 + i);
  ring::Poly buff = ringQ.NewPoly();

  // No P, base 2^7: entry [i][j] polynomial 0 gains pt·2^(7j) on row i only.
  Parameters noP = MakeGenParams(9, {30, 30}, {});
  GadgetCiphertext g = NewGadgetCiphertext(noP, 1, 1, -1, 7);
  // The function takes an array of pointers, and the position in it decides which polynomial of
  // the entries receives the product.
  GadgetCiphertext* one[1] = {&g};
  AddPolyTimesGadgetVectorToGadgetCiphertext(pt, one, noP.RingQP(), buff);
  ASSERT_EQ(g.Value.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const uint64_t q = noP.Q()[i];
    // Moduli of 30 bits need five digits of 7 bits.
    ASSERT_EQ(g.Value[i].size(), 5u);
    for (size_t j = 0; j < 5; j++) {
      const VectorQP& e = g.Value[i][j];
      for (int k = 0; k < 2; k++) {
        // Steps of 97 sample six coefficients from 0 to 485, which keeps the nested loops short.
        for (int c = 0; c < 512; c += 97) {
          // Example: for i = 0, j = 1 and c = 97 the plaintext holds 291, so 291 · 128 = 37248 is
          // expected. Without P each block has one modulus, so row k is nonzero only when k equals
          // i.
          uint64_t want = k == static_cast<int>(i) ? MulMod(pt.Coeffs[k][c], uint64_t(1) << (7 * j), q) : 0;
          EXPECT_EQ(e[0].Q.Coeffs[k][c], want) << i << j << k;
          EXPECT_EQ(e[1].Q.Coeffs[k][c], 0u);
        }
      }
    }
  }

  // With P: the multiple is pt·P, and P rows stay zero; the second
  // ciphertext receives it in polynomial 1.
  GadgetCiphertext a = NewGadgetCiphertext(params, 1, 1, 0, 0), b = NewGadgetCiphertext(params, 1, 1, 0, 0);
  GadgetCiphertext* two[2] = {&a, &b};
  AddPolyTimesGadgetVectorToGadgetCiphertext(pt, two, params.RingQP(), buff);
  const uint64_t p0 = params.P()[0];
  for (size_t i = 0; i < 2; i++) {
    const uint64_t q = params.Q()[i];
    // Base 0 gives a single column with no power of two, and P is the single prime p0, so the
    // factor is p0 mod q.
    EXPECT_EQ(a.Value[i][0][0].Q.Coeffs[i][5], MulMod(pt.Coeffs[i][5], p0 % q, q));
    EXPECT_EQ(b.Value[i][0][1].Q.Coeffs[i][5], MulMod(pt.Coeffs[i][5], p0 % q, q));
    EXPECT_EQ(b.Value[i][0][0].Q.Coeffs[i][5], 0u);
    EXPECT_EQ(a.Value[i][0][0].P.Coeffs[0][5], 0u);
  }
  GadgetCiphertext c = NewGadgetCiphertext(params, 1, 1, 0, 0);
  GadgetCiphertext* three[3] = {&a, &b, &c};
  EXPECT_EQ(ThrownMessage<Error>([&] { AddPolyTimesGadgetVectorToGadgetCiphertext(pt, three, params.RingQP(), buff); }),
            "cannot AddPolyTimesGadgetVectorToGadgetCiphertext: len(cts) should be <= 2");
}

// Three Q moduli in blocks of two: the last block holds q_2 only.
TEST(GadgetCiphertext, ShortLastRNSBlock) {
  Parameters params = MakeGenParams(9, {30, 30, 30}, {35, 35});
  GadgetCiphertext g = NewGadgetCiphertext(params, 1, 2, 1, 0);
  // Two P moduli set the block size to two, so three Q moduli need ceil(3/2) = 2 blocks.
  ASSERT_EQ(g.BaseRNSDecompositionVectorSize(), 2);
  const ring::Ring& ringQ = params.RingQ();
  ring::Poly pt = ringQ.NewPoly(), buff = ringQ.NewPoly();
  // With the plaintext equal to X, coefficient 1 of the result is the bare factor P modulo q.
  for (int i = 0; i < 3; i++) pt.Coeffs[i][1] = 1;
  GadgetCiphertext* one[1] = {&g};
  AddPolyTimesGadgetVectorToGadgetCiphertext(pt, one, params.RingQP(), buff);
  for (int k = 0; k < 3; k++) {
    const uint64_t q = params.Q()[k];
    const uint64_t pm = MulMod(params.P()[0] % q, params.P()[1] % q, q);
    // Block 0 covers moduli 0 and 1, and block 1 covers modulus 2 alone. Writing a full second
    // block would run past the last modulus.
    EXPECT_EQ(g.Value[0][0][0].Q.Coeffs[k][1], k < 2 ? pm : 0u) << k;
    EXPECT_EQ(g.Value[1][0][0].Q.Coeffs[k][1], k == 2 ? pm : 0u) << k;
  }
}

}  // namespace
}  // namespace zelkfhe::rlwe
