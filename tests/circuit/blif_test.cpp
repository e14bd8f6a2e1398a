// The BLIF reader: covers and gates against plain evaluation, the grouping
// of bit names into values, the names in Bristol Fashion comments, and a
// table of broken netlists with the error each gets.
#include "circuit/blif.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "circuit/bristol.h"
#include "circuit/optimize.h"
#include "utils/errors.h"

namespace zelkfhe::circuit {
namespace {

std::vector<uint64_t> evalAll(const Circuit& c, const std::vector<uint64_t>& in) {
  return UnpackValues(c.OutputWidths(), EvaluatePlain(c, PackValues(c.InputWidths(), in)));
}
uint64_t eval1(const Circuit& c, const std::vector<uint64_t>& in) { return evalAll(c, in)[0]; }

// Every function of three inputs as an on-set cover and as an off-set cover:
// the truth table survives, at the recipe's bootstraps (XOR3 is 2, MAJ 1,
// any function at most 4).
TEST(Blif, EveryThreeInputCoverKeepsItsTruthTable) {
  for (int tt = 0; tt < 256; tt++) {
    for (int offSet = 0; offSet < 2; offSet++) {
      if (offSet && tt == 255) continue;  // no off-set cube: the empty cover is 0
      std::string t = ".model f\n.inputs x[0] x[1] x[2]\n.outputs y\n.names x[0] x[1] x[2] y\n";
      for (int m = 0; m < 8; m++) {
        if (((tt >> m) & 1) != (offSet ? 0 : 1)) continue;
        t += std::string(1, '0' + (m & 1)) + std::string(1, '0' + ((m >> 1) & 1)) + std::string(1, '0' + (m >> 2)) +
             (offSet ? " 0\n" : " 1\n");
      }
      t += ".end\n";
      const Circuit c = ParseBlif(t, nullptr);
      for (uint64_t m = 0; m < 8; m++) ASSERT_EQ(eval1(c, {m}), uint64_t((tt >> m) & 1)) << tt << " " << offSet;
      const uint64_t cost = Optimize(c).Bootstraps();
      EXPECT_LE(cost, 4u) << tt;
      if (tt == 0x96 || tt == 0x69) {
        EXPECT_EQ(cost, 2u);
      }
      if (tt == 0xE8 || tt == 0x17) {
        EXPECT_EQ(cost, 1u);
      }
      if (tt == 0x00 || tt == 0xFF || tt == 0xAA || tt == 0x55) {
        EXPECT_EQ(cost, 0u);
      }
    }
  }
}

// A full adder per bit from a 4-bit ripple in .subckt gates and a wide cover
// (a 6-input cover, dont-cares, a continuation and comments), definitions
// out of order.
TEST(Blif, GatesWideCoversAndValues) {
  const char* t =
      "# a 4-bit adder and a 6-input AND-OR\n"
      ".model add4\n"
      ".inputs a[0] a[1] a[2] a[3] b[0] b[1] \\\n"
      "  b[2] b[3] cin\n"
      ".outputs s[0] s[1] s[2] s[3] cout wide\n"
      ".subckt XOR A=a[3] B=b[3] Y=p3\n"
      ".subckt XOR A=p3 B=c3 Y=s[3]\n"
      ".subckt MAJ A=a[3] B=b[3] C=c3 Y=cout\n"
      ".subckt XOR A=a[0] B=b[0] Y=p0\n.subckt XNOR A=p0 B=cin Y=n0\n.subckt NOT A=n0 Y=s[0]\n"
      ".subckt MAJ A=a[0] B=b[0] C=cin Y=c1\n"
      ".subckt XOR A=a[1] B=b[1] Y=p1\n.subckt XOR A=p1 B=c1 Y=s[1]\n"
      ".subckt MUX S=p1 A=a[1] B=c1 Y=c2\n"  // the carry as a MUX: S ? B : A
      ".subckt XOR A=a[2] B=b[2] Y=p2\n.subckt XOR A=p2 B=c2 Y=s[2]\n"
      ".subckt MAJ A=a[2] B=b[2] C=c2 Y=c3\n"
      ".names a[0] a[1] a[2] a[3] b[0] b[1] wide   # (a0 a1 a2) | (a3 & ~b0 & b1)\n"
      "111--- 1\n"
      "---101 1\n"
      ".end\n"
      "ignored after .end\n";
  PortNames names;
  const Circuit c = ParseBlif(t, &names);
  EXPECT_EQ(names.inputs, (std::vector<std::string>{"a[3:0]", "b[3:0]", "cin"}));
  EXPECT_EQ(names.outputs, (std::vector<std::string>{"s[3:0]", "cout", "wide"}));
  ASSERT_EQ(c.InputWidths(), (std::vector<uint32_t>{4, 4, 1}));
  ASSERT_EQ(c.OutputWidths(), (std::vector<uint32_t>{4, 1, 1}));
  for (uint64_t a = 0; a < 16; a++) {
    for (uint64_t b = 0; b < 16; b++) {
      for (uint64_t ci = 0; ci < 2; ci++) {
        const auto out = evalAll(c, {a, b, ci});
        ASSERT_EQ(out[0] + 16 * out[1], a + b + ci);
        const bool wide = (a & 7) == 7 || ((a >> 3) == 1 && (b & 3) == 2);
        ASSERT_EQ(out[2], uint64_t(wide));
      }
    }
  }
  // The adder's gates as given (8 XOR/XNOR, 3 MAJ, a MUX of 2) and the cover
  // at most as its sum of products (two 3-literal cubes and an OR: 5).
  EXPECT_LE(Optimize(c).Bootstraps(), 13u + 5u);
  EXPECT_GE(Optimize(c).Bootstraps(), 13u + 1u);
}

// Wider covers: the parity of five inputs (16 cubes) by cofactors, at the 4
// XORs it needs; seven inputs (beyond the table) as a sum of products; both
// against every input.
TEST(Blif, WideCoversByCofactorsAndSumsOfProducts) {
  std::string t = ".inputs x[0] x[1] x[2] x[3] x[4]\n.outputs p\n.names x[0] x[1] x[2] x[3] x[4] p\n";
  for (int m = 0; m < 32; m++) {
    if (__builtin_popcount(static_cast<unsigned>(m)) % 2 == 0) continue;
    for (int k = 0; k < 5; k++) t += std::string(1, '0' + ((m >> k) & 1));
    t += " 1\n";
  }
  const Circuit parity = ParseBlif(t, nullptr);
  for (uint64_t m = 0; m < 32; m++) ASSERT_EQ(eval1(parity, {m}), uint64_t(__builtin_popcountll(m) % 2)) << m;
  EXPECT_EQ(Optimize(parity).Bootstraps(), 4u);

  // (x0 ∧ x1 ∧ ¬x2) ∨ (x3 ∧ x4 ∧ x5 ∧ x6) ∨ ¬x0 ∧ x6, as an off-set cover.
  const Circuit seven = ParseBlif(
      ".inputs x[0] x[1] x[2] x[3] x[4] x[5] x[6]\n.outputs n\n.names x[0] x[1] x[2] x[3] x[4] x[5] x[6] n\n"
      "110---- 0\n---1111 0\n0-----1 0\n",
      nullptr);
  for (uint64_t m = 0; m < 128; m++) {
    auto b = [&](int k) { return ((m >> k) & 1) != 0; };
    const bool f = (b(0) && b(1) && !b(2)) || (b(3) && b(4) && b(5) && b(6)) || (!b(0) && b(6));
    ASSERT_EQ(eval1(seven, {m}), uint64_t(!f)) << m;
  }
  EXPECT_EQ(Optimize(seven).Bootstraps(), 2u + 3u + 1u + 2u);  // the cubes, then an OR3
}

TEST(Blif, ConstantsCopiesAndOutputsThatAreInputs) {
  const Circuit c = ParseBlif(
      ".inputs a\n.outputs one zero a c n\n.names one\n1\n.names zero\n.conn a c\n.names a n\n0 1\n.end\n", nullptr);
  for (uint64_t a = 0; a < 2; a++) {
    const auto out = evalAll(c, {a});
    EXPECT_EQ(out, (std::vector<uint64_t>{1, 0, a, a, 1 - a}));
  }
  EXPECT_EQ(Optimize(c).Bootstraps(), 0u);
}

TEST(Blif, PortNamesTravelInBristolComments) {
  PortNames names;
  const Circuit c = ParseBlif(".inputs x[0] x[1] k\n.outputs y\n.names x[0] x[1] k y\n1-1 1\n-11 1\n", &names);
  const std::string text = PortComments(names) + WriteBristol(c);
  EXPECT_EQ(text.substr(0, 16), "# input 0: x[1:0");
  const Circuit back = ParseBristol(text);
  const PortNames again = ReadPortComments(text, back.NumInputs(), back.NumOutputs());
  EXPECT_EQ(again.inputs, names.inputs);
  EXPECT_EQ(again.outputs, names.outputs);
  // Names that do not match the values in number are not used.
  EXPECT_TRUE(ReadPortComments(text, 3, 1).inputs.empty());
  EXPECT_TRUE(LooksLikeBlif("# c\n\n  .model m\n"));
  EXPECT_FALSE(LooksLikeBlif(text));
}

TEST(Blif, BrokenNetlistsNameTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {".inputs d\n.outputs q\n.latch d q re clk 0\n", "line 3: .latch"},
      {".inputs a\n.outputs y\n.names a y\n1 1\n.names a y\n0 1\n", "line 5: 'y' is driven twice (first on line 3)"},
      {".inputs a\n.outputs y\n.names a b y\n11 1\n", "line 3: 'b' is read but never driven"},
      {".inputs a\n.outputs y\n.names a z y\n11 1\n.names y z\n1 1\n", "combinational loop"},
      {".inputs a\n.outputs y\n.names a y\n1 1\n0 0\n", "line 5: a cover mixes on-set"},
      {".inputs a\n.outputs y\n.names a y\n12 1\n", "line 4: cube '12' has 2 input characters"},
      {".inputs a\n.outputs y\n.names a y\n2 1\n", "line 4: cube '2': characters are 0, 1 or -"},
      {".inputs a\n.outputs y\n.subckt DFF D=a Q=y\n", "line 3: unknown gate 'DFF'"},
      {".inputs a\n.outputs y\n.subckt AND A=a Y=y\n", "line 3: AND without pin B"},
      {".inputs a\n.outputs y\n.subckt NOT A=a Z=y\n", "line 3: NOT has no pin 'Z'"},
      {".inputs a[0] a[2]\n.outputs y\n.names y\n", "line 1: input value 'a': bit 1 missing"},
      {".inputs a[0] a[0]\n.outputs y\n.names y\n", "line 1: input 'a[0]' listed twice"},
      {".outputs y[0] y[1] y[0]\n.names y[0]\n.names y[1]\n", "line 1: output value 'y': bit 0 listed twice"},
      {".inputs a[999999999]\n.outputs y\n.names y\n", "bit 0 missing"},
      {".inputs a a\n.outputs y\n.names y\n", "line 1: input 'a' listed twice"},
      {".inputs a\n.outputs y\n.names a y\n1 1\n.model m\n", "line 5: .model after the netlist started"},
      {".inputs a\n.outputs y\n.names a y\n1 1\n.blackbox\n", "line 5: unsupported BLIF statement '.blackbox'"},
      {".inputs a\n.outputs y\n11 1\n", "line 3: expected a '.' statement"},
      {".inputs a\n.names a y\n1 1\n", "the model has no outputs"},
      {".inputs a\n.outputs a\n.names y a\n1 1\n", "line 3: input 'a' is driven by the netlist"},
      // Bytes outside printable ASCII are quoted as \xNN (a fuzzer's find).
      {".\"\x82" "1[", "unsupported BLIF statement '.\"\\x821['"},
  };
  // A pin name that is a NUL byte (a fuzzer's find: it once indexed past the pins).
  try {
    const char raw[] = ".inputs a b c\n.outputs y\n.subckt MAJ A=a B=b \0=c Y=y\n";
    ParseBlif(std::string(raw, sizeof raw - 1), nullptr);
    ADD_FAILURE() << "accepted a NUL pin";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("line 3: MAJ has no pin"), std::string::npos) << e.what();
  }
  for (const auto& k : cases) {
    try {
      ParseBlif(k.text, nullptr);
      ADD_FAILURE() << "accepted: " << k.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what() << " / want " << k.error;
    }
  }
}

}  // namespace
}  // namespace zelkfhe::circuit
