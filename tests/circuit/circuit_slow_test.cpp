// Larger circuits on encrypted bits (label "slow"): a 16×16-bit multiplier
// and a deep random DAG, each on several thread counts and repeated, against
// plaintext evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "boolgate/fixture.h"
#include "circuit/builder.h"
#include "circuit/optimize.h"
#include "circuit/scheduler.h"

namespace zelkfhe::circuit {
namespace {

using boolgate::Ciphertext;
using boolgate::testing::Keys;

void check(const Circuit& src, int threads, uint64_t seed) {
  Circuit c = Optimize(src);
  std::mt19937_64 rng(seed);
  std::vector<bool> in(c.NumInputBits());
  std::vector<Ciphertext> cts;
  for (size_t i = 0; i < in.size(); i++) {
    in[i] = (rng() & 1) != 0;
    cts.push_back(Keys(0).penc->Encrypt(in[i]));
  }
  auto out = Evaluate(Keys(0).bsk, c, cts, threads);
  std::vector<bool> got;
  for (const auto& o : out) got.push_back(Keys(0).dec->Decrypt(o));
  EXPECT_EQ(got, EvaluatePlain(src, in)) << "seed " << seed << ", " << threads << " threads";
}

TEST(CircuitSlow, MultiplierAndDeepRandomCircuits) {
  const int n = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  for (int threads : {1, n / 2, n}) {
    check(MultiplierCircuit(16), threads, 100 + static_cast<uint64_t>(threads));
    check(RandomCircuit(16, 12, 30, 7, true), threads, 200 + static_cast<uint64_t>(threads));
  }
}

}  // namespace
}  // namespace zelkfhe::circuit
