// Shared parts of the zelkfhe command-line tool: failures and exit codes,
// argument parsing, whole-file reads and atomic writes, the key-file framing
// and library handles that release themselves. The tool reaches the library
// only through its C interface (zelkfhe.h).
#pragma once

#include <array>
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

// The CPUs this process may run on (its affinity mask, as taskset or a
// batch system sets it; at least 1): the thread count that --threads 0 means.
int UsableCpus();

// Files. Only regular files are read: a directory, FIFO or device gives a
// failure naming the path (a FIFO is opened without waiting for a writer).
Bytes ReadFile(const std::string& path);

// A regular file mapped read-only: only the pages used are read from disk.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The first n bytes (fewer when the file is shorter).
  Bytes Head(size_t n) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Signals: from InstallSignalCleanup on (the first thing main does, before
// any thread exists), SIGINT, SIGTERM and SIGHUP are taken by one thread of
// the process that removes every pending temporary file of OutputFile and
// then ends the process by the same signal. A signal that was ignored when
// the program started stays ignored.
void InstallSignalCleanup();
// Removes every pending temporary file now (for paths that end the process
// without unwinding, such as MPI_Abort).
void RemovePendingTemporaries();

// An output file written atomically: a temporary file beside path (created
// when the OutputFile is made, mode 0600, so an unwritable directory fails
// before any work; widened to 0644 minus the umask unless `secret`), filled
// and synced by Write, renamed over path by Commit. Until then path is
// untouched; a failure, an exception or one of the signals above removes the
// temporary file. Refused when made: a path that names a directory or
// anything but a regular file, and, unless `force`, a path that holds a key
// file (it starts with "ZKFHEKEY"), so no output ever replaces a key by
// mistake.
//
// Test hook: with ZELKFHE_TOOL_PAUSE_BEFORE_RENAME=S in the environment,
// Commit and CommitAll print "pausing before rename" to standard error and
// wait S seconds before renaming (the tests signal the process then).
class OutputFile {
 public:
  OutputFile(const std::string& path, bool secret, bool force);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
  const std::string& path() const { return path_; }
  void Write(const uint8_t* data, size_t n);
  void Commit();

 private:
  friend void CommitAll(const std::vector<OutputFile*>& files, const std::string& what);
  void Discard();
  std::string path_, tmp_;
  int fd_ = -1, slot_ = -1;
  bool written_ = false;
};
// Renames every written file into place with the signals above held back
// until all are renamed: all of them or, when a rename fails, none of the
// new files (the ones already renamed are removed again, so files they had
// replaced are gone; `what` names the set in the message).
void CommitAll(const std::vector<OutputFile*>& files, const std::string& what);

// OutputFile in one step.
void WriteFileAtomic(const std::string& path, const Bytes& bytes, bool secret, bool force = false);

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

// The key set of a loaded key or vector (see zelkfhe_key_set_id): unknown
// for files written before key-set identifiers existed.
struct KeySet {
  std::array<uint8_t, 16> id{};
  bool known = false;
  std::string Hex() const;
};
// The key set of a key or bit-ciphertext handle.
KeySet KeySetOf(size_t handle);
// Fails naming both files when their key sets are both known and differ:
// "<a> and <b> belong to different key sets (<id> and <id>)".
void CheckSameKeySet(const std::string& a, const KeySet& ka, const std::string& b, const KeySet& kb);
// Prints a warning to stderr that the file has no key-set identifier.
void WarnUnknownKeySet(const std::string& path);

// Loaded objects.
struct Key {
  KeyKind kind;
  int set;
  Handle ctx, key;
  KeySet keySet;
};
// Reads a key file; `allowed` lists the kinds the command accepts. A damaged
// file is refused (the library checks the checksum); a file without key-set
// identifier (an earlier release's) is accepted with a warning.
Key LoadKey(const std::string& path, const std::vector<KeyKind>& allowed);

struct Vector {
  int set = 0;
  std::vector<Handle> bits;
  std::vector<uint32_t> widths;
  KeySet keySet;
};
// Reads a ciphertext-vector file in the parameter set of context ctx, that of
// the key file keyPath (of set keySet): a vector of another set is refused
// with a message naming both files; a vector without key-set identifier is
// accepted with a warning.
Vector LoadVector(const std::string& path, size_t ctx, int keySet, const std::string& keyPath);
// Writes bits grouped into values of the widths to out and renames it into place.
void SaveVector(OutputFile& out, const std::vector<size_t>& bits, const std::vector<uint32_t>& widths);
// The same in one step (never over a key file unless force).
void SaveVector(const std::string& path, const std::vector<size_t>& bits, const std::vector<uint32_t>& widths,
                bool force = false);

// Commands; each returns the exit status.
int Keygen(int argc, char** argv);
int Encrypt(int argc, char** argv);
int Eval(int argc, char** argv);
int Decrypt(int argc, char** argv);
int Info(int argc, char** argv);
int Params(int argc, char** argv);
int Compile(int argc, char** argv);

// The port map of a circuit handle, one line per value ("input 0: a[7:0]
// (8 bits)"); "(unnamed)" where the circuit text named no values.
std::string PortMap(size_t circ);

}  // namespace zktool
