// Word operations (circuit/words.h) on set 0: what each costs and how long it
// takes encrypted.
//
//   bench_words --table       prints the README's table of bootstraps and
//                             depth per operation for widths 8, 16, 32, 64 in
//                             both construction styles (no encryption)
//   bench_words [benchmark flags]
//                             BM_Word/<op>/<width>/<threads>: one operation on
//                             fresh encryptions, the construction chosen for
//                             the thread count as the C interface chooses it;
//                             counters bootstraps, depth, single_gate_ms (one
//                             AND alone, before and after) and efficiency =
//                             bootstraps × single gate / (threads × wall).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boolgate/bootstrap_key.h"
#include "boolgate/encryptor.h"
#include "boolgate/evaluator.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"
#include "circuit/program.h"
#include "gate_setup.h"
#include "circuit/scheduler.h"

namespace zb = zelkfhe::boolgate;
namespace zc = zelkfhe::circuit;

namespace {

using Clock = std::chrono::steady_clock;
using W = zc::WordOp;

// One table row and one benchmark. SELECT ignores nArgs: build always gives it a one-bit condition
// and two values. As -1 marks "no constant", a negative plaintext cannot be expressed here.
struct Case {
  const char* name;
  W op;
  int nArgs;          // value arguments (the second may be a constant)
  int64_t constant;   // >= 0: the second argument is this plaintext
  uint32_t k = 0;
};

// The table's rows.
const std::vector<Case>& cases() {
  // The position in this list is the first benchmark argument, so inserting or reordering rows
  // changes which operation BM_Word/<op> names.
  static const std::vector<Case> c = {
      {"x + y", W::ADD, 2, -1},          {"x + 100", W::ADD, 2, 100},     {"x - y", W::SUB, 2, -1},
      {"-x", W::NEG, 1, -1},             {"abs(x)", W::ABS, 1, -1},      {"x * y (low half)", W::MUL, 2, -1},
      {"x * 3", W::MUL, 2, 3},           {"x * y (full)", W::MULW_U, 2, -1}, {"x * y (full, signed)", W::MULW_S, 2, -1},
      {"x / y", W::DIV_U, 2, -1},
      {"x % y", W::REM_U, 2, -1},        {"x / 10", W::DIV_U, 2, 10},     {"x / y signed", W::DIV_S, 2, -1},
      {"x < y", W::LT_U, 2, -1},         {"x < y signed", W::LT_S, 2, -1}, {"x < 100", W::LT_U, 2, 100},
      {"x == y", W::EQ, 2, -1},          {"max(x, y)", W::MAX_U, 2, -1},  {"c ? x : y", W::SELECT, 3, -1},
      {"x & y", W::AND, 2, -1},          {"x << 3", W::SHL, 1, -1, 3},    {"x << y", W::SHL_BY, 2, -1},
      {"rotl(x, y)", W::ROTL_BY, 2, -1}, {"popcount(x)", W::POPCOUNT, 1, -1}, {"sum of 8", W::SUM, 8, -1},
  };
  return c;
}

// A program of one case at width w; returns it and its output.
zc::Program build(const Case& c, uint32_t w, uint32_t* out) {
  zc::Program p;
  std::vector<uint32_t> args;
  // The condition is a single bit whatever the width, and goes ahead of the two values.
  if (c.op == W::SELECT) args.push_back(p.Input(1));
  const int nValues = c.op == W::SELECT ? 2 : c.nArgs;
  for (int i = 0; i < nValues; i++) {
    // Only the second value can be a constant. "x * 3" thus has one encrypted input of w bits, and
    // the 3 is part of the program.
    if (i == 1 && c.constant >= 0) {
      // One 64-bit word holds the constant, as no width used here exceeds 64.
      const uint64_t v = static_cast<uint64_t>(c.constant);
      args.push_back(p.Constant(w, std::span<const uint64_t>(&v, 1)));
    } else {
      args.push_back(p.Input(w));
    }
  }
  *out = p.Apply(c.op, args, c.k);
  return p;
}

// Lowers every case in both styles without touching the keys. The cells of both rows are gathered
// before printing so that they can be compared.
void printTable() {
  const uint32_t widths[4] = {8, 16, 32, 64};
  std::printf("| operation | construction | 8 bits | 16 bits | 32 bits | 64 bits |\n|---|---|---|---|---|---|\n");
  for (const Case& c : cases()) {
    std::string rows[2];
    for (int s = 0; s < 2; s++) {
      const auto style = s == 0 ? zc::Words::Style::FewestBootstraps : zc::Words::Style::LowDepth;
      for (uint32_t w : widths) {
        uint32_t o = 0;
        const zc::Program p = build(c, w, &o);
        const zc::Circuit circ = p.Lower(std::span<const uint32_t>(&o, 1), style).circuit;
        rows[s] += " | " + std::to_string(circ.Bootstraps()) + " / " + std::to_string(circ.Depth());
      }
    }
    std::printf("| `%s` | fewest bootstraps%s |\n", c.name, rows[0].c_str());
    // The second row appears if any of the four widths differs; its empty first column continues
    // the operation above.
    if (rows[1] != rows[0]) std::printf("| | low depth%s |\n", rows[1].c_str());
  }
}

using Setup = zelkfhe::bench::GateSetup;
// The first call generates the keys. BM_Word makes it while encrypting, ahead of the timed loop.
Setup& setup() { return zelkfhe::bench::SetupOfSet0(); }
double singleGateSeconds() { return zelkfhe::bench::SingleGateSeconds(5); }

void BM_Word(benchmark::State& state) {
  const Case& c = cases()[static_cast<size_t>(state.range(0))];
  const auto w = static_cast<uint32_t>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  uint32_t o = 0;
  const zc::Program p = build(c, w, &o);
  const zc::Circuit circ = p.LowerFor(std::span<const uint32_t>(&o, 1), threads).circuit;
  std::vector<zb::Ciphertext> in;
  // Sets bits 1, 4, 7 and so on, the same in each run. The circuit is already fixed here, so these
  // values do not alter its bootstrap count.
  for (size_t i = 0; i < circ.NumInputBits(); i++) in.push_back(setup().enc->Encrypt((i * 5 + 1) % 3 == 0));
  double single = 0, wall = 0;
  for (auto _ : state) {
    // The reference gates run with the timer paused, so that only the evaluation counts towards
    // the reported time.
    state.PauseTiming();
    const double before = singleGateSeconds();
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto out = zc::Evaluate(setup().bsk, circ, in, threads);
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    // Averaging the readings from both sides of the run evens out a steady drift in CPU speed.
    single = (before + singleGateSeconds()) / 2;
    state.ResumeTiming();
  }
  state.SetLabel(std::string(c.name) + " " + std::to_string(w) + " bits");
  state.counters["threads"] = threads;
  state.counters["bootstraps"] = static_cast<double>(circ.Bootstraps());
  state.counters["depth"] = circ.Depth();
  state.counters["single_gate_ms"] = single * 1e3;
  // 1 means perfect scaling. For example, 100 bootstraps of 10 ms on 4 threads taking 500 ms give
  // 100 × 10 / (4 × 500) = 0.5.
  state.counters["efficiency"] = static_cast<double>(circ.Bootstraps()) * single / (threads * wall);
}

void wordArgs(benchmark::internal::Benchmark* b) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < static_cast<int>(cases().size()); i++) {
    for (int t : {1, all}) b->Args({i, 32, t});
  }
}
// Real time is needed because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_Word)->Apply(wordArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    // Checked before the benchmark library parses the arguments, which would otherwise report
    // --table as unrecognized.
    if (std::strcmp(argv[i], "--table") == 0) {
      printTable();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
