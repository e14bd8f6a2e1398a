// zelkfhe-mpi eval: a circuit on encrypted values across the processes
// (ranks) of an MPI job, through the library's C interface.
//
//   mpirun -np R zelkfhe-mpi eval --key bootstrap.key --circuit C.txt --in A --in B --out OUT
//
// Set-up (collective; any rank's failure ends every rank with status 1):
// rank 0 reads the circuit and sends its text to all; every rank reads the
// bootstrap key (or, with --broadcast-key, rank 0 reads it and sends it in
// bounded chunks); rank 0 partitions the optimized gates, reads the inputs and
// sends each rank the input bits its gates read.
//
// The run: every rank runs its share of the gates on its threads. Each rank
// has one communication thread that makes all MPI calls of the run: the
// library's export callback (on worker threads) serializes a ciphertext and
// queues it; the communication thread sends it non-blocking to every rank
// that reads it, receives ciphertexts from other ranks and supplies them to
// the run, reports progress to rank 0 and, once the local share is done and
// every send completed, tells rank 0. Rank 0 gathers the output bits, writes
// the output vector atomically and prints the summary. A failure during the
// run (a gate error, a malformed message) prints its cause and aborts the
// whole job; a rank that dies makes mpirun end the job. The output file is
// written only after every bit arrived, so no partial file is ever left.
#include <mpi.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tool.h"

