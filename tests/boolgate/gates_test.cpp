/*
 * Checks encrypted boolean gates against plain truth functions for parameter sets 0 to 2, with
 * further tests on set 0 alone. Inputs are encrypted with the shared keys, run through an
 * evaluator, then decrypted or passed to expectFreshOutput, which also bounds the noise. The
 * larger tests spread their cases with parallelFor, where each worker owns an evaluator but shares
 * the bootstrap key. Later tests cover reused outputs, long chains, a bootstrap key lacking its
 * switching key, and modulus switching.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "boolgate/fixture.h"

namespace zelkfhe::boolgate {
namespace {

using testing::Keys;

using Gate2 = Ciphertext (Evaluator::*)(const Ciphertext&, const Ciphertext&);
using Gate3 = Ciphertext (Evaluator::*)(const Ciphertext&, const Ciphertext&, const Ciphertext&);

// The member-pointer type selects, among the overloads of a gate name, the one that returns a new
// ciphertext; the forms with an output argument are tested in OutputFormsMatchNewForms.
struct Case2 {
  const char* name;
  Gate2 gate;
  bool (*truth)(bool, bool);
};
struct Case3 {
  const char* name;
  Gate3 gate;
  bool (*truth)(bool, bool, bool);
};

// In the last four names the letters follow the operands: N marks the negated one, so ANDNY(0,1)
// is true and ANDYN(0,1) is false. The tests derive gate and inputs from the position in this
// table.
const Case2 kGates2[] = {
    {"AND", &Evaluator::AND, [](bool a, bool b) { return a && b; }},
    {"OR", &Evaluator::OR, [](bool a, bool b) { return a || b; }},
    {"XOR", &Evaluator::XOR, [](bool a, bool b) { return a != b; }},
    {"NAND", &Evaluator::NAND, [](bool a, bool b) { return !(a && b); }},
    {"NOR", &Evaluator::NOR, [](bool a, bool b) { return !(a || b); }},
    {"XNOR", &Evaluator::XNOR, [](bool a, bool b) { return a == b; }},
    {"ANDNY", &Evaluator::ANDNY, [](bool a, bool b) { return !a && b; }},
    {"ANDYN", &Evaluator::ANDYN, [](bool a, bool b) { return a && !b; }},
    {"ORNY", &Evaluator::ORNY, [](bool a, bool b) { return !a || b; }},
    {"ORYN", &Evaluator::ORYN, [](bool a, bool b) { return a || !b; }},
};

// MUX takes the selector first, then the value for true, then the value for false.
const Case3 kGates3[] = {
    {"MUX", &Evaluator::MUX, [](bool s, bool t, bool f) { return s ? t : f; }},
    {"AND3", &Evaluator::AND3, [](bool a, bool b, bool c) { return a && b && c; }},
    {"OR3", &Evaluator::OR3, [](bool a, bool b, bool c) { return a || b || c; }},
    {"NAND3", &Evaluator::NAND3, [](bool a, bool b, bool c) { return !(a && b && c); }},
    {"NOR3", &Evaluator::NOR3, [](bool a, bool b, bool c) { return !(a || b || c); }},
    {"MAJORITY", &Evaluator::MAJORITY, [](bool a, bool b, bool c) { return (a + b + c) >= 2; }},
};

// Output noise bound: a fresh gate output sits within Q/16 of its encoding.
void expectFreshOutput(const testing::GateKeys& k, const Ciphertext& ct, bool want, const std::string& what) {
  // A failed ASSERT leaves only this helper, so the phase of a malformed ciphertext is never
  // examined, while the calling test carries on with its next case.
  ASSERT_EQ(ct.Degree(), 1) << what;
  ASSERT_EQ(ct.Level(), 0) << what;
  ASSERT_EQ(ct.N(), k.params.N()) << what;
  ASSERT_TRUE(ct.IsNTT()) << what;
  const uint64_t Q = k.params.QLWE();
  const int64_t phase = static_cast<int64_t>(k.dec->Phase(ct));
  const int64_t enc = static_cast<int64_t>(EncodeBit(Q, want));
  int64_t d = phase - enc;
  // Brings the difference into the range around zero, since phase and encoding may lie on opposite
  // sides of the wrap. With Q = 12289, a difference of 12280 becomes -9, well inside the bound of
  // 768.
  if (d > static_cast<int64_t>(Q / 2)) d -= static_cast<int64_t>(Q);
  if (d < -static_cast<int64_t>(Q / 2)) d += static_cast<int64_t>(Q);
  EXPECT_LT(std::abs(d), static_cast<int64_t>(Q / 16)) << what << " phase " << phase;
  EXPECT_EQ(k.dec->Decrypt(ct), want) << what;
}

class GatesTest : public ::testing::TestWithParam<int> {};

// Sanitizer builds run about ten times slower: the statistical tests scale
// their gate counts down by this factor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSanitizerSlowdown = 10;
#else
constexpr int kSanitizerSlowdown = 1;
#endif
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// Runs fn(evaluator, i) for i < n on several threads, each with its own
// evaluator on the shared bootstrap key.
void parallelFor(const testing::GateKeys& k, int n, const std::function<void(Evaluator&, int)>& fn) {
  // At least one worker is needed even when hardware_concurrency returns 0; otherwise no case
  // would run and the callers would check empty results.
  const int workers = std::max(1, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
  std::vector<std::thread> th;
  for (int w = 0; w < workers; w++)
    th.emplace_back([&, w] {
      Evaluator ev(k.params, k.bsk);
      // Workers stride through the indices: with 8 of them, worker 3 takes 3, 11, 19 and so on. No
      // index is visited twice, so fn may write to an element of its own without a lock, but
      // anything else it changes needs one.
      for (int i = w; i < n; i += workers) fn(ev, i);
    });
  // Joining here keeps fn and the caller's locals, which the threads hold by reference, alive
  // until the last call ends.
  for (auto& t : th) t.join();
}

TEST_P(GatesTest, TwoInputTruthTables) {
  auto& k = Keys(GetParam());
  const Ciphertext bits[2] = {k.enc->Encrypt(false), k.enc->Encrypt(true)};
  constexpr int kCases = static_cast<int>(std::size(kGates2)) * 4;
  // Sized up front so that workers assign to separate elements; growing the vector from several
  // threads would be a data race.
  std::vector<Ciphertext> out(kCases);
  parallelFor(k, kCases, [&](Evaluator& ev, int i) {
    // The index packs the gate and both input bits: i = 6 gives gate 1, OR, with a = 1 and b = 0.
    // The checking loop below must unpack it the same way.
    out[i] = (ev.*kGates2[i / 4].gate)(bits[(i >> 1) & 1], bits[i & 1]);
  });
  for (int i = 0; i < kCases; i++) {
    const Case2& c = kGates2[i / 4];
    const bool a = (i >> 1) & 1, b = i & 1;
    expectFreshOutput(k, out[i], c.truth(a, b), std::string(c.name) + "(" + char('0' + a) + "," + char('0' + b) + ")");
  }
}

TEST_P(GatesTest, ThreeInputTruthTables) {
  auto& k = Keys(GetParam());
  const Ciphertext bits[2] = {k.enc->Encrypt(false), k.enc->Encrypt(true)};
  constexpr int kCases = static_cast<int>(std::size(kGates3)) * 8;
  std::vector<Ciphertext> out(kCases);
  parallelFor(k, kCases, [&](Evaluator& ev, int i) {
    const int v = i % 8;
    // The low bit of v is the first operand: i = 13 gives gate 1, AND3, and v = 5, hence inputs 1,
    // 0, 1 and an expected false.
    out[i] = (ev.*kGates3[i / 8].gate)(bits[v & 1], bits[(v >> 1) & 1], bits[(v >> 2) & 1]);
  });
  for (int i = 0; i < kCases; i++) {
    const Case3& c = kGates3[i / 8];
    const int v = i % 8;
    // Conversion to bool turns any nonzero mask result into true, so these match the shifted bits
    // used above.
    const bool a = v & 1, b = v & 2, d = v & 4;
    expectFreshOutput(k, out[i], c.truth(a, b, d), std::string(c.name) + " case " + std::to_string(v));
  }
}

TEST_P(GatesTest, LinearGatesAndRefresh) {
  auto& k = Keys(GetParam());
  for (bool v : {false, true}) {
    const Ciphertext ct = k.penc->Encrypt(v);  // public-key ciphertexts feed gates too
    EXPECT_EQ(k.dec->Decrypt(k.eval->NOT(ct)), !v);
    EXPECT_EQ(k.dec->Decrypt(k.eval->NOT(k.eval->NOT(ct))), v);
    // A zero coefficient stays zero under NOT (not the modulus): outputs of
    // NOT must be canonical to be serialized and read back.
    Ciphertext z = ct.CopyNew();
    // Zeros are planted in both polynomials of a copy, because ct itself still feeds the gates
    // below.
    z.Ct.Value[0].Coeffs[0][0] = 0;
    z.Ct.Value[1].Coeffs[0][5] = 0;
    const Ciphertext nz = k.eval->NOT(z);
    EXPECT_EQ(nz.Ct.Value[0].Coeffs[0][0], 0u);
    EXPECT_EQ(nz.Ct.Value[1].Coeffs[0][5], 0u);
    const uint64_t q = k.params.paramsLWE.RingQ().ModuliChain()[0];
    // Canonical means strictly below the modulus, checked for every coefficient of both
    // polynomials.
    for (int p = 0; p < 2; ++p)
      for (int j = 0; j < nz.Ct.Value[p].N(); ++j) ASSERT_LT(nz.Ct.Value[p].Coeffs[0][static_cast<size_t>(j)], q);
    const Ciphertext cp = k.eval->Copy(ct);
    EXPECT_TRUE(cp.Equal(ct));
    // Equal contents are not enough: the copy must own separate storage, or changing one
    // ciphertext would alter the other.
    EXPECT_FALSE(cp.Ct.Value[0].Coeffs[0].SameArray(ct.Ct.Value[0].Coeffs[0]));
    expectFreshOutput(k, k.eval->Refresh(ct), v, "Refresh");
    // Both operands carry identical noise here, unlike two independent encryptions.
    expectFreshOutput(k, k.eval->XOR(ct, ct), false, "XOR(a,a)");
    expectFreshOutput(k, k.eval->XNOR(ct, ct), true, "XNOR(a,a)");
  }
}

// Where users start: fresh public-key encryptions of independent random bits
// (the noisiest inputs) into XOR, XNOR, AND and OR, and XOR/XNOR of a
// ciphertext with itself. Any wrong result fails.
TEST_P(GatesTest, FreshPublicKeyInputsNeverWrong) {
  auto& k = Keys(GetParam());
  // The counts stay multiples of kKinds even after the sanitizer division, so each kind runs
  // equally often: 3000 gives 500 per kind, and 120 / 10 = 12 gives 2.
  const int n = (GetParam() == 0 ? 3000 : GetParam() == 2 ? 600 : 120) / kSanitizerSlowdown;
  constexpr int kKinds = 6;
  const char* names[kKinds] = {"XOR", "XNOR", "XOR(a,a)", "XNOR(a,a)", "AND", "OR"};
  std::vector<int> wrong(kKinds, 0);
  std::mutex mu;
  parallelFor(k, n, [&](Evaluator& ev, int i) {
    // Each worker seeds its own generator from random_device, so the bits differ between runs and
    // a failure need not repeat.
    thread_local std::mt19937_64 rng(std::random_device{}());
    const bool a = rng() & 1, b = rng() & 1;
    // The encryptor, like the decryptor below, is shared by all workers without a lock, so both
    // must allow concurrent calls.
    const Ciphertext ca = k.penc->Encrypt(a), cb = k.penc->Encrypt(b);
    bool got = false, want = false;
    switch (i % kKinds) {
      case 0: got = k.dec->Decrypt(ev.XOR(ca, cb)), want = a != b; break;
      case 1: got = k.dec->Decrypt(ev.XNOR(ca, cb)), want = a == b; break;
      case 2: got = k.dec->Decrypt(ev.XOR(ca, ca)), want = false; break;
      case 3: got = k.dec->Decrypt(ev.XNOR(ca, ca)), want = true; break;
      case 4: got = k.dec->Decrypt(ev.AND(ca, cb)), want = a && b; break;
      default: got = k.dec->Decrypt(ev.OR(ca, cb)), want = a || b; break;
    }
    if (got != want) {
      // Different workers can fail on the same kind at once, so the counters need the lock.
      std::lock_guard<std::mutex> l(mu);
      wrong[static_cast<size_t>(i % kKinds)]++;
    }
  });
  for (int g = 0; g < kKinds; g++) EXPECT_EQ(wrong[g], 0) << names[g] << " of " << n / kKinds;
}

INSTANTIATE_TEST_SUITE_P(Sets, GatesTest, ::testing::Values(0, 1, 2));

TEST(Gates, OutputFormsMatchNewForms) {
  auto& k = Keys(0);
  const Ciphertext t = k.enc->Encrypt(true), f = k.enc->Encrypt(false);
  Ciphertext out = k.eval->NewCiphertext();
  // One output object is reused throughout. From here to XNOR the expected bit flips at each gate,
  // so a gate that left the previous result in place would be caught.
  k.eval->AND(t, t, out);
  expectFreshOutput(k, out, true, "AND out");
  k.eval->OR(f, f, out);
  expectFreshOutput(k, out, false, "OR out");
  k.eval->XOR(t, f, out);
  expectFreshOutput(k, out, true, "XOR out");
  k.eval->NAND(t, t, out);
  expectFreshOutput(k, out, false, "NAND out");
  k.eval->NOR(f, f, out);
  expectFreshOutput(k, out, true, "NOR out");
  k.eval->XNOR(t, f, out);
  expectFreshOutput(k, out, false, "XNOR out");
  // The false selector picks the third operand, so the true second operand must not show through.
  k.eval->MUX(f, t, f, out);
  expectFreshOutput(k, out, false, "MUX out");
  k.eval->MAJORITY(t, f, t, out);
  expectFreshOutput(k, out, true, "MAJORITY out");
  k.eval->Refresh(f, out);
  expectFreshOutput(k, out, false, "Refresh out");
}

TEST(Gates, ChainOfHundred) {
  auto& k = Keys(0);
  std::mt19937 rng(7);
  bool plain = true;
  Ciphertext ct = k.enc->Encrypt(true);
  for (int i = 0; i < 100; i++) {
    const bool other = rng() & 1;
    const Ciphertext o = k.enc->Encrypt(other);
    switch (i % 4) {
      case 0:
        ct = k.eval->XOR(ct, o), plain = plain != other;
        break;
      case 1:
        ct = k.eval->NAND(ct, o), plain = !(plain && other);
        break;
      case 2:
        ct = k.eval->OR(ct, o), plain = plain || other;
        break;
      default:
        ct = k.eval->XNOR(ct, o), plain = plain == other;
        break;
    }
    // Stops at the first mismatch, since from there on the plain bit no longer describes the
    // ciphertext and later results would mean nothing.
    ASSERT_EQ(k.dec->Decrypt(ct), plain) << "gate " << i;
  }
  // After 100 gates the noise must meet the same bound as after one, which shows that it does not
  // build up along the chain.
  expectFreshOutput(k, ct, plain, "chain end");
}

TEST(Gates, ParallelEvaluatorsShareOneKey) {
  auto& k = Keys(0);
  constexpr int kThreads = 8, kGatesPerThread = 6;
  std::vector<std::vector<Ciphertext>> in(kThreads);
  std::vector<std::vector<int>> want(kThreads);
  std::vector<std::vector<Ciphertext>> out(kThreads);
  std::mt19937 rng(11);
  // Inputs and expected bits are all prepared before the threads start, which then only read them.
  // Even g means AND and odd g means XOR, and the threads below must choose alike.
  for (int t = 0; t < kThreads; t++)
    for (int g = 0; g < kGatesPerThread; g++) {
      const bool a = rng() & 1, b = rng() & 1;
      in[t].push_back(k.enc->Encrypt(a));
      in[t].push_back(k.enc->Encrypt(b));
      want[t].push_back((g % 2 == 0) ? (a && b) : (a != b));
    }
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++)
    th.emplace_back([&, t] {
      auto ev = NewEvaluator(k.params, k.bsk);
      for (int g = 0; g < kGatesPerThread; g++) {
        // Operands are stored in pairs, so gate 2 reads entries 4 and 5.
        const Ciphertext& a = in[t][2 * g];
        const Ciphertext& b = in[t][2 * g + 1];
        // Each thread appends only to its own inner vector; the outer one is already sized and
        // never grows.
        out[t].push_back(g % 2 == 0 ? ev->AND(a, b) : ev->XOR(a, b));
      }
    });
  for (auto& x : th) x.join();
  for (int t = 0; t < kThreads; t++)
    for (int g = 0; g < kGatesPerThread; g++)
      EXPECT_EQ(k.dec->Decrypt(out[t][g]), want[t][g] != 0) << "thread " << t << " gate " << g;
}

TEST(Gates, MissingKeySwitchingKey) {
  auto& k = Keys(0);
  // The key is copied first because the original is shared by the whole process; clearing its KSK
  // would break every later gate on set 0.
  auto noKsk = std::make_shared<BootstrapKey>(*k.bsk);
  noKsk->KSK = nullptr;
  Evaluator ev(k.params, noKsk);
  const Ciphertext t = k.enc->Encrypt(true);
  // NOT has to work without the switching key, and building the evaluator must not throw either;
  // the error is expected only from a bootstrapped gate.
  EXPECT_EQ(k.dec->Decrypt(ev.NOT(t)), false);
  try {
    ev.AND(t, t);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "bootstrap key does not contain key switching key");
  }
}

TEST(Gates, ModulusSwitchKnownAnswers) {
  const double sf = 12289.0 / 134215681.0;
  // The inputs sit near 1/8 and 7/8 of the larger modulus. They scale to about 1536.125 and
  // 10752.875, and the expected values drop the fraction: rounding to nearest would give 10753 for
  // the second.
  EXPECT_EQ(ModSwitchCoefficient(16776960, sf, 12289), 1536u);
  EXPECT_EQ(ModSwitchCoefficient(117438721, sf, 12289), 10752u);
}

}  // namespace
}  // namespace zelkfhe::boolgate
