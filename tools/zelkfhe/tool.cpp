// Shared parts of the command-line tool (see tool.h).
#include "tool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace zktool {

// Gives the commands their common ground: option parsing, error reporting, file input and output,
// key and vector formats, and ownership of library handles. Errors travel as Failure exceptions
// whose status becomes the exit code. An output passes through a fixed order: OutputFile creates a
// temporary file and registers it in a slot, Write fills and closes it, and CommitAll renames it.
// A mutex covers the slots, shared with the thread that cleans up on a signal. Loading checks the
// file header first, then hands the bytes to the library.
void Usage(const std::string& msg) { throw Failure(2, msg); }
// Status 1, for failures other than wrong usage; like Usage it leaves by throwing, so code after a
// call is not reached.
void Fail(const std::string& msg) { throw Failure(1, msg); }

void Check(int rc, const std::string& what) {
  if (rc == ZELKFHE_OK) return;
  const char* text = zelkfhe_last_error_message();
  // Falls back to the bare code, as in "error -2", when the library left no message.
  Fail(what + ": " + (text != nullptr && *text != '\0' ? text : "error " + std::to_string(rc)));
}

// front() relies on Parse, which stores a value whenever it creates an entry.
const std::string& Args::Required(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) Usage("missing --" + name);
  return it->second.front();
}

const std::vector<std::string>& Args::All(const std::string& name) const {
  // Static so that the returned reference stays valid after the call when the option is absent.
  static const std::vector<std::string> none;
  auto it = values.find(name);
  return it == values.end() ? none : it->second;
}

static bool listed(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

Args Parse(int argc, char** argv, const std::vector<std::string>& withValue, const std::vector<std::string>& flags,
           const std::vector<std::string>& repeatable) {
  Args a;
  // Starts at 0 because main has already dropped the program and command names.
  for (int i = 0; i < argc; i++) {
    std::string s = argv[i];
    if (s == "--help" || s == "-h") {
      a.flags["help"] = true;
      continue;
    }
    // A lone "--" and anything with a single dash, such as "-x", count as positional arguments.
    if (s.rfind("--", 0) != 0 || s.size() == 2) {
      a.positional.push_back(s);
      continue;
    }
    std::string name = s.substr(2), value;
    bool inlineValue = false;
    // Splits at the first '=', so "--out=a=b" gives the name "out" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    // A flag takes no value: "--force=1" fails this test and ends up as an unknown option.
    if (listed(flags, name) && !inlineValue) {
      a.flags[name] = true;
    } else if (listed(withValue, name)) {
      if (!inlineValue) {
        if (i + 1 >= argc) Usage("--" + name + " needs a value");
        // The next argument is taken as it stands, even if it begins with "--".
        value = argv[++i];
      }
      auto& v = a.values[name];
      if (!v.empty() && !listed(repeatable, name)) Usage("--" + name + " given twice");
      v.push_back(value);
    } else {
      Usage("unknown option --" + name);
    }
  }
  return a;
}

uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi) {
  const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
  // Negative numbers get their own message; "-5" would otherwise be reported as not a number.
  if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0123456789", 1) == std::string::npos) {
    Usage("--" + option + ": must be a non-negative number (" + range + "), not " + text);
  }
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so stoull cannot overflow.
  // Leading zeros pass: "007" is 7.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    Usage("--" + option + ": not a number: '" + text + "'");
  }
  const uint64_t v = std::stoull(text);
  if (v < lo || v > hi) {
    Usage("--" + option + ": " + text + " is outside " + range);
  }
  return v;
}

int UsableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
  // has.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
  // hardware_concurrency may return 0 when it does not know, hence the minimum of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Opens a regular file for reading (without waiting on a FIFO) and returns
// the descriptor and its size; a failure names the path.
static int openRegular(const std::string& path, size_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    close(fd);
    Fail("cannot read " + path + ": " + std::strerror(err));
  }
  // Tested on the open descriptor, so the answer holds for the very file that will be read, even
  // if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    Fail(path + (S_ISDIR(st.st_mode) ? " is a directory, not a file" : " is not a regular file (a FIFO, device or socket)"));
  }
  *size = static_cast<size_t>(st.st_size);
  return fd;
}

