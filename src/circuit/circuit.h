// Boolean circuits over wires: the model every other part of the circuit
// layer works on.
//
// Wires are numbered 0..NumWires()-1. Input value v occupies consecutive wires
// (bit 0, the least significant, first), the input values in order from wire
// 0; the output values likewise occupy the last NumOutputBits() wires. Gates
// are kept in a topological order: a gate reads only input wires and wires
// written by earlier gates, and every wire is written at most once (inputs
// count as written). Every output wire is written by a gate.
//
// A Circuit is immutable once made; Make validates all of the above and
// throws zelkfhe::Error naming the first gate at fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelkfhe::circuit {

// Gate operations. The numbers are those of the C interface (ZELKFHE_GATE_*).
enum class Op : uint8_t {
  XOR = 0,
  AND = 1,
  OR = 2,
  NAND = 3,
  NOR = 4,
  XNOR = 5,
  NOT = 6,     // linear: no bootstrap
  COPY = 7,    // linear: no bootstrap
  CONST0 = 8,  // trivial (noiseless) ciphertext: no bootstrap, no input
  CONST1 = 9,
  MUX = 10,  // in[0] ? in[1] : in[2]: two bootstraps and a linear step
  MAJ = 11,  // majority of three
  AND3 = 12,
  OR3 = 13,
};
inline constexpr int kNumOps = 14;

inline constexpr uint32_t kNoWire = UINT32_MAX;

// Number of inputs of op (0 to 3).
int Arity(Op op);
// Bootstraps one gate of op costs with the gate evaluator.
int BootstrapCost(Op op);
// Upper-case name of op ("XOR", ..., "CONST0", "OR3").
const char* OpName(Op op);
// The truth table: the result of op on plain bits (unused inputs ignored).
bool EvalOp(Op op, bool a, bool b, bool c);

struct Gate {
  Op op = Op::COPY;
  std::array<uint32_t, 3> in{kNoWire, kNoWire, kNoWire};  // the first Arity(op) are used
  uint32_t out = kNoWire;
};

class Circuit {
 public:
  Circuit() = default;

  // Validates and builds. Throws Error with texts such as "gate 7: wire 12
  // read before it is written", "gate 3: wire 40 out of range (40 wires)",
  // "gate 5: wire 9 written twice", "output wire 17 is never written",
  // "input and output wires overlap".
  static Circuit Make(uint32_t nWires, std::vector<uint32_t> inputWidths, std::vector<uint32_t> outputWidths,
                      std::vector<Gate> gates);

  uint32_t NumWires() const { return nWires_; }
  const std::vector<uint32_t>& InputWidths() const { return inputWidths_; }
  const std::vector<uint32_t>& OutputWidths() const { return outputWidths_; }
  size_t NumInputs() const { return inputWidths_.size(); }
  size_t NumOutputs() const { return outputWidths_.size(); }
  size_t NumInputBits() const { return nInputBits_; }
  size_t NumOutputBits() const { return nOutputBits_; }
  // Output bit k (over all output values in order) is wire FirstOutputWire() + k.
  uint32_t FirstOutputWire() const { return static_cast<uint32_t>(nWires_ - nOutputBits_); }
  bool IsInputWire(uint32_t w) const { return w < nInputBits_; }
  bool IsOutputWire(uint32_t w) const { return w >= FirstOutputWire() && w < nWires_; }

  const std::vector<Gate>& Gates() const { return gates_; }
  size_t NumGates() const { return gates_.size(); }
  const Gate& GateAt(size_t i) const { return gates_[i]; }
  // Bootstraps of gate i, and the bootstraps on the longest path from the
  // inputs through gate i (inclusive).
  int GateCost(size_t i) const { return BootstrapCost(gates_[i].op); }
  uint32_t GateDepth(size_t i) const { return gateDepth_[i]; }

  // Total bootstraps of all gates.
  uint64_t Bootstraps() const { return bootstraps_; }
  // Bootstraps on the longest input-to-output path.
  uint32_t Depth() const { return depth_; }

  // The gate writing wire w, or SIZE_MAX for an input wire or an unwritten one.
  size_t WriterOf(uint32_t w) const { return writer_[w] == kNoWire ? SIZE_MAX : writer_[w]; }

 private:
  uint32_t nWires_ = 0;
  std::vector<uint32_t> inputWidths_, outputWidths_;
  size_t nInputBits_ = 0, nOutputBits_ = 0;
  std::vector<Gate> gates_;
  std::vector<uint32_t> gateDepth_;
  std::vector<uint32_t> writer_;  // per wire: writing gate index or kNoWire
  uint64_t bootstraps_ = 0;
  uint32_t depth_ = 0;
};

// Evaluates c on plain bits: inputs holds NumInputBits() bits (all input
// values in order, each least significant bit first); returns the
// NumOutputBits() output bits likewise. Throws FatalError on a wrong size.
std::vector<bool> EvaluatePlain(const Circuit& c, const std::vector<bool>& inputs);

// Bits <-> little-endian values of the circuit's widths (each value ≤ 64 bits
// wide when packed into uint64_t; wider ones are truncated to their low 64).
std::vector<bool> PackValues(std::span<const uint32_t> widths, std::span<const uint64_t> values);
std::vector<uint64_t> UnpackValues(std::span<const uint32_t> widths, const std::vector<bool>& bits);

}  // namespace zelkfhe::circuit
