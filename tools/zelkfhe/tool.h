// Shared parts of the zelkfhe command-line tool: failures and exit codes,
// argument parsing, whole-file reads and atomic writes, the key-file framing
// and library handles that release themselves. The tool reaches the library
// only through its C interface (zelkfhe.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelkfhe.h"

namespace zktool {

using Bytes = std::vector<uint8_t>;

// A failure that ends the command: exit status 2 for usage errors, 1 otherwise.
struct Failure : std::runtime_error {
  int status;
  Failure(int s, const std::string& msg) : std::runtime_error(msg), status(s) {}
};
[[noreturn]] void Usage(const std::string& msg);
[[noreturn]] void Fail(const std::string& msg);
// Throws Fail("<what>: <library's last error>") unless rc is 0.
void Check(int rc, const std::string& what);

// Command-line options: "--name value" pairs (names listed in `withValue`,
// repeatable where listed in `repeatable`), "--name" flags (listed in
// `flags`) and positional words. --help is always a flag.
struct Args {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> positional;

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  bool Flag(const std::string& name) const { return flags.count(name) != 0; }
  // The option's one value; a usage error when it is missing.
  const std::string& Required(const std::string& name) const;
  const std::vector<std::string>& All(const std::string& name) const;
};
Args Parse(int argc, char** argv, const std::vector<std::string>& withValue, const std::vector<std::string>& flags,
           const std::vector<std::string>& repeatable = {});
// A decimal number in [lo, hi]; a usage error otherwise.
uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi);

// Files.
Bytes ReadFile(const std::string& path);
// Writes the bytes to path atomically: a temporary file in the same directory
// (created with mode 0600, widened to 0644 minus the umask unless `secret`),
// synced, then renamed over path. On failure nothing is left behind.
void WriteFileAtomic(const std::string& path, const Bytes& bytes, bool secret);

// Key files: a 16-byte framing, then the library's own bytes of the key:
//   "ZKFHEKEY"  u8 kind (1 secret, 2 public, 3 bootstrap)  u8 set  6 zero bytes
enum class KeyKind : uint8_t { Secret = 1, Public = 2, Bootstrap = 3 };
constexpr size_t kKeyHeader = 16;
const char* KeyKindName(KeyKind k);
Bytes FrameKey(KeyKind kind, int set, const Bytes& body);
// True (and the kind and set) when the bytes start with a key framing.
bool IsKeyFile(const Bytes& file, KeyKind* kind, int* set);

// True when the bytes start like a ciphertext vector.
bool IsVectorFile(const Bytes& file);

// Takes the library's malloc'd buffer.
Bytes Take(uint8_t* data, size_t length);

// A library handle freed on scope exit.
class Handle {
 public:
  Handle() = default;
  explicit Handle(size_t h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = 0; }
  Handle& operator=(Handle&& o) noexcept;
  ~Handle();
  size_t get() const { return h_; }
  size_t* out() { return &h_; }

 private:
  size_t h_ = 0;
};

// Loaded objects.
struct Key {
  KeyKind kind;
  int set;
  Handle ctx, key;
};
// Reads a key file; `allowed` lists the kinds the command accepts.
Key LoadKey(const std::string& path, const std::vector<KeyKind>& allowed);

struct Vector {
  int set = 0;
  std::vector<Handle> bits;
  std::vector<uint32_t> widths;
};
// Reads a ciphertext-vector file in the parameter set of context ctx.
Vector LoadVector(const std::string& path, size_t ctx);
// Writes bits grouped into values of the widths to path (atomically).
void SaveVector(const std::string& path, const std::vector<size_t>& bits, const std::vector<uint32_t>& widths);

// Commands; each returns the exit status.
int Keygen(int argc, char** argv);
int Encrypt(int argc, char** argv);
int Eval(int argc, char** argv);
int Decrypt(int argc, char** argv);
int Info(int argc, char** argv);
int Compile(int argc, char** argv);

// The port map of a circuit handle, one line per value ("input 0: a[7:0]
// (8 bits)"); "(unnamed)" where the circuit text named no values.
std::string PortMap(size_t circ);

}  // namespace zktool