Bytes ReadFile(const std::string& path) {
  size_t n = 0;
  const int fd = openRegular(path, &n);
  Bytes b;
  // The descriptor has no owner object, so it must be closed by hand before the error leaves.
  try {
    b.resize(n);
  } catch (const std::bad_alloc&) {
    close(fd);
    Fail(path + ": too large to read (" + std::to_string(n) + " bytes)");
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, b.data() + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 before n bytes means the file became shorter. Bytes appended after the size
    // was taken are not read.
    if (r <= 0) {
      const int err = r < 0 ? errno : 0;
      close(fd);
      Fail("cannot read " + path + (err != 0 ? std::string(": ") + std::strerror(err) : ": it shrank while read"));
    }
    done += static_cast<size_t>(r);
  }
  close(fd);
  return b;
}

MappedFile::MappedFile(const std::string& path) {
  const int fd = openRegular(path, &size_);
  // mmap refuses a length of 0, so an empty file gets no mapping.
  if (size_ > 0) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      close(fd);
      Fail("cannot read " + path + ": " + std::strerror(err));
    }
    data_ = static_cast<const uint8_t*>(p);
  }
  // The mapping outlives the descriptor, which is no longer needed.
  close(fd);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
}

// Returns fewer than n bytes when the file is shorter, so callers must look at the size of the
// result.
Bytes MappedFile::Head(size_t n) const { return Bytes(data_, data_ + std::min(n, size_)); }

// ---- pending temporary files and the signals that remove them ----
//
// The registry is a fixed array (nothing to destroy at exit) guarded by one
// mutex. Creating, renaming and removing a temporary file happen under it;
// the signal thread takes it for good before it removes the files and ends
// the process, so a file is never created or renamed after the cleanup.
namespace {

// The limit on temporary files pending at once; a further OutputFile fails.
constexpr int kSlots = 16;
constexpr size_t kPathMax = 4096;
// Plain data with static storage: all slots start zeroed, so unused, and the signal thread can
// read a path without touching any OutputFile.
struct Slot {
  bool used;
  char path[kPathMax];
};
Slot gSlots[kSlots];
std::mutex gTempMu;

// The caller must hold gTempMu. Errors from unlink are ignored, since the file may already be
// gone.
void unlinkPendingLocked() {
  for (Slot& s : gSlots) {
    if (s.used) unlink(s.path);
    s.used = false;
  }
}

// The test hook described in tool.h.
void pauseBeforeRename() {
  // The value is in seconds and may be a fraction: "0.5" waits half a second. Unset or empty means
  // no pause.
  const char* v = std::getenv("ZELKFHE_TOOL_PAUSE_BEFORE_RENAME");
  if (v == nullptr || *v == '\0') return;
  std::fputs("pausing before rename\n", stderr);
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(v)));
}

// Makes sure a rename is on disk (best effort: not every file system can sync a directory).
void syncDirectoryOf(const std::string& path) {
  // "d/a.key" gives "d", "a.key" gives "." and "/a.key" gives "/".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

}  // namespace

