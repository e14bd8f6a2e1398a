// The scheduler on encrypted bits: generated circuits against their plaintext
// evaluation (inputs encrypted with the public key, as users do), progress and
// cancellation, the first error, the live frontier, and partial runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <sched.h>

#include "one_cpu.h"
#include "boolgate/fixture.h"
#include "circuit/builder.h"
#include "circuit/optimize.h"
#include "circuit/scheduler.h"
#include "utils/cpu.h"

namespace zelkfhe::circuit {
namespace {

using boolgate::Ciphertext;
using boolgate::testing::Keys;

std::vector<bool> randomBits(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<bool> b(n);
  for (size_t i = 0; i < n; i++) b[i] = (rng() & 1) != 0;
  return b;
}

std::vector<Ciphertext> encrypt(const std::vector<bool>& bits) {
  std::vector<Ciphertext> cts;
  for (bool b : bits) cts.push_back(Keys(0).penc->Encrypt(b));
  return cts;
}

std::vector<bool> decrypt(const std::vector<Ciphertext>& cts) {
  std::vector<bool> bits;
  for (const Ciphertext& ct : cts) bits.push_back(Keys(0).dec->Decrypt(ct));
  return bits;
}

// Evaluates the optimized c on encryptions of random inputs and checks the
// decryptions against the plaintext evaluation of the source circuit.
void checkAgainstPlain(const Circuit& src, int threads, uint64_t seed) {
  Circuit c = Optimize(src);
  std::vector<bool> in = randomBits(c.NumInputBits(), seed);
  std::vector<Ciphertext> out = Evaluate(Keys(0).bsk, c, encrypt(in), threads);
  ASSERT_EQ(out.size(), c.NumOutputBits());
  EXPECT_EQ(decrypt(out), EvaluatePlain(src, in)) << "seed " << seed << ", " << threads << " threads";
}

TEST(CircuitEval, GeneratedCircuitsMatchPlainEvaluation) {
  checkAgainstPlain(AdderCircuit(4), 4, 1);
  checkAgainstPlain(ComparatorCircuit(4), 3, 2);
  checkAgainstPlain(MultiplierCircuit(3), 4, 3);
  // Every op, constants included (they become trivial ciphertexts and fold).
  checkAgainstPlain(RandomCircuit(6, 6, 3, 11, true), 4, 4);
  // One thread: the same engine without any parallelism.
  checkAgainstPlain(AdderCircuit(3), 1, 5);
}

TEST(CircuitEval, MuxOfTwoBootstrapsFeedsEveryKindOfReader) {
  // All eight selector/arm combinations, each MUX result read by a XOR (its
  // input doubled), a MAJ with two more MUX results, and a MUX selector.
  Builder b;
  auto x = b.Input(3);
  auto y = b.Input(1);
  uint32_t m = b.Gate(Op::MUX, x[0], x[1], x[2]);
  uint32_t m2 = b.Gate(Op::MUX, x[1], x[2], x[0]);
  uint32_t m3 = b.Gate(Op::MUX, x[2], y[0], x[1]);
  b.Output({m, b.Gate(Op::XOR, m, y[0]), b.Gate(Op::MAJ, m, m2, m3), b.Gate(Op::MUX, m, m2, m3)});
  Circuit c = b.Finish();
  EXPECT_EQ(c.Bootstraps(), 4u * 2 + 1 + 1);
  for (uint64_t v = 0; v < 16; v++) {
    std::vector<bool> in = {(v & 1) != 0, (v & 2) != 0, (v & 4) != 0, (v & 8) != 0};
    auto out = Evaluate(Keys(0).bsk, c, encrypt(in), 3);
    EXPECT_EQ(decrypt(out), EvaluatePlain(c, in)) << v;
    // The MUX result is a clean encoding: its phase error is far inside the
    // decision margin of Q/4 (two fresh results' noise).
    const double q = static_cast<double>(Keys(0).params.QLWE());
    double e = static_cast<double>(Keys(0).dec->Phase(out[0])) -
               static_cast<double>(boolgate::EncodeBit(Keys(0).params.QLWE(), EvaluatePlain(c, in)[0]));
    e = std::remainder(e, q);
    EXPECT_LT(std::abs(e), q / 16) << v;
  }
}

TEST(CircuitEval, ConstantAndCopyOutputsNeedNoBootstrap) {
  Builder b;
  auto x = b.Input(2);
  b.Output({b.Const(true), b.Const(false), x[1], b.Gate(Op::NOT, x[0])});
  Circuit c = Optimize(b.Finish());
  EXPECT_EQ(c.Bootstraps(), 0u);
  for (uint64_t v = 0; v < 4; v++) {
    std::vector<bool> in = {(v & 1) != 0, (v & 2) != 0};
    auto out = Evaluate(Keys(0).bsk, c, encrypt(in), 2);
    EXPECT_EQ(decrypt(out), EvaluatePlain(c, in));
    // A constant is the trivial encryption: phase exactly the encoding.
    EXPECT_EQ(Keys(0).dec->Phase(out[0]), boolgate::EncodeBit(Keys(0).params.QLWE(), true));
    EXPECT_EQ(Keys(0).dec->Phase(out[1]), boolgate::EncodeBit(Keys(0).params.QLWE(), false));
  }
}

TEST(CircuitEval, LinearGatesGiveCanonicalCoefficients) {
  // NOT of a trivial constant (zero mask) and of fresh encryptions: every
  // coefficient must stay below Q, or the result cannot be serialized.
  Builder b;
  auto x = b.Input(8);
  Builder::Bits outs = {b.Gate(Op::NOT, b.Const(false)), b.Gate(Op::NOT, b.Const(true)), b.Const(true)};
  for (uint32_t w : x) outs.push_back(b.Gate(Op::NOT, w));
  b.Output(outs);
  Circuit c = b.Finish();  // not optimized: the NOTs of constants stay
  std::vector<bool> in = randomBits(8, 77);
  auto out = Evaluate(Keys(0).bsk, c, encrypt(in), 2);
  const uint64_t q = Keys(0).params.QLWE();
  for (const Ciphertext& ct : out) {
    for (const auto& p : ct.Ct.Value) {
      for (uint64_t w : p.Coeffs[0]) ASSERT_LT(w, q);
    }
  }
  EXPECT_EQ(decrypt(out), EvaluatePlain(c, in));
}

TEST(CircuitEval, RejectsInputsThatDoNotFit) {
  Circuit c = AdderCircuit(2);
  std::vector<Ciphertext> in = encrypt({true, false, true});
  EXPECT_THROW(Evaluate(Keys(0).bsk, c, in, 1), Error);  // 3 bits for 4
  in.push_back(Ciphertext());
  EXPECT_THROW(Evaluate(Keys(0).bsk, c, in, 1), Error);  // an empty ciphertext
}

TEST(CircuitEval, ProgressReportsEveryBootstrapAndCancels) {
  Circuit c = Optimize(AdderCircuit(4));
  auto in = encrypt(randomBits(8, 9));
  std::vector<uint64_t> seen;
  auto out = Evaluate(Keys(0).bsk, c, in, 2, [&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, c.Bootstraps());
    seen.push_back(done);
    return 0;
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), c.Bootstraps());
  for (size_t i = 1; i < seen.size(); i++) EXPECT_LT(seen[i - 1], seen[i]);

