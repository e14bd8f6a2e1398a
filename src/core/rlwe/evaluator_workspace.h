// Scratch space of the RLWE/RGSW evaluators (internal).
//
// One Workspace holds every scratch row an operation needs, for the
// parameters' full Q and P chains, allocated once. Evaluators keep a
// thread-safe stack of them: an operation pops one (allocating a new one only
// when all are in use by other threads) and pushes it back when it ends, so
// steady-state calls allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ring/poly.h"

namespace zelkfhe::rlwe::detail {

struct Workspace {
  Workspace(int N, int nQ, int nP);

  int N, nQ, nP;
  ring::Poly inv[2];   // nQ rows: coefficient form of the inputs
  ring::Poly tmpQ[2];  // nQ rows: key-switching results
  ring::Poly accP[2];  // nP rows (at least 1): P parts of the accumulators
  ring::Poly accQ[2];  // nQ rows: Q accumulators when the output cannot be used
  ring::Poly c2Q;      // nQ rows: RNS digit over Q
  ring::Poly c2P;      // nP rows (at least 1): RNS digit over P
  ring::Row cw;        // N words: scratch of the ring-degree switch
  // Transformed digits of the plain 64-bit accumulation (grown on first use
  // to the number of digits of the gadget ciphertexts seen) and their tables.
  std::vector<ring::Row> digits;
  std::vector<const uint64_t*> dPtr, k0Ptr, k1Ptr;
  std::vector<uint64_t*> splitPtr;
  void EnsureDigits(size_t count);
  // Pointer tables (sized for nQ + nP rows each).
  std::vector<const uint64_t*> inPtr[2];
  std::vector<uint64_t*> outQ[2], outP[2];
};

class WorkspaceStack {
 public:
  WorkspaceStack(int N, int nQ, int nP);
  std::unique_ptr<Workspace> Pop();
  void Push(std::unique_ptr<Workspace> ws);

 private:
  int n_, nQ_, nP_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Workspace>> free_;
};

}  // namespace zelkfhe::rlwe::detail
