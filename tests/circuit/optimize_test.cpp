// The optimisation pass: known answers for every folding rule, and on random
// circuits with constants the same function for fewer bootstraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "circuit/bristol.h"
#include "circuit/builder.h"
#include "circuit/optimize.h"

namespace zelkfhe::circuit {
namespace {

std::string gatesOf(const Circuit& c) {
  std::string s;
  for (const Gate& g : c.Gates()) {
    if (!s.empty()) s += ' ';
    s += OpName(g.op);
    s += '(';
    for (int k = 0; k < Arity(g.op); k++) {
      if (k) s += ',';
      s += std::to_string(g.in[static_cast<size_t>(k)]);
    }
    s += ')';
    s += std::to_string(g.out);
  }
  return s;
}

void expectSameFunction(const Circuit& a, const Circuit& b) {
  ASSERT_EQ(a.NumInputBits(), b.NumInputBits());
  ASSERT_LE(a.NumInputBits(), 16u);
  for (uint64_t v = 0; v < (uint64_t{1} << a.NumInputBits()); v++) {
    std::vector<bool> in(a.NumInputBits());
    for (size_t i = 0; i < in.size(); i++) in[i] = (v >> i) & 1;
    ASSERT_EQ(EvaluatePlain(a, in), EvaluatePlain(b, in)) << "input " << v;
  }
}

TEST(Optimize, KnownAnswers) {
  // Inputs: a = wire 0, b = wire 1, c = wire 2; constants 0 and 1 on wires 3
  // and 4; gate lines in between; the output is the last wire.
  struct Case {
    const char* name;
    const char* body;  // gate lines; the output wire is 9
    const char* gates;
    uint64_t bootstraps;
  };
  const Case cases[] = {
      {"AND with 1 is the wire", "2 1 0 4 9 AND\n", "COPY(0)9", 0},
      {"AND with 0 is 0", "2 1 0 3 9 AND\n", "CONST0()9", 0},
      {"OR with 1 is 1", "2 1 4 1 9 OR\n", "CONST1()9", 0},
      {"XOR with 1 is NOT", "2 1 0 4 9 XOR\n", "NOT(0)9", 0},
      {"XNOR with 0 is NOT", "2 1 3 1 9 XNOR\n", "NOT(1)9", 0},
      {"NAND with 1 is NOT", "2 1 0 4 9 NAND\n", "NOT(0)9", 0},
      {"NOR with 0 is NOT", "2 1 0 3 9 NOR\n", "NOT(0)9", 0},
      {"x AND x", "2 1 1 1 9 AND\n", "COPY(1)9", 0},
      {"x XOR x", "2 1 1 1 9 XOR\n", "CONST0()9", 0},
      {"double negation", "1 1 0 5 INV\n1 1 5 6 INV\n2 1 6 1 9 AND\n", "AND(0,1)9", 1},
      {"copies forwarded", "1 1 0 5 EQW\n1 1 5 6 EQW\n2 1 6 1 9 OR\n", "OR(0,1)9", 1},
      {"MAJ with 0 is AND", "3 1 0 3 2 9 MAJ\n", "AND(0,2)9", 1},
      {"MAJ with 1 is OR", "3 1 4 1 2 9 MAJ\n", "OR(1,2)9", 1},
      {"MUX with a constant selector", "3 1 4 1 2 9 MUX\n", "COPY(1)9", 0},
      {"MUX with equal arms", "3 1 0 1 1 9 MUX\n", "COPY(1)9", 0},
      {"MUX(s, t, 0) is AND", "3 1 0 1 3 9 MUX\n", "AND(0,1)9", 1},
      {"MUX(s, 1, f) is OR", "3 1 0 4 2 9 MUX\n", "OR(0,2)9", 1},
      {"MUX(s, 1, 0) is s", "3 1 0 4 3 9 MUX\n", "COPY(0)9", 0},
      {"MUX(s, 0, 1) is NOT s", "3 1 0 3 4 9 MUX\n", "NOT(0)9", 0},
      {"MUX(s, t, 1) keeps the gate on a constant", "3 1 0 1 4 9 MUX\n", "CONST1()4 MUX(0,1,4)9", 2},
      {"MUX(s, t, 1) on a negation at hand", "1 1 1 5 INV\n1 1 5 6 EQW\n3 1 0 1 4 9 MUX\n2 1 9 5 8 AND\n",
       "NOT(1)5 NAND(0,5)9", 1},
      {"AND3 with 1 is AND", "3 1 0 4 2 9 AND3\n", "AND(0,2)9", 1},
      {"OR3 with 0 is OR", "3 1 0 1 3 9 OR3\n", "OR(0,1)9", 1},
      {"AND3 with 0 is 0", "3 1 0 1 3 9 AND3\n", "CONST0()9", 0},
      {"constant chains fold", "2 1 3 4 5 OR\n2 1 5 4 6 AND\n2 1 6 0 9 XOR\n", "NOT(0)9", 0},
      {"dead gates dropped", "2 1 0 1 5 AND\n2 1 5 2 6 OR\n2 1 0 2 9 XOR\n", "XOR(0,2)9", 1},
      {"plain gates kept", "2 1 0 1 5 AND\n3 1 5 1 2 9 MAJ\n", "AND(0,1)5 MAJ(5,1,2)9", 2},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    size_t lines = 2 + static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    // The last gate may write wire 8 (a dead extra); pad so that 9 is always the output.
    std::string text = std::to_string(lines) + " 10\n3 1 1 1\n1 1\n1 1 0 3 EQ\n1 1 1 4 EQ\n" + body;
    Circuit src;
    try {
      src = ParseBristol(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    Circuit opt = Optimize(src);
    EXPECT_EQ(gatesOf(opt), c.gates) << c.name;
    EXPECT_EQ(opt.Bootstraps(), c.bootstraps) << c.name;
    expectSameFunction(src, opt);
  }
}

TEST(Optimize, OutputsThatAreInputsConstantsOrRepeatsGetTheirGate) {
  Builder b;
  auto x = b.Input(2);
  uint32_t one = b.Const(true);
  uint32_t a = b.Gate(Op::AND, x[0], one);   // = x0
  uint32_t n = b.Gate(Op::XOR, x[1], one);   // = ¬x1
  uint32_t z = b.Gate(Op::AND, x[1], b.Const(false));
  b.Output({a, n, z, one});
  Circuit src = b.Finish();
  Circuit opt = Optimize(src);
  EXPECT_EQ(opt.Bootstraps(), 0u);
  EXPECT_EQ(opt.NumWires(), src.NumWires());
  EXPECT_EQ(opt.OutputWidths(), src.OutputWidths());
  const uint32_t o = opt.FirstOutputWire();
  // The NOT is made where the XOR was; the other outputs get their gate at the end.
  EXPECT_EQ(gatesOf(opt), "NOT(1)" + std::to_string(o + 1) + " COPY(0)" + std::to_string(o) + " CONST0()" +
                              std::to_string(o + 2) + " CONST1()" + std::to_string(o + 3));
  expectSameFunction(src, opt);
}

TEST(Optimize, RandomCircuitsKeepTheirFunctionForFewerBootstraps) {
  uint64_t before = 0, after = 0;
  for (uint64_t seed = 1; seed <= 40; seed++) {
    Circuit src = RandomCircuit(6, 8, 6, seed, /*withConstants=*/true);
    Circuit opt = Optimize(src);
    expectSameFunction(src, opt);
    EXPECT_LE(opt.Bootstraps(), src.Bootstraps());
    EXPECT_LE(opt.Depth(), src.Depth());
    EXPECT_LE(opt.NumGates(), src.NumGates() + src.NumOutputBits());
    // Optimizing again finds nothing more to fold.
    EXPECT_EQ(Optimize(opt).Bootstraps(), opt.Bootstraps());
    before += src.Bootstraps();
    after += opt.Bootstraps();
  }
  EXPECT_LT(after, before);  // constants in every circuit: something always folds
  // The 4×4 multiplier: 4 + 3·(4 ANDs + 11 adder bootstraps); the zero top
  // bit of the first row folds one XOR (and turns one MAJ into an AND).
  Circuit mul = MultiplierCircuit(4);
  Circuit optMul = Optimize(mul);
  EXPECT_EQ(mul.Bootstraps(), 49u);
  EXPECT_EQ(optMul.Bootstraps(), 48u);
  // A circuit without constants or dead gates keeps every bootstrap.
  Circuit add = AdderCircuit(8);
  EXPECT_EQ(Optimize(add).Bootstraps(), add.Bootstraps());
  EXPECT_EQ(gatesOf(Optimize(add)), gatesOf(add));
}

}  // namespace
}  // namespace zelkfhe::circuit
