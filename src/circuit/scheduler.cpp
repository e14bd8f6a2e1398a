#include "circuit/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

#include "boolgate/encryptor.h"
#include "boolgate/evaluator.h"
#include "circuit/storage.h"
#include "utils/cpu.h"

namespace zelkfhe::circuit {

int MaxThreads() { return 4 * utils::AvailableCPUs(); }

// Writes the encoding into the constant coefficient, then transforms that polynomial. The
// transform works on the bare polynomial, so the NTT flag is set by hand; checkFits and the MUX
// addition depend on the domain being right.
boolgate::Ciphertext TrivialBit(const boolgate::Parameters& params, bool value) {
  const rlwe::Parameters& p = params.paramsLWE;
  rlwe::Ciphertext ct = rlwe::NewCiphertext(p, 1, p.MaxLevelQ());
  ct.Value[0].Coeffs[0][0] = boolgate::EncodeBit(p.Q()[0], value);
  p.RingQ().AtLevel(ct.Level()).NTT(ct.Value[0], ct.Value[0]);
  ct.MetaData->IsNTT = true;
  return boolgate::Ciphertext(std::move(ct));
}

struct Run::State {
  std::shared_ptr<const boolgate::BootstrapKey> bsk;
  std::shared_ptr<const Circuit> c;
  RunOptions opts;
  boolgate::Parameters params;
  boolgate::Ciphertext trivial[2];

  // Fixed when the run starts.
  std::vector<uint8_t> local;        // per gate: evaluated here
  std::vector<uint32_t> priority;    // per gate: bootstraps on its longest path to an output
  std::vector<uint32_t> readStart;   // per wire: CSR into readers (local gates, each once)
  std::vector<uint32_t> readers;
  std::vector<uint8_t> exported;     // per wire: passed to onExport when written
  std::vector<uint8_t> kept;         // per wire: an output written here
  std::vector<uint8_t> isImport;     // per wire
  std::vector<uint32_t> imports;
  size_t nLocal = 0;
  uint64_t total = 0;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable work;      // workers: a gate became ready, or the run ended
  std::condition_variable progress;  // Wait: a gate finished, or the run ended
  std::vector<uint32_t> pending;     // per gate: inputs not yet there
  std::vector<uint32_t> unread;      // per wire: local readers still to run
  std::vector<boolgate::Ciphertext> value;  // per wire; empty when not held
  std::vector<uint8_t> supplied;
  std::priority_queue<std::pair<uint32_t, uint32_t>> ready;  // (priority, gate)
  size_t gatesDone = 0;
  uint64_t done = 0;
  size_t live = 0, peakLive = 0;
  bool stop = false, finished = false, cancelled = false, failed = false, waited = false;
  bool outOfResources = false;  // the failure was a worker without its thread or memory
  std::string error;

  std::vector<std::thread> workers;

