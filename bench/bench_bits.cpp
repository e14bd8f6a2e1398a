// Key generation, bit encryption (secret and public key) and decryption of
// the gate scheme, per parameter set, single thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "boolgate/decryptor.h"
#include "boolgate/encryptor.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"

namespace zb = zelkfhe::boolgate;

namespace {

// Times one operation per case on fixtures shared by all cases of a parameter set. Each body
// fetches its set's fixture and builds any encryptor or decryptor before the loop, so setup stays
// out of the measured time. The set index travels from registration through the body to the
// fixture cache.
struct Family {
  zb::Parameters params;
  std::unique_ptr<zb::KeyGenerator> kgen;
  zb::SecretKey sk;
  zb::PublicKey pk;
};

// Builds a set's keys on first request and keeps them until exit, so a filtered run pays only for
// the sets it touches. The index must be 0 to 2 and is not checked; the test takes no lock, so
// calls must come from one thread.
Family& family(int set) {
  static std::unique_ptr<Family> f[3];
  if (!f[set]) {
    auto x = std::make_unique<Family>();
    x->params = zb::NewParametersFromLiteral(zb::ParametersLiteralFromSet(set));
    x->kgen = std::make_unique<zb::KeyGenerator>(x->params);
    std::tie(x->sk, x->pk) = x->kgen->GenKeyPair();
    // Stored last: if key generation throws, the slot stays empty and the next call starts over.
    f[set] = std::move(x);
  }
  return *f[set];
}

void BM_GenSecretKey(benchmark::State& state, int set) {
  Family& f = family(set);
  for (auto _ : state) benchmark::DoNotOptimize(f.kgen->GenSecretKey());
}

void BM_GenPublicKey(benchmark::State& state, int set) {
  Family& f = family(set);
  // Reuses the cached secret key, so its generation is not counted here.
  for (auto _ : state) benchmark::DoNotOptimize(f.kgen->GenPublicKey(f.sk));
}

void BM_EncryptSecretKey(benchmark::State& state, int set) {
  Family& f = family(set);
  zb::Encryptor enc(f.params, f.sk);
  bool v = false;
  // The bit flips before each call (true, false, true, ...), so both values are timed about
  // equally.
  for (auto _ : state) benchmark::DoNotOptimize(enc.Encrypt(v = !v));
}

void BM_EncryptPublicKey(benchmark::State& state, int set) {
  Family& f = family(set);
  zb::BitwisePublicEncryptor enc(f.params, f.pk);
  bool v = false;
  for (auto _ : state) benchmark::DoNotOptimize(enc.Encrypt(v = !v));
}

void BM_Decrypt(benchmark::State& state, int set) {
  Family& f = family(set);
  zb::Encryptor enc(f.params, f.sk);
  zb::Decryptor dec(f.params, f.sk);
  // Encrypted once up front; every iteration decrypts this same ciphertext.
  const zb::Ciphertext ct = enc.Encrypt(true);
  for (auto _ : state) benchmark::DoNotOptimize(dec.Decrypt(ct));
}

void registerAll() {
  // Position is the set index, so reordering these would mislabel results.
  const char* names[3] = {"PN10QP27", "PN11QP54", "S128F64"};
  for (int set = 0; set < 3; set++) {
    const std::string n = names[set];
    benchmark::RegisterBenchmark((n + "/GenSecretKey").c_str(), BM_GenSecretKey, set)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/GenPublicKey").c_str(), BM_GenPublicKey, set)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/EncryptBit/secret-key").c_str(), BM_EncryptSecretKey, set)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/EncryptBit/public-key").c_str(), BM_EncryptPublicKey, set)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((n + "/DecryptBit").c_str(), BM_Decrypt, set)->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must precede the run, which sees only cases already registered.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
