// Forward and inverse NTT of one row at each SIMD level.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ring/modular_reduction.h"
#include "ring/ntt.h"
#include "ring/ntt32_tables.h"
#include "utils/cpu.h"

namespace {

using namespace zelkfhe;
using namespace zelkfhe::ring;

// Moves bit i to position bits - 1 - i and drops anything above the low bits: rev(1, 3) = 4 and
// rev(3, 3) = 6. For x below 2^bits it is its own inverse, so no two indices share a slot.
uint64_t rev(uint64_t x, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; i++) r |= ((x >> i) & 1) << (bits - 1 - i);
  return r;
}

// Root tables of the standard ring of degree N from a generator g of Z_q^*.
std::shared_ptr<NTTTable> makeTable(uint64_t q, uint64_t g, int N) {
  const auto u = GenBRedConstant(q);
  const uint64_t qInv = GenMRedConstant(q);
  // The root g^c taken below must have order 2N, so 2N has to divide q - 1. For q = 12289 and N =
  // 512, nth is 1024 and c = 12288 / 1024 = 12.
  const uint64_t nth = 2 * static_cast<uint64_t>(N);
  auto t = std::make_shared<NTTTable>();
  t->NthRoot = nth;
  t->PrimitiveRoot = g;
  // N^(q-2) is the inverse of N mod q by Fermat's little theorem, which needs q to be prime.
  t->NInv = MForm(ModExp(static_cast<uint64_t>(N), q - 2, q), q, u);
  const uint64_t c = (q - 1) / nth;
  // Since g^(q-1) = 1, g^(q-1-c) is the inverse of g^c, and no separate modular inversion is
  // needed.
  const uint64_t psiM = MForm(ModExp(g, c, q), q, u), psiInvM = MForm(ModExp(g, q - 1 - c, q), q, u);
  int bits = 0;
  while ((1 << bits) < N) bits++;
  t->RootsForward.assign(N, 0);
  t->RootsBackward.assign(N, 0);
  t->RootsForward[0] = t->RootsBackward[0] = MForm(1, q, u);
  // Power j is built from power j - 1 and stored at its bit-reversed slot, so j must rise one at a
  // time. With N = 8, powers 1, 2 and 3 land in slots 4, 2 and 6. Both factors are in Montgomery
  // form, and so is the product MRed returns.
  for (int j = 1; j < N; j++) {
    t->RootsForward[rev(j, bits)] = MRed(t->RootsForward[rev(j - 1, bits)], psiM, q, qInv);
    t->RootsBackward[rev(j, bits)] = MRed(t->RootsBackward[rev(j - 1, bits)], psiInvM, q, qInv);
  }
  t->Finalize(q);
  return t;
}

// main casts its loop index to Op, so the order here must match opNames there.
enum Op { kForward, kForwardLazy, kBackward, kBackwardLazy, kForwardLazyPrefetching };

