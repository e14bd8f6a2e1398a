// The C interface end to end: calling convention of every function, bits and
// bytes through both encryptor kinds, every exported gate against its truth
// table, and concurrent use of shared handles.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zelkfhe.h"

namespace {

// One key family per parameter set, made once for the whole test binary.
struct Family {
  // Zero stands for no object: the calls below answer it with ZELKFHE_ERR_NULL_POINTER. A field
  // that a failed build step never filled therefore fails visibly in the test that uses it.
  size_t ctx = 0, sk = 0, pk = 0, bsk = 0, encSK = 0, encPK = 0, dec = 0, ev = 0;
  // Ready-made inputs: bitT is true under the secret-key encryptor, bitF is false under the
  // public-key one, and byteCt holds 0x5A. The tests share them, so a test that needs a freed
  // handle must clone one first, as DeadHandle does.
  size_t bitT = 0, bitF = 0, byteCt = 0;
};

// Returns the shared handles of set 0 or 1, the only valid indexes here. Keys are generated on the
// first request for that set, so a run that touches set 0 alone does not pay for set 1. The
// handles stay alive until the process ends.
const Family& FamilyFor(int set) {
  static Family fam[2];
  static std::once_flag once[2];
  // A failing ASSERT leaves just this lambda, not FamilyFor. The once flag then still counts as
  // done, so nothing is retried: the later fields stay 0 and the caller gets a partly filled
  // family together with the recorded failure.
  std::call_once(once[set], [set] {
    Family& f = fam[set];
    ASSERT_EQ(zelkfhe_context_new(set, &f.ctx), 0);
    ASSERT_EQ(zelkfhe_keygen_all(f.ctx, &f.sk, &f.pk, &f.bsk), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_sk(f.ctx, f.sk, &f.encSK), 0);
    ASSERT_EQ(zelkfhe_encryptor_new_pk(f.ctx, f.pk, &f.encPK), 0);
    ASSERT_EQ(zelkfhe_decryptor_new(f.ctx, f.sk, &f.dec), 0);
    ASSERT_EQ(zelkfhe_evaluator_new(f.ctx, f.bsk, f.sk, &f.ev), 0);
    ASSERT_EQ(zelkfhe_encrypt_bool(f.encSK, true, &f.bitT), 0);
    ASSERT_EQ(zelkfhe_encrypt_bool(f.encPK, false, &f.bitF), 0);
    ASSERT_EQ(zelkfhe_encrypt_byte(f.encSK, 0x5A, &f.byteCt), 0);
  });
  return fam[set];
}

// Decrypts one bit with the family's own decryptor. If the call fails, a test failure is recorded
// and false is returned, so the caller can go on comparing.
bool Dec(const Family& f, size_t ct) {
  bool b = false;
  EXPECT_EQ(zelkfhe_decrypt_bool(f.dec, ct, &b), 0);
  return b;
}

// A handle that names nothing any more.
size_t DeadHandle() {
  size_t h = 0;
  const Family& f = FamilyFor(0);
  EXPECT_EQ(zelkfhe_ciphertext_clone(f.bitT, &h), 0);
  // A clone is freed, not bitT itself, so the shared ciphertext survives. The callers depend on
  // this number not being handed out again while they use it, although they create many objects in
  // the meantime.
  zelkfhe_ciphertext_free(h);
  return h;
}

TEST(CapiContext, NewChecksPointerBeforeSetNumber) {
  size_t h = 0;
  EXPECT_EQ(zelkfhe_context_new(0, nullptr), ZELKFHE_ERR_NULL_POINTER);
  // Two things are wrong in this call, the pointer and the set number, and the pointer error has
  // to win. Callers can rely on that order.
  EXPECT_EQ(zelkfhe_context_new(3, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_context_new(3, &h), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_context_new(-1, &h), ZELKFHE_ERR_INVALID_PARAMETER);
  // The two calls that were given &h both failed, so h must still hold its starting value: an
  // error leaves the output alone.
  EXPECT_EQ(h, 0u);
}

TEST(CapiContext, ParamsOfBothSets) {
  struct Want {
    int nLWE, nBR;
    uint64_t qLWE, qBR;
  } want[2] = {{512, 1024, 12289, 134215681}, {1024, 2048, 65537, 288230376151388161ULL}};
  for (int set = 0; set < 2; set++) {
    const Family& f = FamilyFor(set);
    int nLWE = 0, nBR = 0;
    uint64_t qLWE = 0, qBR = 0;
    ASSERT_EQ(zelkfhe_context_params(f.ctx, &nLWE, &nBR, &qLWE, &qBR), 0);
    EXPECT_EQ(nLWE, want[set].nLWE);
    EXPECT_EQ(nBR, want[set].nBR);
    EXPECT_EQ(qLWE, want[set].qLWE);
    EXPECT_EQ(qBR, want[set].qBR);
    // Each output is optional, and asking for none of them is still a success on a live context.
    EXPECT_EQ(zelkfhe_context_params(f.ctx, nullptr, nullptr, nullptr, nullptr), 0);
    // 7 is the modulus of neither set, so it works as a marker: the next call asks for nBR alone
    // and must leave this variable as it is.
    qBR = 7;
    EXPECT_EQ(zelkfhe_context_params(f.ctx, nullptr, &nBR, nullptr, nullptr), 0);
    EXPECT_EQ(qBR, 7u);
  }
  // The all-null outputs were accepted above, so the error here can come from handle 0 alone. The
  // call after it passes a live handle of another kind, a secret key, and gets the other error
  // code.
  EXPECT_EQ(zelkfhe_context_params(0, nullptr, nullptr, nullptr, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_context_params(FamilyFor(0).sk, nullptr, nullptr, nullptr, nullptr),
            ZELKFHE_ERR_INVALID_PARAMETER);
}

// Every fallible function through its null-output, dead-handle, wrong-kind and
// success cases. Each row calls the function with the output pointer given or
// not, and with the handle under test substituted into one argument.
TEST(CapiConvention, EveryFunction) {
  const Family& f = FamilyFor(0);
  const size_t dead = DeadHandle();
  struct Row {
    const char* name;
    // Calls the function with argument `slot` replaced by h; out null when !withOut.
    std::function<int(int slot, size_t h, bool withOut)> call;
    // Number of handle arguments that get tested, counted from 0 in the order of the call.
    // wrongKind needs at least this many entries, since the loop below indexes it by slot.
    int slots;
    std::vector<size_t> wrongKind;  // per slot: a handle of the wrong kind
  };
  // The lambdas capture these by reference, so all rows write to the same three variables. A row
  // must be judged before the next one runs.
  size_t out = 0;
  bool bout = false;
  uint8_t u8 = 0;
  // Puts h into argument i when that is the slot under test and the normal handle otherwise. For
  // "and" with slot 2 and h = byteCt the call becomes zelkfhe_and(ev, bitT, byteCt, &out). Slot -1
  // matches no argument, which gives the plain success call.
  auto pick = [](int slot, int i, size_t h, size_t normal) { return slot == i ? h : normal; };
  // A new row needs, for each slot, a live handle that is unfit in that position. It must be
  // alive, because a dead one gives the null-pointer code instead. The evaluator_new row has two
  // slots, not three, since its secret-key argument is passed as 0.
  std::vector<Row> rows = {
      {"keygen_secret", [&](int s, size_t h, bool o) { return zelkfhe_keygen_secret(pick(s, 0, h, f.ctx), o ? &out : nullptr); }, 1, {f.sk}},
      {"keygen_public", [&](int s, size_t h, bool o) { return zelkfhe_keygen_public(pick(s, 0, h, f.ctx), pick(s, 1, h, f.sk), o ? &out : nullptr); }, 2, {f.sk, f.pk}},
      {"keygen_bootstrap", [&](int s, size_t h, bool o) { return zelkfhe_keygen_bootstrap(pick(s, 0, h, f.ctx), pick(s, 1, h, f.sk), o ? &out : nullptr); }, 2, {f.dec, f.pk}},
      {"encryptor_new_sk", [&](int s, size_t h, bool o) { return zelkfhe_encryptor_new_sk(pick(s, 0, h, f.ctx), pick(s, 1, h, f.sk), o ? &out : nullptr); }, 2, {f.bitT, f.pk}},
      {"encryptor_new_pk", [&](int s, size_t h, bool o) { return zelkfhe_encryptor_new_pk(pick(s, 0, h, f.ctx), pick(s, 1, h, f.pk), o ? &out : nullptr); }, 2, {f.ev, f.sk}},
      {"decryptor_new", [&](int s, size_t h, bool o) { return zelkfhe_decryptor_new(pick(s, 0, h, f.ctx), pick(s, 1, h, f.sk), o ? &out : nullptr); }, 2, {f.encSK, f.bsk}},
      {"evaluator_new", [&](int s, size_t h, bool o) { return zelkfhe_evaluator_new(pick(s, 0, h, f.ctx), pick(s, 1, h, f.bsk), 0, o ? &out : nullptr); }, 2, {f.pk, f.sk}},
      {"encrypt_bool", [&](int s, size_t h, bool o) { return zelkfhe_encrypt_bool(pick(s, 0, h, f.encPK), true, o ? &out : nullptr); }, 1, {f.dec}},
      {"encrypt_byte", [&](int s, size_t h, bool o) { return zelkfhe_encrypt_byte(pick(s, 0, h, f.encSK), 7, o ? &out : nullptr); }, 1, {f.ctx}},
      {"decrypt_bool", [&](int s, size_t h, bool o) { return zelkfhe_decrypt_bool(pick(s, 0, h, f.dec), pick(s, 1, h, f.bitT), o ? &bout : nullptr); }, 2, {f.encSK, f.byteCt}},
      {"decrypt_byte", [&](int s, size_t h, bool o) { return zelkfhe_decrypt_byte(pick(s, 0, h, f.dec), pick(s, 1, h, f.byteCt), o ? &u8 : nullptr); }, 2, {f.sk, f.bitT}},
      {"ciphertext_clone", [&](int s, size_t h, bool o) { return zelkfhe_ciphertext_clone(pick(s, 0, h, f.bitT), o ? &out : nullptr); }, 1, {f.byteCt}},
      {"not", [&](int s, size_t h, bool o) { return zelkfhe_not(pick(s, 0, h, f.ev), pick(s, 1, h, f.bitT), o ? &out : nullptr); }, 2, {f.bsk, f.byteCt}},
      {"and", [&](int s, size_t h, bool o) { return zelkfhe_and(pick(s, 0, h, f.ev), pick(s, 1, h, f.bitT), pick(s, 2, h, f.bitF), o ? &out : nullptr); }, 3, {f.ctx, f.sk, f.byteCt}},
      {"mux", [&](int s, size_t h, bool o) { return zelkfhe_mux(pick(s, 0, h, f.ev), pick(s, 1, h, f.bitT), pick(s, 2, h, f.bitF), pick(s, 3, h, f.bitT), o ? &out : nullptr); }, 4, {f.dec, f.byteCt, f.pk, f.byteCt}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A null output pointer wins over dead handles.
    EXPECT_EQ(r.call(0, 0, false), ZELKFHE_ERR_NULL_POINTER);
    // One argument at a time is spoiled while the others stay good, so the code returned can be
    // traced to that slot. Handle 0 and a freed handle look the same to the caller; a live handle
    // of another kind does not.
    for (int s = 0; s < r.slots; s++) {
      SCOPED_TRACE(s);
      EXPECT_EQ(r.call(s, 0, true), ZELKFHE_ERR_NULL_POINTER);
      EXPECT_EQ(r.call(s, dead, true), ZELKFHE_ERR_NULL_POINTER);
      EXPECT_EQ(r.call(s, r.wrongKind[s], true), ZELKFHE_ERR_INVALID_PARAMETER);
    }
    // Cleared so that a nonzero value after the call was stored by this row and is not left over
    // from an earlier one.
    out = 0;
    EXPECT_EQ(r.call(-1, 0, true), ZELKFHE_OK);
    if (std::string(r.name).find("decrypt") == std::string::npos) {
      EXPECT_NE(out, 0u);
      // out may be a key or an encryptor as well as a ciphertext here; the test releases them all
      // through this one call.
      zelkfhe_ciphertext_free(out);
    }
  }
  // zelkfhe_keygen_all has three outputs and so does not fit the one-output rows above. Its
  // null-output, dead-handle and wrong-kind cases are checked by hand.
  size_t a = 0, b = 0, c = 0;
  EXPECT_EQ(zelkfhe_keygen_all(f.ctx, nullptr, &b, &c), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_keygen_all(dead, &a, &b, &c), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_keygen_all(f.sk, &a, &b, &c), ZELKFHE_ERR_INVALID_PARAMETER);
}

TEST(CapiKeys, KeygenAllGivesConsecutiveHandlesSecretFirst) {
  const Family& f = FamilyFor(0);
  size_t sk = 0, pk = 0, bsk = 0;
  ASSERT_EQ(zelkfhe_keygen_all(f.ctx, &sk, &pk, &bsk), 0);
  // The +1 and +2 hold as long as no other thread stores an object during the call, so this test
  // cannot share its process with handle churn running at the same time.
  EXPECT_EQ(pk, sk + 1);
  EXPECT_EQ(bsk, sk + 2);
  // The three are a working family; the evaluator ignores its sk argument.
  size_t enc = 0, dec = 0, ev = 0, x = 0, r = 0;
  ASSERT_EQ(zelkfhe_encryptor_new_pk(f.ctx, pk, &enc), 0);
  ASSERT_EQ(zelkfhe_decryptor_new(f.ctx, sk, &dec), 0);
  ASSERT_EQ(zelkfhe_evaluator_new(f.ctx, bsk, 0, &ev), 0);
  ASSERT_EQ(zelkfhe_encrypt_bool(enc, true, &x), 0);
  ASSERT_EQ(zelkfhe_and(ev, x, x, &r), 0);
  // x was the last handle made before the gate ran. Creating anything between the encryption and
  // zelkfhe_and would shift r and break this check.
  EXPECT_EQ(r, x + 1);  // every stored result takes the next handle
  bool b = false;
  ASSERT_EQ(zelkfhe_decrypt_bool(dec, r, &b), 0);
  EXPECT_TRUE(b);
  // Freeing the context and keys leaves dependent objects working.
  size_t ctx2 = 0, sk2 = 0, enc2 = 0, dec2 = 0, y = 0;
  ASSERT_EQ(zelkfhe_context_new(0, &ctx2), 0);
  ASSERT_EQ(zelkfhe_keygen_secret(ctx2, &sk2), 0);
  ASSERT_EQ(zelkfhe_encryptor_new_sk(ctx2, sk2, &enc2), 0);
  ASSERT_EQ(zelkfhe_decryptor_new(ctx2, sk2, &dec2), 0);
  // Both are freed before enc2 and dec2 are used for the first time, so the round trip below has
  // to work from what those two objects hold themselves.
  zelkfhe_context_free(ctx2);
  zelkfhe_secretkey_free(sk2);
  ASSERT_EQ(zelkfhe_encrypt_bool(enc2, true, &y), 0);
  ASSERT_EQ(zelkfhe_decrypt_bool(dec2, y, &b), 0);
  EXPECT_TRUE(b);
  // ctx2 and sk2 are missing from this list because they were freed above. Keys, encryptors and
  // evaluators go through the same free call as ciphertexts.
  for (size_t h : {sk, pk, bsk, enc, dec, ev, x, r, enc2, dec2, y}) zelkfhe_ciphertext_free(h);
}

TEST(CapiKeys, ObjectsOfTheOtherSetAreRefused) {
  const Family& f0 = FamilyFor(0);
  const Family& f1 = FamilyFor(1);
  size_t out = 0;
  bool b = false;
  // Every handle in this test is alive and of the right kind; the parameter set is the one thing
  // that does not match. That gives the invalid-parameter code, not the null-pointer one.
  EXPECT_EQ(zelkfhe_decryptor_new(f0.ctx, f1.sk, &out), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_evaluator_new(f0.ctx, f1.bsk, 0, &out), ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_decrypt_bool(f0.dec, f1.bitT, &b), ZELKFHE_ERR_INVALID_PARAMETER);
  // The first operand fits the evaluator and the second does not, so checking the first operand
  // alone would let this call through.
  EXPECT_EQ(zelkfhe_and(f0.ev, f0.bitT, f1.bitT, &out), ZELKFHE_ERR_INVALID_PARAMETER);
}

TEST(CapiEncryption, BitsAndBytesRoundTripWithBothEncryptorsAndSets) {
  for (int set = 0; set < 2; set++) {
    SCOPED_TRACE(set);
    const Family& f = FamilyFor(set);
    // Ciphertexts from both encryptors are read by the same decryptor, since the public key
    // belongs to the same secret key.
    for (size_t enc : {f.encSK, f.encPK}) {
      for (bool v : {false, true}) {
        size_t ct = 0;
        ASSERT_EQ(zelkfhe_encrypt_bool(enc, v, &ct), 0);
        EXPECT_EQ(Dec(f, ct), v);
        zelkfhe_ciphertext_free(ct);
      }
      // 0x00 and 0xFF have equal bits throughout, and 0xA5 mixes them but reads the same in both
      // directions. 0x01 is the value that shows a disagreement on bit order: it would come back
      // as 0x80.
      for (int v : {0x00, 0x01, 0xA5, 0xFF}) {
        size_t ct = 0;
        uint8_t got = 0;
        ASSERT_EQ(zelkfhe_encrypt_byte(enc, static_cast<uint8_t>(v), &ct), 0);
        ASSERT_EQ(zelkfhe_decrypt_byte(f.dec, ct, &got), 0);
        EXPECT_EQ(got, v);
        zelkfhe_ciphertext_free(ct);
      }
    }
  }
}

TEST(CapiEncryption, CloneOutlivesItsSource) {
  const Family& f = FamilyFor(0);
  size_t src = 0, copy = 0;
  ASSERT_EQ(zelkfhe_encrypt_bool(f.encSK, true, &src), 0);
  ASSERT_EQ(zelkfhe_ciphertext_clone(src, &copy), 0);
  EXPECT_NE(copy, src);
  zelkfhe_ciphertext_free(src);
  // The source is gone by now, so a right answer shows that the copy does not depend on the source
  // handle.
  EXPECT_TRUE(Dec(f, copy));
  size_t r = 0;
  // The evaluator is live, so the null-pointer code can come from src alone, which confirms that
  // the free above took effect.
  EXPECT_EQ(zelkfhe_not(f.ev, src, &r), ZELKFHE_ERR_NULL_POINTER);
  zelkfhe_ciphertext_free(copy);
}

// Every exported gate against its whole truth table, inputs from both
// encryptor kinds, for both parameter sets.
TEST(CapiGates, TruthTables) {
  using G2 = int (*)(size_t, size_t, size_t, size_t*);
  using G3 = int (*)(size_t, size_t, size_t, size_t, size_t*);
  // Lambdas without captures convert to plain function pointers, so each row pairs a library gate
  // with its truth function. A new two-input gate needs one more row and no new loop.
  const struct {
    const char* name;
    G2 fn;
    bool (*want)(bool, bool);
  } two[] = {
      {"and", zelkfhe_and, [](bool a, bool b) { return a && b; }},
      {"or", zelkfhe_or, [](bool a, bool b) { return a || b; }},
      {"xor", zelkfhe_xor, [](bool a, bool b) { return a != b; }},
      {"nand", zelkfhe_nand, [](bool a, bool b) { return !(a && b); }},
      {"nor", zelkfhe_nor, [](bool a, bool b) { return !(a || b); }},
      {"xnor", zelkfhe_xnor, [](bool a, bool b) { return a == b; }},
  };
  // Three-input gates in the same form. For mux the argument order is selector, value if true,
  // value if false.
  const struct {
    const char* name;
    G3 fn;
    bool (*want)(bool, bool, bool);
  } three[] = {
      {"mux", zelkfhe_mux, [](bool s, bool t, bool e) { return s ? t : e; }},
      {"and3", zelkfhe_and3, [](bool a, bool b, bool c) { return a && b && c; }},
      {"or3", zelkfhe_or3, [](bool a, bool b, bool c) { return a || b || c; }},
      {"majority", zelkfhe_majority, [](bool a, bool b, bool c) { return (a + b + c) >= 2; }},
  };
  for (int set = 0; set < 2; set++) {
    SCOPED_TRACE(set);
    const Family& f = FamilyFor(set);
    size_t in[2][2];  // in[value][encryptor kind]
    for (int v = 0; v < 2; v++) {
      ASSERT_EQ(zelkfhe_encrypt_bool(f.encSK, v == 1, &in[v][0]), 0);
      ASSERT_EQ(zelkfhe_encrypt_bool(f.encPK, v == 1, &in[v][1]), 0);
    }
    for (int v = 0; v < 2; v++) {
      size_t r = 0;
      ASSERT_EQ(zelkfhe_not(f.ev, in[v][1], &r), 0);
      EXPECT_EQ(Dec(f, r), v == 0) << "not";
      zelkfhe_ciphertext_free(r);
    }
    for (const auto& g : two) {
      for (int a = 0; a < 2; a++) {
        for (int b = 0; b < 2; b++) {
          size_t r = 0;
          // The left input comes from the secret-key encryptor and the right one from the
          // public-key encryptor, so each gate has to work on the two kinds mixed.
          ASSERT_EQ(g.fn(f.ev, in[a][0], in[b][1], &r), 0) << g.name;
          EXPECT_EQ(Dec(f, r), g.want(a, b)) << g.name << " " << a << b;
          zelkfhe_ciphertext_free(r);
        }
      }
    }
    for (const auto& g : three) {
      for (int m = 0; m < 8; m++) {
        // The bits of m are the three inputs, lowest bit first. For m = 6 this gives a = 0, b = 1,
        // c = 1, and majority must answer true because the sum is 2.
        int a = m & 1, b = (m >> 1) & 1, c = (m >> 2) & 1;
        size_t r = 0;
        // The first input changes encryptor kind with its value: a 0 comes from the secret key, a
        // 1 from the public key. The second is a secret-key ciphertext throughout, the third a
        // public-key one.
        ASSERT_EQ(g.fn(f.ev, in[a][m & 1], in[b][0], in[c][1], &r), 0) << g.name;
        EXPECT_EQ(Dec(f, r), g.want(a, b, c)) << g.name << " " << a << b << c;
        zelkfhe_ciphertext_free(r);
      }
    }
    // The same handle may feed several inputs. XOR and XNOR of a ciphertext
    // with itself bootstrap four times its noise, which a fresh public-key
    // ciphertext of set 0 does not always survive (a few percent of cases):
    // the inputs here are secret-key encryptions, whose noise is small.
    size_t r = 0;
    ASSERT_EQ(zelkfhe_xor(f.ev, in[1][0], in[1][0], &r), 0);
    EXPECT_FALSE(Dec(f, r));
    zelkfhe_ciphertext_free(r);
    ASSERT_EQ(zelkfhe_xnor(f.ev, in[0][0], in[0][0], &r), 0);
    EXPECT_TRUE(Dec(f, r));
    zelkfhe_ciphertext_free(r);
    for (auto& row : in)
      for (size_t h : row) zelkfhe_ciphertext_free(h);
  }
}

// Encryptors and decryptors shared by eight threads while other threads
// create and free handles.
TEST(CapiConcurrency, SharedEncryptorsDecryptorsAndHandleChurn) {
  const Family& f = FamilyFor(0);
  // The threads count their failures in atomics, and the main thread asserts on the totals once
  // they have all been joined.
  std::atomic<int> wrong{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers, churners;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop variable changes, and ends its life, while the
    // thread is still running.
    workers.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        // Neighbouring threads encrypt opposite bits at the same step, so a result that leaked
        // from one thread to another has a good chance of showing as a wrong bit.
        bool v = ((i + t) & 1) != 0;
        size_t ct = 0;
        if (zelkfhe_encrypt_bool(t % 2 ? f.encPK : f.encSK, v, &ct) != 0) {
          failed++;
          // Without a ciphertext there is nothing to decrypt or free, so the round counts as one
          // failure and not as a wrong bit as well.
          continue;
        }
        // Starts as the opposite of the expected bit, so a decryption that reports success without
        // writing a result is counted as wrong.
        bool got = !v;
        if (zelkfhe_decrypt_bool(f.dec, ct, &got) != 0) failed++;
        if (got != v) wrong++;
        zelkfhe_ciphertext_free(ct);
      }
    });
  }
  for (int t = 0; t < 2; t++) {
    churners.emplace_back([&] {
      while (!stop.load()) {
        size_t enc = 0, c = 0;
        if (zelkfhe_encryptor_new_sk(f.ctx, f.sk, &enc) != 0) failed++;
        if (zelkfhe_ciphertext_clone(f.bitT, &c) != 0) failed++;
        zelkfhe_encryptor_free(enc);
        zelkfhe_ciphertext_free(c);
      }
    });
  }
  // The order matters. Joining the workers first keeps the churn going for as long as they run;
  // setting stop earlier would remove the very contention under test. The churners must then be
  // joined before the counters are read, since they add to failed too.
  for (auto& w : workers) w.join();
  stop = true;
  for (auto& c : churners) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
