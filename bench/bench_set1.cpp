// The blind-rotation kernels of the bootstrapping ring of PN11QP54 (N = 2048,
// 58-bit modulus, base 2^10) at each SIMD level: one external product and one
// automorphism key switch, with the RGSW keys cycled through a set larger than
// the last-level cache (as a gate streams its keys; ExternalProductRows with
// every key row its own allocation, as a gate has them, where ExternalProduct
// keeps them in one block at strides of 16 KiB), the transforms, and the
// wide sum of an external product alone (12 digit rows against their two key
// rows each, every row its own aligned allocation as in a gate), at N and at
// a length whose rows all fit the first-level cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/rgsw/blindrot/gadget_kernels.h"
#include "core/rlwe/gadget_product_kernels.h"
#include "ring/modular_reduction.h"
#include "ring/poly.h"
#include "ring/ring.h"
#include "utils/cpu.h"

namespace {

using namespace zelkfhe;

constexpr int kLogN = 11;
constexpr uint64_t kQ = 288230376151388161ULL;
constexpr int kW = 10;
// Six digits of 10 bits cover 60 bits, while five would cover only 50 of the 58.
constexpr int kDigits = 6;  // ceil(58 / 10)
constexpr int kKeys = 160;  // 160 x 384 KiB = 60 MiB of keys

struct Fixture {
  ring::Ring r;
  std::vector<uint64_t> keys;  // kKeys x 2 halves x kDigits x 2 rows x N
  std::vector<blindrot::GadgetView> views;  // 2 per key
  // The same keys with every row its own allocation, as a gate holds them.
  std::vector<ring::Row> rows;
  std::vector<blindrot::GadgetView> rowViews;
  std::vector<uint64_t> index;
  Fixture() : r(ring::NewRing(1 << kLogN, std::vector<uint64_t>{kQ})) {
    const size_t N = size_t{1} << kLogN;
    std::mt19937_64 rng(7);
    keys.resize(static_cast<size_t>(kKeys) * 2 * kDigits * 2 * N);
    for (auto& x : keys) x = rng() % kQ;
    views.resize(2 * kKeys);
    for (size_t v = 0; v < views.size(); v++) {
      views[v].w = kW;
      for (int j = 0; j < kDigits; j++) {
        const uint64_t* base = keys.data() + (v * kDigits + static_cast<size_t>(j)) * 2 * N;
        views[v].b.push_back(base);
        views[v].a.push_back(base + N);
      }
    }
    rowViews = views;
    for (auto& v : rowViews)
      for (auto* half : {&v.b, &v.a})
        for (const uint64_t*& p : *half) {
          rows.emplace_back(N);
          std::copy(p, p + N, rows.back().data());
          p = rows.back().data();
        }
    index.resize(N);
    for (size_t i = 0; i < N; i++) index[i] = (i * 5 + 3) % N;
  }
};

// Built on the first call and shared by all runs. The benchmarks call it before they set a level
// and start timing.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// On false the run is already marked as skipped, and the caller must return at once.
bool setLevel(benchmark::State& st, utils::SimdLevel level) {
  if (utils::SetSimdLevel(level) == level) return true;
  st.SkipWithError("level not supported by this CPU");
  return false;
}

std::vector<uint64_t> randomRow(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> a(n);
  for (auto& x : a) x = rng() % kQ;
  return a;
}

void BM_ExternalProduct(benchmark::State& st, utils::SimdLevel level, bool separateRows) {
  Fixture& f = fixture();
  const std::vector<blindrot::GadgetView>& views = separateRows ? f.rowViews : f.views;
  if (!setLevel(st, level)) return;
  blindrot::GadgetKernels k(f.r.SubRings()[0]);
  const size_t N = size_t{1} << kLogN;
  std::vector<uint64_t> c0 = randomRow(N, 1), c1 = randomRow(N, 2);
  size_t key = 0;
  for (auto _ : st) {
    k.ExternalProduct(c0, c1, views[2 * key], views[2 * key + 1]);
    key = (key + 1) % kKeys;
    benchmark::DoNotOptimize(c0.data());
  }
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

void BM_KeySwitchThenPermute(benchmark::State& st, utils::SimdLevel level) {
  Fixture& f = fixture();
  if (!setLevel(st, level)) return;
  blindrot::GadgetKernels k(f.r.SubRings()[0]);
  const size_t N = size_t{1} << kLogN;
  std::vector<uint64_t> c0 = randomRow(N, 1), c1 = randomRow(N, 2);
  size_t key = 0;
  for (auto _ : st) {
    k.KeySwitchThenPermute(c0, c1, f.views[key], f.index);
    // A key switch reads a single view, so it cycles through all 320 halves rather than 160 whole
    // keys.
    key = (key + 1) % (2 * kKeys);
    benchmark::DoNotOptimize(c0.data());
  }
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

// The input row a and the output b are separate, so each iteration transforms the same data.
void BM_Transform(benchmark::State& st, utils::SimdLevel level, bool forward) {
  Fixture& f = fixture();
  if (!setLevel(st, level)) return;
  const size_t N = size_t{1} << kLogN;
  std::vector<uint64_t> a = randomRow(N, 3), b(N);
  const ring::SubRing& s = *f.r.SubRings()[0];
  for (auto _ : st) {
    if (forward) {
      s.NTTLazy(a, b);
    } else {
      s.INTT(a, b);
    }
    benchmark::DoNotOptimize(b.data());
  }
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

void BM_WideSum(benchmark::State& st, utils::SimdLevel level, size_t n) {
  if (!setLevel(st, level)) return;
  constexpr int kRows = 2 * kDigits;
  std::mt19937_64 rng(11);
  std::vector<ring::Row> d, k0, k1;
  std::vector<const uint64_t*> dp, k0p, k1p;
  for (int m = 0; m < kRows; m++) {
    d.emplace_back(n);
    k0.emplace_back(n);
    k1.emplace_back(n);
    for (size_t i = 0; i < n; i++) {
      d.back().data()[i] = rng() % (8 * kQ);
      k0.back().data()[i] = rng() % kQ;
      k1.back().data()[i] = rng() % kQ;
    }
    dp.push_back(d.back().data());
    k0p.push_back(k0.back().data());
    k1p.push_back(k1.back().data());
  }
  ring::Row out0(n), out1(n);
  const uint64_t qInv = ring::GenMRedConstant(kQ);
  const auto bred = ring::GenBRedConstant(kQ);
  for (auto _ : st) {
    rlwe::detail::DotLazy2MRed128(dp.data(), k0p.data(), k1p.data(), kRows, out0.data(), out1.data(), n, kQ, qInv,
                                  bred);
    benchmark::DoNotOptimize(out0.data());
    benchmark::DoNotOptimize(out1.data());
    benchmark::ClobberMemory();
  }
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

void registerAll() {
  for (auto [name, level] : {std::pair<const char*, utils::SimdLevel>{"Scalar", utils::SimdLevel::Scalar},
                             {"AVX2", utils::SimdLevel::AVX2},
                             {"AVX512", utils::SimdLevel::AVX512}}) {
    const std::string l = name;
    benchmark::RegisterBenchmark(("Set1/ExternalProduct/" + l).c_str(), BM_ExternalProduct, level, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Set1/ExternalProductRows/" + l).c_str(), BM_ExternalProduct, level, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Set1/KeySwitchThenPermute/" + l).c_str(), BM_KeySwitchThenPermute, level)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Set1/NTTLazy/" + l).c_str(), BM_Transform, level, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Set1/INTT/" + l).c_str(), BM_Transform, level, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Set1/WideSum/" + l).c_str(), BM_WideSum, level, size_t{1} << kLogN)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Set1/WideSumL1/" + l).c_str(), BM_WideSum, level, size_t{64})
        ->Unit(benchmark::kNanosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
