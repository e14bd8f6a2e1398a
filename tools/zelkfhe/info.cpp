// zelkfhe info: what a key or ciphertext-vector file holds.
#include <cstdio>
#include <string>

#include "tool.h"

namespace zktool {

// Identifies one file by its leading bytes and prints a one-line summary to stdout. The key
// framing is tried first and the vector magic second, and a file matching neither ends in Fail.
// The whole file is loaded, but no key body is deserialized here.
static const char* kHelp =
    "usage: zelkfhe info FILE\n"
    "\n"
    "Says what FILE holds: a secret, public or bootstrap key (with its\n"
    "parameter set) or a ciphertext vector (parameter set, values and their\n"
    "widths). Only the file's header is read; the contents are checked when a\n"
    "command uses them.\n";

// Little-endian read of four bytes: 20 01 00 00 (hex) gives 288. The caller guarantees at + 4 <=
// b.size(), because nothing is checked here.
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
    std::string widths;
    // Width v sits at byte 16 + 4 * v, so the third is at 24. Only the first 16 are listed.
    for (size_t v = 0; v < nValues && v < 16; v++) widths += (v ? ", " : "") + std::to_string(u32(file, 16 + 4 * v));
    if (nValues > 16) widths += ", ...";
    std::printf("%s: ciphertext vector, parameter set %d, %zu value%s of %zu bit%s (widths %s), %zu bytes\n",
                path.c_str(), set, nValues, nValues == 1 ? "" : "s", nBits, nBits == 1 ? "" : "s", widths.c_str(),
                file.size());
    return 0;
  }
  Fail(path + ": neither a key nor a ciphertext-vector file");
}

}  // namespace zktool
