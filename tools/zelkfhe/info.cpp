// zelkfhe info: what a key or ciphertext-vector file holds.
#include <cstdio>
#include <string>
#include <vector>

#include "tool.h"

namespace zktool {

static const char* kHelp =
    "usage: zelkfhe info FILE\n"
    "\n"
    "Says what FILE holds: a secret, public or bootstrap key (with its\n"
    "parameter set), a ciphertext vector (parameter set, values and their\n"
    "widths) or a circuit, Bristol Fashion or BLIF (its values, gates,\n"
    "bootstraps and depth after optimisation, and the port map when the\n"
    "file names its values). For keys and vectors only the header is read;\n"
    "the contents are checked when a command uses them.\n";

static std::string list(const std::vector<uint32_t>& widths) {
  std::string s;
  for (size_t v = 0; v < widths.size() && v < 16; v++) s += (v ? ", " : "") + std::to_string(widths[v]);
  if (widths.size() > 16) s += ", ...";
  return s;
}

// A circuit: what zelkfhe eval will run.
static void describeCircuit(const std::string& path, const Bytes& file) {
  Handle c;
  Check(zelkfhe_circuit_parse(reinterpret_cast<const char*>(file.data()), file.size(), c.out()),
        path + ": neither a key nor a ciphertext-vector file, and not a circuit");
  size_t nIn = 0, nOut = 0, nGates = 0, before = 0, boot = 0, depth = 0;
  Check(zelkfhe_circuit_describe(c.get(), &nIn, &nOut, &nGates, &before, &boot, &depth), path);
  std::vector<uint32_t> in(nIn), out(nOut);
  for (size_t v = 0; v < nIn; v++) Check(zelkfhe_circuit_input_width(c.get(), v, &in[v]), path);
  for (size_t v = 0; v < nOut; v++) Check(zelkfhe_circuit_output_width(c.get(), v, &out[v]), path);
  std::printf("%s: circuit, %zu input value%s (widths %s), %zu output value%s (widths %s), %zu gates, "
              "%zu bootstraps (%zu before optimization), depth %zu\n",
              path.c_str(), nIn, nIn == 1 ? "" : "s", list(in).c_str(), nOut, nOut == 1 ? "" : "s",
              list(out).c_str(), nGates, boot, before, depth);
  // The port map, when the circuit text names its values (zelkfhe compile's do).
  size_t nameLen = 0;
  zelkfhe_circuit_port_name(c.get(), nIn > 0 ? 0 : 1, 0, nullptr, 0, &nameLen);
  if (nameLen > 0) std::fputs(PortMap(c.get()).c_str(), stdout);
}

static uint32_t u32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

int Info(int argc, char** argv) {
  const Args a = Parse(argc, argv, {}, {});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (a.positional.size() != 1) Usage("info: give one FILE");
  const std::string path = a.positional[0];
  const Bytes file = ReadFile(path);
  KeyKind kind;
  int set = 0;
  if (IsKeyFile(file, &kind, &set)) {
    std::printf("%s: %s, parameter set %d, %zu bytes\n", path.c_str(), KeyKindName(kind), set, file.size());
    return 0;
  }
  if (IsVectorFile(file)) {
    size_t nValues = 0, nBits = 0;
    Check(zelkfhe_vector_info(file.data(), file.size(), &set, &nValues, &nBits), path);
    std::vector<uint32_t> w;
    for (size_t v = 0; v < nValues && v < 17; v++) w.push_back(u32(file, 16 + 4 * v));
    const std::string widths = list(w);
    std::printf("%s: ciphertext vector, parameter set %d, %zu value%s of %zu bit%s (widths %s), %zu bytes\n",
                path.c_str(), set, nValues, nValues == 1 ? "" : "s", nBits, nBits == 1 ? "" : "s", widths.c_str(),
                file.size());
    return 0;
  }
  describeCircuit(path, file);
  return 0;
}

}  // namespace zktool