  // A non-zero return cancels: a distinct result, and the run stops early.
  uint64_t lastDone = 0;
  EXPECT_THROW(Evaluate(Keys(0).bsk, c, in, 2,
                        [&](uint64_t done, uint64_t) {
                          lastDone = done;
                          return done > 0 ? 1 : 0;
                        }),
               Cancelled);
  EXPECT_LT(lastDone, c.Bootstraps());

  // Cancel from another thread while Wait blocks.
  auto cs = std::make_shared<const Circuit>(c);
  std::vector<std::optional<Ciphertext>> oin(in.begin(), in.end());
  circuit::Run run(Keys(0).bsk, cs, oin, RunOptions{1, {}, 0, {}});
  std::thread t([&] { run.Cancel(); });
  EXPECT_THROW(run.Wait(), Cancelled);
  t.join();
  EXPECT_LT(run.Done(), run.Total());
}

TEST(CircuitEval, ARunDroppedWithoutWaitStopsAndWaitRunsOnce) {
  auto c = std::make_shared<const Circuit>(Optimize(AdderCircuit(4)));
  auto in = encrypt(randomBits(8, 12));
  for (int k = 0; k < 3; k++) {
    circuit::Run run(Keys(0).bsk, c, std::vector<std::optional<Ciphertext>>(in.begin(), in.end()),
                     RunOptions{2, {}, 0, {}});
  }  // the destructor cancels and joins
  circuit::Run run(Keys(0).bsk, c, std::vector<std::optional<Ciphertext>>(in.begin(), in.end()),
                   RunOptions{2, {}, 0, {}});
  auto out = run.Wait();
  EXPECT_EQ(out.size(), c->NumOutputBits());
  EXPECT_EQ(run.Done(), run.Total());
  EXPECT_THROW(run.Wait(), FatalError);  // at most once
  run.Cancel();                           // after the end: nothing to do
}

TEST(CircuitConcurrency, ARunDestroyedByItsOwnWorkerEndsCleanly) {
  // The export callback takes the run and destroys it on the worker: the run
  // cannot join that thread, which finishes on its own and frees the state.
  auto c = std::make_shared<const Circuit>(Optimize(AdderCircuit(4)));
  auto in = encrypt(randomBits(8, 13));
  std::mutex mu;
  std::unique_ptr<circuit::Run> holder;
  std::atomic<int> destroyed{0};
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> alive = token;
  RunOptions opts;
  opts.threads = 2;
  opts.onExport = [&mu, &holder, &destroyed, token](uint32_t, const Ciphertext&) {
    std::unique_ptr<circuit::Run> mine;
    {
      std::lock_guard lk(mu);
      mine.swap(holder);
    }
    if (mine) {
      mine.reset();
      destroyed++;
    }
  };
  token.reset();
  {
    // Every input is an import: nothing runs before the supplies, and no
    // callback takes the run while they go on.
    std::lock_guard lk(mu);
    holder = std::make_unique<circuit::Run>(Keys(0).bsk, c, std::vector<std::optional<Ciphertext>>(in.size()),
                                            std::move(opts));
    for (uint32_t w = 0; w < in.size(); w++) holder->Supply(w, in[w]);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!alive.expired()) {  // the callback (and its token) dies with the state
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(CircuitEval, ThreadsFollowTheAffinityMaskAndAreCapped) {
  // On one CPU (as under taskset -c): 0 means one thread, and any count is
  // capped at four per CPU. Nothing runs: every input is an import.
  zelkfhe::testing::PinnedToOneCpu pin;
  ASSERT_TRUE(pin.Pinned());
  EXPECT_EQ(utils::AvailableCPUs(), 1);
  EXPECT_EQ(MaxThreads(), 4);
  auto c = std::make_shared<const Circuit>(Optimize(RandomCircuit(8, 16, 2, 5)));
  ASSERT_GT(c->NumGates(), 8u);
  struct Case {
    int asked, started;
  };
  for (const Case k : {Case{0, 1}, Case{2, 2}, Case{4, 4}, Case{5, 4}, Case{100000, 4}}) {
    circuit::Run run(Keys(0).bsk, c, std::vector<std::optional<Ciphertext>>(c->NumInputBits()),
                     RunOptions{k.asked, {}, 0, {}});
    EXPECT_EQ(run.Threads(), k.started) << k.asked << " threads asked";
  }
  ASSERT_TRUE(pin.Restore());
  EXPECT_EQ(utils::AvailableCPUs(), CPU_COUNT(&pin.Saved()));
}

TEST(CircuitEval, FirstGateErrorEndsTheRunWithoutOutputs) {
  Circuit c = Optimize(AdderCircuit(3));
  auto in = encrypt(randomBits(6, 4));
  // A key without its key-switching key: every bootstrap fails.
  auto bad = std::make_shared<boolgate::BootstrapKey>(*Keys(0).bsk);
  bad->KSK = nullptr;
  try {
    Evaluate(bad, c, in, 3);
    ADD_FAILURE() << "no error";
  } catch (const Cancelled&) {
    ADD_FAILURE() << "cancelled instead of failed";
  } catch (const Error& e) {
    std::string m = e.what();
    EXPECT_EQ(m.rfind("gate ", 0), 0u) << m;
    EXPECT_NE(m.find("bootstrap key does not contain key switching key"), std::string::npos) << m;
  }
  // An export callback that throws on one wire fails the run the same way.
  auto cs = std::make_shared<const Circuit>(c);
  RunOptions opts;
  opts.threads = 2;
  const uint32_t badWire = c.FirstOutputWire() + 1;
  opts.onExport = [&](uint32_t w, const Ciphertext&) {
    if (w == badWire) throw Error("export refused");
  };
  circuit::Run run(Keys(0).bsk, cs, std::vector<std::optional<Ciphertext>>(in.begin(), in.end()), opts);
  try {
    run.Wait();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("writing wire " + std::to_string(badWire) + "): export refused"),
              std::string::npos)
        << e.what();
  }
}

TEST(CircuitEval, IntermediatesAreFreedAfterTheirLastReader) {
  // Four chains of 61 NOT and COPY gates (no bootstrap): 248 wires, but each gate
  // frees its input before its output is stored, so exactly four ciphertexts
  // are ever alive, whatever the thread count.
  Builder b;
  auto x = b.Input(4);
  Builder::Bits ends;
  for (uint32_t i = 0; i < 4; i++) {
    uint32_t w = x[i];
    for (int k = 0; k < 61; k++) w = b.Gate(k % 2 ? Op::COPY : Op::NOT, w);  // 31 NOTs
    ends.push_back(w);
  }
  b.Output(ends);
  auto c = std::make_shared<const Circuit>(b.Finish());
  ASSERT_EQ(c->NumWires(), 248u);
  auto in = encrypt({true, false, false, true});
  for (int threads : {1, 4}) {
    circuit::Run run(Keys(0).bsk, c, std::vector<std::optional<Ciphertext>>(in.begin(), in.end()),
            RunOptions{threads, {}, 0, {}});
    std::vector<Ciphertext> out;
    for (auto& o : run.Wait()) out.push_back(*o);
    EXPECT_EQ(decrypt(out), (std::vector<bool>{false, true, true, false}));
    EXPECT_EQ(run.PeakLive(), 4u) << threads << " threads";
  }
  // A wire read by two gates lives until both ran: x0 feeds a NOT chain and
  // the final AND; the peak is x0 and x1 plus the chain's current wire.
  Builder b2;
  auto y = b2.Input(2);
  uint32_t w = y[1];
  for (int k = 0; k < 20; k++) w = b2.Gate(Op::NOT, w);
  b2.Output({b2.Gate(Op::AND, y[0], w)});
  auto c2 = std::make_shared<const Circuit>(b2.Finish());
  auto in2 = encrypt({true, true});
  circuit::Run run2(Keys(0).bsk, c2, std::vector<std::optional<Ciphertext>>(in2.begin(), in2.end()),
           RunOptions{2, {}, 0, {}});
  auto out2 = run2.Wait();
  EXPECT_TRUE(Keys(0).dec->Decrypt(*out2[0]));
  EXPECT_EQ(run2.PeakLive(), 2u);
}

TEST(CircuitConcurrency, ManyThreadsOnAWideCircuit) {
  // 16 gates per layer over 2 layers on 12 threads, twice: workers compete
  // for the ready queue, the frontier and the outputs.
  Circuit src = RandomCircuit(8, 16, 2, 5);
  Circuit c = Optimize(src);
  for (uint64_t seed : {21u, 22u}) {
    std::vector<bool> in = randomBits(c.NumInputBits(), seed);
    std::atomic<uint64_t> calls{0};
    auto out = Evaluate(Keys(0).bsk, c, encrypt(in), 12, [&](uint64_t, uint64_t) {
      calls++;
      return 0;
    });
    EXPECT_EQ(decrypt(out), EvaluatePlain(src, in));
    EXPECT_GE(calls.load(), 2u);
  }
}

// Runs c split into parts (owner = part of each gate) inside this process: a
// shuttle thread carries each part's exports to the parts importing them and
// hands out the input bits a part was not given, as a distributed driver does.
std::vector<bool> runSplit(const std::shared_ptr<const Circuit>& c, const std::vector<uint32_t>& owner, uint32_t parts,
                           const std::vector<Ciphertext>& in, int threads) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint32_t, Ciphertext>> queue;
  bool ready = false;
  std::vector<std::unique_ptr<circuit::Run>> runs;
  std::vector<std::map<uint32_t, bool>> needs(parts);
  for (uint32_t p = 0; p < parts; p++) {
    std::vector<std::optional<Ciphertext>> mine(in.size());
    for (size_t i = 0; i < in.size(); i++) {
      if (i % parts == p) mine[i] = in[i];  // each part has some input bits
    }
    RunOptions opts;
    opts.threads = threads;
    opts.owner = owner;
    opts.self = p;
    opts.onExport = [&](uint32_t w, const Ciphertext& ct) {
      std::lock_guard lk(mu);
      queue.emplace_back(w, ct);
      cv.notify_one();
    };
    runs.push_back(std::make_unique<circuit::Run>(Keys(0).bsk, c, std::move(mine), opts));
    for (uint32_t w : runs.back()->Imports()) needs[p][w] = true;
  }
  // Input bits a part lacks come from the driver.
  for (uint32_t p = 0; p < parts; p++) {
    for (auto [w, _] : needs[p]) {
      if (w < in.size()) runs[p]->Supply(w, in[w]);
    }
  }
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  std::atomic<bool> stop{false};
  std::thread shuttle([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || (ready && !queue.empty()); });
      if (queue.empty() && stop) return;
      auto [w, ct] = queue.front();
      queue.pop_front();
      lk.unlock();
      for (uint32_t p = 0; p < parts; p++) {
        if (needs[p].count(w)) runs[p]->Supply(w, ct);
      }
      lk.lock();
    }
  });
  std::vector<std::optional<Ciphertext>> merged(c->NumOutputBits());
  size_t produced = 0;
  for (uint32_t p = 0; p < parts; p++) {
    auto out = runs[p]->Wait();
    for (size_t k = 0; k < out.size(); k++) {
      if (out[k]) {
        EXPECT_FALSE(merged[k].has_value()) << "output bit " << k << " from two parts";
        merged[k] = out[k];
        produced++;
      }
    }
  }
  {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_one();
  }
  shuttle.join();
  EXPECT_EQ(produced, c->NumOutputBits());
  std::vector<bool> bits;
  for (auto& m : merged) bits.push_back(m ? Keys(0).dec->Decrypt(*m) : false);
  return bits;
}

