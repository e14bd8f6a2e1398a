// zelkfhe info: what a key or ciphertext-vector file holds.
#include <cstdio>
#include <string>
#include <vector>

#include "tool.h"

namespace zktool {

static const char* kHelp =
    "usage: zelkfhe info FILE [--check]\n"
    "\n"
    "Says what FILE holds: a secret, public or bootstrap key (with its\n"
    "parameter set), a ciphertext vector (parameter set, values and their\n"
    "widths) or a circuit, Bristol Fashion or BLIF (its values, gates,\n"
    "bootstraps and depth after optimisation, and the port map when the\n"
    "file names its values). For keys and vectors only the header is read\n"
    "(a bootstrap key is tens of megabytes); the contents are checked when a\n"
    "command uses them, or now with --check, which reads the whole file as\n"
    "the commands do (every key and ciphertext checked by the library) and\n"
    "fails with status 1 when it is malformed.\n";

// Prints at most 16 widths. The dots depend on the vector holding more than 16, so a caller that
// shortens its list must still pass a 17th entry.
static std::string list(const std::vector<uint32_t>& widths) {
  std::string s;
  for (size_t v = 0; v < widths.size() && v < 16; v++) s += (v ? ", " : "") + std::to_string(widths[v]);
  if (widths.size() > 16) s += ", ...";
  return s;
}

// A circuit: what zelkfhe eval will run.
static void describeCircuit(const std::string& path, const MappedFile& file) {
  // Runs only after the key and vector tests have failed, so a parse error here means the file is
  // none of the known kinds, which is what the message says.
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
  // Asks only for the length of the first port's name, with no buffer, and uses the first output
  // when the circuit has no inputs. nameLen starts at 0, so a call that leaves it untouched prints
  // no map.
  zelkfhe_circuit_port_name(c.get(), nIn > 0 ? 0 : 1, 0, nullptr, 0, &nameLen);
  if (nameLen > 0) std::fputs(PortMap(c.get()).c_str(), stdout);
}

// Reads four bytes, least significant first: 10 01 00 00 in hexadecimal is 272. Each byte is
// widened to unsigned before the shift, as a byte of 0x80 or more shifted by 24 would otherwise
// reach the sign bit of an int. The caller must make sure that four bytes are there.
static uint32_t u32(const uint8_t* b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Tries the formats in a fixed order: key, ciphertext vector, then circuit. The first two are
// recognised from the leading bytes, while circuit text is only recognised by parsing it, so it
// has to come last.
int Info(int argc, char** argv) {
  const Args a = Parse(argc, argv, {}, {"check"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (a.positional.size() != 1) Usage("give one FILE");
  const std::string path = a.positional[0];
  const bool check = a.Flag("check");
  // Mapped: only the pages looked at are read.
  const MappedFile file(path);
  const Bytes head = file.Head(kKeyHeader);
  KeyKind kind;
  int set = 0;
  if (IsKeyFile(head, &kind, &set)) {
    // The loaded key is dropped at once, as only the checks made while loading matter. All three
    // kinds are allowed because info accepts whichever key it is given.
    if (check) LoadKey(path, {KeyKind::Secret, KeyKind::Public, KeyKind::Bootstrap});
    std::printf("%s: %s, parameter set %d, %zu bytes%s\n", path.c_str(), KeyKindName(kind), set, file.size(),
                check ? ", contents checked" : "");
    return 0;
  }
  if (IsVectorFile(head)) {
    size_t nValues = 0, nBits = 0;
    // Runs with or without --check, because the counts it returns size the arrays for the full
    // read and limit the loop over the widths.
    Check(zelkfhe_vector_info(file.data(), file.size(), &set, &nValues, &nBits), path);
    if (check) {
      Handle ctx;
      Check(zelkfhe_context_new(set, ctx.out()), path + ": parameter set " + std::to_string(set));
      std::vector<size_t> hs(nBits, 0);
      std::vector<uint32_t> ws(nValues, 0);
      // Deserializing needs a context for the parameter set named in the file, so --check works
      // without any key.
      Check(zelkfhe_vector_deserialize(ctx.get(), file.data(), file.size(), hs.data(), hs.size(), ws.data(),
                                       ws.size()),
            path);
      // These are raw handles with no owner, so they are freed by hand. Only the success of the
      // read was of interest.
      for (size_t h : hs) zelkfhe_ciphertext_free(h);
    }
    std::vector<uint32_t> w;
    // Byte 4 holds the format version. In version 2 the third width is read at 32 + 4 * 2 = 40, in
    // version 1 at 24.
    const size_t widthsAt = file.data()[4] == 1 ? 16 : 32;  // version 2 has the key set before the widths
    // Stops at 17 entries, one more than list prints, so that a longer vector still shows the dots
    // without all its widths being read.
    for (size_t v = 0; v < nValues && v < 17; v++) w.push_back(u32(file.data(), widthsAt + 4 * v));
    const std::string widths = list(w);
    std::printf("%s: ciphertext vector, parameter set %d, %zu value%s of %zu bit%s (widths %s), %zu bytes%s\n",
                path.c_str(), set, nValues, nValues == 1 ? "" : "s", nBits, nBits == 1 ? "" : "s", widths.c_str(),
                file.size(), check ? ", contents checked" : "");
    return 0;
  }
  // A circuit is always read whole: parsing it is the check.
  describeCircuit(path, file);
  return 0;
}

}  // namespace zktool
