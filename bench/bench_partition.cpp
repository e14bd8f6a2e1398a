// Quality and speed of the circuit partition: for generated circuits of
// realistic shape, each method's crossings per bootstrap, load imbalance and
// simulated wall time against one process holding all the threads
// (counter "slowdown", 2 threads per part, a crossing costs 0.1 bootstrap).
#include <benchmark/benchmark.h>

#include "circuit/partition.h"
#include "circuit/partition_graphs.h"

namespace {

using namespace zelkfhe::circuit;

PartitionGraph Graph(int which) {
  switch (which) {
    case 0: return testgraphs::Adders(1, 64);
    case 1: return testgraphs::Multiplier(32);
    case 2: return testgraphs::Adders(16, 64);
    case 3: return testgraphs::WideDag(1024, 64, 8, 1);
    default: return testgraphs::WideDag(1024, 64, 1 << 30, 2);
  }
}
const char* kNames[] = {"adder64", "multiplier32", "adders16x64", "wide_local", "wide_random"};

void BM_Partition(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto method = state.range(1) ? PartitionMethod::kGraph : PartitionMethod::kGreedy;
  const uint32_t parts = static_cast<uint32_t>(state.range(2));
  if (method == PartitionMethod::kGraph && !GraphPartitionerAvailable()) {
    state.SkipWithError("built without the graph partitioner");
    return;
  }
  PartitionGraph g = Graph(which);
  std::vector<uint32_t> owner;
  for (auto _ : state) {
    owner = Partition(g, parts, method);
    benchmark::DoNotOptimize(owner.data());
  }
  PartitionQuality q = Measure(g, owner, parts);
  std::vector<uint32_t> one(g.gates.size(), 0);
  const uint32_t threads = 2;
  double alone = SimulateMakespan(g, one, 1, parts * threads, 0.0);
  double split = SimulateMakespan(g, owner, parts, threads, 0.1);
  state.SetLabel(std::string(kNames[which]) + (state.range(1) ? " graph" : " greedy"));
  state.counters["gates"] = static_cast<double>(g.gates.size());
  state.counters["crossings"] = static_cast<double>(q.crossings);
  state.counters["sends_per_bs"] = q.sendsPerBootstrap;
  state.counters["imbalance"] = q.imbalance;
  state.counters["slowdown"] = split / alone;
}
BENCHMARK(BM_Partition)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {2, 4, 8, 16}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
