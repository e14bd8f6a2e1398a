// Misuse a careless or hostile caller can try through the C interface:
// one evaluator handle shared by many threads, readers given bytes after the
// object, and a bootstrap key without its key-switching key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "boolgate/serialization.h"
#include "capi/context.h"
#include "capi/registry.h"
#include "utils/wipe.h"
#include "zelkfhe.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Family {
  size_t ctx = 0, sk = 0, pk = 0, bsk = 0, enc = 0, dec = 0, ev = 0;
};

const Family& FamilyFor(int set) {
  static Family fam[2];
  static std::once_flag once[2];
  std::call_once(once[set], [set] {
    Family& f = fam[set];
    ASSERT_EQ(zelkfhe_context_new(set, &f.ctx), 0);
    ASSERT_EQ(zelkfhe_keygen_all(f.ctx, &f.sk, &f.pk, &f.bsk), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_pk(f.ctx, f.pk, &f.enc), 0);
    ASSERT_EQ(zelkfhe_decryptor_new(f.ctx, f.sk, &f.dec), 0);
    ASSERT_EQ(zelkfhe_evaluator_new(f.ctx, f.bsk, 0, &f.ev), 0);
  });
  return fam[set];
}

bool Dec(const Family& f, size_t ct) {
  bool b = false;
  EXPECT_EQ(zelkfhe_decrypt_bool(f.dec, ct, &b), 0);
  return b;
}

// Eight threads call gates on one evaluator handle at once (public-key
// inputs); every result must be right and every call must return 0.
TEST(CapiSharedEvaluator, EightThreadsOnOneHandle) {
  const Family& f = FamilyFor(0);
  constexpr int kThreads = 8;
  const int perThread = kSanitized ? 3 : 12;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++)
    th.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < perThread; i++) {
        const bool a = rng() & 1, b = rng() & 1, c = rng() & 1;
        size_t ca = 0, cb = 0, cc = 0, r = 0;
        if (zelkfhe_encrypt_bool(f.enc, a, &ca) != 0 || zelkfhe_encrypt_bool(f.enc, b, &cb) != 0 ||
            zelkfhe_encrypt_bool(f.enc, c, &cc) != 0) {
          failed++;
          continue;
        }
        int rc = 0;
        bool want = false;
        switch ((i + t) % 5) {
          case 0: rc = zelkfhe_and(f.ev, ca, cb, &r), want = a && b; break;
          case 1: rc = zelkfhe_xor(f.ev, ca, cb, &r), want = a != b; break;
          case 2: rc = zelkfhe_mux(f.ev, ca, cb, cc, &r), want = a ? b : c; break;
          case 3: rc = zelkfhe_majority(f.ev, ca, cb, cc, &r), want = (a + b + c) >= 2; break;
          default: rc = zelkfhe_not(f.ev, ca, &r), want = !a; break;
        }
        if (rc != 0) {
          failed++;
        } else {
          bool got = false;
          if (zelkfhe_decrypt_bool(f.dec, r, &got) != 0 || got != want) wrong++;
          zelkfhe_ciphertext_free(r);
        }
        zelkfhe_ciphertext_free(ca);
        zelkfhe_ciphertext_free(cb);
        zelkfhe_ciphertext_free(cc);
      }
    });
  for (auto& x : th) x.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

using SerializeFn = int (*)(size_t, uint8_t**, size_t*);
using DeserializeFn = int (*)(size_t, const uint8_t*, size_t, size_t*);

// The serialized bytes with 64 spare bytes of junk after them.
Bytes SerializeWithSpare(SerializeFn f, size_t h) {
  uint8_t* p = nullptr;
  size_t n = 0;
  EXPECT_EQ(f(h, &p, &n), 0);
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  for (int i = 0; i < 64; i++) b.push_back(static_cast<uint8_t>(0xA5 ^ i));
  return b;
}

// Every reader consumes exactly its input: the object reads back from its
// own bytes, and 1, 4, 16 or 64 bytes more give -7 and store nothing.
TEST(CapiReaders, AppendedBytesAreRefused) {
  struct Obj {
    const char* name;
    SerializeFn ser;
    DeserializeFn de;
    size_t Family::*handle;
  };
  const Obj objs[] = {
      {"ciphertext", zelkfhe_ciphertext_serialize, zelkfhe_ciphertext_deserialize, nullptr},
      {"secret key", zelkfhe_secretkey_serialize, zelkfhe_secretkey_deserialize, &Family::sk},
      {"public key", zelkfhe_publickey_serialize, zelkfhe_publickey_deserialize, &Family::pk},
      {"bootstrap key", zelkfhe_bootstrapkey_serialize, zelkfhe_bootstrapkey_deserialize, &Family::bsk},
  };
  for (int set = 0; set < 2; set++) {
    const Family& f = FamilyFor(set);
    size_t ct = 0;
    ASSERT_EQ(zelkfhe_encrypt_bool(f.enc, true, &ct), 0);
    for (const Obj& o : objs) {
      const bool bsk = o.handle == &Family::bsk;
      // The bootstrap key of set 1 is 400 MB: one appended length, and none
      // in sanitizer builds.
      if (bsk && set == 1 && kSanitized) continue;
      const Bytes b = SerializeWithSpare(o.ser, o.handle ? f.*o.handle : ct);
      const size_t n = b.size() - 64;
      size_t out = 0;
      ASSERT_EQ(o.de(f.ctx, b.data(), n, &out), 0) << o.name << " set " << set;
      if (o.handle == &Family::sk) {  // the key read back decrypts
        size_t dec = 0;
        ASSERT_EQ(zelkfhe_decryptor_new(f.ctx, out, &dec), 0);
        bool v = false;
        EXPECT_EQ(zelkfhe_decrypt_bool(dec, ct, &v), 0);
        EXPECT_TRUE(v);
        zelkfhe_decryptor_free(dec);
      }
      if (o.handle == nullptr)
        zelkfhe_ciphertext_free(out);
      else if (o.handle == &Family::sk)
        zelkfhe_secretkey_free(out);
      else if (o.handle == &Family::pk)
        zelkfhe_publickey_free(out);
      else
        zelkfhe_bootstrapkey_free(out);
      for (size_t extra : {1u, 4u, 16u, 64u}) {
        if (bsk && set == 1 && extra != 1) continue;
        size_t h = 12345;
        EXPECT_EQ(o.de(f.ctx, b.data(), n + extra, &h), ZELKFHE_ERR_DESERIALIZATION)
            << o.name << " set " << set << " +" << extra;
        EXPECT_EQ(h, 12345u) << o.name;
      }
    }
    zelkfhe_ciphertext_free(ct);
  }
}