void InstallSignalCleanup() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal that was ignored at startup, such as SIGHUP under nohup, is left ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
  }
  // Blocked here, in the first thread, so in every thread made later; only
  // the cleanup thread receives them.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    // set is captured by value because the detached thread outlives this function.
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      gTempMu.lock();  // held until the process ends
      unlinkPendingLocked();
      // With the default action restored and the signal unblocked, raise ends the process by that
      // signal, so the parent sees the true cause. The _exit is a fallback: SIGINT, 2, would give
      // 130.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      _exit(128 + sig);
    }).detach();
  } catch (const std::exception&) {
    // With no thread to receive them, blocked signals would stay pending, so they get their usual
    // effect back.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

// Clears the used marks as well, so a later Discard finds nothing left to unlink.
void RemovePendingTemporaries() {
  std::lock_guard<std::mutex> lock(gTempMu);
  unlinkPendingLocked();
}

OutputFile::OutputFile(const std::string& path, bool secret, bool force) : path_(path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") Fail("not a file name: " + path);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) Fail(path + " is a directory, not a file");
    if (!S_ISREG(st.st_mode)) Fail(path + " exists and is not a regular file; not replaced");
    if (!force) {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) Fail("cannot read " + path + " to see whether it holds a key: " + std::strerror(errno) +
                       " (--force replaces it unread)");
      // The header is read only to refuse overwriting a key. Eight matching bytes are enough, so a
      // truncated or damaged key file is protected too and is then called just "a key".
      Bytes head(kKeyHeader, 0);
      const ssize_t r = read(fd, head.data(), head.size());
      close(fd);
      if (r >= 8 && std::memcmp(head.data(), "ZKFHEKEY", 8) == 0) {  // a key file's header
        KeyKind kind;
        int set = 0;
        // Cut to the bytes really read, so that IsKeyFile does not take the zero padding for
        // header content.
        head.resize(static_cast<size_t>(r));
        const std::string what = IsKeyFile(head, &kind, &set) ? std::string("a ") + KeyKindName(kind) : "a key";
        Fail(path + " holds " + what + "; outputs never replace a key file (--force does)");
      }
    }
  } else if (errno != ENOENT) {
    Fail("cannot write " + path + ": " + std::strerror(errno));
  }
  // Placed in the target's directory because rename cannot cross file systems: "d/out" becomes
  // "d/.out.tmp.XXXXXX".
  const std::string tmpl = dir + "/." + base + ".tmp.XXXXXX";
  // Using >= leaves room for the terminating zero in the slot.
  if (tmpl.size() >= kPathMax) Fail("path too long: " + path);
  // Held until the constructor ends, so the signal thread cannot run between creating the file and
  // marking its slot used.
  std::lock_guard<std::mutex> lock(gTempMu);
  for (int i = 0; i < kSlots && slot_ < 0; i++) {
    if (!gSlots[i].used) slot_ = i;
  }
  if (slot_ < 0) Fail("too many outputs at once");
  Slot& s = gSlots[slot_];
  std::memcpy(s.path, tmpl.c_str(), tmpl.size() + 1);
  // mkstemp replaces the X characters in the slot itself, so the slot holds the real name.
  fd_ = mkstemp(s.path);  // mode 0600 from the start
  if (fd_ < 0) {
    const int err = errno;
    slot_ = -1;
    Fail("cannot create a file in " + dir + ": " + std::strerror(err));
  }
  s.used = true;
  tmp_ = s.path;
  if (!secret) {
    // The umask can only be read by setting it, so it is put back at once. With mask 027 the mode
    // becomes 0644 & ~027 = 0640.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0644 & ~mask) != 0) {
      // The destructor does not run when a constructor throws, so everything is undone here by
      // hand.
      const int err = errno;
      close(fd_);
      fd_ = -1;
      unlink(s.path);
      s.used = false;
      slot_ = -1;
      Fail("cannot set the mode of " + path + ": " + std::strerror(err));
    }
  }
}

OutputFile::~OutputFile() { Discard(); }

// Can be called repeatedly. After a commit slot_ is -1, so the renamed file stays.
void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  std::lock_guard<std::mutex> lock(gTempMu);
  if (slot_ >= 0 && gSlots[slot_].used) {
    unlink(tmp_.c_str());
    gSlots[slot_].used = false;
  }
  slot_ = -1;
}

void OutputFile::Write(const uint8_t* data, size_t n) {
  // Write works once per object, since it closes the descriptor at the end; all the content must
  // come in one call.
  if (fd_ < 0) Fail("cannot write " + path_ + ": already written");
  auto fail = [&](const std::string& what) {
    // Saved before Discard, whose close and unlink may change errno.
    const int err = errno;
    Discard();
    Fail(what + " " + path_ + ": " + std::strerror(err));
  };
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd_, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<size_t>(w);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd_) != 0) fail("cannot sync");
  const int rc = close(fd_);
  // Cleared before rc is tested, so that Discard does not close the same descriptor again.
  fd_ = -1;
  if (rc != 0) fail("cannot write");
  written_ = true;
}

void OutputFile::Commit() {
  CommitAll({this}, path_);
}

