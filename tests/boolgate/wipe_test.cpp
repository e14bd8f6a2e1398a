// Secret material is wiped when released: the wipe routine itself, secret
// keys of both rings (the last copy wipes), and the scratch of public-key
// encryption and of key-switching-key generation. A wipe observer records
// every wiped range and checks it is zero at that moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "boolgate/fixture.h"
#include "core/rgsw/blindrot/keys.h"
#include "core/rlwe/keygenerator.h"
#include "utils/wipe.h"

namespace zelkfhe::boolgate {
namespace {

struct Wiped {
  const void* p;
  size_t n;
  bool zero;
};
std::mutex gMu;
std::vector<Wiped> gWiped;

void observe(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  const bool zero = std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
  std::lock_guard<std::mutex> l(gMu);
  gWiped.push_back({p, n, zero});
}

// Installs the observer for one test.
class Observe {
 public:
  Observe() {
    gWiped.clear();
    utils::SetWipeObserver(observe);
  }
  ~Observe() { utils::SetWipeObserver(nullptr); }
  std::vector<Wiped> take() {
    std::lock_guard<std::mutex> l(gMu);
    std::vector<Wiped> w;
    w.swap(gWiped);
    return w;
  }
};

struct Range {
  const void* p;
  size_t n;
};

std::vector<Range> rowsOf(const rlwe::SecretKey& sk) {
  std::vector<Range> r;
  for (const ring::Poly* q : {&sk.Value.Q, &sk.Value.P})
    for (const ring::Row& row : q->Coeffs) r.push_back({row.data(), row.size() * 8});
  return r;
}

bool wasWiped(const std::vector<Wiped>& w, const Range& r) {
  return std::any_of(w.begin(), w.end(), [&](const Wiped& x) { return x.p == r.p && x.n == r.n && x.zero; });
}

TEST(Wipe, RoutineZeroesExactlyTheRange) {
  Observe obs;
  std::vector<uint8_t> buf(64, 0xAB);
  utils::SecureWipe(std::span<uint8_t>(buf).subspan(8, 40));
  for (size_t i = 0; i < buf.size(); i++) EXPECT_EQ(buf[i], (i >= 8 && i < 48) ? 0 : 0xAB) << i;
  const auto w = obs.take();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].p, buf.data() + 8);
  EXPECT_EQ(w[0].n, 40u);
  EXPECT_TRUE(w[0].zero);
}

// Both keys of a scheme secret key: copies keep the rows alive and
// unwiped; releasing the last holder wipes every row.
TEST(Wipe, SecretKeysOfBothRingsOnRelease) {
  const Parameters params = NewParametersFromLiteral(ParametersLiteralFromSet(0));
  KeyGenerator kgen(params);
  Observe obs;
  SecretKey sk = kgen.GenSecretKey();
  std::vector<Range> rows = rowsOf(*sk.SKLWE);
  for (const Range& r : rowsOf(*sk.SKBR)) rows.push_back(r);
  ASSERT_EQ(rows.size(), 2u);
  obs.take();
  {
    rlwe::SecretKey copy = *sk.SKLWE;  // shares the rows
  }
  for (const Wiped& w : obs.take()) EXPECT_NE(w.p, rows[0].p) << "a copy wiped rows still in use";
  // The key still decrypts after the copy is gone.
  auto enc = std::make_unique<Encryptor>(params, sk);
  auto dec = std::make_unique<Decryptor>(params, sk);
  EXPECT_TRUE(dec->Decrypt(enc->Encrypt(true)));
  // The encryptor and decryptor hold the key too: only the last release wipes.
  // SKBR is wiped now, SKLWE only once they are gone too.
  sk = SecretKey();
  auto w = obs.take();
  for (const Wiped& x : w) EXPECT_NE(x.p, rows[0].p) << "wiped while the encryptor holds the key";
  EXPECT_TRUE(wasWiped(w, rows[1])) << "SKBR not wiped";
  enc.reset();
  dec.reset();
  w = obs.take();
  EXPECT_TRUE(wasWiped(w, rows[0])) << "SKLWE not wiped";
}

// Assignment over a key releases (and wipes) the old rows.
TEST(Wipe, SecretKeyAssignmentWipesTheOldRows) {
  const Parameters params = NewParametersFromLiteral(ParametersLiteralFromSet(0));
  const rlwe::KeyGenerator kg = rlwe::NewKeyGenerator(params.paramsLWE);
  Observe obs;
  rlwe::SecretKey a = kg.GenSecretKeyNew();
  const rlwe::SecretKey b = kg.GenSecretKeyNew();
  const std::vector<Range> old = rowsOf(a);
  obs.take();
  a = b;
  auto w = obs.take();
  for (const Range& r : old) EXPECT_TRUE(wasWiped(w, r));
  EXPECT_TRUE(a.Equal(b));
  const std::vector<Range> shared = rowsOf(b);
  a = kg.GenSecretKeyNew();  // b still holds the shared rows
  w = obs.take();
  for (const Range& r : shared) EXPECT_FALSE(wasWiped(w, r));
}

// Public-key encryption wipes its ephemeral key and errors; generating a
// key-switching key wipes the scratch copies of both keys.
TEST(Wipe, EncryptionAndKeyGenerationScratch) {
  auto& k = testing::Keys(0);
  Observe obs;
  const Ciphertext ct = k.penc->Encrypt(true);
  auto w = obs.take();
  const size_t rowLWE = static_cast<size_t>(k.params.N()) * 8, rowBR = static_cast<size_t>(k.params.NBR()) * 8;
  EXPECT_TRUE(std::any_of(w.begin(), w.end(), [&](const Wiped& x) { return x.n == rowLWE && x.zero; }));
  EXPECT_TRUE(k.dec->Decrypt(ct));

  const rlwe::KeyGenerator kg = rlwe::NewKeyGenerator(k.params.paramsBR);
  const rlwe::SecretKey img = LWEKeyImageInBRRing(k.params, *k.sk.SKLWE);
  obs.take();
  (void)kg.GenEvaluationKeyNew(*k.sk.SKBR, img, k.params.evkParams);
  w = obs.take();
  EXPECT_GE(std::count_if(w.begin(), w.end(), [&](const Wiped& x) { return x.n == rowBR && x.zero; }), 2);
}

// Blind-rotation key generation wipes its signed copy of the LWE key (N_LWE
// words of 8 bytes) and the row it was read from.
TEST(Wipe, BlindRotationKeyGenerationScratch) {
  auto& k = testing::Keys(0);
  Observe obs;
  (void)blindrot::GenEvaluationKeyNew(k.params.paramsBR, *k.sk.SKBR, k.params.paramsLWE, *k.sk.SKLWE,
                                      std::span<const rlwe::EvaluationKeyParameters>(&k.params.evkParams, 1));
  const auto w = obs.take();
  const size_t rowLWE = static_cast<size_t>(k.params.N()) * 8;
  EXPECT_GE(std::count_if(w.begin(), w.end(), [&](const Wiped& x) { return x.n == rowLWE && x.zero; }), 2);
}

}  // namespace
}  // namespace zelkfhe::boolgate
