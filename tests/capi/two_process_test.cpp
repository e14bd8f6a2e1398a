// Keys and ciphertexts that travel between processes through files: a client
// process makes the keys and encrypts, a server process that never sees the
// secret key reads the bootstrap key and the ciphertexts and evaluates gates,
// and a third process (the client again) decrypts the results.
//
// The driver test re-executes this binary once per role
// (--gtest_filter=TwoProcessRole.Run with the role in the environment).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelkfhe.h"

// The driver test makes a temporary directory and starts this binary three times in sequence,
// passing role and directory through the environment. Handles mean nothing outside their own
// process, so each role builds its own context from the same parameter set and exchanges
// serialized bytes through files with agreed names. The order client, server, decrypt is fixed,
// since each later role reads files written earlier. A role that ends without failures leaves a
// marker file, which the driver checks along with the exit status.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char* kRoleVar = "ZELKFHE_TWO_PROCESS_ROLE";
constexpr const char* kDirVar = "ZELKFHE_TWO_PROCESS_DIR";
// Read by index, the two arrays give the four input pairs: i = 1 is a = true, b = false, where AND
// is false, XOR true and XNOR false.
constexpr bool kA[4] = {false, true, false, true};
constexpr bool kB[4] = {false, false, true, true};

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // A fatal assertion returns from this helper alone; the caller carries on, and the recorded
  // failure later keeps the role from writing its marker.
  ASSERT_TRUE(f.good()) << p;
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // ASSERT macros need a void function, so the helpers that return a value use EXPECT and go on.
  EXPECT_TRUE(f.good()) << p;
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Save(int (*serialize)(size_t, uint8_t**, size_t*), size_t h, const fs::path& p) {
  uint8_t* data = nullptr;
  size_t n = 0;
  ASSERT_EQ(serialize(h, &data, &n), 0);
  // The bytes are copied into a vector before the library's buffer is released with its own free
  // function.
  WriteFile(p, Bytes(data, data + n));
  zelkfhe_bytes_free(data);
}

// The matching deserializer is passed in, so one helper serves keys and ciphertexts. The handle
// starts at 0 and the failure is recorded here, not signalled to the caller.
size_t Load(int (*deserialize)(size_t, const uint8_t*, size_t, size_t*), size_t ctx, const fs::path& p) {
  const Bytes b = ReadFile(p);
  size_t h = 0;
  EXPECT_EQ(deserialize(ctx, b.data(), b.size(), &h), 0) << p;
  return h;
}

std::string Name(const char* what, int i) { return std::string(what) + std::to_string(i) + ".bin"; }

void Client(const fs::path& dir) {
  size_t ctx = 0, sk = 0, pk = 0, bsk = 0, enc = 0;
  ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &ctx), 0);
  ASSERT_EQ(zelkfhe_keygen_all(ctx, &sk, &pk, &bsk), 0);
  ASSERT_EQ(zelkfhe_encryptor_new_pk(ctx, pk, &enc), 0);
  // The secret key goes to disk because decryption runs in another process; the server role does
  // not open this file.
  Save(zelkfhe_secretkey_serialize, sk, dir / "client_secret.bin");
  Save(zelkfhe_bootstrapkey_serialize, bsk, dir / "bootstrap.bin");
  for (int i = 0; i < 4; i++) {
    size_t a = 0, b = 0;
    ASSERT_EQ(zelkfhe_encrypt_bool(enc, kA[i], &a), 0);
    ASSERT_EQ(zelkfhe_encrypt_bool(enc, kB[i], &b), 0);
    Save(zelkfhe_ciphertext_serialize, a, dir / Name("a", i));
    Save(zelkfhe_ciphertext_serialize, b, dir / Name("b", i));
  }
}

