// Whole circuits on the scheduler: a 64-bit adder (narrow: one carry chain),
// a 32×32-bit multiplier and a wide random DAG, each on 1 … nproc threads, and
// a recorded word program of many independent operations on all threads.
//
// Counters (the host is shared, so every ratio is measured in the same run):
//   single_gate_ms  one AND on one thread (median of 9), timed right before
//                   and right after the circuit, averaged
//   efficiency      bootstraps × single_gate / (threads × wall)
//   vs_bound        the critical-path bound max(bootstraps / threads, depth) ×
//                   single_gate over the wall time (1 = as fast as possible)
//   ms_per_bootstrap_thread  wall × threads / bootstraps
// BM_RawThroughput is the host's own limit at each thread count (independent
// gates, no scheduler). BM_FrontierMemory runs a 10^5-gate circuit whose frontier holds tens of
// thousands of ciphertexts and reports the memory per live ciphertext and what
// stays resident after the run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "boolgate/bootstrap_key.h"
#include "boolgate/encryptor.h"
#include "boolgate/evaluator.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"
#include "circuit/builder.h"
#include "circuit/optimize.h"
#include "circuit/program.h"
#include "gate_setup.h"
#include "circuit/scheduler.h"
#include "circuit/storage.h"
#include "core/rlwe/element.h"

namespace zb = zelkfhe::boolgate;
namespace zc = zelkfhe::circuit;
namespace rlwe = zelkfhe::rlwe;

namespace {

using Clock = std::chrono::steady_clock;

using Setup = zelkfhe::bench::GateSetup;
Setup& setup() { return zelkfhe::bench::SetupOfSet0(); }
double singleGateSeconds() { return zelkfhe::bench::SingleGateSeconds(9); }

std::vector<zb::Ciphertext> inputsFor(const zc::Circuit& c) {
  std::vector<zb::Ciphertext> in;
  for (size_t i = 0; i < c.NumInputBits(); i++) in.push_back(setup().enc->Encrypt((i * 7 + 3) % 5 < 2));
  return in;
}

void runCircuit(benchmark::State& state, const zc::Circuit& src) {
  const zc::Circuit c = zc::Optimize(src);
  const int threads = static_cast<int>(state.range(0));
  auto in = inputsFor(c);
  double single = 0, wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = singleGateSeconds();
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto out = zc::Evaluate(setup().bsk, c, in, threads);
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    single = (before + singleGateSeconds()) / 2;  // before and after: the host's load drifts
    state.ResumeTiming();
  }
  const double boots = static_cast<double>(c.Bootstraps());
  const double bound = std::max(boots / threads, static_cast<double>(c.Depth())) * single;
  state.counters["threads"] = threads;
  state.counters["bootstraps"] = boots;
  state.counters["depth"] = c.Depth();
  state.counters["single_gate_ms"] = single * 1e3;
  state.counters["efficiency"] = boots * single / (threads * wall);
  state.counters["vs_bound"] = bound / wall;
  state.counters["ms_per_bootstrap_thread"] = wall * threads / boots * 1e3;
}

void threadArgs(benchmark::internal::Benchmark* b) {
  const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int t = 1; t < n; t *= 2) b->Arg(t);
  b->Arg(n);
}

void BM_Adder64(benchmark::State& state) { runCircuit(state, zc::AdderCircuit(64)); }
void BM_Multiplier32(benchmark::State& state) { runCircuit(state, zc::MultiplierCircuit(32)); }
// 64 gates per layer (over 4× the threads of this host), 10 layers.
void BM_WideRandom(benchmark::State& state) { runCircuit(state, zc::RandomCircuit(64, 64, 10, 1)); }

BENCHMARK(BM_Adder64)->Apply(threadArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multiplier32)->Apply(threadArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WideRandom)->Apply(threadArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recorded word program of many independent operations: 64 pairs of 16-bit
// inputs, each pair through one of add, multiply, compare and maximum, lowered
// into one circuit for the thread count (as zelkfhe_program_compile does).
// Only at the largest thread counts: one thread would take minutes.
void BM_WordProgram(benchmark::State& state) {
  zc::Program p;
  std::vector<uint32_t> outs;
  const zc::WordOp ops[4] = {zc::WordOp::ADD, zc::WordOp::MUL, zc::WordOp::LT_U, zc::WordOp::MAX_U};
  for (int i = 0; i < 64; i++) {
    const uint32_t args[2] = {p.Input(16), p.Input(16)};
    outs.push_back(p.Apply(ops[i % 4], args));
  }
  runCircuit(state, p.LowerFor(outs, static_cast<int>(state.range(0))).circuit);
}
void allThreadArgs(benchmark::internal::Benchmark* b) {
  const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (n >= 8) b->Arg(n / 2);
  b->Arg(n);
}
BENCHMARK(BM_WordProgram)->Apply(allThreadArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

long rssBytes() {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l)) {
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6)) * 1024;
  }
  return 0;
}

