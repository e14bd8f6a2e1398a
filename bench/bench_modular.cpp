// Scalar reductions and vector kernels over rows of 1024 words, per SIMD level.
#include <benchmark/benchmark.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ring/modular_reduction.h"
#include "ring/vec_ops.h"
#include "utils/cpu.h"

namespace {

using namespace zelkfhe;
using namespace zelkfhe::ring;

// Measures modular arithmetic on rows of kN words, as scalar loops over single reductions and as
// whole-row kernels. The BENCHMARK macros register the two scalar loops before main starts; main
// adds 7 kernels for 2 moduli at 3 SIMD levels, 42 benchmarks. Each of those runs through kernel,
// which builds a Data for its modulus and selects the SIMD level before its timed loop.
constexpr size_t kN = 1024;
constexpr uint64_t kQ58 = 288230376151388161ULL;

struct Data {
  uint64_t kQ;
  std::vector<uint64_t> a, b, c;
  uint64_t qInv;
  std::array<uint64_t, 2> u;
  explicit Data(uint64_t q = kQ58)
      : kQ(q), a(kN), b(kN), c(kN), qInv(GenMRedConstant(q)), u(GenBRedConstant(q)) {
    // The fixed seed gives equal rows for equal q, so SIMD levels are compared on the same input;
    // the remainder keeps every word below the modulus.
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kN; i++) {
      a[i] = rng() % kQ;
      b[i] = rng() % kQ;
      c[i] = rng() % kQ;
    }
  }
};

void BM_MRedLazy(benchmark::State& st) {
  Data d;
  const uint64_t kQ = d.kQ;
  for (auto _ : st) {
    for (size_t i = 0; i < kN; i++) d.c[i] = MRedLazy(d.a[i], d.b[i], kQ, d.qInv);
    // Together with the clobber, keeps the stores to c from being dropped as dead.
    benchmark::DoNotOptimize(d.c.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kN));
}
BENCHMARK(BM_MRedLazy);

void BM_BRed(benchmark::State& st) {
  Data d;
  const uint64_t kQ = d.kQ;
  for (auto _ : st) {
    for (size_t i = 0; i < kN; i++) d.c[i] = BRed(d.a[i], d.b[i], kQ, d.u);
    benchmark::DoNotOptimize(d.c.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kN));
}
BENCHMARK(BM_BRed);

void kernel(benchmark::State& st, uint64_t q, utils::SimdLevel level, const std::function<void(Data&)>& f) {
  Data d(q);
  // A mismatch skips the benchmark, since its time would otherwise appear under the name of a
  // level that did not run.
  if (utils::SetSimdLevel(level) != level) {
    st.SkipWithError("level not supported by this CPU");
    return;
  }
  for (auto _ : st) {
    f(d);
    benchmark::DoNotOptimize(d.c.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kN));
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, std::function<void(Data&)>> kernels[] = {
      {"addvec", [](Data& d) { addvec(d.a, d.b, d.c, d.kQ); }},
      {"subvec", [](Data& d) { subvec(d.a, d.b, d.c, d.kQ); }},
      {"mulcoeffsmontgomeryvec", [](Data& d) { mulcoeffsmontgomeryvec(d.a, d.b, d.c, d.kQ, d.qInv); }},
      {"mulcoeffsmontgomerylazythenaddlazyvec",
       [](Data& d) {
         // c is input as well as output here and carries over between iterations; the reported
         // time includes the reduction.
         mulcoeffsmontgomerylazythenaddlazyvec(d.a, d.b, d.c, d.kQ, d.qInv);
         reducevec(d.c, d.c, d.kQ, d.u);  // keep the accumulator bounded
       }},
      {"mulcoeffsbarrettvec", [](Data& d) { mulcoeffsbarrettvec(d.a, d.b, d.c, d.kQ, d.u); }},
      {"reducevec", [](Data& d) { reducevec(d.a, d.c, d.kQ, d.u); }},
      {"MaskVec", [](Data& d) { MaskVec(d.a, 10, 0x3ff, d.c); }},
  };
  for (const auto& [name, f] : kernels) {
    for (uint64_t q : {uint64_t{134215681}, kQ58}) {
      for (auto level : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
        const std::string n =
            std::string("Vec/") + name + "/1024/q=" + std::to_string(q) + "/" + utils::String(level);
        // A lambda cannot capture a structured binding before C++20, hence the copy. Captures are
        // by value because the benchmark runs after these loops end.
        auto fn = f;
        benchmark::RegisterBenchmark(n.c_str(), [q, level, fn](benchmark::State& st) { kernel(st, q, level, fn); });
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
