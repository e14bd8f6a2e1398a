// Keys of both parameter sets, built once per test process and shared by
// every test (bootstrap-key generation is the costly step).
#pragma once

#include <memory>
#include <mutex>

#include "boolgate/bootstrap_key.h"
#include "boolgate/decryptor.h"
#include "boolgate/encryptor.h"
#include "boolgate/evaluator.h"
#include "boolgate/keys.h"
#include "boolgate/parameters.h"

namespace zelkfhe::boolgate::testing {

struct GateKeys {
  Parameters params;
  SecretKey sk;
  PublicKey pk;
  std::shared_ptr<const BootstrapKey> bsk;
  std::unique_ptr<Encryptor> enc;
  std::unique_ptr<BitwisePublicEncryptor> penc;
  std::unique_ptr<Decryptor> dec;
  std::unique_ptr<Evaluator> eval;
};

// The set number indexes both static arrays with no range check, so it must be 0, 1 or 2.
// Concurrent first calls wait on the same flag, and the returned reference stays valid until
// static objects are destroyed at exit.
inline GateKeys& Keys(int set) {
  static std::unique_ptr<GateKeys> keys[3];
  static std::once_flag once[3];
  std::call_once(once[set], [set] {
    auto k = std::make_unique<GateKeys>();
    k->params = NewParametersFromLiteral(ParametersLiteralFromSet(set));
    KeyGenerator kgen(k->params);
    auto [sk, pk] = kgen.GenKeyPair();
    k->sk = sk;
    k->pk = pk;
    // Must come from the same secret key that enc and dec receive below, or gate outputs would not
    // decrypt.
    k->bsk = kgen.GenBootstrapKey(sk);
    k->enc = std::make_unique<Encryptor>(k->params, sk);
    k->penc = std::make_unique<BitwisePublicEncryptor>(k->params, pk);
    k->dec = std::make_unique<Decryptor>(k->params, sk);
    k->eval = NewEvaluator(k->params, k->bsk);
    // Stored last: if a step above throws, the flag stays unset and the next call builds again.
    keys[set] = std::move(k);
  });
  return *keys[set];
}

}  // namespace zelkfhe::boolgate::testing
