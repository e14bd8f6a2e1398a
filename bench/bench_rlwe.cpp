// Key generation, encryption and decryption of the RLWE core at the two ring
// shapes of the gate scheme's blind-rotation rings.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/rlwe/decryptor.h"
#include "core/rlwe/encryptor.h"
#include "core/rlwe/keygenerator.h"
#include "core/rlwe/parameters.h"

namespace {

using namespace zelkfhe::rlwe;

// Set 0 gives the small ring, and any other value the large one. Each prime is 1 mod 2N, as the
// negacyclic NTT requires: 134215680 = 65535 x 2048 for N = 1024.
Parameters params(int set) {
  ParametersLiteral lit;
  lit.LogN = set == 0 ? 10 : 11;
  lit.Q = {set == 0 ? 134215681ull : 288230376151388161ull};
  lit.NTTFlag = true;
  return NewParametersFromLiteral(lit);
}

// The key is allocated once and overwritten in each iteration, so allocating it is not part of the
// time.
void BM_GenSecretKey(benchmark::State& st) {
  Parameters p = params(static_cast<int>(st.range(0)));
  KeyGenerator kg = NewKeyGenerator(p);
  SecretKey sk = NewSecretKey(p);
  for (auto _ : st) {
    kg.GenSecretKey(sk);
    benchmark::DoNotOptimize(sk.Value.Q.Coeffs[0][0]);
  }
}

// One secret key serves the whole run, and only deriving the public key from it is timed.
void BM_GenPublicKey(benchmark::State& st) {
  Parameters p = params(static_cast<int>(st.range(0)));
  KeyGenerator kg = NewKeyGenerator(p);
  SecretKey sk = kg.GenSecretKeyNew();
  PublicKey pk = NewPublicKey(p);
  for (auto _ : st) {
    kg.GenPublicKey(sk, pk);
    benchmark::DoNotOptimize(pk.Value[0].Q.Coeffs[0][0]);
  }
}

void BM_Encrypt(benchmark::State& st) {
  Parameters p = params(static_cast<int>(st.range(0)));
  KeyGenerator kg = NewKeyGenerator(p);
  auto [sk, pk] = kg.GenKeyPairNew();
  // The second argument selects the encryption path: 0 encrypts under the secret key, anything
  // else under the public key. Both keys are generated in either case, before timing starts.
  Encryptor enc = st.range(1) == 0 ? NewEncryptor(p, std::make_shared<const SecretKey>(sk))
                                   : NewEncryptor(p, std::make_shared<const PublicKey>(pk));
  Plaintext pt = NewPlaintext(p);
  Ciphertext ct = NewCiphertext(p, 1);
  for (auto _ : st) {
    enc.Encrypt(pt, ct);
    benchmark::DoNotOptimize(ct.Value[0].Coeffs[0][0]);
  }
}

// Encryptor and decryptor share one secret key. A single encryption of zero is made up front and
// decrypted again in each iteration into the same plaintext.
void BM_Decrypt(benchmark::State& st) {
  Parameters p = params(static_cast<int>(st.range(0)));
  KeyGenerator kg = NewKeyGenerator(p);
  auto sk = std::make_shared<const SecretKey>(kg.GenSecretKeyNew());
  Ciphertext ct = NewEncryptor(p, sk).EncryptZeroNew(0);
  Decryptor dec = NewDecryptor(p, sk);
  Plaintext pt = NewPlaintext(p);
  for (auto _ : st) {
    dec.Decrypt(ct, pt);
    benchmark::DoNotOptimize(pt.Value.Coeffs[0][0]);
  }
}

}  // namespace

// Argument 0: set (0: N=1024, 27-bit q; 1: N=2048, 58-bit q).
BENCHMARK(BM_GenSecretKey)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// The single argument is the set number, as above.
BENCHMARK(BM_GenPublicKey)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// Second argument: 0 secret key, 1 public key.
BENCHMARK(BM_Encrypt)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