void run(benchmark::State& st, int N, uint64_t q, uint64_t g, utils::SimdLevel level, Op op) {
  auto ntt = NewNumberTheoreticTransformerStandardFromConstants(N, q, GenMRedConstant(q), GenBRedConstant(q),
                                                                makeTable(q, g, N));
  std::mt19937_64 rng(1);
  std::vector<uint64_t> a(N), b(N);
  // The fixed seed gives each level and operation the same row for a given N and q, with entries
  // reduced below q.
  for (auto& x : a) x = rng() % q;
  // A level other than the requested one means the request was not met. Skipping keeps the time of
  // one level from appearing under the name of another.
  if (utils::SetSimdLevel(level) != level) {
    st.SkipWithError("level not supported by this CPU");
    return;
  }
  // ForwardLazyPrefetching: two rows of a 64 MiB table (far beyond the
  // caches, as the key rows of a blind rotation) fetched per transform.
  std::vector<uint64_t> keys(op == kForwardLazyPrefetching ? (size_t{64} << 20) / 8 : 0, 1);
  size_t row = 0;
  const size_t rowBytes = static_cast<size_t>(N) * sizeof(uint64_t);
  for (auto _ : st) {
    switch (op) {
      case kForwardLazyPrefetching: {
        const uint64_t* k = keys.data() + row * static_cast<size_t>(N);
        // The spans to prefetch are given in bytes, while k + N steps in words. The two rows are
        // adjacent: row and row + 1.
        ForwardLazyPrefetching(*ntt, a, b, {k, rowBytes}, {k + N, rowBytes});
        row += 2;
        // Wraps before a pair of rows would run past the table. With N = 1024 the table has 8192
        // rows, so row goes up to 8190 and then back to 0, after 4096 transforms.
        if ((row + 2) * static_cast<size_t>(N) > keys.size()) row = 0;
        break;
      }
      case kForward:
        ntt->Forward(a, b);
        break;
      case kForwardLazy:
        ntt->ForwardLazy(a, b);
        break;
      case kBackward:
        ntt->Backward(a, b);
        break;
      case kBackwardLazy:
        ntt->BackwardLazy(a, b);
        break;
    }
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  // The level is process-wide state that outlives this run, so it is put back for whatever runs
  // next.
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

// The raw 32-bit lane transform of a 7-bit digit taken on loading, as the
// blind rotation's gadget products run it (out of place), with its output as
// 64-bit words or (o32, AVX-512) as 32-bit words.
void runDigit(benchmark::State& st, int N, uint64_t q, uint64_t g, utils::SimdLevel level, bool o32) {
  const auto t = makeTable(q, g, N);
  const uint64_t qInv = GenMRedConstant(q);
  const auto n = static_cast<size_t>(N);
  std::vector<uint64_t> fw(n), bw(n);
  // makeTable stores roots in Montgomery form, and IMForm turns them back into plain residues for
  // build32.
  for (size_t k = 0; k < n; k++) {
    fw[k] = IMForm(t->RootsForward[k], q, qInv);
    bw[k] = IMForm(t->RootsBackward[k], q, qInv);
  }
  const uint64_t ninv = IMForm(t->NInv, q, qInv);
  // Slot 1 holds power N/2, as rev(N/2) = 1, so this argument is psi^(-N/2) / N mod q in plain
  // form.
  auto t32 = detail::build32(fw, bw, ninv, static_cast<uint64_t>(static_cast<u128>(bw[1]) * ninv % q), n, q);
  std::mt19937_64 rng(1);
  std::vector<uint64_t> a(n), b(n);
  std::vector<uint32_t> b32(n);
  for (auto& x : a) x = rng() % q;
  // The order of the tests matters: the table is checked for null before use, and the level is set
  // before the trial transform, whose false result means there is no 32-bit output at this level.
  if (t32 == nullptr || utils::SetSimdLevel(level) != level ||
      (o32 && !detail::run32Digit32(t32.get(), q, a.data(), 7, 127, b32.data(), true))) {
    st.SkipWithError("no 32-bit lane transform at this level");
    return;
  }
  for (auto _ : st) {
    if (o32) {
      detail::run32Digit32(t32.get(), q, a.data(), 7, 127, b32.data(), true);
      benchmark::DoNotOptimize(b32.data());
    } else {
      detail::run32Digit(t32.get(), q, a.data(), 7, 127, b.data(), true);
      benchmark::DoNotOptimize(b.data());
    }
    benchmark::ClobberMemory();
  }
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

}  // namespace

int main(int argc, char** argv) {
  struct Param {
    int N;
    uint64_t q, g;
  } params[] = {{1024, 134215681, 7}, {512, 12289, 11}, {2048, 288230376151388161ULL, 11}};
  // Indexed by the value of Op.
  const char* opNames[] = {"Forward", "ForwardLazy", "Backward", "BackwardLazy", "ForwardLazyPrefetching"};
  for (const auto& p : params) {
    for (auto level : {utils::SimdLevel::Scalar, utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
      for (int op = 0; op < 5; op++) {
        const std::string name = std::string("NTT/") + opNames[op] + "/N=" + std::to_string(p.N) +
                                 "/q=" + std::to_string(p.q) + "/" + utils::String(level);
        // The lambda runs only inside RunSpecifiedBenchmarks, after these loops have ended, so it
        // captures p, level and op by value.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
          run(st, p.N, p.q, p.g, level, static_cast<Op>(op));
        });
      }
    }
  }
  for (const auto& p : params) {
    // The raw lane transform is registered only for moduli below 2^31, which leaves out the 58-bit
    // one.
    if (p.q >= (uint64_t{1} << 31)) continue;
    for (auto level : {utils::SimdLevel::AVX2, utils::SimdLevel::AVX512}) {
      const std::string name =
          "NTT/ForwardDigitRaw/N=" + std::to_string(p.N) + "/q=" + std::to_string(p.q) + "/" + utils::String(level);
      benchmark::RegisterBenchmark(name.c_str(),
                                   [=](benchmark::State& st) { runDigit(st, p.N, p.q, p.g, level, false); });
    }
    const std::string name32 = "NTT/ForwardDigitRaw32/N=" + std::to_string(p.N) + "/q=" + std::to_string(p.q) + "/" +
                               utils::String(utils::SimdLevel::AVX512);
    benchmark::RegisterBenchmark(name32.c_str(), [=](benchmark::State& st) {
      runDigit(st, p.N, p.q, p.g, utils::SimdLevel::AVX512, true);
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