// 10^5 gates: 5 layers of 20 000 NOTs (linear, so the run takes seconds, but
// every result is a fresh ciphertext from the same storage as a bootstrapped
// gate's), the last layer as output. The frontier is two layers.
void BM_FrontierMemory(benchmark::State& state) {
  const uint32_t width = 20000, layers = 5;
  zc::Builder b;
  auto x = b.Input(64);
  zc::Builder::Bits prev;
  for (uint32_t i = 0; i < width; i++) prev.push_back(b.Gate(zc::Op::NOT, x[i % 64]));
  for (uint32_t l = 1; l < layers; l++) {
    zc::Builder::Bits cur;
    for (uint32_t i = 0; i < width; i++) cur.push_back(b.Gate(zc::Op::NOT, prev[(i * 7919) % width]));
    prev = cur;
  }
  b.Output(prev);
  auto c = std::make_shared<const zc::Circuit>(b.Finish());
  auto in = inputsFor(*c);
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    malloc_trim(0);
    const long before = rssBytes();
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rssBytes());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    size_t peakLive = 0;
    long afterOutputs = 0;
    {
      zc::Run run(setup().bsk, c, std::vector<std::optional<zb::Ciphertext>>(in.begin(), in.end()),
                  zc::RunOptions{threads, {}, 0, {}});
      auto out = run.Wait();
      peakLive = run.PeakLive();
      out.clear();
    }
    afterOutputs = rssBytes();
    done = true;
    sampler.join();
    state.counters["gates"] = static_cast<double>(c->NumGates());
    state.counters["peak_live"] = static_cast<double>(peakLive);
    state.counters["bytes_per_live_ct"] = static_cast<double>(peak.load() - before) / static_cast<double>(peakLive);
    state.counters["resident_after_MB"] = static_cast<double>(afterOutputs - before) / (1 << 20);
    state.counters["peak_MB"] = static_cast<double>(peak.load() - before) / (1 << 20);
  }
}
// The same thread counts without a circuit: each thread runs 24 ANDs on its
// own evaluator (one shared key). Its efficiency is what the host gives at
// that thread count (memory bandwidth, load); a circuit's efficiency over it
// is the scheduler's own share.
void BM_RawThroughput(benchmark::State& state) {
  Setup& s = setup();
  const int threads = static_cast<int>(state.range(0));
  const int perThread = 24;
  double single = 0, wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = singleGateSeconds();
    std::vector<std::unique_ptr<zb::Evaluator>> evs;
    for (int t = 0; t < threads; t++) evs.push_back(zb::NewEvaluator(s.params, s.bsk));
    const zb::Ciphertext a = s.enc->Encrypt(true), b = s.enc->Encrypt(false);
    state.ResumeTiming();
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, t] {
        zb::Ciphertext out = evs[static_cast<size_t>(t)]->NewCiphertext();
        for (int i = 0; i < perThread; i++) evs[static_cast<size_t>(t)]->AND(a, b, out);
      });
    }
    for (auto& t : ts) t.join();
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    single = (before + singleGateSeconds()) / 2;
    state.ResumeTiming();
  }
  state.counters["threads"] = threads;
  state.counters["single_gate_ms"] = single * 1e3;
  state.counters["efficiency"] = perThread * single / wall;
  state.counters["ms_per_bootstrap_thread"] = wall / perThread * 1e3;
}
BENCHMARK(BM_RawThroughput)->Apply(threadArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Making the evaluators a run starts with (one per worker).
void BM_EvaluatorSetup(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(zb::NewEvaluator(s.params, s.bsk));
}
BENCHMARK(BM_EvaluatorSetup)->Unit(benchmark::kMillisecond);

// 20 000 live results made as a worker makes them (with a short-lived
// temporary between them), on a worker thread: arg 0 = ordinary heap rows
// (rlwe::NewCiphertext), arg 1 = the circuit storage. Reports the resident
// bytes per live ciphertext, and what stays resident after freeing them and
// ReleaseFreedMemory.
void BM_CiphertextMemory(benchmark::State& state) {
  Setup& s = setup();
  const bool store = state.range(0) != 0;
  const size_t n = 20000;
  for (auto _ : state) {
    zc::ReleaseFreedMemory();
    const long before = rssBytes();
    long held = 0;
    std::vector<zb::Ciphertext> v(n);
    std::thread([&] {
      zc::CiphertextStore st(s.params);
      auto make = [&] {
        zb::Ciphertext c = store ? st.New()
                                 : zb::Ciphertext(rlwe::NewCiphertext(s.params.paramsLWE, 1,
                                                                      s.params.paramsLWE.MaxLevelQ()));
        for (auto& p : c.Ct.Value) std::fill(p.Coeffs[0].begin(), p.Coeffs[0].end(), 1);
        return c;
      };
      for (size_t i = 0; i < n; i++) {
        zb::Ciphertext tmp = make();
        v[i] = make();
        benchmark::DoNotOptimize(tmp);
      }
    }).join();
    held = rssBytes();
    v.clear();
    v.shrink_to_fit();
    zc::ReleaseFreedMemory();
    state.counters["bytes_per_live_ct"] = static_cast<double>(held - before) / n;
    state.counters["resident_after_MB"] = static_cast<double>(rssBytes() - before) / (1 << 20);
  }
}

BENCHMARK(BM_FrontierMemory)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The heap variant last: what it leaves resident would skew the others.
BENCHMARK(BM_CiphertextMemory)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
