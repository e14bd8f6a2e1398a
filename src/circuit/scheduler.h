// Parallel evaluation of a circuit on encrypted bits.
//
// A Run evaluates the gates of one part of a circuit (all of it by default)
// on a pool of threads, each with its own boolgate::Evaluator on one shared
// bootstrap key. Gates wait on dependency counts and enter one ready queue as
// soon as their inputs exist (there are no level barriers); the queue hands
// out the gate with the longest remaining path to an output first, so deep
// paths are not starved. Each intermediate ciphertext is dropped right after
// its last local reader ran, so memory follows the live frontier rather than
// the wire count. Idle workers sleep on a condition variable; nothing spins.
//
// Partial runs (distributed evaluation): `owner` gives the part of every gate
// of the circuit and `self` this part; only the gates with owner == self run
// here. A wire read by a local gate but written by another part's gate, or an
// input bit this part was not given, is an import: it is handed in while the
// run goes with Supply (any thread). A gate waiting on an import never holds
// up other ready gates. Every locally written wire that another part's gate
// reads, or that is an output wire, is passed to the export callback as soon
// as it exists (on a worker thread, outside every lock: the callee should be
// quick, and may copy the ciphertext or keep it — copies share storage).
//
// Failures: the first gate error stops the run; Wait then throws Error
// "gate G (OP writing wire W): <cause>" and no output is returned. Cancel or
// a progress callback returning non-zero makes Wait throw Cancelled. A
// worker that cannot be started, or cannot allocate its evaluator or
// scratch, is OutOfResources (from the constructor or from Wait).
//
// Threads: `threads` 0 means AvailableCPUs(); any count is capped at
// MaxThreads() and at the local gates. A Run may be destroyed on any
// thread, one of its own workers included (from inside the export callback):
// the workers then finish on their own and free the run's state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "boolgate/bootstrap_key.h"
#include "boolgate/ciphertext.h"
#include "boolgate/parameters.h"
#include "circuit/circuit.h"
#include "utils/errors.h"

namespace zelkfhe::circuit {

// The result of a cancelled run (the C interface maps it to its own code).
class Cancelled : public Error {
 public:
  Cancelled() : Error("cancelled") {}
};

// The operating system refused a thread, or memory ran out for a worker's
// evaluator or scratch (the C interface maps it to its allocation code).
class OutOfResources : public Error {
 public:
  explicit OutOfResources(const std::string& msg) : Error(msg) {}
};

// Most workers a run starts: four per CPU this process may run on.
int MaxThreads();

// Progress: (bootstraps done, bootstraps in total); a non-zero return cancels.
using ProgressFn = std::function<int(uint64_t done, uint64_t total)>;
// Export: (wire, its ciphertext).
using ExportFn = std::function<void(uint32_t wire, const boolgate::Ciphertext& ct)>;

// A trivial (noiseless) encryption of value: zero mask, the bit's encoding as
// body, LWE ring, top level, NTT domain.
boolgate::Ciphertext TrivialBit(const boolgate::Parameters& params, bool value);

struct RunOptions {
  int threads = 0;              // 0 = utils::AvailableCPUs(); capped by MaxThreads() and the local gates
  std::vector<uint32_t> owner;  // per gate of the circuit; empty = every gate here
  uint32_t self = 0;
  ExportFn onExport;            // may be empty
};

class Run {
 public:
  // Starts the workers. inputs holds one entry per input bit of c (absent
  // entries = bits this part does not have). Throws Error when the inputs or
  // owners do not fit c ("circuit has 8 input bits, got 7", "owner: 10
  // entries for 11 gates") or a ciphertext is not of bsk's parameter set.
  Run(std::shared_ptr<const boolgate::BootstrapKey> bsk, std::shared_ptr<const Circuit> c,
      std::vector<std::optional<boolgate::Ciphertext>> inputs, RunOptions opts = {});
  ~Run();  // cancels a run still going and joins its workers
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The wires this part needs from elsewhere (sorted).
  const std::vector<uint32_t>& Imports() const;
  // Hands in an import (thread-safe; ct is shared, not copied). Throws Error
  // "wire W is not an import of this part" or "wire W supplied twice" (also
  // after the run ended); a first supply after the run ended is dropped.
  void Supply(uint32_t wire, const boolgate::Ciphertext& ct);

  // Blocks until every local gate ran, the run failed or was cancelled.
  // While waiting, progress (if any) is called on this thread each time the
  // count of bootstraps done changes; a non-zero return cancels. Returns one
  // entry per output bit: the output wires written here, nullopt for the
  // others. Throws Cancelled or the first gate's Error. Call at most once.
  std::vector<std::optional<boolgate::Ciphertext>> Wait(const ProgressFn& progress = {});
  // Ends the run early (any thread); Wait then throws Cancelled.
  void Cancel();

  // Bootstraps of the local gates done so far and in total.
  uint64_t Done() const;
  uint64_t Total() const;
  // Local gates, threads actually started, and the largest number of wire
  // ciphertexts the run held at once (the live frontier, inputs included).
  size_t LocalGates() const;
  int Threads() const;
  size_t PeakLive() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> s_;  // shared with the workers, which may outlive the Run
};

// The whole circuit in this process: inputs holds NumInputBits() bit
// ciphertexts; returns the NumOutputBits() output bits. Throws Cancelled or
// the first gate error as Run::Wait.
std::vector<boolgate::Ciphertext> Evaluate(std::shared_ptr<const boolgate::BootstrapKey> bsk, const Circuit& c,
                                           std::span<const boolgate::Ciphertext> inputs, int threads = 0,
                                           const ProgressFn& progress = {});

}  // namespace zelkfhe::circuit
