// The keys of parameter set 0 built once per benchmark process, and the
// single-thread AND time that parallel runs are compared against (shared by
// bench_circuit and bench_words).
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "boolgate/bootstrap_key.h"
#include "boolgate/encryptor.h"
#include "boolgate/evaluator.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"

namespace zelkfhe::bench {

struct GateSetup {
  boolgate::Parameters params;
  boolgate::SecretKey sk;
  std::shared_ptr<const boolgate::BootstrapKey> bsk;
  std::unique_ptr<boolgate::Encryptor> enc;
};

inline GateSetup& SetupOfSet0() {
  static std::unique_ptr<GateSetup> s;
  static std::once_flag once;
  std::call_once(once, [] {
    auto x = std::make_unique<GateSetup>();
    x->params = boolgate::NewParametersFromLiteral(boolgate::ParametersLiteralFromSet(0));
    boolgate::KeyGenerator kgen(x->params);
    x->sk = kgen.GenSecretKey();
    x->bsk = kgen.GenBootstrapKey(x->sk);
    x->enc = std::make_unique<boolgate::Encryptor>(x->params, x->sk);
    s = std::move(x);
  });
  return *s;
}

// Median of `repeats` single-thread ANDs (after one to warm), in seconds.
inline double SingleGateSeconds(int repeats) {
  GateSetup& s = SetupOfSet0();
  auto ev = boolgate::NewEvaluator(s.params, s.bsk);
  boolgate::Ciphertext a = s.enc->Encrypt(true), b = s.enc->Encrypt(false), out = ev->NewCiphertext();
  ev->AND(a, b, out);
  std::vector<double> t;
  for (int i = 0; i < repeats; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    ev->AND(a, b, out);
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace zelkfhe::bench
