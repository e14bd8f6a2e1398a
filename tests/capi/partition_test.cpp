// zelkfhe_circuit_partition through the C interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkfhe.h"

namespace {

// Four independent 2-bit adders (sum bits only): XOR, AND, XOR, XOR each.
std::string FourAdders() {
  // One text line per gate, in the order the gates run. Each gate reads only wires that are inputs
  // or were written by an earlier line.
  std::string gates;
  // Wires 0 to 15 are the inputs, so the first gate output is wire 16; n counts the gate lines for
  // the header.
  int w = 16, n = 0;
  std::vector<int> outs;
  for (int k = 0; k < 4; ++k) {
    // Each adder reads its own four input wires, low bit first: for k = 1, a is wires 4 and 5 and
    // b is wires 6 and 7.
    int a0 = 4 * k, a1 = a0 + 1, b0 = a0 + 2, b1 = a0 + 3;
    int s0 = w++, c = w++, t = w++, s1 = w++;
    gates += "2 1 " + std::to_string(a0) + " " + std::to_string(b0) + " " + std::to_string(s0) + " XOR\n";
    gates += "2 1 " + std::to_string(a0) + " " + std::to_string(b0) + " " + std::to_string(c) + " AND\n";
    gates += "2 1 " + std::to_string(a1) + " " + std::to_string(b1) + " " + std::to_string(t) + " XOR\n";
    gates += "2 1 " + std::to_string(t) + " " + std::to_string(c) + " " + std::to_string(s1) + " XOR\n";
    outs.push_back(s0);
    outs.push_back(s1);
    n += 4;
  }
  for (int o : outs) {  // copies onto the last wires
    gates += "1 1 " + std::to_string(o) + " " + std::to_string(w++) + " EQW\n";
    ++n;
  }
  // The header comes last because it needs the final counts: 16 adder gates plus 8 copies make 24
  // gates, and 16 inputs plus 24 gate outputs make 40 wires. The copies are wires 32 to 39, the
  // 8-bit output.
  return std::to_string(n) + " " + std::to_string(w) + "\n1 16\n1 8\n\n" + gates;
}

TEST(CapiPartition, OwnerTableAndErrors) {
  const std::string text = FourAdders();
  size_t circ = 0;
  ASSERT_EQ(zelkfhe_circuit_parse(text.data(), text.size(), &circ), ZELKFHE_OK) << zelkfhe_last_error_message();
  size_t nGates = 0, bootstraps = 0;
  ASSERT_EQ(zelkfhe_circuit_describe(circ, nullptr, nullptr, &nGates, nullptr, &bootstraps, nullptr), ZELKFHE_OK);
  ASSERT_GT(nGates, 0u);
  for (uint32_t parts : {1u, 2u, 3u, 4u}) {
    // 99 is no valid part for any count tried here, so an entry the call leaves unwritten fails
    // the range check below.
    std::vector<uint32_t> owner(nGates, 99);
    ASSERT_EQ(zelkfhe_circuit_partition(circ, parts, owner.data(), owner.size()), ZELKFHE_OK);
    std::vector<uint64_t> load(parts, 0);
    for (size_t i = 0; i < nGates; ++i) {
      ASSERT_LT(owner[i], parts);
      int op = 0;
      uint32_t in[3], out = 0, bs = 0;
      ASSERT_EQ(zelkfhe_circuit_gate(circ, i, &op, in, &out, &bs), ZELKFHE_OK);
      load[owner[i]] += bs;
    }
    for (uint64_t l : load) EXPECT_GT(l, 0u) << parts << " parts: one part got no bootstrap";
    // Filled with 0 instead of 99: equal tables show that the result is repeatable and does not
    // depend on what the buffer held.
    std::vector<uint32_t> again(nGates, 0);
    ASSERT_EQ(zelkfhe_circuit_partition(circ, parts, again.data(), again.size()), ZELKFHE_OK);
    EXPECT_EQ(owner, again);
  }
  // The table must have exactly one entry per gate; one too many is refused as well.
  std::vector<uint32_t> owner(nGates + 1, 7);
  EXPECT_EQ(zelkfhe_circuit_partition(circ, 2, owner.data(), nGates + 1), ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_NE(std::string(zelkfhe_last_error_message()).find("entries"), std::string::npos);
  EXPECT_EQ(zelkfhe_circuit_partition(circ, 0, owner.data(), nGates), ZELKFHE_ERR_INVALID_PARAMETER);
  // More parts than gates, or than the documented maximum, are refused at
  // once (no table of 10^8 parts is ever built).
  struct Case {
    uint32_t parts;
    const char* text;
  };
  // As many parts as gates is the largest count this circuit takes. The call succeeds and
  // overwrites owner, so the table is filled with 7 again before the refusals that must leave it
  // alone.
  EXPECT_EQ(zelkfhe_circuit_partition(circ, static_cast<uint32_t>(nGates), owner.data(), nGates), ZELKFHE_OK);
  owner.assign(nGates + 1, 7);
  for (const Case& k : {Case{static_cast<uint32_t>(nGates) + 1, "more parts than the circuit's"},
                        Case{ZELKFHE_MAX_PARTS + 1, "at most 4096"}, Case{100000000u, "at most 4096"},
                        Case{UINT32_MAX, "at most 4096"}}) {
    EXPECT_EQ(zelkfhe_circuit_partition(circ, k.parts, owner.data(), nGates), ZELKFHE_ERR_INVALID_PARAMETER) << k.parts;
    // The text tells which of the two limits refused the count, as the error code is the same for
    // both.
    EXPECT_NE(std::string(zelkfhe_last_error_message()).find(k.text), std::string::npos)
        << k.parts << ": " << zelkfhe_last_error_message();
  }
  EXPECT_EQ(zelkfhe_circuit_partition(circ, 2, nullptr, nGates), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_circuit_partition(circ + 1000, 2, owner.data(), nGates), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(owner, std::vector<uint32_t>(nGates + 1, 7));  // nothing written on failure
  zelkfhe_circuit_free(circ);
}

}  // namespace
