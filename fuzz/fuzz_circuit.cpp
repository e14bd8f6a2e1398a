// Arbitrary text through zelkfhe_circuit_parse. Only 0 and -7 are
// acceptable; a -7 must leave a printable "circuit line N: " text, and a parsed
// circuit must describe itself consistently (every gate's wires in range,
// gates in a topological order, at least one output, outputs the last wires).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t c = 0;
  const int rc = zelkfhe_circuit_parse(reinterpret_cast<const char*>(data), size, &c);
  if (rc == ZELKFHE_ERR_DESERIALIZATION) {
    const char* msg = zelkfhe_last_error_message();
    if (std::strncmp(msg, "circuit ", 8) != 0) std::abort();
    // Bytes quoted from the text are escaped: the message is printable ASCII.
    for (const char* p = msg; *p != '\0'; p++) {
      if (*p < 0x20 || *p > 0x7e) std::abort();
    }
    return 0;
  }
  if (rc != 0) std::abort();
  size_t nIn = 0, nOut = 0, nGates = 0, before = 0, boot = 0, depth = 0, nWires = 0, nInBits = 0, nOutBits = 0;
  if (zelkfhe_circuit_describe(c, &nIn, &nOut, &nGates, &before, &boot, &depth) != 0) std::abort();
  if (zelkfhe_circuit_wires(c, &nWires, &nInBits, &nOutBits) != 0) std::abort();
  if (nInBits + nOutBits > nWires || depth > boot || nOut == 0) std::abort();
  uint64_t widthSum = 0;
  for (size_t v = 0; v < nIn; v++) {
    uint32_t w = 0;
    if (zelkfhe_circuit_input_width(c, v, &w) != 0) std::abort();
    widthSum += w;
  }
  if (widthSum != nInBits) std::abort();
  std::vector<bool> written(nWires, false);
  for (size_t i = 0; i < nInBits; i++) written[i] = true;
  uint64_t cost = 0;
  for (size_t g = 0; g < nGates; g++) {
    int op = -1;
    uint32_t in[3], out = 0, b = 0;
    if (zelkfhe_circuit_gate(c, g, &op, in, &out, &b) != 0) std::abort();
    if (op < 0 || op > ZELKFHE_GATE_OR3 || out >= nWires || written[out]) std::abort();
    for (uint32_t w : in) {
      if (w != UINT32_MAX && (w >= nWires || !written[w])) std::abort();
    }
    written[out] = true;
    cost += b;
  }
  if (cost != boot) std::abort();
  for (size_t k = 0; k < nOutBits; k++) {
    if (!written[nWires - nOutBits + k]) std::abort();
  }
  zelkfhe_circuit_free(c);
  return 0;
}
