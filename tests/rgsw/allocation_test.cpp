// The hot paths allocate nothing in steady state: the external product (both
// base-2 paths) and the automorphism key switch, in place as blind rotation
// runs them. Counts every global operator new of this test binary.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/rgsw/encryptor.h"
#include "core/rgsw/evaluator.h"
#include "rgsw/test_util.h"

// The replacement operators below pair malloc with free; GCC cannot see that
// through the replaced global operators and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zelkfhe {
namespace {

TEST(Allocation, ExternalProductAndAutomorphismAllocateNothing) {
  for (const testutil::ParamCase& c : {testutil::Cases()[0], testutil::Cases()[1], testutil::Cases()[3], testutil::Cases()[5]}) {
    rlwe::Parameters params = testutil::MakeParams(c);
    rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(params);
    auto sk = testutil::Share(kgen.GenSecretKeyNew());
    rgsw::Encryptor enc = rgsw::NewEncryptor(params, sk);
    std::vector<std::shared_ptr<const rlwe::GaloisKey>> gks = {
        std::make_shared<const rlwe::GaloisKey>(kgen.GenGaloisKeyNew(5, *sk, testutil::EvkParams(c.base2)))};
    rgsw::Evaluator eval(params, rlwe::NewMemEvaluationKeySet(nullptr, gks));
    const int L = params.MaxLevelQ();
    rlwe::Plaintext pt = rlwe::NewPlaintext(params, L);
    for (auto& r : pt.Value.Coeffs) r[1] = 1;
    params.RingQ().NTT(pt.Value, pt.Value);
    pt.MetaData->IsNTT = true;
    rgsw::Ciphertext key = rgsw::NewCiphertext(params, L, params.MaxLevelP(), c.base2);
    enc.Encrypt(pt, key);
    rlwe::Ciphertext acc = enc.EncryptZeroNew(L);
    eval.ExternalProduct(acc, key, acc);  // warm-up: workspaces reach their size
    eval.Automorphism(acc, 5, acc);
    long before = gAllocations.load();
    for (int i = 0; i < 4; i++) eval.ExternalProduct(acc, key, acc);
    EXPECT_EQ(gAllocations.load() - before, 0) << c.name << " external product";
    before = gAllocations.load();
    for (int i = 0; i < 4; i++) eval.Automorphism(acc, 5, acc);
    EXPECT_EQ(gAllocations.load() - before, 0) << c.name << " automorphism";
  }
}

// The gate's final key switch: N 2048 -> 1024 (large to small).
TEST(Allocation, RingDegreeSwitchAllocatesNothing) {
  const std::vector<uint64_t> q = {288230376151388161ULL};
  rlwe::Parameters pLarge = testutil::MakeParams(11, q);
  rlwe::Parameters pSmall = testutil::MakeParams(10, q);
  rlwe::KeyGenerator kgen = rlwe::NewKeyGenerator(pLarge);
  rlwe::SecretKey sk = kgen.GenSecretKeyNew();
  rlwe::EvaluationKey evk = kgen.GenEvaluationKeyNew(sk, kgen.GenSecretKeyNew(), testutil::EvkParams(10));
  rlwe::Evaluator eval(pLarge);
  rlwe::Ciphertext in = rlwe::NewEncryptor(pLarge, testutil::Share(sk)).EncryptZeroNew(0);
  rlwe::Ciphertext out = rlwe::NewCiphertext(pSmall, 1, 0);
  eval.ApplyEvaluationKey(in, evk, out);
  const long before = gAllocations.load();
  for (int i = 0; i < 3; i++) eval.ApplyEvaluationKey(in, evk, out);
  EXPECT_EQ(gAllocations.load() - before, 0);
}

}  // namespace
}  // namespace zelkfhe