  void setUp(std::vector<std::optional<boolgate::Ciphertext>>& inputs);
  void worker();
  boolgate::Ciphertext apply(boolgate::Evaluator& ev, CiphertextStore& store, const Gate& g,
                             const boolgate::Ciphertext* in);
  // out <- NOT a (linear), canonical coefficients.
  void negate(const boolgate::Ciphertext& a, boolgate::Ciphertext& out) const;
  // Under mu: wire w now holds ct (or is consumed by nobody).
  void arrive(uint32_t w, boolgate::Ciphertext ct);
  void release(uint32_t w);
  void fail(const std::string& msg, bool resources = false);
  void end();
};

namespace {

// Checked when a ciphertext is handed in, so a mismatch is reported with its index instead of
// surfacing inside a gate. negate relies on degree 1 (two polynomials), and the additions in MUX
// on the NTT domain.
void checkFits(const boolgate::Parameters& params, const boolgate::Ciphertext& ct, const char* what, size_t i) {
  if (ct.Degree() != 1 || ct.N() != params.N() || ct.Level() != params.paramsLWE.MaxLevelQ() || !ct.IsNTT())
    throw Error(Sprintf("%s %zu is not a bit ciphertext of this parameter set", what, i));
}

}  // namespace

// Must complete before any worker exists, as it changes the guarded fields without taking mu. The
// size checks come first because the loops below index owner by gate and inputs by wire.
void Run::State::setUp(std::vector<std::optional<boolgate::Ciphertext>>& inputs) {
  const Circuit& cc = *c;
  const size_t nG = cc.NumGates(), nW = cc.NumWires();
  if (inputs.size() != cc.NumInputBits())
    throw Error(Sprintf("circuit has %zu input bits, got %zu", cc.NumInputBits(), inputs.size()));
  if (!opts.owner.empty() && opts.owner.size() != nG)
    throw Error(Sprintf("owner: %zu entries for %zu gates", opts.owner.size(), nG));
  for (size_t i = 0; i < inputs.size(); i++) {
    if (inputs[i]) checkFits(params, *inputs[i], "input bit", i);
  }
  local.resize(nG);
  for (size_t g = 0; g < nG; g++) local[g] = opts.owner.empty() || opts.owner[g] == opts.self;

  // Critical-path priority over the whole circuit, so every part favours the
  // same paths.
  priority.assign(nG, 0);
  // below[w] is the highest priority among the gates reading w, or 0 if none does. Going backwards
  // through the topological order means a gate's readers are done before the gate itself. With a
  // cost of 1 each, an AND feeding an XOR that writes an output gives XOR 0+1=1 and AND 1+1=2, so
  // the AND is handed out first.
  std::vector<uint32_t> below(nW, 0);
  for (size_t g = nG; g-- > 0;) {
    const Gate& gt = cc.GateAt(g);
    priority[g] = below[gt.out] + static_cast<uint32_t>(BootstrapCost(gt.op));
    for (int k = 0; k < Arity(gt.op); k++) {
      uint32_t& b = below[gt.in[static_cast<size_t>(k)]];
      b = std::max(b, priority[g]);
    }
  }

  // Local readers per wire, each reading gate once.
  readStart.assign(nW + 1, 0);
  // Collects a gate's input wires without repeats. AND(a,a) yields one wire, so pending is 1 and
  // the single arrival of a makes the gate ready. The worker removes repeats the same way before
  // release, which keeps unread exact.
  auto distinctInputs = [&](const Gate& gt, uint32_t* ws) {
    int n = 0;
    for (int k = 0; k < Arity(gt.op); k++) {
      uint32_t w = gt.in[static_cast<size_t>(k)];
      if (std::find(ws, ws + n, w) == ws + n) ws[n++] = w;
    }
    return n;
  };
  uint32_t ws[3];
  pending.assign(nG, 0);
  exported.assign(nW, 0);
  for (size_t g = 0; g < nG; g++) {
    const Gate& gt = cc.GateAt(g);
    int n = distinctInputs(gt, ws);
    for (int k = 0; k < n; k++) {
      if (local[g]) {
        readStart[ws[k] + 1]++;
      } else {
        // SIZE_MAX marks a wire no gate writes, an input bit; such wires are not exported from
        // here.
        size_t wr = cc.WriterOf(ws[k]);
        if (wr != SIZE_MAX && local[wr]) exported[ws[k]] = 1;
      }
    }
    if (local[g]) {
      pending[g] = static_cast<uint32_t>(n);
      nLocal++;
      total += static_cast<uint64_t>(BootstrapCost(gt.op));
    }
  }
  // Counts were stored one slot to the right, so the running sum turns them into start offsets.
  // Reader counts 2, 0, 1 are stored as 0,2,0,1 and become 0,2,2,3: wire 0 owns readers[0..1],
  // wire 1 nothing, wire 2 readers[2].
  for (size_t w = 0; w < nW; w++) readStart[w + 1] += readStart[w];
  readers.resize(readStart[nW]);
  // A moving copy of the offsets: each reader goes to its wire's next free slot while readStart
  // stays intact.
  std::vector<uint32_t> fill(readStart.begin(), readStart.end() - 1);
  for (size_t g = 0; g < nG; g++) {
    if (!local[g]) continue;
    int n = distinctInputs(cc.GateAt(g), ws);
    for (int k = 0; k < n; k++) readers[fill[ws[k]]++] = static_cast<uint32_t>(g);
  }
  unread.resize(nW);
  for (size_t w = 0; w < nW; w++) unread[w] = readStart[w + 1] - readStart[w];

  kept.assign(nW, 0);
  // Output wires are the last ones in the numbering, and each must have a writing gate, since the
  // writer's index is used directly.
  for (uint32_t w = cc.FirstOutputWire(); w < nW; w++) {
    if (local[cc.WriterOf(w)]) kept[w] = exported[w] = 1;
  }
  isImport.assign(nW, 0);
  supplied.assign(nW, 0);
  for (size_t w = 0; w < nW; w++) {
    // A wire without local readers is never an import, even if another part writes it. Going
    // through the wires in ascending order leaves the import list sorted.
    if (unread[w] == 0) continue;
    size_t wr = cc.WriterOf(static_cast<uint32_t>(w));
    bool here = wr == SIZE_MAX ? (w < inputs.size() && inputs[w].has_value()) : local[wr] != 0;
    if (!here) {
      isImport[w] = 1;
      imports.push_back(static_cast<uint32_t>(w));
    }
  }
  value.resize(nW);
  // Gates without inputs, such as constants, appear in no reader list, so arrive would never queue
  // them.
  for (size_t g = 0; g < nG; g++) {
    if (local[g] && pending[g] == 0) ready.emplace(priority[g], static_cast<uint32_t>(g));
  }
  // Comes last because arrive uses pending, unread, kept, value and the reader lists.
  for (size_t i = 0; i < inputs.size(); i++) {
    if (inputs[i]) arrive(static_cast<uint32_t>(i), std::move(*inputs[i]));
  }
}

// Call once per wire: a second call would decrement the readers' pending counts again. A
// ciphertext with no local reader that is not a kept output is dropped at once and does not count
// as live.
void Run::State::arrive(uint32_t w, boolgate::Ciphertext ct) {
  if (unread[w] > 0 || kept[w]) {
    value[w] = std::move(ct);
    peakLive = std::max(peakLive, ++live);
  }
  for (uint32_t i = readStart[w]; i < readStart[w + 1]; i++) {
    uint32_t r = readers[i];
    if (--pending[r] == 0) {
      ready.emplace(priority[r], r);
      work.notify_one();
    }
  }
}

// Called once per distinct input of a finished gate. A kept output stays in value after its last
// reader, because Wait still has to return it.
void Run::State::release(uint32_t w) {
  if (--unread[w] == 0 && !kept[w]) {
    value[w] = boolgate::Ciphertext();
    live--;
  }
}

void Run::State::fail(const std::string& msg, bool resources) {
  if (!failed && !cancelled && !finished) {
    failed = true;
    outOfResources = resources;
    error = msg;
  }
  end();
}

// Call with mu held, so that a thread testing its wait condition cannot miss the change. Both
// conditions are notified because idle workers and Wait sleep on different ones.
void Run::State::end() {
  stop = true;
  work.notify_all();
  progress.notify_all();
}

void Run::State::negate(const boolgate::Ciphertext& a, boolgate::Ciphertext& out) const {
  ring::Ring rq = params.paramsLWE.RingQ().AtLevel(a.Level());
  // Neg maps a zero coefficient to the modulus itself: reduce, so that every
  // coefficient is canonical as the ciphertext readers demand.
  for (size_t k = 0; k < 2; k++) {
    rq.Neg(a.Ct.Value[k], out.Ct.Value[k]);
    rq.Reduce(out.Ct.Value[k], out.Ct.Value[k]);
  }
  out.Ct.MetaData->IsNTT = a.IsNTT();
}

// Runs outside mu, with an evaluator and store belonging to the calling worker. Results may share
// storage with an input (COPY) or with trivial (constants), so no gate may write into in or
// trivial; new values go into blocks from the store.
boolgate::Ciphertext Run::State::apply(boolgate::Evaluator& ev, CiphertextStore& store, const Gate& g,
                                       const boolgate::Ciphertext* in) {
  auto two = [&](auto method) {
    boolgate::Ciphertext out = store.New();
    (ev.*method)(in[0], in[1], out);
    return out;
  };
  using E = boolgate::Evaluator;
  using M2 = void (E::*)(const boolgate::Ciphertext&, const boolgate::Ciphertext&, boolgate::Ciphertext&);
  switch (g.op) {
    case Op::XOR: return two(static_cast<M2>(&E::XOR));
    case Op::AND: return two(static_cast<M2>(&E::AND));
    case Op::OR: return two(static_cast<M2>(&E::OR));
    case Op::NAND: return two(static_cast<M2>(&E::NAND));
    case Op::NOR: return two(static_cast<M2>(&E::NOR));
    case Op::XNOR: return two(static_cast<M2>(&E::XNOR));
    case Op::NOT: {
      boolgate::Ciphertext out = store.New();
      negate(in[0], out);
      return out;
    }
    case Op::COPY: return in[0];  // immutable: sharing the storage is a copy
    case Op::CONST0: return trivial[0];
    case Op::CONST1: return trivial[1];
    case Op::MUX: {
      // sel ? t : f = (sel ∧ t) + (¬sel ∧ f) + E, E the encoding of true:
      // the two products are never both true, so their sum is -2E (neither)
      // or 0 (one of them), and adding E (noiselessly) gives -E or E. Two
      // bootstraps instead of three; the output carries the noise of two
      // fresh results, and every reader bootstraps it again.
      boolgate::Ciphertext out = store.New(), notSel = store.New(), second = store.New();
      ev.AND(in[0], in[1], out);
      negate(in[0], notSel);
      ev.AND(notSel, in[2], second);
      ring::Ring rq = params.paramsLWE.RingQ().AtLevel(out.Level());
      rq.Add(out.Ct.Value[0], second.Ct.Value[0], out.Ct.Value[0]);
      rq.Add(out.Ct.Value[1], second.Ct.Value[1], out.Ct.Value[1]);
      // Only the body changes: the trivial ciphertext's mask is zero, so there is nothing to add
      // to Value[1].
      rq.Add(out.Ct.Value[0], trivial[1].Ct.Value[0], out.Ct.Value[0]);
      return out;
    }
    case Op::MAJ: {
      boolgate::Ciphertext out = store.New();
      ev.MAJORITY(in[0], in[1], in[2], out);
      return out;
    }
    case Op::AND3:
    case Op::OR3: {
      // The evaluator has no output form of these: move the result into a block.
      boolgate::Ciphertext r = g.op == Op::AND3 ? ev.AND3(in[0], in[1], in[2]) : ev.OR3(in[0], in[1], in[2]);
      boolgate::Ciphertext out = store.New();
      out.Ct.Value[0].Copy(r.Ct.Value[0]);
      out.Ct.Value[1].Copy(r.Ct.Value[1]);
      out.Ct.MetaData->IsNTT = r.IsNTT();
      return out;
    }
  }
  Fatal("circuit: invalid gate op");
}

void Run::State::worker() {
  std::unique_ptr<boolgate::Evaluator> ev;
  std::optional<CiphertextStore> storage;
  try {
    ev = boolgate::NewEvaluator(params, bsk);
    storage.emplace(params);
  } catch (const std::bad_alloc&) {
    std::lock_guard lk(mu);
    fail("no memory for a worker's evaluator and scratch", true);
    return;
  } catch (const std::exception& e) {
    std::lock_guard lk(mu);
    fail(std::string("evaluator: ") + e.what());
    return;
  }
  CiphertextStore& store = *storage;
  const Circuit& cc = *c;
  std::unique_lock lk(mu);
  for (;;) {
    work.wait(lk, [&] { return stop || !ready.empty(); });
    if (stop) return;
    uint32_t g = ready.top().second;
    ready.pop();
    const Gate& gt = cc.GateAt(g);
    int ar = Arity(gt.op);
    boolgate::Ciphertext in[3];
    for (int k = 0; k < ar; k++) in[k] = value[gt.in[static_cast<size_t>(k)]];
    lk.unlock();

    boolgate::Ciphertext out;
    std::string err;
    bool noMemory = false;
    try {
      out = apply(*ev, store, gt, in);
      if (exported[gt.out] && opts.onExport) opts.onExport(gt.out, out);
    } catch (const std::exception& e) {
      noMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
      err = Sprintf("gate %u (%s writing wire %u): %s", g, OpName(gt.op), gt.out, e.what());
    }
    for (auto& x : in) x = boolgate::Ciphertext();

    lk.lock();
    if (!err.empty()) {
      fail(err, noMemory);
      return;
    }
    if (stop) return;
    uint32_t ws[3];
    int n = 0;
    for (int k = 0; k < ar; k++) {
      uint32_t w = gt.in[static_cast<size_t>(k)];
      if (std::find(ws, ws + n, w) == ws + n) ws[n++] = w;
    }
    for (int k = 0; k < n; k++) release(ws[k]);
    arrive(gt.out, std::move(out));
    done += static_cast<uint64_t>(BootstrapCost(gt.op));
    if (++gatesDone == nLocal) {
      finished = true;
      end();
      return;
    }
    progress.notify_all();
  }
}

Run::Run(std::shared_ptr<const boolgate::BootstrapKey> bsk, std::shared_ptr<const Circuit> c,
         std::vector<std::optional<boolgate::Ciphertext>> inputs, RunOptions opts)
    : s_(std::make_shared<State>()) {
  if (!bsk || !c) Fatal("circuit run: null bootstrap key or circuit");
  State& s = *s_;
  s.bsk = std::move(bsk);
  s.c = std::move(c);
  s.opts = std::move(opts);
  s.params = s.bsk->params;
  s.trivial[0] = TrivialBit(s.params, false);
  s.trivial[1] = TrivialBit(s.params, true);
  s.setUp(inputs);
  inputs.clear();
  if (s.nLocal == 0) {
    s.finished = s.stop = true;
    return;
  }
  int threads = s.opts.threads > 0 ? std::min(s.opts.threads, MaxThreads()) : utils::AvailableCPUs();
  size_t work = std::max<size_t>(1, std::min<size_t>(s.nLocal, static_cast<size_t>(s.total)));
  threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), work));
  try {
    s.workers.reserve(static_cast<size_t>(threads));
    // Each worker holds the state, so that it outlives a Run destroyed by
    // one of its own workers.
    for (int t = 0; t < threads; t++) s.workers.emplace_back([st = s_] { st->worker(); });
  } catch (const std::exception& e) {
    Cancel();
    for (auto& t : s.workers) t.join();
    if (dynamic_cast<const std::system_error*>(&e) == nullptr && dynamic_cast<const std::bad_alloc*>(&e) == nullptr)
      throw;
    throw OutOfResources(Sprintf("cannot start worker %zu of %d: %s", s.workers.size() + 1, threads, e.what()));
  }
}