TEST(CircuitPartial, SplitRunsEqualTheWholeRun) {
  Circuit src = RandomCircuit(6, 6, 3, 17);
  auto c = std::make_shared<const Circuit>(Optimize(src));
  std::vector<bool> bits = randomBits(c->NumInputBits(), 31);
  auto in = encrypt(bits);
  std::vector<bool> whole = decrypt(Evaluate(Keys(0).bsk, *c, in, 2));
  EXPECT_EQ(whole, EvaluatePlain(src, bits));
  for (uint32_t parts : {2u, 3u}) {
    std::vector<uint32_t> owner(c->NumGates());
    for (size_t g = 0; g < owner.size(); g++) owner[g] = static_cast<uint32_t>((g * 7 / 3) % parts);
    EXPECT_EQ(runSplit(c, owner, parts, in, 2), whole) << parts << " parts";
  }
}

TEST(CircuitPartial, AGateWaitingOnAnImportDoesNotBlockOtherWork) {
  // Two independent halves: part 0 owns the chain a → b and the consumer of
  // wire m; part 1 owns the gate writing m. With ONE worker, m is supplied
  // only once part 0 exported its other output: the worker must have run the
  // chain while the consumer of m waited.
  Builder bl;
  auto x = bl.Input(3);
  uint32_t a = bl.Gate(Op::AND, x[0], x[1]);
  uint32_t m = bl.Gate(Op::NOT, x[2]);  // part 1
  bl.Output({bl.Gate(Op::NOT, a), bl.Gate(Op::XOR, m, x[0])});
  auto c = std::make_shared<const Circuit>(bl.Finish());
  std::vector<uint32_t> owner(c->NumGates(), 0);
  uint32_t mWire = kNoWire;
  for (size_t g = 0; g < c->NumGates(); g++) {
    if (c->GateAt(g).op == Op::NOT && c->GateAt(g).in[0] == 2) {
      owner[g] = 1;
      mWire = c->GateAt(g).out;
    }
  }
  ASSERT_NE(mWire, kNoWire);
  auto in = encrypt({true, true, false});
  Ciphertext mCt = Keys(0).penc->Encrypt(true);
  circuit::Run* self = nullptr;
  std::atomic<bool> firstDone{false};
  RunOptions opts;
  opts.threads = 1;
  opts.owner = owner;
  opts.onExport = [&](uint32_t w, const Ciphertext&) {
    if (w == c->FirstOutputWire()) {
      firstDone = true;
      self->Supply(mWire, mCt);
    }
  };
  circuit::Run run(Keys(0).bsk, c, std::vector<std::optional<Ciphertext>>(in.begin(), in.end()), opts);
  self = &run;
  ASSERT_EQ(run.Imports(), std::vector<uint32_t>{mWire});
  EXPECT_THROW(run.Supply(0, in[0]), Error);  // an input this part has
  auto out = run.Wait();
  EXPECT_TRUE(firstDone.load());
  ASSERT_TRUE(out[0] && out[1]);
  EXPECT_FALSE(Keys(0).dec->Decrypt(*out[0]));  // ¬(1 ∧ 1)
  EXPECT_FALSE(Keys(0).dec->Decrypt(*out[1]));  // 1 ⊕ 1
  EXPECT_EQ(run.Total(), 2u);
}

}  // namespace
}  // namespace zelkfhe::circuit
