// Partitioning a circuit's gates across the parts (processes) of a
// distributed evaluation.
//
// A part evaluates the gates it owns; every ciphertext that a gate of part p
// produces and a gate of part q != p reads is sent once from p to q (a
// "crossing"). Input bits are read by part 0 and sent to the parts that read
// them; output bits are gathered by part 0. A good partition
//   * balances bootstraps (the only cost that matters: a bootstrap takes
//     milliseconds, a copy or NOT nanoseconds),
//   * keeps crossings few (each one is a ciphertext on the wire), and
//   * does not serialise the circuit: every part must have ready work at every
//     stage of the run, not only in total. Cutting a wide circuit into "early"
//     and "late" halves balances the totals and still leaves one part idle
//     while the other runs.
//
// Partition() balances the bootstraps of every depth band (gates grouped by
// the bootstrap depth at which they can start) separately. With the graph
// partitioner (METIS, optional at build time) each band is one balance
// constraint of a multilevel k-way partition of the gate graph; without it,
// gates are placed in topological order on the part that already holds most
// of their inputs within the band's budget. Either way single gates are then
// moved while that removes crossings within the budgets. bench_partition
// compares the two: on the generated adders, multiplier and wide DAGs the
// graph partitioner crosses 2-25x fewer ciphertexts at the same balance and
// simulated wall time, so it is the default when present.
//
// The graph is given as plain gates over wires (a view of an optimized
// circuit), so this file depends on nothing else in the layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "circuit/circuit.h"

namespace zelkfhe::circuit {

struct PartitionGate {
  std::array<uint32_t, 3> in{kNoWire, kNoWire, kNoWire};  // unused = kNoWire
  uint32_t out = kNoWire;
  uint32_t bootstraps = 0;  // cost of the gate; 0 for NOT, copy, constant
};

// Gates in a topological order (every wire a gate reads is an input wire or
// the output of an earlier gate). Wires 0..nInputBits-1 are the input bits.
struct PartitionGraph {
  size_t nWires = 0;
  size_t nInputBits = 0;
  std::vector<uint32_t> outputWires;
  std::vector<PartitionGate> gates;
};

enum class PartitionMethod {
  kAuto,    // kGraph when built with it, else kGreedy
  kGreedy,  // band-balanced greedy placement + refinement (no dependency)
  kGraph,   // multilevel graph partitioner, one balance constraint per band, + refinement
};

// True when the library was built with the graph partitioner.
bool GraphPartitionerAvailable();

// The graph of a circuit (normally the optimized one, whose gate indices the
// owner table refers to).
PartitionGraph GraphOf(const Circuit& c);

// Returns the owning part (0..nParts-1) of every gate. Deterministic.
// Throws FatalError when nParts is 0, the graph is not in topological order,
// or kGraph is asked for without the graph partitioner.
std::vector<uint32_t> Partition(const PartitionGraph& g, uint32_t nParts,
                                PartitionMethod method = PartitionMethod::kAuto);

struct PartitionQuality {
  std::vector<uint64_t> bootstraps;  // per part
  uint64_t crossings = 0;            // gate outputs sent to another part (wire, destination) pairs
  uint64_t inputSends = 0;           // input bits sent by part 0 to other parts
  uint64_t outputGathers = 0;        // output bits sent to part 0 by other parts
  double imbalance = 0;              // max part bootstraps / mean part bootstraps (1 = perfect)
  // Ciphertexts moved in total per bootstrap of the circuit.
  double sendsPerBootstrap = 0;
};

PartitionQuality Measure(const PartitionGraph& g, std::span<const uint32_t> owner, uint32_t nParts);

// Simulated wall time of a run in units of one bootstrap: each part has
// `threads` workers with critical-path-first ready queues, a bootstrap takes
// 1, a gate of cost 0 takes nothing, and a ciphertext crossing to another
// part arrives `latency` after it was produced. Used to check that a
// partition keeps every part busy; compare against the same circuit on one
// part with nParts * threads workers.
double SimulateMakespan(const PartitionGraph& g, std::span<const uint32_t> owner, uint32_t nParts,
                        uint32_t threads, double latency);

}  // namespace zelkfhe::circuit
