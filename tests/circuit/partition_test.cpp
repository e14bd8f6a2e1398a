#include "circuit/partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "circuit/partition_graphs.h"
#include "utils/errors.h"

namespace zelkfhe::circuit {
namespace {

using testgraphs::Builder;

// Topological chunking: the first 1/R of the gates to part 0, and so on. Balanced in total,
// yet it serialises a layered circuit; the tests use it as the bad example.
std::vector<uint32_t> Chunked(const PartitionGraph& g, uint32_t nParts) {
  std::vector<uint32_t> owner(g.gates.size());
  for (size_t i = 0; i < owner.size(); ++i) owner[i] = static_cast<uint32_t>(i * nParts / owner.size());
  return owner;
}

std::vector<uint32_t> RoundRobin(const PartitionGraph& g, uint32_t nParts) {
  std::vector<uint32_t> owner(g.gates.size());
  for (size_t i = 0; i < owner.size(); ++i) owner[i] = static_cast<uint32_t>(i % nParts);
  return owner;
}

struct Case {
  std::string name;
  PartitionGraph graph;
  double maxImbalance;       // largest part / mean part
  double maxSlowdown;        // simulated wall time against one part with all the threads
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  // A lone adder is one carry chain: every part waits for it, and each
  // crossing of the chain adds its latency.
  c.push_back({"adder64", testgraphs::Adders(1, 64), 1.15, 1.1});
  c.push_back({"adders8x32", testgraphs::Adders(8, 32), 1.1, 1.15});
  c.push_back({"multiplier16", testgraphs::Multiplier(16), 1.1, 1.45});  // ~1000 bootstraps on up to 16 threads
  c.push_back({"wide_local", testgraphs::WideDag(256, 24, 4, 1), 1.06, 1.15});
  c.push_back({"wide_random", testgraphs::WideDag(256, 24, 1 << 30, 2), 1.1, 1.15});
  return c;
}

std::vector<PartitionMethod> Methods() {
  std::vector<PartitionMethod> m{PartitionMethod::kGreedy};
  if (GraphPartitionerAvailable()) m.push_back(PartitionMethod::kGraph);
  return m;
}

std::string Name(PartitionMethod m) { return m == PartitionMethod::kGraph ? "graph" : "greedy"; }

TEST(Partition, BalancesAndKeepsEveryPartBusy) {
  for (PartitionMethod method : Methods())
  for (const Case& c : Cases()) {
    for (uint32_t parts : {2u, 3u, 8u}) {
      SCOPED_TRACE(Name(method) + " " + c.name + " parts " + std::to_string(parts));
      std::vector<uint32_t> owner = Partition(c.graph, parts, method);
      ASSERT_EQ(owner.size(), c.graph.gates.size());
      PartitionQuality q = Measure(c.graph, owner, parts);
      EXPECT_LE(q.imbalance, c.maxImbalance);
      // Two threads per part; latency of a crossing = a tenth of a bootstrap.
      const uint32_t threads = 2;
      std::vector<uint32_t> one(c.graph.gates.size(), 0);
      double alone = SimulateMakespan(c.graph, one, 1, parts * threads, 0.0);
      double split = SimulateMakespan(c.graph, owner, parts, threads, 0.1);
      EXPECT_LE(split, alone * c.maxSlowdown + 1) << "alone " << alone << " split " << split;
    }
  }
}

TEST(Partition, FewerCrossingsThanRoundRobinOnStructuredCircuits) {
  for (PartitionMethod method : Methods())
  for (const Case& c : Cases()) {
    if (c.name == "wide_random") continue;  // an expander: every split cuts about the same
    for (uint32_t parts : {2u, 4u}) {
      SCOPED_TRACE(Name(method) + " " + c.name + " parts " + std::to_string(parts));
      PartitionQuality q = Measure(c.graph, Partition(c.graph, parts, method), parts);
      PartitionQuality rr = Measure(c.graph, RoundRobin(c.graph, parts), parts);
      const uint64_t factor = method == PartitionMethod::kGraph ? 4 : 2;
      EXPECT_LT(q.crossings * factor, rr.crossings) << q.crossings << " vs " << rr.crossings;
    }
  }
}

TEST(Partition, GraphPartitionerCrossesFewerThanGreedy) {
  if (!GraphPartitionerAvailable()) GTEST_SKIP() << "built without the graph partitioner";
  for (const Case& c : Cases()) {
    for (uint32_t parts : {2u, 4u}) {
      SCOPED_TRACE(c.name + " parts " + std::to_string(parts));
      PartitionQuality greedy = Measure(c.graph, Partition(c.graph, parts, PartitionMethod::kGreedy), parts);
      PartitionQuality graph = Measure(c.graph, Partition(c.graph, parts, PartitionMethod::kGraph), parts);
      EXPECT_LT(graph.crossings, greedy.crossings);
    }
  }
}

TEST(Partition, SimulatorKnownAnswers) {
  // A chain of five bootstraps; a NOT of cost 0 in the middle.
  Builder b(1);
  uint32_t w = b.Gate(1, 0);
  w = b.Gate(1, w);
  w = b.Gate(0, w);
  w = b.Gate(1, w);
  w = b.Gate(1, w);
  w = b.Gate(1, w);
  b.Output(w);
  PartitionGraph chain = b.Take();
  std::vector<uint32_t> zero(6, 0), alternate{0, 1, 1, 0, 1, 0};
  EXPECT_DOUBLE_EQ(SimulateMakespan(chain, zero, 1, 4, 0.5), 5.0);
  // Crossings after gates 0, 2 (the NOT), 3 and 4: four latencies.
  EXPECT_DOUBLE_EQ(SimulateMakespan(chain, alternate, 2, 1, 0.5), 7.0);
  PartitionQuality q = Measure(chain, alternate, 2);
  EXPECT_EQ(q.crossings, 4u);
  EXPECT_EQ(q.outputGathers, 0u);  // the last gate is on part 0
  EXPECT_EQ(q.inputSends, 0u);
  EXPECT_EQ(q.bootstraps, (std::vector<uint64_t>{3, 2}));

  // Ten independent gates on three threads: four rounds; on part 1 the
  // inputs arrive late and the outputs travel back to part 0.
  Builder wide(10);
  for (uint32_t i = 0; i < 10; ++i) wide.Output(wide.Gate(1, i));
  PartitionGraph flat = wide.Take();
  std::vector<uint32_t> all0(10, 0), all1(10, 1);
  EXPECT_DOUBLE_EQ(SimulateMakespan(flat, all0, 1, 3, 0.25), 4.0);
  EXPECT_DOUBLE_EQ(SimulateMakespan(flat, all1, 2, 3, 0.25), 4.25);
  PartitionQuality q1 = Measure(flat, all1, 2);
  EXPECT_EQ(q1.inputSends, 10u);
  EXPECT_EQ(q1.outputGathers, 10u);
  EXPECT_DOUBLE_EQ(q1.sendsPerBootstrap, 2.0);
  EXPECT_DOUBLE_EQ(q1.imbalance, 2.0);
}

TEST(Partition, ChunkingSerialisesWhereBandsDoNot) {
  // The simulator must see the fault the band balance prevents.
  PartitionGraph g = testgraphs::WideDag(128, 32, 4, 3);
  std::vector<uint32_t> one(g.gates.size(), 0);
  double alone = SimulateMakespan(g, one, 1, 8, 0.0);
  double chunked = SimulateMakespan(g, Chunked(g, 4), 4, 2, 0.1);
  EXPECT_GT(chunked, 2.5 * alone);
  for (PartitionMethod method : Methods()) {
    double banded = SimulateMakespan(g, Partition(g, 4, method), 4, 2, 0.1);
    EXPECT_LT(banded, 1.15 * alone) << Name(method);
  }
}

TEST(Partition, GraphOfACircuit) {
  // in: a (wires 0,1); gates: t = a0 AND a1 (wire 2), n = NOT t (wire 3), o = MUX(a0, n, a1) (wire 4).
  Circuit c = Circuit::Make(5, {2}, {1},
                            {Gate{Op::AND, {0, 1, kNoWire}, 2}, Gate{Op::NOT, {2, kNoWire, kNoWire}, 3},
                             Gate{Op::MUX, {0, 3, 1}, 4}});
  PartitionGraph g = GraphOf(c);
  EXPECT_EQ(g.nWires, 5u);
  EXPECT_EQ(g.nInputBits, 2u);
  EXPECT_EQ(g.outputWires, (std::vector<uint32_t>{4}));
  ASSERT_EQ(g.gates.size(), 3u);
  EXPECT_EQ(g.gates[1].in, (std::array<uint32_t, 3>{2, kNoWire, kNoWire}));
  EXPECT_EQ(g.gates[2].in, (std::array<uint32_t, 3>{0, 3, 1}));
  EXPECT_EQ(g.gates[0].bootstraps + g.gates[1].bootstraps + g.gates[2].bootstraps, c.Bootstraps());
  EXPECT_EQ(g.gates[1].bootstraps, 0u);
  std::vector<uint32_t> owner{0, 1, 1};
  PartitionQuality q = Measure(g, owner, 2);
  EXPECT_EQ(q.crossings, 1u);      // wire 2 to part 1
  EXPECT_EQ(q.inputSends, 2u);     // a0 and a1 to part 1
  EXPECT_EQ(q.outputGathers, 1u);  // wire 4 back to part 0
}

TEST(Partition, EdgeCasesAndContract) {
  PartitionGraph g = testgraphs::Adders(2, 8);
  EXPECT_EQ(Partition(g, 1), std::vector<uint32_t>(g.gates.size(), 0));
  for (PartitionMethod method : Methods())
    EXPECT_EQ(Partition(g, 3, method), Partition(g, 3, method)) << Name(method);  // deterministic
  // More parts than bootstraps: still a valid table.
  Builder tiny(2);
  tiny.Output(tiny.Gate(1, 0, 1));
  PartitionGraph t = tiny.Take();
  std::vector<uint32_t> owner = Partition(t, 64);
  ASSERT_EQ(owner.size(), 1u);
  EXPECT_LT(owner[0], 64u);
  // Only free gates: everything stays on part 0.
  Builder free(1);
  free.Output(free.Gate(0, free.Gate(0, 0)));
  EXPECT_EQ(Partition(free.Take(), 4), (std::vector<uint32_t>{0, 0}));

  EXPECT_THROW(Partition(g, 0), FatalError);
  PartitionGraph bad = g;
  std::swap(bad.gates[0], bad.gates.back());  // a reader before its writer
  EXPECT_THROW(Partition(bad, 2), FatalError);
  PartitionGraph twice = g;
  twice.gates[1].out = twice.gates[0].out;
  EXPECT_THROW(Partition(twice, 2), FatalError);
  EXPECT_THROW(Measure(g, std::vector<uint32_t>(g.gates.size(), 5), 4), FatalError);
  EXPECT_THROW(Measure(g, std::vector<uint32_t>(3, 0), 4), FatalError);
}

}  // namespace
}  // namespace zelkfhe::circuit
