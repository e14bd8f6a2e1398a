// Circuit texts at the C interface: BLIF through zelkfhe_circuit_parse, the
// value names (zelkfhe_circuit_port_name) and zelkfhe_circuit_write, whose
// text reads back to the same circuit and names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zelkfhe.h"

namespace {

// A 2-bit adder with carry out, a constant output and a 1-bit input.
const char* kBlif =
    ".model add2\n"
    ".inputs a[0] a[1] b[0] b[1] k\n"
    ".outputs s[0] s[1] s[2] one\n"
    ".subckt XOR A=a[0] B=b[0] Y=s[0]\n"
    ".subckt AND A=a[0] B=b[0] Y=c1\n"
    ".names a[1] b[1] c1 s[1]\n100 1\n010 1\n001 1\n111 1\n"
    ".subckt MAJ A=a[1] B=b[1] C=c1 Y=s[2]\n"
    ".names one\n1\n"
    ".end\n";

// Reads one port name, where output 0 picks the inputs and 1 the outputs. The strlen check pins
// two rules: the name is terminated, and the reported length leaves the terminator out. Names read
// here can have at most 31 characters.
std::string name(size_t c, int output, size_t i) {
  char buf[32];
  size_t len = 0;
  EXPECT_EQ(zelkfhe_circuit_port_name(c, output, i, buf, sizeof buf, &len), 0);
  EXPECT_EQ(std::strlen(buf), len);
  return buf;
}

TEST(CCircuitText, BlifNamesAndTheWrittenText) {
  size_t c = 0;
  ASSERT_EQ(zelkfhe_circuit_parse(kBlif, std::strlen(kBlif), &c), 0) << zelkfhe_last_error_message();
  size_t nIn = 0, nOut = 0, boot = 0;
  ASSERT_EQ(zelkfhe_circuit_describe(c, &nIn, &nOut, nullptr, nullptr, &boot, nullptr), 0);
  // Indexed bits are grouped into values: a[0] and a[1] become a, b likewise, and k stands alone,
  // so five input wires make three inputs.
  EXPECT_EQ(nIn, 3u);
  EXPECT_EQ(nOut, 2u);
  EXPECT_EQ(boot, 5u);  // XOR, AND, XOR of three (2), MAJ
  EXPECT_EQ(name(c, 0, 0), "a[1:0]");
  EXPECT_EQ(name(c, 0, 2), "k");
  EXPECT_EQ(name(c, 1, 0), "s[2:0]");
  EXPECT_EQ(name(c, 1, 1), "one");

  // Lengths, small buffers and ranges.
  size_t len = 99;
  // A null buffer of size 0 is a length query: it fails as out of range but still stores the
  // length, here 6 for "s[2:0]".
  EXPECT_EQ(zelkfhe_circuit_port_name(c, 1, 0, nullptr, 0, &len), ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(len, 6u);
  char small[6];
  // One byte short: six characters and the terminator need seven.
  EXPECT_EQ(zelkfhe_circuit_port_name(c, 1, 0, small, sizeof small, &len), ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(zelkfhe_circuit_port_name(c, 0, 3, small, sizeof small, &len), ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(zelkfhe_circuit_port_name(c, 0, 0, small, sizeof small, nullptr), ZELKFHE_ERR_NULL_POINTER);
  // A null buffer is accepted only with size 0; with a claimed size of 4 it is a null pointer
  // error.
  EXPECT_EQ(zelkfhe_circuit_port_name(c, 0, 0, nullptr, 4, &len), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_circuit_port_name(0, 0, 0, small, sizeof small, &len), ZELKFHE_ERR_NULL_POINTER);

  uint8_t* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(zelkfhe_circuit_write(c, &text, &length), 0);
  const std::string t(reinterpret_cast<const char*>(text), length);
  zelkfhe_bytes_free(text);
  // rfind with position 0 matches only at the start, so this is a prefix test. The names sit in
  // comment lines ahead of the circuit.
  EXPECT_EQ(t.rfind("# input 0: a[1:0]\n# input 1: b[1:0]\n# input 2: k\n# output 0: s[2:0]\n", 0), 0u) << t;
  EXPECT_EQ(zelkfhe_circuit_write(c, nullptr, &length), ZELKFHE_ERR_NULL_POINTER);

  size_t back = 0;
  ASSERT_EQ(zelkfhe_circuit_parse(t.data(), t.size(), &back), 0) << zelkfhe_last_error_message();
  size_t boot2 = 0, gates = 0, gates2 = 0;
  ASSERT_EQ(zelkfhe_circuit_describe(back, nullptr, nullptr, &gates2, nullptr, &boot2, nullptr), 0);
  ASSERT_EQ(zelkfhe_circuit_describe(c, nullptr, nullptr, &gates, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(boot2, boot);
  EXPECT_EQ(gates2, gates);
  EXPECT_EQ(name(back, 0, 1), "b[1:0]");
  EXPECT_EQ(name(back, 1, 1), "one");
  // Gates must come back in the same order with the same wire numbers, not merely compute the same
  // function.
  for (size_t g = 0; g < gates; g++) {
    int op1 = 0, op2 = 0;
    uint32_t in1[3], in2[3], o1 = 0, o2 = 0;
    ASSERT_EQ(zelkfhe_circuit_gate(c, g, &op1, in1, &o1, nullptr), 0);
    ASSERT_EQ(zelkfhe_circuit_gate(back, g, &op2, in2, &o2, nullptr), 0);
    EXPECT_EQ(op1, op2);
    EXPECT_EQ(o1, o2);
    // All three slots are compared, so this relies on zelkfhe_circuit_gate filling the slots a
    // gate with fewer inputs does not use.
    EXPECT_EQ(std::memcmp(in1, in2, sizeof in1), 0);
  }
  zelkfhe_circuit_free(back);
  zelkfhe_circuit_free(c);
}

TEST(CCircuitText, UnnamedBristolAndBrokenBlif) {
  // One gate on three wires: two 1-bit inputs on wires 0 and 1, and one 1-bit output on wire 2.
  const std::string bristol = "1 3\n2 1 1\n1 1\n2 1 0 1 2 AND\n";
  size_t c = 0;
  ASSERT_EQ(zelkfhe_circuit_parse(bristol.data(), bristol.size(), &c), 0);
  // A port without a name is not an error: the call succeeds with an empty string and length 0.
  EXPECT_EQ(name(c, 0, 0), "");
  uint8_t* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(zelkfhe_circuit_write(c, &text, &length), 0);
  EXPECT_EQ(text[0], '1');  // no comment lines without names
  zelkfhe_bytes_free(text);
  zelkfhe_circuit_free(c);

  const std::string blif = "# a register\n.model r\n.inputs d\n.outputs q\n.latch d q re clk 0\n.end\n";
  EXPECT_EQ(zelkfhe_circuit_parse(blif.data(), blif.size(), &c), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(std::string(zelkfhe_last_error_message()).rfind("circuit line 5: .latch", 0), 0u)
      << zelkfhe_last_error_message();
}

}  // namespace
