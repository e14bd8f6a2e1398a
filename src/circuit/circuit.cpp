/*
 * Describes each gate op by a table row (name, arity, bootstrap cost) and a truth function, and
 * turns a raw gate list into a checked circuit. Make walks the gates once in order, so validation,
 * the writer index and the bootstrap depths all come out of the same pass. EvaluatePlain relies on
 * the order checked there: one forward sweep is enough, because a wire already has its value when
 * a gate reads it. PackValues and UnpackValues convert between integers and the flat bit list that
 * EvaluatePlain takes and returns.
 */
#include "circuit/circuit.h"

#include <algorithm>

#include "utils/errors.h"

namespace zelkfhe::circuit {

namespace {

struct OpInfo {
  const char* name;
  int arity;
  int cost;
};

// Indexed by the numeric value of Op, so the rows must stay in enum order; a misplaced row would
// give a gate another op's arity and cost.
constexpr OpInfo kOps[kNumOps] = {
    {"XOR", 2, 1},    {"AND", 2, 1},    {"OR", 2, 1},  {"NAND", 2, 1}, {"NOR", 2, 1},
    {"XNOR", 2, 1},   {"NOT", 1, 0},    {"COPY", 1, 0}, {"CONST0", 0, 0}, {"CONST1", 0, 0},
    {"MUX", 3, 2},    {"MAJ", 3, 1},    {"AND3", 3, 2}, {"OR3", 3, 2},
};

const OpInfo& info(Op op) {
  auto i = static_cast<size_t>(op);
  if (i >= static_cast<size_t>(kNumOps)) Fatal("circuit: invalid gate op");
  return kOps[i];
}

}  // namespace

int Arity(Op op) { return info(op).arity; }
int BootstrapCost(Op op) { return info(op).cost; }
const char* OpName(Op op) { return info(op).name; }

bool EvalOp(Op op, bool a, bool b, bool c) {
  switch (op) {
    case Op::XOR: return a != b;
    case Op::AND: return a && b;
    case Op::OR: return a || b;
    case Op::NAND: return !(a && b);
    case Op::NOR: return !(a || b);
    case Op::XNOR: return a == b;
    case Op::NOT: return !a;
    case Op::COPY: return a;
    case Op::CONST0: return false;
    case Op::CONST1: return true;
    case Op::MUX: return a ? b : c;
    case Op::MAJ: return (int(a) + int(b) + int(c)) >= 2;
    case Op::AND3: return a && b && c;
    case Op::OR3: return a || b || c;
  }
  Fatal("circuit: invalid gate op");
}

Circuit Circuit::Make(uint32_t nWires, std::vector<uint32_t> inputWidths, std::vector<uint32_t> outputWidths,
                      std::vector<Gate> gates) {
  Circuit c;
  c.nWires_ = nWires;
  // The sums are 64-bit so that widths adding up past 32 bits are still caught by the checks below
  // instead of wrapping to a small count.
  uint64_t nIn = 0, nOut = 0;
  for (uint32_t w : inputWidths) nIn += w;
  for (uint32_t w : outputWidths) nOut += w;
  if (nWires == kNoWire) throw Error("too many wires");
  if (nIn > nWires) throw Error(Sprintf("%llu input bits but %u wires", (unsigned long long)nIn, nWires));
  if (nOut > nWires) throw Error(Sprintf("%llu output bits but %u wires", (unsigned long long)nOut, nWires));
  if (nIn + nOut > nWires) throw Error("input and output wires overlap");
  c.nInputBits_ = static_cast<size_t>(nIn);
  c.nOutputBits_ = static_cast<size_t>(nOut);
  c.inputWidths_ = std::move(inputWidths);
  c.outputWidths_ = std::move(outputWidths);

  c.writer_.assign(nWires, kNoWire);
  std::vector<uint32_t> wireDepth(nWires, 0);
  std::vector<uint8_t> written(nWires, 0);
  for (size_t w = 0; w < c.nInputBits_; w++) written[w] = 1;
  c.gateDepth_.resize(gates.size());
  for (size_t g = 0; g < gates.size(); g++) {
    const Gate& gt = gates[g];
    // Tested before Arity is called, so a bad op is reported as an Error with its gate number
    // rather than ending in info's Fatal.
    if (static_cast<size_t>(gt.op) >= static_cast<size_t>(kNumOps)) throw Error(Sprintf("gate %zu: invalid op", g));
    int ar = Arity(gt.op);
    uint32_t d = 0;
    for (int k = 0; k < 3; k++) {
      uint32_t w = gt.in[static_cast<size_t>(k)];
      if (k >= ar) {
        if (w != kNoWire) throw Error(Sprintf("gate %zu: %s takes %d inputs", g, OpName(gt.op), ar));
        continue;
      }
      if (w >= nWires) throw Error(Sprintf("gate %zu: wire %u out of range (%u wires)", g, w, nWires));
      if (!written[w]) throw Error(Sprintf("gate %zu: wire %u read before it is written", g, w));
      d = std::max(d, wireDepth[w]);
    }
    if (gt.out >= nWires) throw Error(Sprintf("gate %zu: wire %u out of range (%u wires)", g, gt.out, nWires));
    // Input wires were marked as written above, so this also refuses a gate that drives an input.
    if (written[gt.out]) throw Error(Sprintf("gate %zu: wire %u written twice", g, gt.out));
    written[gt.out] = 1;
    c.writer_[gt.out] = static_cast<uint32_t>(g);
    // A gate's depth is that of the deepest wire it reads plus its own cost: a MUX reading wires
    // at depths 1, 3 and 0 ends at 3 + 2 = 5.
    d += static_cast<uint32_t>(BootstrapCost(gt.op));
    wireDepth[gt.out] = d;
    c.gateDepth_[g] = d;
    c.bootstraps_ += static_cast<uint64_t>(BootstrapCost(gt.op));
    c.depth_ = std::max(c.depth_, d);
  }
  // Outputs cannot be inputs after the overlap check, so writer_ alone decides here. A wire
  // between the two ranges may stay unwritten.
  for (uint32_t w = c.FirstOutputWire(); w < nWires; w++) {
    if (c.writer_[w] == kNoWire) throw Error(Sprintf("output wire %u is never written", w));
  }
  c.gates_ = std::move(gates);
  return c;
}

std::vector<bool> EvaluatePlain(const Circuit& c, const std::vector<bool>& inputs) {
  if (inputs.size() != c.NumInputBits()) Fatal("circuit: wrong number of input bits");
  std::vector<uint8_t> v(c.NumWires(), 0);
  for (size_t i = 0; i < inputs.size(); i++) v[i] = inputs[i];
  auto at = [&](uint32_t w) { return w == kNoWire ? false : v[w] != 0; };
  for (const Gate& g : c.Gates()) v[g.out] = EvalOp(g.op, at(g.in[0]), at(g.in[1]), at(g.in[2]));
  std::vector<bool> out(c.NumOutputBits());
  for (size_t k = 0; k < out.size(); k++) out[k] = v[c.FirstOutputWire() + k] != 0;
  return out;
}

std::vector<bool> PackValues(std::span<const uint32_t> widths, std::span<const uint64_t> values) {
  if (widths.size() != values.size()) Fatal("circuit: one value per width");
  std::vector<bool> bits;
  for (size_t i = 0; i < widths.size(); i++) {
    // Shifting a 64-bit value by 64 or more is undefined, so higher positions are filled with
    // zeros. Width 3 and value 6 give the bits 0, 1, 1.
    for (uint32_t k = 0; k < widths[i]; k++) bits.push_back(k < 64 && ((values[i] >> k) & 1) != 0);
  }
  return bits;
}

std::vector<uint64_t> UnpackValues(std::span<const uint32_t> widths, const std::vector<bool>& bits) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  for (uint32_t w : widths) {
    if (pos + w > bits.size()) Fatal("circuit: fewer bits than the widths");
    uint64_t v = 0;
    for (uint32_t k = 0; k < w; k++, pos++) {
      if (k < 64 && bits[pos]) v |= uint64_t{1} << k;
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace zelkfhe::circuit