void CommitAll(const std::vector<OutputFile*>& files, const std::string& what) {
  // All files are checked before the first rename, so a missing Write leaves every target
  // untouched. The list must not be empty, as front() is used at the end.
  for (OutputFile* f : files) {
    if (!f->written_ || f->slot_ < 0) Fail("internal: " + f->path_ + " committed before it was written");
  }
  pauseBeforeRename();
  {
    // One lock spans all renames, so signal cleanup runs before the first or after the last, not
    // in between.
    std::lock_guard<std::mutex> lock(gTempMu);
    for (size_t k = 0; k < files.size(); k++) {
      if (rename(files[k]->tmp_.c_str(), files[k]->path_.c_str()) == 0) continue;
      const int err = errno;
      // Files before k already have their final names, the rest still have temporary ones. If k is
      // 1 of 3, the first final file and the last two temporary files are removed.
      for (size_t j = 0; j < files.size(); j++) {
        unlink(j < k ? files[j]->path_.c_str() : files[j]->tmp_.c_str());
        gSlots[files[j]->slot_].used = false;
        files[j]->slot_ = -1;
      }
      Fail("cannot put " + files[k]->path_ + " in place: " + std::strerror(err) +
           (files.size() > 1 ? "; the new " + what + " was removed again" : ""));
    }
    for (OutputFile* f : files) {
      gSlots[f->slot_].used = false;
      f->slot_ = -1;
    }
  }
  // Only the first file's directory is synced, which is enough when all files share one directory,
  // as in keygen.
  syncDirectoryOf(files.front()->path_);
}

// If Write or Commit throws, the destructor of out removes the temporary file.
void WriteFileAtomic(const std::string& path, const Bytes& bytes, bool secret, bool force) {
  OutputFile out(path, secret, force);
  out.Write(bytes.data(), bytes.size());
  out.Commit();
}

static const char kKeyMagic[8] = {'Z', 'K', 'F', 'H', 'E', 'K', 'E', 'Y'};

const char* KeyKindName(KeyKind k) {
  switch (k) {
    case KeyKind::Secret: return "secret key";
    case KeyKind::Public: return "public key";
    case KeyKind::Bootstrap: return "bootstrap key";
  }
  return "key";
}

// The header is the 8 magic bytes, the kind at offset 8, the set at offset 9 and zeros up to
// kKeyHeader; the body follows unchanged. The set is stored in a single byte.
Bytes FrameKey(KeyKind kind, int set, const Bytes& body) {
  Bytes out(kKeyHeader + body.size(), 0);
  std::memcpy(out.data(), kKeyMagic, 8);
  out[8] = static_cast<uint8_t>(kind);
  out[9] = static_cast<uint8_t>(set);
  if (!body.empty()) std::memcpy(out.data() + kKeyHeader, body.data(), body.size());
  return out;
}

// kind and set are written only when the result is true; callers must not read kind after a false.
bool IsKeyFile(const Bytes& file, KeyKind* kind, int* set) {
  if (file.size() < kKeyHeader || std::memcmp(file.data(), kKeyMagic, 8) != 0) return false;
  if (file[8] < 1 || file[8] > 3 || file[9] > 254) return false;
  // The rest of the header must be zero, as FrameKey leaves it.
  for (size_t i = 10; i < kKeyHeader; i++) {
    if (file[i] != 0) return false;
  }
  *kind = static_cast<KeyKind>(file[8]);
  *set = file[9];
  return true;
}

bool IsVectorFile(const Bytes& file) { return file.size() >= 4 && std::memcmp(file.data(), "ZKCV", 4) == 0; }

Bytes Take(uint8_t* data, size_t length) {
  Bytes b(data, data + length);
  zelkfhe_bytes_free(data);
  return b;
}

Handle& Handle::operator=(Handle&& o) noexcept {
  // Without this test, assigning a handle to itself would free it and then clear it.
  if (this != &o) {
    if (h_ != 0) zelkfhe_ciphertext_free(h_);  // any free function releases any handle
    h_ = o.h_;
    o.h_ = 0;
  }
  return *this;
}

Handle::~Handle() {
  if (h_ != 0) zelkfhe_ciphertext_free(h_);
}

