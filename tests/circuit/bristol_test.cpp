// The Bristol Fashion reader: accepted forms, and a table of broken texts
// with the exact error each gets.
#include <gtest/gtest.h>

#include <string>

#include "circuit/bristol.h"
#include "circuit/optimize.h"
#include "utils/errors.h"

namespace zelkfhe::circuit {
namespace {

using namespace std::string_literals;

// A 2-bit adder without carry out (sum = x + y mod 4), as a Bristol tool writes it.
const char* kAdder2 =
    "5 9\n"
    "2 2 2\n"
    "1 2\n"
    "\n"
    "2 1 0 2 4 XOR\n"
    "2 1 0 2 5 AND\n"
    "2 1 1 3 6 XOR\n"
    "2 1 4 4 7 EQW\n"  // not well-formed: EQW has one input (checked below)
    "2 1 6 5 8 XOR\n";

// The text is checked twice: first the gate list the reader built from it, then the function of
// the circuit, on all 16 pairs of 2-bit inputs against a hand-written model of each wire.
TEST(Bristol, ReadsTheStandardFormAndTheExtension) {
  // The header counts gate lines, not gates: MAND is one of the 7 lines but writes two wires. The
  // 4 input wires and the 8 written ones (4 to 11) give the 12 announced. The stray spaces and the
  // single \r\n are there to be accepted.
  const std::string text =
      "7 12\n"
      "2 2 2\r\n"
      "1 3\n"
      "\n"
      "  2 1 0 2 4 XOR  \n"
      "1 1 1 5 EQ\n"
      "4 2 0 1 2 3 6 7 MAND\n"
      "1 1 6 8 INV\n"
      "3 1 5 3 8 9 MUX\n"
      "1 1 4 10 EQW\n"
      "3 1 7 8 1 11 MAJ\n";
  Circuit c = ParseBristol(text);
  EXPECT_EQ(c.NumWires(), 12u);
  EXPECT_EQ(c.InputWidths(), (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(c.OutputWidths(), (std::vector<uint32_t>{3}));
  // Fatal on a mismatch, since the GateAt indices below reach 7.
  ASSERT_EQ(c.NumGates(), 8u);  // MAND is two ANDs
  // The operand of EQ is a literal bit, not a wire number: "1 1 1 5 EQ" sets wire 5 to 1 and does
  // not read wire 1.
  EXPECT_EQ(c.GateAt(1).op, Op::CONST1);
  EXPECT_EQ(c.GateAt(2).op, Op::AND);
  // MAND pairs the first half of its inputs with the second: inputs 0 1 2 3 and outputs 6 7 mean 6
  // = 0 AND 2 and 7 = 1 AND 3, not 0 AND 1.
  EXPECT_EQ(c.GateAt(2).in[0], 0u);
  EXPECT_EQ(c.GateAt(2).in[1], 2u);
  EXPECT_EQ(c.GateAt(2).out, 6u);
  EXPECT_EQ(c.GateAt(3).in[0], 1u);
  EXPECT_EQ(c.GateAt(3).in[1], 3u);
  EXPECT_EQ(c.GateAt(3).out, 7u);
  EXPECT_EQ(c.GateAt(5).op, Op::MUX);
  EXPECT_EQ(c.GateAt(6).op, Op::COPY);
  EXPECT_EQ(c.GateAt(7).op, Op::MAJ);
  for (uint64_t x = 0; x < 4; x++) {
    for (uint64_t y = 0; y < 4; y++) {
      // Each value is packed low bit first, so x lies on wires 0 and 1 and y on wires 2 and 3.
      auto bits = PackValues(c.InputWidths(), std::vector<uint64_t>{x, y});
      auto out = EvaluatePlain(c, bits);
      bool x0 = x & 1, x1 = x >> 1, y0 = y & 1, y1 = y >> 1;
      // Each wN models wire N of the text, so a changed gate line needs the same change here.
      bool w4 = x0 != y0, w5 = true, w6 = x0 && y0, w7 = x1 && y1, w8 = !w6;
      // MUX reads its selector first, then the arm for 1, then the arm for 0; wire 5 is constant
      // 1, so w9 is y1. For x = 3, y = 2: w7 = 1, w8 = 1 and x1 = 1 sum to 3, so w11 is 1.
      bool w9 = w5 ? y1 : w8, w10 = w4, w11 = (int(w7) + int(w8) + int(x1)) >= 2;
      (void)w9;
      // Outputs are the last wires: 12 wires less 3 output bits makes out[0] wire 9.
      EXPECT_EQ(out[0], w9);
      EXPECT_EQ(out[1], w10);
      EXPECT_EQ(out[2], w11);
    }
  }
}

TEST(Bristol, WriterRoundTripsEveryOp) {
  // One line per op, with EQ taken twice for its two constants. Three inputs and 14 written wires
  // make 17, and the one output is wire 16.
  std::string text =
      "14 17\n1 3\n1 1\n"
      "2 1 0 1 3 XOR\n2 1 0 1 4 AND\n2 1 0 1 5 OR\n2 1 0 1 6 NAND\n2 1 0 1 7 NOR\n"
      "2 1 0 1 8 XNOR\n1 1 2 9 INV\n1 1 2 10 EQW\n1 1 0 11 EQ\n1 1 1 12 EQ\n"
      "3 1 0 1 2 13 MUX\n3 1 0 1 2 14 MAJ\n3 1 0 1 2 15 AND3\n3 1 3 4 5 16 OR3\n";
  Circuit c = ParseBristol(text);
  ASSERT_EQ(c.NumGates(), 14u);
  // The lines above stand in the order of the Op enumerators, so gate i must have the value i.
  // Reordering the enum breaks this check.
  for (size_t i = 0; i < 14; i++) EXPECT_EQ(static_cast<int>(c.GateAt(i).op), static_cast<int>(i)) << i;
  std::string w = WriteBristol(c);
  Circuit r = ParseBristol(w);
  // Two writer results are compared, not the source text, whose spacing and line layout the writer
  // need not reproduce.
  EXPECT_EQ(WriteBristol(r), w);
}

TEST(Bristol, BrokenTextsGetTheirLineAndCause) {
  const std::string head = "2 6\n2 2 1\n1 1\n";
  struct Case {
    // These are std::string, not const char*, so that the cases with an embedded NUL keep the text
    // after it.
    std::string name, text, error;
  };
  const Case cases[] = {
      {"empty", "", "line 1: empty circuit text"},
      {"header not numbers", "two 6\n", "line 1: expected a number, got 'two'"},
      {"header short", "2\n", "line 1: expected 'ngates nwires'"},
      {"header garbage", "2 6 7\n", "line 1: trailing garbage after 'ngates nwires'"},
      {"huge gate count", "4000000000 6\n2 2 1\n1 1\n", "line 1: 4000000000 gates cannot fit in 23 bytes"},
      {"huge wire count", "1 4000000000\n1 1\n1 1\n1 1 0 3999999999 INV\n",
       "line 1: 4000000000 wires, but the gate lines name at most 65541"},
      // Whitespace buys no wires: only tokens of gate lines do.
      {"wire count padded", "1 70000\n1 1\n1 1\n1 1 0 69999 INV\n" + std::string(1 << 20, ' ') + "\n",
       "line 1: 70000 wires, but the gate lines name at most 65541"},
      {"no outputs", "1 3\n1 2\n0\n2 1 0 1 2 AND\n", "line 3: no output values: a circuit needs at least one output"},
      {"NUL in a number", head + "2 1 0 1\0 3 AND\n2 1 3 2 5 AND\n"s, "line 4: expected a number, got '1\\x00'"},
      {"NUL as the op", head + "2 1 0 1 3 AND\0\n2 1 3 2 5 AND\n"s, "line 4: unknown gate 'AND\\x00'"},
      {"CR line endings", "2 6\r2 2 1\r1 1\r2 1 0 1 3 AND\r2 1 3 2 5 AND\r",
       "line 1: a carriage return ends a line without a line feed: lines must end in \\n or \\r\\n"},
      {"missing operand", head + "2 1 0 AND 3\n2 1 3 2 5 AND\n",
       "line 4: AND must end the line, but '3' follows it (1 wire before it, 3 expected)"},
      {"name before the wires", head + "2 1 AND 0 1 3\n2 1 3 2 5 AND\n",
       "line 4: AND must end the line, but '0' follows it (0 wires before it, 3 expected)"},
      {"number too big", "1 99999999999999999999999\n", "line 1: number 99999999999999999999999 out of range"},
      {"missing inputs", "0 6\n", "line 1: missing the input line"},
      {"input count mismatch", "2 6\n3 2 1\n", "line 2: 3 input values announced, 2 widths given"},
      {"input garbage", "2 6\n1 2 1\n", "line 2: trailing garbage after the input widths"},
      {"inputs exceed wires", "2 6\n2 4 3\n1 1\n", "line 2: 7 input bits but only 6 wires"},
      {"overlap", "2 6\n2 3 2\n1 2\n", "line 3: input and output wires overlap"},
      {"input of width 0", "2 6\n3 2 0 1\n1 1\n", "line 2: input value 1 has width 0"},
      {"output of width 0", "2 6\n2 2 1\n2 1 0\n", "line 3: output value 1 has width 0"},
      {"only output of width 0", "0 2\n1 2\n1 0\n", "line 3: output value 0 has width 0"},
      {"unknown op", head + "2 1 0 1 3 FOO\n2 1 3 2 5 AND\n", "line 4: unknown gate 'FOO'"},
      {"arity AND", head + "3 1 0 1 2 3 AND\n2 1 3 2 5 AND\n",
       "line 4: AND takes 2 inputs and 1 output, got 3 and 1"},
      {"arity INV", head + "2 1 0 1 3 INV\n2 1 3 2 5 AND\n",
       "line 4: INV takes 1 input and 1 output, got 2 and 1"},
      {"arity MAND", head + "3 1 0 1 2 3 MAND\n2 1 3 2 5 AND\n",
       "line 4: MAND takes 2n inputs and n outputs, got 3 and 1"},
      {"too few wires listed", head + "2 1 0 1 AND\n2 1 3 2 5 AND\n", "line 4: AND gate lists 2 wires, expected 3"},
      {"gate garbage", head + "2 1 0 1 3 4 AND\n2 1 3 2 5 AND\n", "line 4: trailing garbage after the gate"},
      {"counts bigger than the line", head + "2 99 0 1 3 AND\n", "line 4: number 99 out of range"},
      {"EQ constant", head + "1 1 2 3 EQ\n2 1 3 2 5 AND\n", "line 4: EQ constant must be 0 or 1, got 2"},
      {"out of range", head + "2 1 0 1 3 AND\n2 1 3 99 5 AND\n", "line 5: wire 99 out of range (6 wires)"},
      {"read before written", head + "2 1 0 4 3 AND\n2 1 3 2 5 AND\n", "line 4: wire 4 read before it is written"},
      {"written twice", head + "2 1 0 1 3 AND\n2 1 0 2 3 AND\n", "line 5: wire 3 written twice"},
      {"input written", head + "2 1 0 1 2 AND\n2 1 0 2 5 AND\n", "line 4: wire 2 written twice"},
      {"output never written", head + "2 1 0 1 3 AND\n2 1 3 2 4 AND\n", "line 5: output wire 5 is never written"},
      {"too few gates", head + "2 1 0 1 5 AND\n", "line 4: 2 gates announced, 1 found"},
      {"trailing line", head + "2 1 0 1 3 AND\n2 1 3 2 5 AND\n2 1 0 1 4 AND\n",
       "line 6: trailing garbage after the last of 2 gates"},
      {"not a number", head + "2 1 0 x 3 AND\n2 1 3 2 5 AND\n", "line 4: expected a number, got 'x'"},
      {"negative", head + "2 1 0 -1 3 AND\n2 1 3 2 5 AND\n", "line 4: expected a number, got '-1'"},
      {"wire 99 read before written",
       "1 100\n1 2\n1 1\n\n\n\n\n\n\n\n\n2 1 0 99 3 AND\n",
       "line 12: wire 99 read before it is written"},
  };
  for (const Case& c : cases) {
    try {
      ParseBristol(c.text);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // The malformed adder above: EQW given two inputs.
  try {
    ParseBristol(kAdder2);
    ADD_FAILURE() << "EQW with two inputs accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "line 8: EQW takes 1 input and 1 output, got 2 and 1");
  }
}

TEST(Bristol, HostileCountsAllocateNothingLarge) {
  // Every prefix and a few mutations of a valid text fail or parse without a
  // crash; the counts stay bounded by the text (checked by ASan in CI).
  const std::string valid = "3 7\n2 2 2\n1 1\n2 1 0 2 4 XOR\n2 1 1 3 5 AND\n2 1 4 5 6 OR\n";
  // The base text must parse; otherwise its own fault could hide what the prefixes and mutations
  // are meant to reach.
  ASSERT_NO_THROW(ParseBristol(valid));
  for (size_t n = 0; n < valid.size(); n++) {
    std::string t = valid.substr(0, n);
    // Either outcome is fine here, but an exception of a type other than Error escapes and fails
    // the test.
    try {
      ParseBristol(t);
    } catch (const Error&) {
    }
    // Each byte in turn is replaced by each of five characters. A 9 can inflate a count or join
    // two: "3 7" becomes "9 7" or "397". The others split a line or a number, spoil a token, or
    // make a zero.
    for (char ch : std::string("9\n x0")) {
      // A fresh copy each time, so that exactly one position differs from the valid text at most.
      std::string m = valid;
      m[n] = ch;
      try {
        ParseBristol(m);
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace zelkfhe::circuit