void Server(const fs::path& dir) {
  size_t ctx = 0, ev = 0;
  ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &ctx), 0);
  const size_t bsk = Load(zelkfhe_bootstrapkey_deserialize, ctx, dir / "bootstrap.bin");
  ASSERT_EQ(zelkfhe_evaluator_new(ctx, bsk, 0, &ev), 0);
  for (int i = 0; i < 4; i++) {
    const size_t a = Load(zelkfhe_ciphertext_deserialize, ctx, dir / Name("a", i));
    const size_t b = Load(zelkfhe_ciphertext_deserialize, ctx, dir / Name("b", i));
    size_t x = 0, y = 0, nb = 0, m = 0;
    ASSERT_EQ(zelkfhe_and(ev, a, b, &x), 0);
    ASSERT_EQ(zelkfhe_xor(ev, a, b, &y), 0);
    // MUX(a, b, NOT b) = a ? b : !b = XNOR(a, b), through a chained gate.
    ASSERT_EQ(zelkfhe_not(ev, b, &nb), 0);
    // For i = 0, a is false, so the gate picks nb = true, which is the XNOR of two false bits.
    ASSERT_EQ(zelkfhe_mux(ev, a, b, nb, &m), 0);
    Save(zelkfhe_ciphertext_serialize, x, dir / Name("and", i));
    Save(zelkfhe_ciphertext_serialize, y, dir / Name("xor", i));
    Save(zelkfhe_ciphertext_serialize, m, dir / Name("xnor", i));
  }
}

void Decrypt(const fs::path& dir) {
  size_t ctx = 0, dec = 0;
  ASSERT_EQ(zelkfhe_context_new(ZELKFHE_PARAMS_PN10QP27, &ctx), 0);
  const size_t sk = Load(zelkfhe_secretkey_deserialize, ctx, dir / "client_secret.bin");
  ASSERT_EQ(zelkfhe_decryptor_new(ctx, sk, &dec), 0);
  for (int i = 0; i < 4; i++) {
    // The first element spells out the pair type, which lets the other two be plain braces.
    for (auto [name, want] : {std::pair<const char*, bool>{"and", kA[i] && kB[i]}, {"xor", kA[i] != kB[i]},
                              {"xnor", kA[i] == kB[i]}}) {
      // Starting from the opposite of the expected bit makes a call that stores nothing fail the
      // comparison.
      bool got = !want;
      ASSERT_EQ(zelkfhe_decrypt_bool(dec, Load(zelkfhe_ciphertext_deserialize, ctx, dir / Name(name, i)), &got), 0);
      EXPECT_EQ(got, want) << name << " " << i;
    }
  }
}

// One role, run in a child process by the driver below.
TEST(TwoProcessRole, Run) {
  const char* role = std::getenv(kRoleVar);
  const char* dir = std::getenv(kDirVar);
  // In an ordinary run of the whole binary the variables are unset, and this test skips itself.
  if (role == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as a child of TwoProcess.ClientServer";
  const std::string r = role;
  if (r == "client") {
    Client(dir);
  } else if (r == "server") {
    Server(dir);
  } else if (r == "decrypt") {
    Decrypt(dir);
  } else {
    FAIL() << "unknown role " << r;
  }
  // A skipped test also exits with status 0, so the marker is the evidence that the role's work
  // ran.
  if (!::testing::Test::HasFailure()) WriteFile(fs::path(dir) / ("done_" + r), {1});
}

// Runs this binary as a child in the given role; returns its exit status.
int RunRole(const std::string& role, const fs::path& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string s = *e;
    // rfind at position 0 is a prefix test. Inherited copies of the two variables are dropped so
    // that the child finds just the values added below.
    if (s.rfind(kRoleVar, 0) != 0 && s.rfind(kDirVar, 0) != 0) env.push_back(s);
  }
  env.push_back(std::string(kRoleVar) + "=" + role);
  env.push_back(std::string(kDirVar) + "=" + dir.string());
  std::vector<char*> envp;
  // These pointers refer into the strings of env, which must not change or grow until the spawn is
  // done.
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TwoProcessRole.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and is reported as -1, as is a failed spawn or
  // wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TwoProcess, ClientServer) {
  std::string tmpl = (fs::temp_directory_path() / "zelkfhe-two-process-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so tmpl holds the real directory name
  // afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  for (const char* role : {"client", "server", "decrypt"}) {
    EXPECT_EQ(RunRole(role, dir), 0) << role;
    EXPECT_TRUE(fs::exists(dir / (std::string("done_") + role))) << role;
    // Leaving the loop, rather than the test, still reaches the removal of the directory below.
    if (::testing::Test::HasFailure()) break;
  }
  fs::remove_all(dir);
}

}  // namespace