namespace {

using namespace zktool;
using Clock = std::chrono::steady_clock;

constexpr int kTagData = 1;      // [u32 wire][ciphertext bytes]
constexpr int kTagProgress = 2;  // [u64 local bootstraps done]
constexpr int kTagDone = 3;      // [u64 bytes sent][u64 bootstraps done]
constexpr int kTagInput = 4;     // [u32 wire][ciphertext bytes], set-up only
constexpr size_t kChunk = size_t(4) << 20;  // key and circuit broadcasts

int gRank = 0, gSize = 1;

const char* kHelp =
    "usage: mpirun -np R zelkfhe-mpi eval --key bootstrap.key --circuit C.txt --in FILE... --out FILE\n"
    "                                     [--threads N] [--quiet] [--broadcast-key] [--force]\n"
    "\n"
    "Evaluates a Bristol Fashion circuit on encrypted values across the R processes of an\n"
    "MPI job; the options are those of `zelkfhe eval`:\n"
    "  --key PATH        bootstrap key, read by every rank (a shared file system); \"{rank}\"\n"
    "                    in PATH is replaced by the rank number (node-local copies)\n"
    "  --broadcast-key   rank 0 alone reads --key and sends it to the others\n"
    "  --circuit PATH    the circuit (read by rank 0)\n"
    "  --in FILE         one ciphertext vector per input value, in order (read by rank 0)\n"
    "  --out FILE        the output vector, written by rank 0 (atomically; its temporary\n"
    "                    file is made before the run, so an unwritable path fails at once)\n"
    "  --force           let --out replace a key file (never done otherwise)\n"
    "  --threads N       worker threads per rank (0, the default: one per CPU the rank\n"
    "                    may run on)\n"
    "  --quiet           no progress lines\n"
    "\n"
    "Every message names the rank that writes it. Exit status: 0 on success, 2 for\n"
    "usage errors, 1 for other failures (any rank).\n";

// Ends the job from any thread, any phase: the cause on stderr, then every rank stops.
[[noreturn]] void Abort(const std::string& msg) {
  std::fprintf(stderr, "zelkfhe-mpi: rank %d: %s\n", gRank, msg.c_str());
  std::fflush(stderr);
  RemovePendingTemporaries();
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::_Exit(1);
}

std::string LastError(int rc) {
  const char* t = zelkfhe_last_error_message();
  return t != nullptr && *t != '\0' ? t : "error " + std::to_string(rc);
}

struct ExitJob {
  int status;
};

// Collective: every rank calls it at the same step with its own failure text
// ("" when fine). When any rank failed, each failed rank prints its cause
// (only rank 0 when `same`, a failure every rank meets alike) and all ranks
// leave with status 1.
void Agree(const std::string& err, bool same = false) {
  int bad = err.empty() ? 0 : 1, any = 0;
  MPI_Allreduce(&bad, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (bad && (!same || gRank == 0)) {
    std::fprintf(stderr, "zelkfhe-mpi: rank %d: %s\n", gRank, err.c_str());
    std::fflush(stderr);
  }
  if (any) throw ExitJob{1};
}

template <class F>
std::string Try(F&& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Sends rank 0's bytes to every rank in chunks of kChunk.
void Broadcast(Bytes& data) {
  uint64_t n = data.size();
  MPI_Bcast(&n, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  if (gRank != 0) data.assign(n, 0);
  for (uint64_t off = 0; off < n; off += kChunk) {
    int len = static_cast<int>(std::min<uint64_t>(kChunk, n - off));
    MPI_Bcast(data.data() + off, len, MPI_BYTE, 0, MPI_COMM_WORLD);
  }
}

std::string RankPath(std::string path) {
  const std::string tag = "{rank}";
  for (size_t p; (p = path.find(tag)) != std::string::npos;) path.replace(p, tag.size(), std::to_string(gRank));
  return path;
}

// Message bytes: the wire number, then the ciphertext's own bytes.
Bytes Message(uint32_t wire, size_t ct) {
  uint8_t* data = nullptr;
  size_t n = 0;
  int rc = zelkfhe_ciphertext_serialize(ct, &data, &n);
  if (rc != ZELKFHE_OK) Abort("serializing wire " + std::to_string(wire) + ": " + LastError(rc));
  Bytes m(4 + n);
  std::memcpy(m.data(), &wire, 4);
  std::memcpy(m.data() + 4, data, n);
  zelkfhe_bytes_free(data);
  return m;
}

size_t FromMessage(size_t ctx, const Bytes& m, uint32_t nWires, uint32_t* wire, int source) {
  if (m.size() < 4) Abort("short message from rank " + std::to_string(source));
  std::memcpy(wire, m.data(), 4);
  if (*wire >= nWires) Abort("message from rank " + std::to_string(source) + " names wire " + std::to_string(*wire));
  size_t ct = 0;
  int rc = zelkfhe_ciphertext_deserialize(ctx, m.data() + 4, m.size() - 4, &ct);
  if (rc != ZELKFHE_OK)
    Abort("ciphertext of wire " + std::to_string(*wire) + " from rank " + std::to_string(source) + ": " + LastError(rc));
  return ct;
}

Bytes Receive(const MPI_Status& st) {
  int n = 0;
  MPI_Get_count(&st, MPI_BYTE, &n);
  Bytes m(static_cast<size_t>(n));
  MPI_Recv(m.data(), n, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return m;
}

// Who reads what: per wire the ranks it is sent to, and per rank the input bits it reads.
struct Routing {
  std::vector<std::vector<int>> dests;  // per wire produced by a gate
  std::vector<uint8_t> importHere;      // per wire: a gate of this rank reads it from another rank
  std::vector<std::vector<uint32_t>> inputsOf;  // per rank, input bits (ascending)
};

Routing Route(size_t circ, const std::vector<uint32_t>& owner, size_t nWires, size_t nInputBits,
              size_t nOutputBits) {
  Routing r;
  r.dests.resize(nWires);
  r.importHere.assign(nWires, 0);
  r.inputsOf.resize(static_cast<size_t>(gSize));
  std::vector<int> producer(nWires, -1);
  std::vector<std::vector<uint8_t>> inputSeen(static_cast<size_t>(gSize), std::vector<uint8_t>(nInputBits, 0));
  for (size_t i = 0; i < owner.size(); ++i) {
    int op = 0;
    uint32_t in[3], out = 0, bs = 0;
    Check(zelkfhe_circuit_gate(circ, i, &op, in, &out, &bs), "gate " + std::to_string(i));
    const int self = static_cast<int>(owner[i]);
    for (uint32_t w : in) {
      if (w == UINT32_MAX) continue;
      if (w < nInputBits) {
        if (!inputSeen[static_cast<size_t>(self)][w]) {
          inputSeen[static_cast<size_t>(self)][w] = 1;
          r.inputsOf[static_cast<size_t>(self)].push_back(w);
        }
        continue;
      }
      const int from = producer[w];
      if (from == self) continue;
      auto& d = r.dests[w];
      if (std::find(d.begin(), d.end(), self) == d.end()) d.push_back(self);
      if (self == gRank) r.importHere[w] = 1;
    }
    producer[out] = self;
  }
  for (size_t w = nWires - nOutputBits; w < nWires; ++w) {
    auto& d = r.dests[w];
    if (producer[w] > 0 && std::find(d.begin(), d.end(), 0) == d.end()) d.push_back(0);
  }
  for (auto& v : r.inputsOf) std::sort(v.begin(), v.end());
  return r;
}

// The run's communication: one thread per rank owns every MPI call.
class Comm {
 public:
  Comm(size_t ctx, size_t nWires, size_t nOutputBits, const Routing& routing, uint64_t total, bool quiet)
      : ctx_(ctx), nWires_(static_cast<uint32_t>(nWires)), firstOutput_(nWires - nOutputBits),
        routing_(routing), total_(total), quiet_(quiet), doneOf_(static_cast<size_t>(gSize), 0) {}

  // Export callback (worker threads): serialize, queue, wake the thread.
  static void OnExport(void* user, uint32_t wire, size_t ct) {
    auto* self = static_cast<Comm*>(user);
    if (wire >= self->nWires_ || self->routing_.dests[wire].empty()) {
      zelkfhe_ciphertext_free(ct);
      return;
    }
    auto m = std::make_shared<Bytes>(Message(wire, ct));
    zelkfhe_ciphertext_free(ct);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->queue_.emplace_back(wire, std::move(m));
    }
    self->cv_.notify_one();
  }

  void Start(size_t run) {
    run_ = run;
    start_ = Clock::now();
    thread_ = std::thread([this] { Loop(); });
  }
  void LocalFinished() {
    finished_.store(true);
    cv_.notify_one();
  }
  void Join() { thread_.join(); }

  uint64_t bytesSent = 0;       // this rank's ciphertext messages of the run
  uint64_t totalBytes = 0;      // rank 0: every rank's, after Join
  std::unordered_map<uint32_t, size_t> outputs;  // rank 0: output bits from other ranks

 private:
  struct Pending {
    MPI_Request req;
    std::shared_ptr<Bytes> data;
  };

  void Loop() {
    auto lastReport = Clock::now();
    MPI_Request progressReq = MPI_REQUEST_NULL;
    uint64_t progressBuf = 0;
    int doneRanks = 0;
    for (;;) {
      bool busy = false;
      std::deque<std::pair<uint32_t, std::shared_ptr<Bytes>>> batch;
      {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(queue_);
      }
      for (auto& [wire, m] : batch) {
        for (int d : routing_.dests[wire]) {
          pending_.push_back({MPI_REQUEST_NULL, m});
          MPI_Isend(m->data(), static_cast<int>(m->size()), MPI_BYTE, d, kTagData, MPI_COMM_WORLD,
                    &pending_.back().req);
          bytesSent += m->size();
        }
        busy = true;
      }
      for (size_t k = 0; k < pending_.size();) {
        int flag = 0;
        MPI_Test(&pending_[k].req, &flag, MPI_STATUS_IGNORE);
        if (flag) {
          pending_[k] = std::move(pending_.back());
          pending_.pop_back();
        } else {
          ++k;
        }
      }
      for (;;) {
        int flag = 0;
        MPI_Status st;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &st);
        if (!flag) break;
        busy = true;
        Bytes m = Receive(st);
        const int src = st.MPI_SOURCE;
        if (st.MPI_TAG == kTagData) {
          uint32_t wire = 0;
          size_t ct = FromMessage(ctx_, m, nWires_, &wire, src);
          if (routing_.importHere[wire]) {
            int rc = zelkfhe_run_supply(run_, wire, ct);
            if (rc != ZELKFHE_OK) Abort("supplying wire " + std::to_string(wire) + ": " + LastError(rc));
          }
          if (gRank == 0 && wire >= firstOutput_ && !outputs.count(wire)) {
            outputs[wire] = ct;
          } else {
            zelkfhe_ciphertext_free(ct);
          }
        } else if (st.MPI_TAG == kTagProgress && m.size() == 8) {
          std::memcpy(&doneOf_[static_cast<size_t>(src)], m.data(), 8);
        } else if (st.MPI_TAG == kTagDone && m.size() == 16) {
          uint64_t v[2];
          std::memcpy(v, m.data(), 16);
          totalBytes += v[0];
          doneOf_[static_cast<size_t>(src)] = v[1];
          ++doneRanks;
        } else {
          Abort("unexpected message (tag " + std::to_string(st.MPI_TAG) + ") from rank " + std::to_string(src));
        }
      }
      const auto now = Clock::now();
      if (now - lastReport >= std::chrono::milliseconds(gRank == 0 ? 1000 : 500)) {
        lastReport = now;
        uint64_t done = 0, tot = 0;
        zelkfhe_run_progress(run_, &done, &tot);
        if (gRank == 0) {
          doneOf_[0] = done;
          if (!quiet_) PrintProgress(now);
        } else {
          int flag = 1;
          if (progressReq != MPI_REQUEST_NULL) MPI_Test(&progressReq, &flag, MPI_STATUS_IGNORE);
          if (flag) {
            progressBuf = done;
            MPI_Isend(&progressBuf, 8, MPI_BYTE, 0, kTagProgress, MPI_COMM_WORLD, &progressReq);
          }
        }
      }
      if (finished_.load() && pending_.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty()) {
          if (gRank != 0) {
            if (progressReq != MPI_REQUEST_NULL) MPI_Wait(&progressReq, MPI_STATUS_IGNORE);
            uint64_t done = 0, tot = 0;
            zelkfhe_run_progress(run_, &done, &tot);
            uint64_t v[2] = {bytesSent, done};
            MPI_Send(v, 16, MPI_BYTE, 0, kTagDone, MPI_COMM_WORLD);
            return;
          }
          if (doneRanks == gSize - 1) {
            uint64_t done = 0, tot = 0;
            zelkfhe_run_progress(run_, &done, &tot);
            doneOf_[0] = done;
            totalBytes += bytesSent;
            return;
          }
        }
      }
      if (!busy) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::microseconds(200), [this] { return !queue_.empty(); });
      }
    }
  }

