// Long run: random bootstrapped gates on the outputs of earlier gates (both
// sets; set 1 runs a tenth as many), starting from fresh public-key
// encryptions, counting wrong results and measuring the output phase error in
// units of Q_LWE/8. The failure model is in noise_slow_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "boolgate/fixture.h"

namespace zelkfhe::boolgate {
namespace {

class GatesSlow : public ::testing::TestWithParam<int> {};

TEST_P(GatesSlow, HundredThousandRandomGates) {
  auto& k = testing::Keys(GetParam());
  // The standard lets hardware_concurrency return 0, so the count is held between 2 and 8.
  const int threads = std::max(2, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
  const int kTotal =
      (std::getenv("ZK_GATES") ? std::atoi(std::getenv("ZK_GATES")) : 100000) / (GetParam() == 1 ? 10 : 1);
  // Rounds up, so slightly more gates than kTotal may run: 100000 over 6 threads gives 16667 each,
  // 100002 in all. The averages below therefore divide by perThread * threads.
  const int perThread = (kTotal + threads - 1) / threads;
  const double unit = static_cast<double>(k.params.QLWE()) / 8.0;
  std::atomic<int64_t> wrong{0};
  // One slot per thread, so the threads add without a lock; the slots are read only after the
  // joins.
  std::vector<double> sum(static_cast<size_t>(threads), 0), sumSq(static_cast<size_t>(threads), 0),
      maxAbs(static_cast<size_t>(threads), 0);
  std::vector<std::thread> th;
  for (int t = 0; t < threads; t++)
    th.emplace_back([&, t] {
      auto ev = NewEvaluator(k.params, k.bsk);
      // ZK_SHARED_DEC=1: all threads share one decryptor.
      const Decryptor own(k.params, k.sk);
      const Decryptor& dec = std::getenv("ZK_SHARED_DEC") ? *k.dec : own;
      // The seed fixes the plain bits, operands and gate choices of a thread, so the same thread
      // count repeats the same circuit.
      std::mt19937_64 rng(1000 + t);
      constexpr int kPool = 16;
      std::vector<Ciphertext> pool;
      std::vector<bool> plain;
      for (int i = 0; i < kPool; i++) {
        const bool v = rng() & 1;
        pool.push_back(k.penc->Encrypt(v));
        plain.push_back(v);
      }
      Ciphertext out = ev->NewCiphertext();
      for (int n = 0; n < perThread; n++) {
        // The indices may coincide. With i == j a gate gets one ciphertext twice, and dst may name
        // an input, which is harmless because the pool changes only after the gate and its checks
        // are done.
        const size_t i = rng() % kPool, j = rng() % kPool, l = rng() % kPool, dst = rng() % kPool;
        const bool a = plain[i], b = plain[j], c = plain[l];
        bool want = false;
        switch (rng() % 7) {
          case 0: ev->AND(pool[i], pool[j], out), want = a && b; break;
          case 1: ev->OR(pool[i], pool[j], out), want = a || b; break;
          case 2: ev->XOR(pool[i], pool[j], out), want = a != b; break;
          case 3: ev->NAND(pool[i], pool[j], out), want = !(a && b); break;
          case 4: ev->NOR(pool[i], pool[j], out), want = !(a || b); break;
          case 5: ev->XNOR(pool[i], pool[j], out), want = a == b; break;
          default: ev->MAJORITY(pool[i], pool[j], pool[l], out), want = (a + b + c) >= 2; break;
        }
        const uint64_t Q = k.params.QLWE();
        double e = static_cast<double>(dec.Phase(out)) - static_cast<double>(EncodeBit(Q, want));
        // Phases live modulo Q, so the difference is taken the short way round: Q - 8 becomes -8.
        if (e > Q / 2.0) e -= static_cast<double>(Q);
        if (e < -(Q / 2.0)) e += static_cast<double>(Q);
        e /= unit;
        sum[t] += e;
        sumSq[t] += e * e;
        maxAbs[t] = std::max(maxAbs[t], std::abs(e));
        if (dec.Decrypt(out) != want) wrong++;
        // The output replaces a pool element (deep copy: out is reused).
        pool[dst] = out.CopyNew();
        // The expected bit is stored, not the decrypted one. After a wrong result the pool entry
        // and its plain bit disagree, so later gates that use it can be counted as wrong too.
        plain[dst] = want;
      }
    });
  for (auto& x : th) x.join();
  double s = 0, s2 = 0, mx = 0;
  for (int t = 0; t < threads; t++) s += sum[t], s2 += sumSq[t], mx = std::max(mx, maxAbs[t]);
  const double n = static_cast<double>(perThread) * threads;
  // Variance as the mean of the squares minus the square of the mean, which needs only the
  // per-thread sums and no stored samples.
  const double mean = s / n, var = s2 / n - mean * mean, sd = std::sqrt(var);
  std::printf("set %d: gates: %.0f, wrong: %lld, phase error (units of Q/8): mean %.5f, std %.5f, max |e| %.4f\n",
              GetParam(), n, static_cast<long long>(wrong.load()), mean, sd, mx);
  // Only the wrong count decides the test; the error statistics are just printed.
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, GatesSlow, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace zelkfhe::boolgate