// The kind is checked against allowed before the library parses the body, so a wrong file gets a
// message naming what it holds and what is needed.
Key LoadKey(const std::string& path, const std::vector<KeyKind>& allowed) {
  const Bytes file = ReadFile(path);
  KeyKind kind;
  int set = 0;
  if (!IsKeyFile(file, &kind, &set)) Fail(path + ": not a key file");
  bool ok = false;
  std::string want;
  for (KeyKind k : allowed) {
    ok = ok || k == kind;
    want += std::string(want.empty() ? "" : " or ") + KeyKindName(k);
  }
  if (!ok) Fail(path + ": holds a " + KeyKindName(kind) + ", this command needs a " + want);
  Key key{kind, set, Handle(), Handle(), KeySet()};
  // The context comes from the set number in the file's header, so the caller need not know the
  // set.
  Check(zelkfhe_context_new(set, key.ctx.out()), "parameter set " + std::to_string(set));
  const uint8_t* body = file.data() + kKeyHeader;
  const size_t n = file.size() - kKeyHeader;
  int rc = 0;
  switch (kind) {
    case KeyKind::Secret: rc = zelkfhe_secretkey_deserialize(key.ctx.get(), body, n, key.key.out()); break;
    case KeyKind::Public: rc = zelkfhe_publickey_deserialize(key.ctx.get(), body, n, key.key.out()); break;
    case KeyKind::Bootstrap: rc = zelkfhe_bootstrapkey_deserialize(key.ctx.get(), body, n, key.key.out()); break;
  }
  Check(rc, path);
  key.keySet = KeySetOf(key.key.get());
  if (!key.keySet.known) WarnUnknownKeySet(path);
  return key;
}

std::string KeySet::Hex() const {
  if (!known) return "unknown";
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : id) {
    // High half first: the byte 0xa5 becomes "a5".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

KeySet KeySetOf(size_t handle) {
  KeySet k;
  Check(zelkfhe_key_set_id(handle, k.id.data(), &k.known), "key set");
  return k;
}

void CheckSameKeySet(const std::string& a, const KeySet& ka, const std::string& b, const KeySet& kb) {
  // An unknown identifier on either side passes, because there is nothing to compare.
  if (!ka.known || !kb.known || ka.id == kb.id) return;
  Fail(a + " and " + b + " belong to different key sets (" + ka.Hex() + " and " + kb.Hex() + ")");
}

void WarnUnknownKeySet(const std::string& path) {
  std::fprintf(stderr,
               "zelkfhe: warning: %s has no key-set identifier (written by an earlier release): it cannot be "
               "checked against the other files\n",
               path.c_str());
}

Vector LoadVector(const std::string& path, size_t ctx, int keySet, const std::string& keyPath) {
  const Bytes file = ReadFile(path);
  if (!IsVectorFile(file)) Fail(path + ": not a ciphertext-vector file");
  Vector v;
  size_t nValues = 0, nBits = 0;
  // The counts are needed first, to size the arrays that deserialize fills.
  Check(zelkfhe_vector_info(file.data(), file.size(), &v.set, &nValues, &nBits), path);
  // Compared before deserializing, so a mismatch is reported with both file names and set numbers.
  if (v.set != keySet) {
    Fail(path + ": a ciphertext vector of parameter set " + std::to_string(v.set) + ", but " + keyPath +
         " is a key of set " + std::to_string(keySet));
  }
  std::vector<size_t> hs(nBits, 0);
  v.widths.assign(nValues, 0);
  Check(zelkfhe_vector_deserialize(ctx, file.data(), file.size(), hs.data(), hs.size(), v.widths.data(),
                                   v.widths.size()),
        path);
  v.bits.reserve(nBits);
  for (size_t h : hs) v.bits.emplace_back(h);
  Check(zelkfhe_vector_key_set(file.data(), file.size(), v.keySet.id.data(), &v.keySet.known), path);
  if (!v.keySet.known) WarnUnknownKeySet(path);
  return v;
}

void SaveVector(OutputFile& out, const std::vector<size_t>& bits, const std::vector<uint32_t>& widths) {
  uint8_t* data = nullptr;
  size_t n = 0;
  Check(zelkfhe_vector_serialize(bits.data(), bits.size(), widths.data(), widths.size(), &data, &n),
        "writing " + out.path());
  // The library's buffer must be released on both paths, as Write reports errors by throwing.
  try {
    out.Write(data, n);
  } catch (...) {
    zelkfhe_bytes_free(data);
    throw;
  }
  zelkfhe_bytes_free(data);
  out.Commit();
}

void SaveVector(const std::string& path, const std::vector<size_t>& bits, const std::vector<uint32_t>& widths,
                bool force) {
  // Not secret, so the file gets the usual mode; an existing key file at path is refused unless
  // force is set.
  OutputFile out(path, false, force);
  SaveVector(out, bits, widths);
}

}  // namespace zktool
