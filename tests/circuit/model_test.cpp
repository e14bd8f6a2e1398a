// The circuit model, the generators and the plaintext evaluator.
#include <gtest/gtest.h>

#include <random>

#include "circuit/bristol.h"
#include "circuit/builder.h"
#include "circuit/circuit.h"
#include "utils/errors.h"

namespace zelkfhe::circuit {
namespace {

// A shift by 64 is undefined in C++, so widths from 64 up take the all-ones branch; the 32-bit
// multiplier check reaches it with mask(64).
uint64_t mask(uint32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Takes one integer per input group and returns one per output group; the packing to single bits
// follows the circuit's own declared widths.
std::vector<uint64_t> runPlain(const Circuit& c, std::vector<uint64_t> in) {
  return UnpackValues(c.OutputWidths(), EvaluatePlain(c, PackValues(c.InputWidths(), in)));
}

TEST(CircuitModel, TruthTables) {
  struct Case {
    Op op;
    unsigned table;  // bit (a + 2b + 4c)
  };
  // Bit r of a table is the result for row r. MUX is 0xD8, rows 3, 4, 6 and 7: a = 1 picks b, a =
  // 0 picks c. Two-input ops ignore c, so both hex digits match.
  const Case cases[] = {
      {Op::XOR, 0x66},  {Op::AND, 0x88},  {Op::OR, 0xEE},   {Op::NAND, 0x77}, {Op::NOR, 0x11},
      {Op::XNOR, 0x99}, {Op::NOT, 0x55},  {Op::COPY, 0xAA}, {Op::CONST0, 0x00}, {Op::CONST1, 0xFF},
      {Op::MUX, 0xD8},  {Op::MAJ, 0xE8},  {Op::AND3, 0x80}, {Op::OR3, 0xFE},
  };
  for (const Case& c : cases) {
    unsigned t = 0;
    for (unsigned r = 0; r < 8; r++) t |= unsigned(EvalOp(c.op, r & 1, r & 2, r & 4)) << r;
    EXPECT_EQ(t, c.table) << OpName(c.op);
  }
  // Cost does not follow the input count: MAJ reads three wires for one bootstrap, while MUX and
  // AND3 need two.
  EXPECT_EQ(BootstrapCost(Op::MUX), 2);
  EXPECT_EQ(BootstrapCost(Op::AND3), 2);
  EXPECT_EQ(BootstrapCost(Op::MAJ), 1);
  EXPECT_EQ(BootstrapCost(Op::NOT), 0);
  EXPECT_EQ(BootstrapCost(Op::CONST1), 0);
}

TEST(CircuitModel, GeneratedCircuitsComputeTheirFunction) {
  // The fixed seed makes a failing pair reproducible.
  std::mt19937_64 rng(7);
  for (uint32_t n : {1u, 2u, 5u, 8u, 16u, 32u}) {
    Circuit add = AdderCircuit(n), cmp = ComparatorCircuit(n), mul = MultiplierCircuit(n);
    ASSERT_EQ(mul.OutputWidths(), std::vector<uint32_t>{2 * n});
    for (int t = 0; t < 20; t++) {
      uint64_t x = rng() & mask(n), y = rng() & mask(n);
      // All ones forces the longest carry and an equal pair, which random wide operands almost
      // never give. For n = 8, 255 + 255 = 510 must split into sum 254 and carry 1.
      if (t == 0) x = y = mask(n);
      auto s = runPlain(add, {x, y});
      EXPECT_EQ(s[0], (x + y) & mask(n));
      // With n at most 32 the sum cannot wrap in 64 bits, so bit n is the true carry.
      EXPECT_EQ(s[1], ((x + y) >> n) & 1);
      auto c = runPlain(cmp, {x, y});
      EXPECT_EQ(c[0], x < y ? 1u : 0u);
      EXPECT_EQ(c[1], x == y ? 1u : 0u);
      EXPECT_EQ(runPlain(mul, {x, y})[0], static_cast<uint64_t>((unsigned __int128)x * y & mask(2 * n)));
    }
  }
}

TEST(CircuitModel, DepthAndBootstrapsOfAKnownCircuit) {
  // 4-bit adder: bit 0 = XOR + AND, bits 1..3 = 2 XOR + MAJ each.
  Circuit add = AdderCircuit(4);
  EXPECT_EQ(add.Bootstraps(), 2u + 3u * 3u);
  // Carry chain AND, MAJ, MAJ, then XOR of the last sum: 4; the carry out: 4.
  EXPECT_EQ(add.Depth(), 4u);
  EXPECT_EQ(add.NumInputBits(), 8u);
  EXPECT_EQ(add.NumOutputBits(), 5u);
  for (size_t i = 0; i < add.NumGates(); i++) EXPECT_LE(add.GateDepth(i), add.Depth());
}

TEST(CircuitModel, MakeRejectsMalformedGateLists) {
  struct Case {
    const char* name;
    uint32_t nWires;
    std::vector<Gate> gates;
    const char* error;
  };
  // Fills only two input slots; the third stays kNoWire. Passing a real wire as b to a NOT is what
  // provokes the arity error.
  auto g = [](Op op, uint32_t a, uint32_t b, uint32_t out) {
    Gate x;
    x.op = op;
    x.in = {a, b, kNoWire};
    x.out = out;
    return x;
  };
  // Each list is built with inputs on wires 0 and 1 and the output on the last wire, 3, which
  // leaves wire 2 as the only intermediate.
  const Case cases[] = {
      {"read before written", 4, {g(Op::AND, 0, 2, 3)}, "gate 0: wire 2 read before it is written"},
      {"out of range", 4, {g(Op::AND, 0, 9, 3)}, "gate 0: wire 9 out of range (4 wires)"},
      {"written twice", 4, {g(Op::AND, 0, 1, 3), g(Op::XOR, 0, 1, 3)}, "gate 1: wire 3 written twice"},
      {"input overwritten", 4, {g(Op::AND, 0, 1, 1)}, "gate 0: wire 1 written twice"},
      {"output never written", 4, {g(Op::AND, 0, 1, 2)}, "output wire 3 is never written"},
      {"unused input slot", 4, {g(Op::NOT, 0, 1, 3)}, "gate 0: NOT takes 1 inputs"},
  };
  for (const Case& c : cases) {
    try {
      Circuit::Make(c.nWires, {1, 1}, {1}, c.gates);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      // The whole message is compared, so rewording an error in Make means updating this table.
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // Of three wires, inputs take 0 and 1 and outputs take 1 and 2, so they collide on wire 1.
  EXPECT_THROW(Circuit::Make(3, {2}, {2}, {}), Error);  // inputs and outputs overlap
}

TEST(CircuitModel, BuilderPlacesOutputsLastAndCopiesRepeats) {
  Builder b;
  auto x = b.Input(2);
  uint32_t a = b.Gate(Op::AND, x[0], x[1]);
  uint32_t n = b.Gate(Op::NOT, a);
  b.Output({a, n});
  b.Output({a, x[0]});  // repeat and an input: copies
  Circuit c = b.Finish();
  EXPECT_EQ(c.NumOutputBits(), 4u);
  // Two inputs plus four output slots: a and n are written straight into theirs, with no extra
  // intermediate wire.
  EXPECT_EQ(c.NumWires(), 2u + 4u);
  for (uint64_t v = 0; v < 4; v++) {
    auto o = runPlain(c, {v});
    bool and_ = v == 3;
    // The first wire of a group is its low bit: v = 3 gives a = 1, n = 0, so 1; any other v gives
    // 2.
    EXPECT_EQ(o[0], (and_ ? 1u : 0u) | (and_ ? 0u : 2u));
    EXPECT_EQ(o[1], (and_ ? 1u : 0u) | ((v & 1) << 1));
  }
}

TEST(CircuitModel, RandomCircuitsAreDeterministicAndRoundTripThroughText) {
  Circuit a = RandomCircuit(12, 10, 6, 42, true), b = RandomCircuit(12, 10, 6, 42, true);
  EXPECT_EQ(WriteBristol(a), WriteBristol(b));
  EXPECT_NE(WriteBristol(a), WriteBristol(RandomCircuit(12, 10, 6, 43, true)));
  Circuit r = ParseBristol(WriteBristol(a));
  // Comparing text covers gate order and wire numbers too, which the evaluations below cannot see.
  EXPECT_EQ(WriteBristol(r), WriteBristol(a));
  std::mt19937_64 rng(3);
  for (int t = 0; t < 50; t++) {
    uint64_t v = rng() & mask(12);
    EXPECT_EQ(runPlain(a, {v}), runPlain(r, {v}));
  }
  EXPECT_EQ(a.Depth(), r.Depth());
  EXPECT_EQ(a.Bootstraps(), r.Bootstraps());
}

}  // namespace
}  // namespace zelkfhe::circuit