  // As `zelkfhe eval`: a bar on a terminal, else a line every 10 % or 10 s.
  void PrintProgress(Clock::time_point now) {
    uint64_t done = 0;
    for (uint64_t d : doneOf_) done += d;
    done = std::min(done, total_);
    if (total_ == 0) return;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    const std::string left = rate > 0 ? ClockText(static_cast<double>(total_ - done) / rate) : "--:--";
    if (isatty(STDERR_FILENO)) {
      const uint64_t width = 30, filled = width * done / total_;
      std::fprintf(stderr, "\r[%s%s] %llu/%llu bootstraps  %.1f/s  %s left ", std::string(filled, '#').c_str(),
                   std::string(width - filled, '-').c_str(), static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total_), rate, left.c_str());
    } else {
      const int tenth = static_cast<int>(10 * done / total_);
      if (tenth == lastTenth_ && now - lastLine_ < std::chrono::seconds(10)) return;
      lastTenth_ = tenth;
      lastLine_ = now;
      std::fprintf(stderr, "eval: %llu/%llu bootstraps (%d%%), %.1f/s, %s left\n",
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                   static_cast<int>(100 * done / total_), rate, left.c_str());
    }
    std::fflush(stderr);
  }

  static std::string ClockText(double seconds) {
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    const long v = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (v >= 3600)
      std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", v / 3600, (v / 60) % 60, v % 60);
    else
      std::snprintf(buf, sizeof buf, "%ld:%02ld", v / 60, v % 60);
    return buf;
  }

  size_t ctx_;
  uint32_t nWires_;
  size_t firstOutput_;
  const Routing& routing_;
  uint64_t total_;
  bool quiet_;
  size_t run_ = 0;
  std::vector<uint64_t> doneOf_;
  Clock::time_point start_, lastLine_{};
  int lastTenth_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint32_t, std::shared_ptr<Bytes>>> queue_;
  std::vector<Pending> pending_;
  std::atomic<bool> finished_{false};
};

