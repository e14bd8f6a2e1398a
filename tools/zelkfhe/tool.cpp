// Shared parts of the command-line tool (see tool.h).
#include "tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace zktool {

void Usage(const std::string& msg) { throw Failure(2, msg); }
void Fail(const std::string& msg) { throw Failure(1, msg); }

void Check(int rc, const std::string& what) {
  if (rc == ZELKFHE_OK) return;
  const char* text = zelkfhe_last_error_message();
  Fail(what + ": " + (text != nullptr && *text != '\0' ? text : "error " + std::to_string(rc)));
}

const std::string& Args::Required(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) Usage("missing --" + name);
  return it->second.front();
}

const std::vector<std::string>& Args::All(const std::string& name) const {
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
  for (int i = 0; i < argc; i++) {
    std::string s = argv[i];
    if (s == "--help" || s == "-h") {
      a.flags["help"] = true;
      continue;
    }
    if (s.rfind("--", 0) != 0 || s.size() == 2) {
      a.positional.push_back(s);
      continue;
    }
    std::string name = s.substr(2), value;
    bool inlineValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (listed(flags, name) && !inlineValue) {
      a.flags[name] = true;
    } else if (listed(withValue, name)) {
      if (!inlineValue) {
        if (i + 1 >= argc) Usage("--" + name + " needs a value");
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
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    Usage("--" + option + ": not a number: '" + text + "'");
  }
  const uint64_t v = std::stoull(text);
  if (v < lo || v > hi) {
    Usage("--" + option + ": " + text + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return v;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Fail("cannot open " + path + ": " + std::strerror(errno));
  f.seekg(0, std::ios::end);
  const std::streamoff n = f.tellg();
  if (n < 0) Fail("cannot read " + path);
  f.seekg(0);
  Bytes b(static_cast<size_t>(n));
  if (n > 0 && !f.read(reinterpret_cast<char*>(b.data()), n)) Fail("cannot read " + path);
  return b;
}

void WriteFileAtomic(const std::string& path, const Bytes& bytes, bool secret) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) Fail("not a file name: " + path);
  std::string tmpl = dir + "/." + base + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());  // mode 0600 from the start
  if (fd < 0) Fail("cannot create a file in " + dir + ": " + std::strerror(errno));
  auto fail = [&](const std::string& what) {
    const int err = errno;
    close(fd);
    unlink(name.data());
    Fail(what + " " + path + ": " + std::strerror(err));
  };
  if (!secret) {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0644 & ~mask) != 0) fail("cannot set the mode of");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<size_t>(w);
  }
  if (fsync(fd) != 0) fail("cannot sync");
  if (close(fd) != 0) {
    const int err = errno;
    unlink(name.data());
    Fail("cannot write " + path + ": " + std::strerror(err));
  }
  if (rename(name.data(), path.c_str()) != 0) {
    const int err = errno;
    unlink(name.data());
    Fail("cannot write " + path + ": " + std::strerror(err));
  }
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

Bytes FrameKey(KeyKind kind, int set, const Bytes& body) {
  Bytes out(kKeyHeader + body.size(), 0);
  std::memcpy(out.data(), kKeyMagic, 8);
  out[8] = static_cast<uint8_t>(kind);
  out[9] = static_cast<uint8_t>(set);
  if (!body.empty()) std::memcpy(out.data() + kKeyHeader, body.data(), body.size());
  return out;
}

bool IsKeyFile(const Bytes& file, KeyKind* kind, int* set) {
  if (file.size() < kKeyHeader || std::memcmp(file.data(), kKeyMagic, 8) != 0) return false;
  if (file[8] < 1 || file[8] > 3 || file[9] > 1) return false;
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
  if (!ka.known || !kb.known || ka.id == kb.id) return;
  Fail(a + " and " + b + " belong to different key sets (" + ka.Hex() + " and " + kb.Hex() + ")");
}

void WarnUnknownKeySet(const std::string& path) {
  std::fprintf(stderr,
               "zelkfhe: warning: %s has no key-set identifier (written by an earlier release): it cannot be "
               "checked against the other files\n",
               path.c_str());
}

Vector LoadVector(const std::string& path, size_t ctx) {
  const Bytes file = ReadFile(path);
  if (!IsVectorFile(file)) Fail(path + ": not a ciphertext-vector file");
  Vector v;
  size_t nValues = 0, nBits = 0;
  Check(zelkfhe_vector_info(file.data(), file.size(), &v.set, &nValues, &nBits), path);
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

void SaveVector(const std::string& path, const std::vector<size_t>& bits, const std::vector<uint32_t>& widths) {
  uint8_t* data = nullptr;
  size_t n = 0;
  Check(zelkfhe_vector_serialize(bits.data(), bits.size(), widths.data(), widths.size(), &data, &n),
        "writing " + path);
  WriteFileAtomic(path, Take(data, n), false);
}

}  // namespace zktool
