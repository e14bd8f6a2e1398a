// One external product and one automorphism key switch for the two gate
// parameter sets, (N=1024, q=134215681, w=7) and (N=2048, the 58-bit prime
// q=288230376151388161, w=10), at each SIMD level. Both run in place on one
// accumulator, as blind rotation does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/rgsw/encryptor.h"
#include "core/rgsw/evaluator.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/evaluator.h"
#include "core/rlwe/keygenerator.h"
#include "ring/ntt.h"
#include "utils/cpu.h"

namespace {

using namespace zelkfhe;

// One parameter set: ring degree 2^logN, a single modulus q, and gadget digits of w bits.
struct Set {
  int logN;
  uint64_t q;
  int w;
};
const Set kSets[2] = {{10, 134215681, 7}, {11, 288230376151388161ULL, 10}};

// Everything the benchmarks of one set share. keys holds a Galois key for galEl alone, so an
// automorphism run on this fixture must use that element.
struct Fixture {
  rlwe::Parameters params;
  std::shared_ptr<const rlwe::SecretKey> sk;
  std::shared_ptr<rlwe::MemEvaluationKeySet> keys;
  rgsw::Ciphertext rgswKey;
  rlwe::Ciphertext ct;
  uint64_t galEl = 5;
};

// Builds the fixture of a set on first use and keeps it for the process, so key generation happens
// once per set and outside the timed loops. set indexes kSets and must be 0 or 1.
Fixture& Get(int set) {
  static std::unique_ptr<Fixture> f[2];
  if (!f[set]) {
    const Set& s = kSets[set];
    auto x = std::make_unique<Fixture>();
    rlwe::ParametersLiteral lit;
    lit.LogN = s.logN;
    lit.Q = {s.q};
    lit.NTTFlag = true;
    x->params = rlwe::NewParametersFromLiteral(lit);
    rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(x->params);
    x->sk = std::make_shared<const rlwe::SecretKey>(kgen.GenSecretKeyNew());
    rlwe::EvaluationKeyParameters ep;
    ep.BaseTwoDecomposition = s.w;
    std::vector<std::shared_ptr<const rlwe::GaloisKey>> gks = {
        std::make_shared<const rlwe::GaloisKey>(kgen.GenGaloisKeyNew(x->galEl, *x->sk, ep))};
    x->keys = rlwe::NewMemEvaluationKeySet(nullptr, gks);
    rgsw::Encryptor enc = rgsw::NewEncryptor(x->params, x->sk);
    rlwe::Plaintext pt = rlwe::NewPlaintext(x->params, 0);
    pt.Value.Coeffs[0][1] = 1;  // X
    // The polynomial is written in coefficient form and then transformed in place. The IsNTT flag
    // must be set along with it, so that it describes the form the values are now in.
    x->params.RingQ().NTT(pt.Value, pt.Value);
    pt.MetaData->IsNTT = true;
    x->rgswKey = rgsw::NewCiphertext(x->params, 0, -1, s.w);
    enc.Encrypt(pt, x->rgswKey);
    x->ct = enc.EncryptZeroNew(0);
    // Stored only once complete: an exception earlier leaves the slot empty, and the next call
    // builds it again.
    f[set] = std::move(x);
  }
  return *f[set];
}

// Does not stop the caller. After SkipWithError the timed loop runs zero times, and the caller
// goes on to set its label and restore the level.
void SetLevel(benchmark::State& state, int lvl) {
  const auto want = static_cast<utils::SimdLevel>(lvl);
  if (utils::SetSimdLevel(want) != want) state.SkipWithError("SIMD level not available");
}

void BM_ExternalProduct(benchmark::State& state) {
  SetLevel(state, static_cast<int>(state.range(1)));
  Fixture& f = Get(static_cast<int>(state.range(0)));
  rgsw::Evaluator eval(f.params);
  // Each product overwrites acc and feeds the next iteration. Working on a copy leaves the shared
  // ct as it was for the other runs.
  rlwe::Ciphertext acc = f.ct.CopyNew();
  for (auto _ : state) {
    eval.ExternalProduct(acc, f.rgswKey, acc);  // in place, as blind rotation does
    benchmark::DoNotOptimize(acc.Value[0].Coeffs[0].data());
  }
  // Reads the active level, so it has to come before the reset to the detected one.
  state.SetLabel(std::string(utils::String(utils::ActiveSimdLevel())) + " N=" + std::to_string(f.params.N()));
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

void BM_Automorphism(benchmark::State& state) {
  SetLevel(state, static_cast<int>(state.range(1)));
  Fixture& f = Get(static_cast<int>(state.range(0)));
  // Unlike the external product, this evaluator needs the key set, from which the key for galEl is
  // taken.
  rgsw::Evaluator eval(f.params, f.keys);
  rlwe::Ciphertext acc = f.ct.CopyNew();
  for (auto _ : state) {
    eval.Automorphism(acc, f.galEl, acc);
    benchmark::DoNotOptimize(acc.Value[0].Coeffs[0].data());
  }
  state.SetLabel(std::string(utils::String(utils::ActiveSimdLevel())) + " N=" + std::to_string(f.params.N()));
  utils::SetSimdLevel(utils::DetectedSimdLevel());
}

// Registers six runs, two sets by three levels. The first argument is read as range(0), the set,
// and the second as range(1), the level.
void Args(benchmark::internal::Benchmark* b) {
  for (int set = 0; set < 2; set++)
    for (int lvl = 0; lvl <= 2; lvl++) b->Args({set, lvl});
}

BENCHMARK(BM_ExternalProduct)->Apply(Args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Automorphism)->Apply(Args)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