int EvalAcrossRanks(int argc, char** argv) {
  Args a = Parse(argc, argv, {"key", "circuit", "in", "out", "threads"}, {"quiet", "broadcast-key", "force"}, {"in"});
  if (a.Flag("help")) {
    if (gRank == 0) std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("unexpected argument '" + a.positional.front() + "'");
  const std::string keyPath = a.Required("key"), circuitPath = a.Required("circuit"), outPath = a.Required("out");
  const int threads = a.Has("threads") ? static_cast<int>(ParseNumber("threads", a.Required("threads"), 0, 4096)) : 0;
  // 0: one per CPU this rank may run on.
  const int workers = threads > 0 ? threads : UsableCpus();
  const bool quiet = a.Flag("quiet"), broadcastKey = a.Flag("broadcast-key");
  const std::vector<std::string>& inPaths = a.All("in");
  const auto t0 = Clock::now();

  // The circuit: rank 0 reads, every rank parses the same text.
  Bytes text;
  Agree(gRank == 0 ? Try([&] { text = ReadFile(circuitPath); }) : "");
  Broadcast(text);
  Handle circ;
  Agree(Try([&] {
          Check(zelkfhe_circuit_parse(reinterpret_cast<const char*>(text.data()), text.size(), circ.out()),
                circuitPath);
        }),
        true);
  Bytes().swap(text);
  size_t nInputs = 0, nOutputs = 0, nGates = 0, bsBefore = 0, bootstraps = 0, depth = 0;
  size_t nWires = 0, nInputBits = 0, nOutputBits = 0;
  Check(zelkfhe_circuit_describe(circ.get(), &nInputs, &nOutputs, &nGates, &bsBefore, &bootstraps, &depth),
        circuitPath);
  Check(zelkfhe_circuit_wires(circ.get(), &nWires, &nInputBits, &nOutputBits), circuitPath);
  // A usage error, found alike on every rank (all parsed the same circuit).
  if (inPaths.size() != nInputs) {
    Usage(circuitPath + " has " + std::to_string(nInputs) + " input value" + (nInputs == 1 ? "" : "s") + ", " +
          std::to_string(inPaths.size()) + " --in given");
  }

  // The output's temporary file (rank 0), before any work.
  std::unique_ptr<OutputFile> output;
  Agree(gRank == 0 ? Try([&] { output = std::make_unique<OutputFile>(outPath, false, a.Flag("force")); }) : "");

  // The bootstrap key.
  Bytes keyFile;
  if (broadcastKey) {
    Agree(gRank == 0 ? Try([&] { keyFile = ReadFile(keyPath); }) : "");
    Broadcast(keyFile);
  } else {
    Agree(Try([&] { keyFile = ReadFile(RankPath(keyPath)); }));
  }
  Handle ctx, bsk;
  const std::string keyName = broadcastKey ? keyPath : RankPath(keyPath);
  int keyParamSet = 0;  // the key's parameter set
  KeySet keySet;        // and its key set
  Agree(Try([&] {
    const std::string& name = keyName;
    int& set = keyParamSet;
    KeyKind kind;
    if (!IsKeyFile(keyFile, &kind, &set)) Fail(name + ": not a key file");
    if (kind != KeyKind::Bootstrap) Fail(name + ": holds a " + std::string(KeyKindName(kind)) + ", eval needs a bootstrap key");
    Check(zelkfhe_context_new(set, ctx.out()), "parameter set " + std::to_string(set));
    Check(zelkfhe_bootstrapkey_deserialize(ctx.get(), keyFile.data() + kKeyHeader, keyFile.size() - kKeyHeader,
                                           bsk.out()),
          name);
    keySet = KeySetOf(bsk.get());
    if (!keySet.known) WarnUnknownKeySet(name);
  }));
  Bytes().swap(keyFile);

  // Partition (rank 0) and routing (every rank, from the same table).
  std::vector<uint32_t> owner(nGates, 0);
  Agree(gRank == 0 ? Try([&] {
    // Never more parts than gates or than the library makes: the ranks
    // beyond get no gates.
    const size_t parts = std::min<size_t>({static_cast<size_t>(gSize), std::max<size_t>(1, nGates), ZELKFHE_MAX_PARTS});
    Check(zelkfhe_circuit_partition(circ.get(), static_cast<uint32_t>(parts), owner.data(), owner.size()),
          "partition");
  })
                   : "");
  if (nGates > 0) MPI_Bcast(owner.data(), static_cast<int>(nGates), MPI_UINT32_T, 0, MPI_COMM_WORLD);
  Routing routing = Route(circ.get(), owner, nWires, nInputBits, nOutputBits);

  // Inputs: rank 0 reads them and sends each rank the bits it reads.
  std::vector<Handle> inputs(nInputBits);
  uint64_t inputBytes = 0;
  // The key set every rank's key must belong to, and the file it comes from:
  // that of the first input with one, else rank 0's key.
  KeySet refSet;
  std::string refName;
  if (gRank == 0) {
    Agree(Try([&] {
      size_t bit = 0;
      for (size_t i = 0; i < nInputs; ++i) {
        uint32_t width = 0;
        Check(zelkfhe_circuit_input_width(circ.get(), i, &width), circuitPath);
        Vector v = LoadVector(inPaths[i], ctx.get(), keyParamSet, keyName);
        CheckSameKeySet(inPaths[i], v.keySet, keyName, keySet);
        CheckSameKeySet(inPaths[i], v.keySet, refName, refSet);
        if (v.keySet.known && !refSet.known) {
          refSet = v.keySet;
          refName = inPaths[i];
        }
        if (i + 1 == nInputs && !refSet.known) {
          refSet = keySet;
          refName = keyName;
        }
        if (v.bits.size() != width)
          Fail(inPaths[i] + ": holds " + std::to_string(v.bits.size()) + " bits, input " + std::to_string(i) +
               " of the circuit is " + std::to_string(width) + " bits wide");
        for (Handle& h : v.bits) inputs[bit++] = std::move(h);
      }
    }));
    for (int r = 1; r < gSize; ++r)
      for (uint32_t w : routing.inputsOf[static_cast<size_t>(r)]) {
        Bytes m = Message(w, inputs[w].get());
        MPI_Send(m.data(), static_cast<int>(m.size()), MPI_BYTE, r, kTagInput, MPI_COMM_WORLD);
        inputBytes += m.size();
      }
  } else {
    Agree("");
    for (size_t k = 0; k < routing.inputsOf[static_cast<size_t>(gRank)].size(); ++k) {
      MPI_Status st;
      MPI_Probe(0, kTagInput, MPI_COMM_WORLD, &st);
      Bytes m = Receive(st);
      uint32_t w = 0;
      size_t ct = FromMessage(ctx.get(), m, static_cast<uint32_t>(nWires), &w, 0);
      if (w >= nInputBits) Abort("input message names wire " + std::to_string(w));
      inputs[w] = Handle(ct);
    }
  }
  {
    // Rank 0's reference to every rank: a foreign key anywhere ends the job.
    Bytes ref(17 + refName.size());
    ref[0] = refSet.known ? 1 : 0;
    std::memcpy(ref.data() + 1, refSet.id.data(), 16);
    std::memcpy(ref.data() + 17, refName.data(), refName.size());
    Broadcast(ref);
    KeySet theirs;
    theirs.known = ref.size() >= 17 && ref[0] == 1;
    if (ref.size() >= 17) std::memcpy(theirs.id.data(), ref.data() + 1, 16);
    const std::string theirName = ref.size() >= 17 ? std::string(ref.begin() + 17, ref.end()) : "";
    Agree(Try([&] { CheckSameKeySet(keyName, keySet, theirName, theirs); }));
  }
  std::vector<size_t> inputHandles(nInputBits, 0);
  for (size_t w = 0; w < nInputBits; ++w) inputHandles[w] = inputs[w].get();
  // mpirun binds each rank to one core by default (for 2 ranks or fewer):
  // worker threads beyond the CPUs a rank may use only take turns.
  if (!quiet) {
    const int usable = UsableCpus();
    if (workers > usable)
      std::fprintf(stderr,
                   "zelkfhe-mpi: rank %d: %d threads on %d CPU%s; give each rank its cores "
                   "(mpirun --bind-to none, or --map-by slot:PE=%d)\n",
                   gRank, workers, usable, usable == 1 ? "" : "s", workers);
  }
  const auto tRun = Clock::now();
  if (gRank == 0 && !quiet)
    std::fprintf(stderr, "eval: %zu gates, %zu bootstraps (%zu before optimization), depth %zu, %d ranks x %d threads\n",
                 nGates, bootstraps, bsBefore, depth, gSize, workers);

  // The run.
  Comm comm(ctx.get(), nWires, nOutputBits, routing, bootstraps, quiet);
  Handle run;
  int rc = zelkfhe_run_start(bsk.get(), circ.get(), owner.data(), owner.size(), static_cast<uint32_t>(gRank),
                             inputHandles.data(), inputHandles.size(), workers, &Comm::OnExport, &comm, run.out());
  Agree(rc == ZELKFHE_OK ? "" : "starting the run: " + LastError(rc));
  comm.Start(run.get());
  std::vector<size_t> outs(nOutputBits, 0);
  rc = zelkfhe_run_wait(run.get(), outs.data(), outs.size());
  if (rc != ZELKFHE_OK) Abort("evaluation failed: " + LastError(rc));
  comm.LocalFinished();
  comm.Join();
  inputs.clear();
  const auto tEnd = Clock::now();

  std::vector<Handle> held;
  for (size_t h : outs) held.emplace_back(h);
  if (gRank == 0) {
    const size_t first = nWires - nOutputBits;
    for (size_t k = 0; k < nOutputBits; ++k) {
      if (outs[k] != 0) continue;
      auto it = comm.outputs.find(static_cast<uint32_t>(first + k));
      if (it == comm.outputs.end()) Abort("output bit " + std::to_string(k) + " never arrived");
      outs[k] = it->second;
      held.emplace_back(it->second);
      comm.outputs.erase(it);
    }
    std::vector<uint32_t> widths(nOutputs);
    for (size_t i = 0; i < nOutputs; ++i) Check(zelkfhe_circuit_output_width(circ.get(), i, &widths[i]), circuitPath);
    std::string err = Try([&] { SaveVector(*output, outs, widths); });
    if (!err.empty()) Abort(err);
    if (!quiet) {
      if (isatty(STDERR_FILENO)) std::fputc('\n', stderr);
      const double wall = std::chrono::duration<double>(tEnd - tRun).count();
      const double setup = std::chrono::duration<double>(tRun - t0).count();
      const uint64_t moved = comm.totalBytes + inputBytes;
      std::fprintf(stderr,
                   "eval: %zu gates, %zu bootstraps in %.3f s wall (set-up %.3f s), %.1f bootstraps/s, "
                   "%.2f ms per bootstrap, %d ranks x %d threads; wrote %s\n"
                   "eval: %llu bytes between ranks (%llu of inputs), %.0f per bootstrap\n",
                   nGates, bootstraps, wall, setup, wall > 0 ? static_cast<double>(bootstraps) / wall : 0.0,
                   bootstraps ? 1000.0 * wall / static_cast<double>(bootstraps) : 0.0, gSize, workers,
                   outPath.c_str(), static_cast<unsigned long long>(moved),
                   static_cast<unsigned long long>(inputBytes),
                   bootstraps ? static_cast<double>(moved) / static_cast<double>(bootstraps) : 0.0);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InstallSignalCleanup();  // before MPI starts its threads
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &gRank);
  MPI_Comm_size(MPI_COMM_WORLD, &gSize);
  int status = 0;
  if (provided < MPI_THREAD_SERIALIZED) {
    if (gRank == 0) std::fputs("zelkfhe-mpi: rank 0: the MPI library offers no thread support\n", stderr);
    status = 1;
  } else if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    if (gRank == 0) std::fputs(kHelp, argc < 2 ? stderr : stdout);
    status = argc < 2 ? 2 : 0;
  } else if (std::string(argv[1]) != "eval") {
    if (gRank == 0) std::fprintf(stderr, "zelkfhe-mpi: rank 0: unknown command '%s'\n\n%s", argv[1], kHelp);
    status = 2;
  } else {
    try {
      status = EvalAcrossRanks(argc - 2, argv + 2);
    } catch (const ExitJob& e) {
      status = e.status;
    } catch (const Failure& f) {
      // Usage errors are found alike on every rank; rank 0 reports them.
      if (f.status != 2) Abort(f.what());
      if (gRank == 0) {
        std::fprintf(stderr, "zelkfhe-mpi: rank 0: %s\n(see zelkfhe-mpi eval --help)\n", f.what());
      }
      status = f.status;
    } catch (const std::exception& e) {
      Abort(e.what());
    }
  }
  MPI_Finalize();
  return status;
}