Run::~Run() {
  Cancel();
  const std::thread::id self = std::this_thread::get_id();
  for (auto& t : s_->workers) {
    // A worker destroying its own run (from the export callback) cannot join
    // itself: it is let go and frees the state when it returns.
    if (t.get_id() == self) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

const std::vector<uint32_t>& Run::Imports() const { return s_->imports; }

void Run::Supply(uint32_t wire, const boolgate::Ciphertext& ct) {
  State& s = *s_;
  if (wire >= s.isImport.size() || !s.isImport[wire]) throw Error(Sprintf("wire %u is not an import of this part", wire));
  checkFits(s.params, ct, "wire", wire);
  std::lock_guard lk(s.mu);
  if (s.supplied[wire]) throw Error(Sprintf("wire %u supplied twice", wire));
  s.supplied[wire] = 1;
  if (s.stop) return;  // the run is over: nobody reads it any more
  s.arrive(wire, ct);
}

void Run::Cancel() {
  std::lock_guard lk(s_->mu);
  if (!s_->stop) {
    s_->cancelled = true;
    s_->end();
  }
}

std::vector<std::optional<boolgate::Ciphertext>> Run::Wait(const ProgressFn& progress) {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  if (s.waited) Fatal("circuit run: Wait called twice");
  s.waited = true;
  uint64_t reported = UINT64_MAX;
  for (;;) {
    if (progress && s.done != reported && !s.failed && !s.cancelled) {
      reported = s.done;
      lk.unlock();
      int r = progress(reported, s.total);
      lk.lock();
      if (r != 0 && !s.failed) {
        s.cancelled = true;
        s.finished = false;
        s.end();
      }
      continue;
    }
    if (s.stop) break;
    s.progress.wait(lk);
  }
  lk.unlock();
  for (auto& t : s.workers) {
    if (t.joinable()) t.join();
  }
  // Everything below runs alone: the workers are gone.
  std::vector<std::optional<boolgate::Ciphertext>> out;
  if (s.finished && !s.cancelled && !s.failed) {
    const Circuit& cc = *s.c;
    out.resize(cc.NumOutputBits());
    for (size_t k = 0; k < out.size(); k++) {
      uint32_t w = cc.FirstOutputWire() + static_cast<uint32_t>(k);
      if (s.kept[w]) out[k] = std::move(s.value[w]);
    }
  }
  std::vector<boolgate::Ciphertext>().swap(s.value);
  s.live = 0;
  ReleaseFreedMemory();
  if (s.failed && s.outOfResources) throw OutOfResources(s.error);
  if (s.failed) throw Error(s.error);
  if (s.cancelled || !s.finished) throw Cancelled();
  return out;
}

uint64_t Run::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}
// Total, LocalGates and Threads need no lock, as their values are fixed once the constructor
// returns; joined threads stay in the vector, so Threads keeps its count.
uint64_t Run::Total() const { return s_->total; }
size_t Run::LocalGates() const { return s_->nLocal; }
int Run::Threads() const { return static_cast<int>(s_->workers.size()); }
size_t Run::PeakLive() const {
  std::lock_guard lk(s_->mu);
  return s_->peakLive;
}

// With no owner table every gate is local and every input bit is present, so there are no imports
// and each output entry is filled. That is what permits dereferencing each one below.
std::vector<boolgate::Ciphertext> Evaluate(std::shared_ptr<const boolgate::BootstrapKey> bsk, const Circuit& c,
                                           std::span<const boolgate::Ciphertext> inputs, int threads,
                                           const ProgressFn& progress) {
  std::vector<std::optional<boolgate::Ciphertext>> in(inputs.begin(), inputs.end());
  RunOptions opts;
  opts.threads = threads;
  // The run ends before c goes out of scope: a non-owning handle suffices.
  Run run(std::move(bsk), std::shared_ptr<const Circuit>(std::shared_ptr<const Circuit>(), &c), std::move(in),
          std::move(opts));
  auto out = run.Wait(progress);
  std::vector<boolgate::Ciphertext> res;
  res.reserve(out.size());
  for (auto& o : out) res.push_back(std::move(*o));
  return res;
}

}  // namespace zelkfhe::circuit
