// Misuse a careless or hostile caller can try through the C interface:
// one evaluator handle shared by many threads, readers given bytes after the
// object, a bootstrap key without its key-switching key, and a circuit run
// the system refuses threads or memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "one_cpu.h"
#include "boolgate/serialization.h"
#include "capi/context.h"
#include "capi/registry.h"
#include "utils/wipe.h"
#include "zelkfhe.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces the sanitizers by macros and Clang through __has_feature. That test sits in a
// nested #if because a preprocessor without __has_feature could not parse it on the same line. The
// constant shortens the slow tests and skips the one that limits address space.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The handles of one parameter set, 0 until made. The reader test also selects its keys by
// pointers to these members.
struct Family {
  size_t ctx = 0, sk = 0, pk = 0, bsk = 0, enc = 0, dec = 0, ev = 0;
};

// Makes the keys of a set on first use and hands the same handles to every later test, because key
// generation is costly. The set indexes two-element arrays, so it must be 0 or 1. Tests must not
// free these handles, as others still use them.
const Family& FamilyFor(int set) {
  static Family fam[2];
  static std::once_flag once[2];
  // The ASSERT macros return without a value, so they need the void lambda and could not stand
  // directly in a function that returns a reference.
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
  // The workers only count their errors; the totals are compared once, after all of them have been
  // joined.
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++)
    th.emplace_back([&, t] {
      // Each thread has its own generator with a fixed seed, so the inputs differ between threads
      // but repeat from run to run.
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
        // Adding t makes the threads run different gates side by side: at i = 0, threads 0 to 7
        // take cases 0, 1, 2, 3, 4, 0, 1, 2. So even the three rounds of a sanitizer build cover
        // all five cases.
        switch ((i + t) % 5) {
          case 0: rc = zelkfhe_and(f.ev, ca, cb, &r), want = a && b; break;
          case 1: rc = zelkfhe_xor(f.ev, ca, cb, &r), want = a != b; break;
          case 2: rc = zelkfhe_mux(f.ev, ca, cb, cc, &r), want = a ? b : c; break;
          case 3: rc = zelkfhe_majority(f.ev, ca, cb, cc, &r), want = (a + b + c) >= 2; break;
          default: rc = zelkfhe_not(f.ev, ca, &r), want = !a; break;
        }
        // r is a ciphertext only when the gate succeeded, so it is decrypted and freed in the
        // other branch alone.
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
  // The bytes belong to the library and go back through zelkfhe_bytes_free, so they are copied
  // first.
  Bytes b(p, p + n);
  zelkfhe_bytes_free(p);
  // i is below 64 and leaves the top two bits of 0xA5 as they are, so every spare byte lies in
  // 0x80 to 0xBF. None is zero, which could pass for padding.
  for (int i = 0; i < 64; i++) b.push_back(static_cast<uint8_t>(0xA5 ^ i));
  return b;
}

// Every reader consumes exactly its input: the object reads back from its
// own bytes, and 1, 4, 16 or 64 bytes more give -7 and store nothing.
TEST(CapiReaders, AppendedBytesAreRefused) {
  // One row per reader. A null handle member marks the ciphertext, which is not part of Family and
  // is encrypted afresh for each set.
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
      // The length of the object itself, without the 64 spare bytes. The buffer really holds those
      // bytes, so the longer lengths tried below stay inside it.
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
        // An arbitrary value that must survive the refused call, which shows that no handle was
        // stored.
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
  // A copy of the key object, so clearing KSK here leaves the key behind f.bsk complete. That key
  // is needed again at the end of this test and in later ones.
  auto noKSK = std::make_shared<boolgate::BootstrapKey>(*full);
  noKSK->KSK = nullptr;
  const Bytes enveloped = boolgate::MarshalBinary(*noKSK);
  const Bytes b(enveloped.begin() + 32, enveloped.end() - 32);  // the earlier format: no checksum
  // Confirms that the cut above ended at the right place, so that the reader refuses the absent
  // key and not a badly sliced buffer.
  ASSERT_EQ(b.back(), 0);  // the presence byte
  size_t h = 777;
  EXPECT_EQ(zelkfhe_bootstrapkey_deserialize(f.ctx, b.data(), b.size(), &h), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(h, 777u);
  // Such a key reaching the handle table another way.
  const size_t bh = capi::Store().put(capi::Kind::BootstrapKey, noKSK);
  size_t ev = 777;
  // The handle was put straight into the store and never passed the reader's check, so the
  // evaluator has to look for the missing key itself.
  EXPECT_EQ(zelkfhe_evaluator_new(f.ctx, bh, 0, &ev), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ev, 777u);
  zelkfhe_bootstrapkey_free(bh);
  // The full key still makes a working evaluator.
  ASSERT_EQ(zelkfhe_evaluator_new(f.ctx, f.bsk, 0, &ev), 0);
  // The same ciphertext serves as both inputs, so the AND of true with itself must decrypt to
  // true.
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
// The address and byte length of each wipe reported. The addresses are only compared and never
// read, since the memory may be gone by then.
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
  // Index 0 holds the rows of SKLWE, which the decryptor shares, and index 1 those of SKBR. They
  // are noted while the key is alive, because it can't be resolved once its handle is freed.
  std::vector<std::pair<const void*, size_t>> rows[2];
  {
    // This pointer keeps the key alive, so it lives in an inner block that ends before the handle
    // is freed. Held any longer, it would delay the wipe the test waits for.
    std::shared_ptr<boolgate::SecretKey> k;
    ASSERT_EQ(capi::Resolve(sk, capi::Kind::SecretKey, &k), 0);
    for (int i = 0; i < 2; i++) {
      const rlwe::SecretKey& r = i == 0 ? *k->SKLWE : *k->SKBR;
      // Lengths are noted in bytes, 8 for each coefficient, because the pair must equal exactly
      // what the observer is given.
      for (const ring::Row& row : r.Value.Q.Coeffs) rows[i].emplace_back(row.data(), row.size() * 8);
    }
  }
  // True only if every row of the key was reported with the same address and length; a partial
  // wipe does not count.
  auto seen = [](const std::vector<std::pair<const void*, size_t>>& want) {
    std::lock_guard<std::mutex> l(gWipeMu);
    for (const auto& r : want)
      if (std::find(gWiped.begin(), gWiped.end(), r) == gWiped.end()) return false;
    return true;
  };
  // Emptied before the observer is installed, so wipes from earlier work can't be taken for those
  // of this key.
  gWiped.clear();
  utils::SetWipeObserver(observeWipe);
  zelkfhe_secretkey_free(sk);
  // Both are read between the two frees: SKBR must be gone by now, while SKLWE must still be whole
  // for the decryptor.
  const bool brWiped = seen(rows[1]), lweWipedEarly = seen(rows[0]);
  zelkfhe_decryptor_free(dec);  // the last holder of SKLWE
  const bool lweWiped = seen(rows[0]);
  // Removed before the checks, so that wipes in later tests are no longer recorded.
  utils::SetWipeObserver(nullptr);
  EXPECT_TRUE(brWiped);
  EXPECT_FALSE(lweWipedEarly);
  EXPECT_TRUE(lweWiped);
}

// Every failing call leaves a text of its own on the calling thread, also
// the early refusals made before any work (null pointers, dead or foreign
// handles, bad counts): a table of one or more failures per C function, each
// run right after a failure with a known, different text.
TEST(CapiLastError, EveryFailureLeavesItsOwnText) {
  const Family& f = FamilyFor(0);
  size_t bit = 0, byte = 0, dead = 0, circ = 0;
  ASSERT_EQ(zelkfhe_encrypt_bool(f.enc, true, &bit), 0);
  ASSERT_EQ(zelkfhe_encrypt_byte(f.enc, 0x5a, &byte), 0);
  // A handle that was valid once and has been freed, used below wherever a case needs a dead one.
  ASSERT_EQ(zelkfhe_ciphertext_clone(bit, &dead), 0);
  zelkfhe_ciphertext_free(dead);
  // One AND gate on three wires: two inputs of one bit each and one output bit. The index and
  // count errors below are measured against it.
  const std::string small = "1 3\n2 1 1\n1 1\n2 1 0 1 2 AND\n";
  ASSERT_EQ(zelkfhe_circuit_parse(small.data(), small.size(), &circ), 0);
  uint8_t* p = nullptr;
  size_t n = 0, o = 0, o8[8] = {};
  int i1 = 0, i2 = 0;
  uint64_t u1 = 0, u2 = 0;
  uint32_t w = 0, owner[1] = {0}, in3[3] = {};
  bool b = false;
  uint8_t v = 0;
  // Only the last bit is dead, so the call must check all eight and not just the first.
  const size_t bits8[8] = {bit, bit, bit, bit, bit, bit, bit, dead};
  const size_t two[2] = {bit, bit};
  // The widths add up to 1 while two ciphertexts are passed with them.
  const uint32_t width1[1] = {1};
  const uint8_t junk[16] = {1, 2, 3};
  // The same circuit, except that its gate reads wire 9 where only wires 0 to 2 exist.
  const std::string bad = "1 3\n2 1 1\n1 1\n2 1 0 9 2 AND\n";
  // The C functions differ in their parameters, so each failing call is wrapped to take none and
  // return its code.
  struct Case {
    const char* name;
    std::function<int()> call;
  };
  // The lambdas capture by reference and share the output variables above, so they must run one
  // after another and inside this test. Handles go to o, which the loop clears and checks for each
  // case.
  const std::vector<Case> cases = {
      {"context_new set", [&] { return zelkfhe_context_new(7, &o); }},
      {"context_new null", [&] { return zelkfhe_context_new(0, nullptr); }},
      {"context_params", [&] { return zelkfhe_context_params(dead, &i1, &i2, &u1, &u2); }},
      {"keygen_secret", [&] { return zelkfhe_keygen_secret(f.sk, &o); }},
      {"keygen_public", [&] { return zelkfhe_keygen_public(f.ctx, f.pk, &o); }},
      {"keygen_bootstrap", [&] { return zelkfhe_keygen_bootstrap(f.ctx, dead, &o); }},
      {"keygen_all", [&] { return zelkfhe_keygen_all(f.ctx, nullptr, &o, &o); }},
      {"encryptor_new_sk", [&] { return zelkfhe_encryptor_new_sk(f.ctx, f.pk, &o); }},
      {"encryptor_new_pk", [&] { return zelkfhe_encryptor_new_pk(f.ctx, f.sk, &o); }},
      {"decryptor_new", [&] { return zelkfhe_decryptor_new(dead, f.sk, &o); }},
      {"evaluator_new", [&] { return zelkfhe_evaluator_new(f.ctx, f.pk, 0, &o); }},
      {"encrypt_bool", [&] { return zelkfhe_encrypt_bool(f.dec, true, &o); }},
      {"encrypt_byte", [&] { return zelkfhe_encrypt_byte(f.enc, 1, nullptr); }},
      {"decrypt_bool", [&] { return zelkfhe_decrypt_bool(f.dec, byte, &b); }},
      {"decrypt_byte", [&] { return zelkfhe_decrypt_byte(f.dec, bit, &v); }},
      {"ciphertext_clone", [&] { return zelkfhe_ciphertext_clone(dead, &o); }},
      {"byte_ciphertext_bit", [&] { return zelkfhe_byte_ciphertext_bit(bit, 0, &o); }},
      {"byte_ciphertext_from_bits", [&] { return zelkfhe_byte_ciphertext_from_bits(bits8, &o); }},
      {"byte_ciphertext_clone", [&] { return zelkfhe_byte_ciphertext_clone(bit, &o); }},
      {"byte_ciphertext_serialize", [&] { return zelkfhe_byte_ciphertext_serialize(dead, &p, &n); }},
      {"byte_ciphertext_deserialize", [&] { return zelkfhe_byte_ciphertext_deserialize(f.ctx, junk, 16, &o); }},
      {"not", [&] { return zelkfhe_not(f.ev, byte, &o); }},
      {"and", [&] { return zelkfhe_and(f.ev, bit, dead, &o); }},
      {"or", [&] { return zelkfhe_or(f.enc, bit, bit, &o); }},
      {"xor", [&] { return zelkfhe_xor(f.ev, bit, bit, nullptr); }},
      {"nand", [&] { return zelkfhe_nand(f.ev, byte, bit, &o); }},
      {"nor", [&] { return zelkfhe_nor(0, bit, bit, &o); }},
      {"xnor", [&] { return zelkfhe_xnor(f.ev, bit, f.sk, &o); }},
      {"mux", [&] { return zelkfhe_mux(f.ev, bit, bit, dead, &o); }},
      {"and3", [&] { return zelkfhe_and3(f.ev, bit, bit, byte, &o); }},
      {"or3", [&] { return zelkfhe_or3(f.ev, dead, bit, bit, &o); }},
      {"majority", [&] { return zelkfhe_majority(f.ev, bit, bit, bit, nullptr); }},
      {"secretkey_serialize", [&] { return zelkfhe_secretkey_serialize(f.pk, &p, &n); }},
      {"ciphertext_serialize", [&] { return zelkfhe_ciphertext_serialize(byte, &p, &n); }},
      {"publickey_serialize", [&] { return zelkfhe_publickey_serialize(dead, &p, &n); }},
      {"bootstrapkey_serialize", [&] { return zelkfhe_bootstrapkey_serialize(f.bsk, nullptr, &n); }},
      {"secretkey_deserialize", [&] { return zelkfhe_secretkey_deserialize(f.ctx, junk, 16, &o); }},
      {"publickey_deserialize", [&] { return zelkfhe_publickey_deserialize(f.sk, junk, 16, &o); }},
      {"bootstrapkey_deserialize", [&] { return zelkfhe_bootstrapkey_deserialize(f.ctx, nullptr, 4, &o); }},
      {"ciphertext_deserialize", [&] { return zelkfhe_ciphertext_deserialize(f.ctx, junk, 0, &o); }},
      {"vector_serialize", [&] { return zelkfhe_vector_serialize(two, 2, width1, 1, &p, &n); }},
      {"vector_info", [&] { return zelkfhe_vector_info(junk, 16, &i1, &o, &n); }},
      {"vector_deserialize", [&] { return zelkfhe_vector_deserialize(f.ctx, junk, 16, o8, 8, &w, 1); }},
      {"circuit_parse", [&] { return zelkfhe_circuit_parse(bad.data(), bad.size(), &o); }},
      {"circuit_parse null", [&] { return zelkfhe_circuit_parse(nullptr, 3, &o); }},
      {"circuit_describe", [&] { return zelkfhe_circuit_describe(bit, &n, &n, &n, &n, &n, &n); }},
      {"circuit_input_width", [&] { return zelkfhe_circuit_input_width(circ, 5, &w); }},
      {"circuit_output_width", [&] { return zelkfhe_circuit_output_width(circ, 1, &w); }},
      {"circuit_gate", [&] { return zelkfhe_circuit_gate(circ, 9, &i1, in3, &w, &w); }},
      {"circuit_wires", [&] { return zelkfhe_circuit_wires(dead, &n, &n, &n); }},
      {"circuit_eval count", [&] { return zelkfhe_circuit_eval(f.bsk, circ, two, 1, o8, 1, 1, nullptr, nullptr); }},
      {"circuit_eval key", [&] { return zelkfhe_circuit_eval(f.pk, circ, two, 2, o8, 1, 1, nullptr, nullptr); }},
      {"run_start", [&] {
         // The owner table is announced as 4 entries for a circuit of one gate. The array has a
         // single element, so the count must be refused before the entries are read.
         return zelkfhe_run_start(f.bsk, circ, owner, 4, 0, two, 2, 1, nullptr, nullptr, &o);
       }},
      {"run_supply", [&] { return zelkfhe_run_supply(bit, 0, bit); }},
      {"run_progress", [&] { return zelkfhe_run_progress(dead, &u1, &u2); }},
      {"run_wait", [&] { return zelkfhe_run_wait(circ, o8, 1); }},
      {"run_cancel", [&] { return zelkfhe_run_cancel(0); }},
      {"circuit_partition owner", [&] { return zelkfhe_circuit_partition(circ, 2, nullptr, 1); }},
      {"circuit_partition parts", [&] { return zelkfhe_circuit_partition(circ, 0, owner, 1); }},
      {"circuit_partition count", [&] { return zelkfhe_circuit_partition(circ, 2, owner, 4); }},
  };
  // The exact text of the failure provoked before each case. A call that fails without setting a
  // message of its own leaves this one behind and is caught by the comparison.
  const std::string sentinel = "bit index 77 is not in 0..7";
  for (const Case& c : cases) {
    ASSERT_EQ(zelkfhe_byte_ciphertext_bit(byte, 77, &o), ZELKFHE_ERR_OUT_OF_RANGE);
    ASSERT_EQ(std::string(zelkfhe_last_error_message()), sentinel);
    // Cleared after the provoked failure and before the call, so a value other than 0 afterwards
    // can only come from the call under test.
    o = 0;
    const int rc = c.call();
    // EXPECT and not ASSERT, so one bad function does not hide the rest of the table.
    EXPECT_NE(rc, 0) << c.name;
    const std::string text = zelkfhe_last_error_message();
    EXPECT_FALSE(text.empty()) << c.name;
    EXPECT_NE(text, sentinel) << c.name << " (code " << rc << ") left the text of the failure before it";
    EXPECT_EQ(o, 0u) << c.name << " stored a handle";
  }
  zelkfhe_circuit_free(circ);
  zelkfhe_ciphertext_free(byte);
  zelkfhe_ciphertext_free(bit);
}

// Sixteen independent ANDs of eight input bits.
std::string SixteenAnds() {
  // The header for 16 gates and 24 wires: one 8-bit input on wires 0 to 7 and one 16-bit output on
  // wires 8 to 23. No gate reads another's output, so all of them can run at once.
  std::string t = "16 24\n1 8\n1 16\n";
  // The second operand is one wire further for the first eight gates and two for the rest, modulo
  // 8, so no pair repeats. Gate 7 reads wires 7 and 0, gate 8 reads 0 and 2, and gate 15 reads 7
  // and 1.
  for (int i = 0; i < 16; i++)
    t += "2 1 " + std::to_string(i % 8) + " " + std::to_string((i + 1 + i / 8) % 8) + " " + std::to_string(8 + i) +
         " AND\n";
  return t;
}

// The first number in /proc/self/statm is the virtual size in pages; 1000 pages of 4096 bytes give
// 4096000. The result is 0 if it can't be read.
size_t VirtualBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(CapiThreads, ThreadsOrMemoryRefusedToARunAreMinus3) {
  // In a child whose address space is nearly used up, a run of 16 threads
  // cannot get their stacks or evaluators: -3 and a text, not an abort.
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under sanitizers";
  const Family& f = FamilyFor(0);
  const std::string text = SixteenAnds();
  size_t c = 0;
  ASSERT_EQ(zelkfhe_circuit_parse(text.data(), text.size(), &c), 0) << zelkfhe_last_error_message();
  std::vector<size_t> in(8), out(16, 0);
  // Keys, circuit and inputs are made before the fork, so the child inherits them and needs its
  // scarce memory only for the run itself.
  for (size_t& h : in) ASSERT_EQ(zelkfhe_encrypt_bool(f.enc, true, &h), 0);
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "zelkfhe_run_start" : "zelkfhe_circuit_eval");
    // RLIMIT_AS holds for a whole process, so it is lowered in a child. The parent keeps its own
    // limit and can repeat the run afterwards.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Leaves 16 MiB above what is mapped already, too little for the stacks and evaluators of 16
      // threads.
      const rlimit lim{VirtualBytes() + (16u << 20), RLIM_INFINITY};
      // _exit ends the child at once, without the exit handlers and buffered output it inherited
      // from the test program. Code 100 means that the limit could not be set.
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(100);
      int rc = 0;
      if (partial) {
        size_t run = 0;
        rc = zelkfhe_run_start(f.bsk, c, nullptr, 0, 0, in.data(), 8, 16, nullptr, nullptr, &run);
        // The refusal may come from the start or only from the wait, so a run that did start is
        // waited for and its code taken instead.
        if (rc == 0) rc = zelkfhe_run_wait(run, out.data(), 16);
      } else {
        rc = zelkfhe_circuit_eval(f.bsk, c, in.data(), 8, out.data(), 16, 16, nullptr, nullptr);
      }
      const bool described = std::strlen(zelkfhe_last_error_message()) > 0;
      // An exit status is a small non-negative number, so the code is negated: -3 leaves as 3.
      // Success, or a failure without a text, gives 99, which matches no expected value.
      _exit(rc < 0 && described ? -rc : 99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An uncaught exception or a crash would end the child by a signal, and this check tells that
    // apart from a wrong code.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), -ZELKFHE_ERR_ALLOCATION);
  }
  // With the limits of the parent the same run goes through.
  ASSERT_EQ(zelkfhe_circuit_eval(f.bsk, c, in.data(), 8, out.data(), 16, 16, nullptr, nullptr), 0);
  // All eight inputs are true, so each of the sixteen ANDs must be true.
  for (size_t h : out) EXPECT_TRUE(Dec(f, h));
  for (size_t h : in) zelkfhe_ciphertext_free(h);
  for (size_t h : out) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(c);
}

// Linux lists one entry per thread in /proc/self/task. Names that start with a dot are the
// directory's own entries and are left out; -1 means that the directory could not be opened.
int ThreadsOfThisProcess() {
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Handed to the callback as its user pointer. The test sets before, and during keeps -1 if the
// callback never ran.
struct ThreadCount {
  int before = 0, during = -1;
};

// Runs as the progress callback while the workers exist, so the growth over before is the number
// of threads the run started. The non-zero return ends the run early with ZELKFHE_ERR_CANCELLED.
int countAndCancel(void* user, uint64_t, uint64_t) {
  auto* t = static_cast<ThreadCount*>(user);
  t->during = ThreadsOfThisProcess() - t->before;
  return 1;  // every worker has started: cancel
}

TEST(CapiThreads, ZeroMeansTheAffinityMaskAndCountsAreCapped) {
  // On one CPU (as under taskset -c 0): 0 threads means one, and any count
  // is capped at four per CPU, whatever the machine has.
  const Family& f = FamilyFor(0);
  const std::string text = SixteenAnds();
  size_t c = 0;
  ASSERT_EQ(zelkfhe_circuit_parse(text.data(), text.size(), &c), 0) << zelkfhe_last_error_message();
  std::vector<size_t> in(8), out(16, 0);
  for (size_t& h : in) ASSERT_EQ(zelkfhe_encrypt_bool(f.enc, true, &h), 0);
  // Pinned before any run starts, because the expected thread counts hold for an affinity mask of
  // one CPU.
  zelkfhe::testing::PinnedToOneCpu pin;
  ASSERT_TRUE(pin.Pinned());
  struct Case {
    int asked, started;
  };
  // With one CPU the cap is 4 * 1 = 4. A request for 3 stays below it and is kept, while 100000
  // and INT32_MAX both come down to 4.
  for (const Case k : {Case{0, 1}, Case{3, 3}, Case{100000, 4}, Case{INT32_MAX, 4}}) {
    ThreadCount t;
    // Counted anew for each case, right before the run, so threads that exist for other reasons
    // drop out of the difference.
    t.before = ThreadsOfThisProcess();
    EXPECT_EQ(zelkfhe_circuit_eval(f.bsk, c, in.data(), 8, out.data(), 16, k.asked, countAndCancel, &t),
              ZELKFHE_ERR_CANCELLED);
    EXPECT_EQ(t.during, k.started) << k.asked << " threads asked";
  }
  // Restored by hand so that a failure is reported, and so that later tests have all their CPUs
  // again.
  ASSERT_TRUE(pin.Restore());
  for (size_t h : in) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(c);
}

}  // namespace