// A bootstrap key whose key-switching key is absent cannot bootstrap: the
// reader refuses it (-7), and an evaluator is not made from one (-2).
TEST(CapiReaders, BootstrapKeyWithoutKeySwitchingKeyIsRefused) {
  using namespace zelkfhe;
  const Family& f = FamilyFor(0);
  std::shared_ptr<boolgate::BootstrapKey> full;
  ASSERT_EQ(capi::Resolve(f.bsk, capi::Kind::BootstrapKey, &full), 0);
  auto noKSK = std::make_shared<boolgate::BootstrapKey>(*full);
  noKSK->KSK = nullptr;
  const Bytes b = boolgate::MarshalBinary(*noKSK);
  ASSERT_EQ(b.back(), 0);  // the presence byte
  size_t h = 777;
  EXPECT_EQ(zelkfhe_bootstrapkey_deserialize(f.ctx, b.data(), b.size(), &h), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(h, 777u);
  // Such a key reaching the handle table another way.
  const size_t bh = capi::Store().put(capi::Kind::BootstrapKey, noKSK);
  size_t ev = 777;
  EXPECT_EQ(zelkfhe_evaluator_new(f.ctx, bh, 0, &ev), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ev, 777u);
  zelkfhe_bootstrapkey_free(bh);
  // The full key still makes a working evaluator.
  ASSERT_EQ(zelkfhe_evaluator_new(f.ctx, f.bsk, 0, &ev), 0);
  size_t t = 0, r = 0;
  ASSERT_EQ(zelkfhe_encrypt_bool(f.enc, true, &t), 0);
  ASSERT_EQ(zelkfhe_and(ev, t, t, &r), 0);
  EXPECT_TRUE(Dec(f, r));
  zelkfhe_ciphertext_free(t);
  zelkfhe_ciphertext_free(r);
  zelkfhe_evaluator_free(ev);
}

// Freeing the last handle of a secret key wipes both of its keys; a key
// still held by a decryptor stays intact until that goes too.
std::mutex gWipeMu;
std::vector<std::pair<const void*, size_t>> gWiped;
void observeWipe(const void* p, size_t n) {
  std::lock_guard<std::mutex> l(gWipeMu);
  gWiped.emplace_back(p, n);
}

TEST(CapiWipe, FreeingASecretKeyWipesBothKeys) {
  using namespace zelkfhe;
  const Family& f = FamilyFor(0);
  size_t sk = 0, dec = 0;
  ASSERT_EQ(zelkfhe_keygen_secret(f.ctx, &sk), 0);
  ASSERT_EQ(zelkfhe_decryptor_new(f.ctx, sk, &dec), 0);
  std::vector<std::pair<const void*, size_t>> rows[2];
  {
    std::shared_ptr<boolgate::SecretKey> k;
    ASSERT_EQ(capi::Resolve(sk, capi::Kind::SecretKey, &k), 0);
    for (int i = 0; i < 2; i++) {
      const rlwe::SecretKey& r = i == 0 ? *k->SKLWE : *k->SKBR;
      for (const ring::Row& row : r.Value.Q.Coeffs) rows[i].emplace_back(row.data(), row.size() * 8);
    }
  }
  auto seen = [](const std::vector<std::pair<const void*, size_t>>& want) {
    std::lock_guard<std::mutex> l(gWipeMu);
    for (const auto& r : want)
      if (std::find(gWiped.begin(), gWiped.end(), r) == gWiped.end()) return false;
    return true;
  };
  gWiped.clear();
  utils::SetWipeObserver(observeWipe);
  zelkfhe_secretkey_free(sk);
  const bool brWiped = seen(rows[1]), lweWipedEarly = seen(rows[0]);
  zelkfhe_decryptor_free(dec);  // the last holder of SKLWE
  const bool lweWiped = seen(rows[0]);
  utils::SetWipeObserver(nullptr);
  EXPECT_TRUE(brWiped);
  EXPECT_FALSE(lweWipedEarly);
  EXPECT_TRUE(lweWiped);
}

}  // namespace
