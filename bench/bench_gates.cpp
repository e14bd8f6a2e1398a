// Bootstrapped gates per parameter set, single thread: median time of one
// AND, XOR, MUX and MAJORITY, of bootstrap-key generation, and the key size.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "boolgate/bootstrap_key.h"
#include "boolgate/decryptor.h"
#include "boolgate/encryptor.h"
#include "boolgate/evaluator.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"
#include "utils/cpu.h"

namespace zb = zelkfhe::boolgate;

namespace {

struct Setup {
  zb::Parameters params;
  zb::SecretKey sk;
  std::shared_ptr<const zb::BootstrapKey> bsk;
  std::unique_ptr<zb::Encryptor> enc;
  std::unique_ptr<zb::Evaluator> eval;
};

Setup& setup(int set) {
  static std::unique_ptr<Setup> s[2];
  static std::once_flag once[2];
  std::call_once(once[set], [set] {
    auto x = std::make_unique<Setup>();
    x->params = zb::NewParametersFromLiteral(zb::ParametersLiteralFromSet(set));
    zb::KeyGenerator kgen(x->params);
    x->sk = kgen.GenSecretKey();
    x->bsk = kgen.GenBootstrapKey(x->sk);
    x->enc = std::make_unique<zb::Encryptor>(x->params, x->sk);
    x->eval = zb::NewEvaluator(x->params, x->bsk);
    s[set] = std::move(x);
  });
  return *s[set];
}

enum class G { AND, XOR, MUX, MAJORITY };

void BM_Gate(benchmark::State& state, int set, G g) {
  Setup& s = setup(set);
  const zb::Ciphertext a = s.enc->Encrypt(true), b = s.enc->Encrypt(false), c = s.enc->Encrypt(true);
  zb::Ciphertext out = s.eval->NewCiphertext();
  for (auto _ : state) {
    switch (g) {
      case G::AND:
        s.eval->AND(a, b, out);
        break;
      case G::XOR:
        s.eval->XOR(a, b, out);
        break;
      case G::MUX:
        s.eval->MUX(a, b, c, out);
        break;
      case G::MAJORITY:
        s.eval->MAJORITY(a, b, c, out);
        break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// AND with the kernels forced to a lower SIMD level.
void BM_ANDAtLevel(benchmark::State& state, int set, zelkfhe::utils::SimdLevel lvl) {
  Setup& s = setup(set);
  const zelkfhe::utils::SimdLevel saved = zelkfhe::utils::ActiveSimdLevel();
  if (zelkfhe::utils::SetSimdLevel(lvl) != lvl) {
    zelkfhe::utils::SetSimdLevel(saved);
    state.SkipWithError("SIMD level not available");
    return;
  }
  const zb::Ciphertext a = s.enc->Encrypt(true), b = s.enc->Encrypt(false);
  zb::Ciphertext out = s.eval->NewCiphertext();
  for (auto _ : state) {
    s.eval->AND(a, b, out);
    benchmark::DoNotOptimize(out);
  }
  zelkfhe::utils::SetSimdLevel(saved);
}

void BM_BootstrapKeyGen(benchmark::State& state, int set) {
  Setup& s = setup(set);
  zb::KeyGenerator kgen(s.params);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto bsk = kgen.GenBootstrapKey(s.sk);
    bytes = bsk->SizeInBytes();
    benchmark::DoNotOptimize(bsk);
  }
  state.counters["key_bytes"] = static_cast<double>(bytes);
}

void registerAll() {
  const char* names[2] = {"PN10QP27", "PN11QP54"};
  for (int set = 0; set < 2; set++) {
    const std::string n = names[set];
    for (auto [gname, g] : {std::pair<const char*, G>{"AND", G::AND}, {"XOR", G::XOR}, {"MUX", G::MUX},
                            {"MAJORITY", G::MAJORITY}})
      benchmark::RegisterBenchmark((n + "/" + gname).c_str(), BM_Gate, set, g)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    for (auto [lname, lvl] : {std::pair<const char*, zelkfhe::utils::SimdLevel>{"scalar", zelkfhe::utils::SimdLevel::Scalar},
                              {"avx2", zelkfhe::utils::SimdLevel::AVX2}})
      benchmark::RegisterBenchmark((n + "/AND/" + lname).c_str(), BM_ANDAtLevel, set, lvl)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark((n + "/BootstrapKeyGen").c_str(), BM_BootstrapKeyGen, set)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
