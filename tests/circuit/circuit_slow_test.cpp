// Larger circuits on encrypted bits (label "slow"): a 16×16-bit multiplier
// and a deep random DAG, each on several thread counts and repeated, against
// plaintext evaluation; the noise of the two-bootstrap MUX.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// The MUX of two bootstraps and a linear step: its output noise is that of
// two fresh gate results (standard deviation √2 times a fresh one's), and it
// decrypts right on every sample. The measured figures are printed for the
// failure-probability analysis of the gates that read it.
TEST(CircuitSlow, MuxOutputNoiseIsTwoFreshResults) {
  const int samples = 400;
  Builder b;
  Builder::Bits outs;
  auto x = b.Input(3 * samples);
  for (int i = 0; i < samples; i++) {
    outs.push_back(b.Gate(Op::MUX, x[3 * i], x[3 * i + 1], x[3 * i + 2]));
    outs.push_back(b.Gate(Op::AND, x[3 * i + 1], x[3 * i + 2]));
  }
  b.Output(outs);
  Circuit c = b.Finish();
  std::mt19937_64 rng(5);
  std::vector<bool> in(c.NumInputBits());
  std::vector<Ciphertext> cts;
  for (size_t i = 0; i < in.size(); i++) {
    in[i] = (rng() & 1) != 0;
    cts.push_back(Keys(0).penc->Encrypt(in[i]));
  }
  auto out = Evaluate(Keys(0).bsk, c, cts, 0);
  auto want = EvaluatePlain(c, in);
  const double q = static_cast<double>(Keys(0).params.QLWE());
  double s2[2] = {0, 0}, mx[2] = {0, 0};
  for (size_t k = 0; k < out.size(); k++) {
    ASSERT_EQ(Keys(0).dec->Decrypt(out[k]), want[k]) << k;
    double e = std::remainder(static_cast<double>(Keys(0).dec->Phase(out[k])) -
                                  static_cast<double>(boolgate::EncodeBit(Keys(0).params.QLWE(), want[k])),
                              q) / q;
    s2[k % 2] += e * e;
    mx[k % 2] = std::max(mx[k % 2], std::abs(e));
  }
  const double sdMux = std::sqrt(s2[0] / samples), sdAnd = std::sqrt(s2[1] / samples);
  std::printf("phase error sd / Q: MUX %.4g, AND %.4g (ratio %.3f); largest |e| / Q: MUX %.4g, AND %.4g\n", sdMux,
              sdAnd, sdMux / sdAnd, mx[0], mx[1]);
  EXPECT_GT(sdMux / sdAnd, 1.2);
  EXPECT_LT(sdMux / sdAnd, 1.65);
}

}  // namespace
}  // namespace zelkfhe::circuit
