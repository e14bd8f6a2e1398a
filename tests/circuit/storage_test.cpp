// Gate-result storage: zeroed single-block ciphertexts that gates can write
// into, blocks handed back when the last copy goes, and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "boolgate/fixture.h"
#include "circuit/storage.h"

namespace zelkfhe::circuit {
namespace {

using boolgate::testing::Keys;

TEST(CircuitStorage, BlocksAreZeroedReusedAndReturned) {
  const auto& k = Keys(0);
  CiphertextStore store(k.params);
  EXPECT_EQ(store.BlockBytes() % 4096, 0u);
  EXPECT_GE(store.BlockBytes(), 2u * static_cast<size_t>(k.params.N()) * 8);
  const size_t before = store.BlocksInUse();
  {
    boolgate::Ciphertext a = store.New();
    ASSERT_EQ(a.Degree(), 1);
    EXPECT_EQ(a.N(), k.params.N());
    EXPECT_EQ(a.Level(), k.params.paramsLWE.MaxLevelQ());
    EXPECT_TRUE(a.IsNTT());
    // Both polynomials sit in one block, one after the other.
    EXPECT_EQ(a.Ct.Value[1].Coeffs[0].data(), a.Ct.Value[0].Coeffs[0].data() + k.params.N());
    // A gate writes into it; dirty the block, free it, and get it back clean.
    k.eval->AND(k.enc->Encrypt(true), k.enc->Encrypt(true), a);
    EXPECT_TRUE(k.dec->Decrypt(a));
    boolgate::Ciphertext copy = a;  // copies share the block
  }
  EXPECT_EQ(store.BlocksInUse(), before);
  for (int round = 0; round < 3; round++) {
    std::vector<boolgate::Ciphertext> many;
    for (int i = 0; i < 300; i++) many.push_back(store.New());  // more than one 2 MB chunk
    for (const auto& c : many) {
      for (int p = 0; p < 2; p++) {
        for (uint64_t w : c.Ct.Value[static_cast<size_t>(p)].Coeffs[0]) ASSERT_EQ(w, 0u);
      }
    }
    for (auto& c : many) std::fill(c.Ct.Value[0].Coeffs[0].begin(), c.Ct.Value[0].Coeffs[0].end(), ~uint64_t{0});
  }
  EXPECT_EQ(store.BlocksInUse(), before);
}

TEST(CircuitConcurrency, StoresOnManyThreadsShareOnePool) {
  CiphertextStore probe(Keys(0).params);
  const size_t before = probe.BlocksInUse();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([t] {
      CiphertextStore store(Keys(0).params);
      std::vector<boolgate::Ciphertext> keep;
      for (int i = 0; i < 200; i++) {
        boolgate::Ciphertext c = store.New();
        c.Ct.Value[1].Coeffs[0][5] = static_cast<uint64_t>(t);
        if (i % 3 == 0) keep.push_back(c);
      }
      for (const auto& c : keep) EXPECT_EQ(c.Ct.Value[1].Coeffs[0][5], static_cast<uint64_t>(t));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(probe.BlocksInUse(), before);
}

}  // namespace
}  // namespace zelkfhe::circuit
