// Arbitrary text as a BLIF netlist through zelkfhe_circuit_parse (behind a
// ".model" line, so that it always reaches the BLIF reader). Only 0 and -7
// are acceptable; a -7 must leave a "circuit line N: " text. A parsed
// circuit, written back as Bristol Fashion text, must read back to the same
// values, names and bootstraps.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

struct Shape {
  size_t nIn = 0, nOut = 0, gates = 0, boot = 0, depth = 0;
  std::vector<std::string> names;
};

Shape shape(size_t c) {
  Shape s;
  if (zelkfhe_circuit_describe(c, &s.nIn, &s.nOut, &s.gates, nullptr, &s.boot, &s.depth) != 0) std::abort();
  for (int out = 0; out < 2; out++) {
    for (size_t i = 0; i < (out ? s.nOut : s.nIn); i++) {
      size_t len = 0;
      zelkfhe_circuit_port_name(c, out, i, nullptr, 0, &len);
      std::string name(len + 1, '\0');
      if (zelkfhe_circuit_port_name(c, out, i, name.data(), name.size(), &len) != 0) std::abort();
      name.resize(len);
      s.names.push_back(name);
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = ".model fuzz\n";
  text.append(reinterpret_cast<const char*>(data), size);
  size_t c = 0;
  const int rc = zelkfhe_circuit_parse(text.data(), text.size(), &c);
  if (rc == ZELKFHE_ERR_DESERIALIZATION) {
    if (std::strncmp(zelkfhe_last_error_message(), "circuit line ", 13) != 0) std::abort();
    return 0;
  }
  if (rc != 0) std::abort();
  const Shape a = shape(c);
  uint8_t* bristol = nullptr;
  size_t length = 0;
  if (zelkfhe_circuit_write(c, &bristol, &length) != 0) std::abort();
  size_t again = 0;
  if (zelkfhe_circuit_parse(reinterpret_cast<const char*>(bristol), length, &again) != 0) std::abort();
  zelkfhe_bytes_free(bristol);
  const Shape b = shape(again);
  if (a.nIn != b.nIn || a.nOut != b.nOut || a.boot != b.boot || a.depth != b.depth) std::abort();
  // Names survive unless a name holds a line break (then none are kept).
  bool plain = true;
  for (const std::string& n : a.names) plain = plain && n.find_first_of("\r\n") == std::string::npos;
  if (plain && a.names != b.names) std::abort();
  zelkfhe_circuit_free(again);
  zelkfhe_circuit_free(c);
  return 0;
}
