/*
 * Assigns the gates of a circuit to parts so that few wire values have to be sent between parts
 * while the bootstraps stay balanced. Balance is kept per band of bootstrap depth, not just in
 * total, so that the parts have work at the same time. Partition derives the wire topology, the
 * bands and the budgets, gets a first placement from METIS or the greedy pass, and lets Refine
 * improve it; the owner table and the budget loads must agree throughout. Measure and
 * SimulateMakespan judge a finished owner table by counting sends and by simulating a run.
 */
#include "circuit/partition.h"

#include <algorithm>
#include <numeric>
#include <queue>
#include <tuple>

#include "utils/errors.h"

#ifdef ZK_HAVE_METIS
#include <metis.h>
#endif

namespace zelkfhe::circuit {

namespace {

// Readers above this fan-out are left where the greedy pass put them: the
// refinement scans every reader of the wires a move touches.
constexpr size_t kRefineFanout = 256;
// An upper limit: refinement ends earlier after a pass that moves nothing.
constexpr int kRefinePasses = 3;
constexpr double kBandSlack = 0.03;
constexpr uint64_t kBands = 32;

// Producer index, reader lists (one entry per reading slot) and output flags.
struct Topology {
  // A third value, -2, marks a wire that nothing has written; the constructor uses it to detect
  // reads before writes and double writes.
  std::vector<int64_t> producer;  // per wire: gate index, -1 for an input bit
  // The readers of wire w are readers[readerStart[w]] up to, but not including,
  // readers[readerStart[w + 1]]. Reader counts 2, 0, 1 give the starts 0, 2, 2, 3.
  std::vector<uint32_t> readerStart, readers;
  std::vector<uint8_t> isOutput;

  explicit Topology(const PartitionGraph& g) : producer(g.nWires, -2), isOutput(g.nWires, 0) {
    if (g.nInputBits > g.nWires) Fatal("partition: more input bits than wires");
    for (size_t w = 0; w < g.nInputBits; ++w) producer[w] = -1;
    std::vector<uint32_t> count(g.nWires + 1, 0);
    for (size_t i = 0; i < g.gates.size(); ++i) {
      const PartitionGate& gate = g.gates[i];
      for (uint32_t w : gate.in) {
        if (w == kNoWire) continue;
        if (w >= g.nWires || producer[w] == -2) Fatal("partition: gates are not in topological order");
        ++count[w];
      }
      if (gate.out >= g.nWires || producer[gate.out] != -2) Fatal("partition: gate output wire invalid or written twice");
      producer[gate.out] = static_cast<int64_t>(i);
    }
    for (uint32_t w : g.outputWires) {
      if (w >= g.nWires || producer[w] == -2) Fatal("partition: output wire never written");
      isOutput[w] = 1;
    }
    readerStart.assign(g.nWires + 1, 0);
    for (size_t w = 0; w < g.nWires; ++w) readerStart[w + 1] = readerStart[w] + count[w];
    readers.resize(readerStart[g.nWires]);
    // A moving write position per wire, copied from the starts so that readerStart itself stays
    // intact. Filling in gate order leaves each wire's readers in ascending gate order.
    std::vector<uint32_t> fill(readerStart.begin(), readerStart.end() - 1);
    for (size_t i = 0; i < g.gates.size(); ++i)
      for (uint32_t w : g.gates[i].in)
        if (w != kNoWire) readers[fill[w]++] = static_cast<uint32_t>(i);
  }

  std::span<const uint32_t> ReadersOf(uint32_t w) const {
    return {readers.data() + readerStart[w], readers.data() + readerStart[w + 1]};
  }
  // Counts reading slots, so a gate that reads w twice adds two.
  size_t Fanout(uint32_t w) const { return readerStart[w + 1] - readerStart[w]; }
};

// Counts the sends a wire causes under `owner`: one per distinct other part
// that reads it, plus one when it is an output held outside part 0.
class CrossingCounter {
 public:
  // Keeps a reference to t, which must outlive the counter. Owner entries index stamp_, so they
  // must be below nParts.
  CrossingCounter(const Topology& t, uint32_t nParts) : t_(t), stamp_(nParts, 0) {}

  // Input bits count as held by part 0.
  uint32_t SourcePart(uint32_t w, std::span<const uint32_t> owner) const {
    int64_t p = t_.producer[w];
    return p >= 0 ? owner[static_cast<size_t>(p)] : 0;
  }

  // A part is marked as seen by stamping it with the current epoch, which avoids clearing the
  // table for each wire. A wire made on part 1, read on parts 1, 2, 2 and 0 and also an output
  // costs 3: one send each to parts 2 and 0, plus the output gather.
  uint64_t Sends(uint32_t w, std::span<const uint32_t> owner) {
    uint32_t src = SourcePart(w, owner);
    // When the epoch wraps to 0, old stamps could match reused numbers, so the table is cleared
    // and counting restarts at 1.
    if (++epoch_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      epoch_ = 1;
    }
    stamp_[src] = epoch_;
    uint64_t n = 0;
    for (uint32_t r : t_.ReadersOf(w)) {
      uint32_t q = owner[r];
      if (stamp_[q] != epoch_) {
        stamp_[q] = epoch_;
        ++n;
      }
    }
    if (t_.isOutput[w] && src != 0) ++n;
    return n;
  }

 private:
  const Topology& t_;
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 0;
};

// Gates ordered by the bootstrap depth at which they can start (a
// topological order too), cut into bands of about equal bootstraps.
struct Bands {
  std::vector<uint32_t> order;  // gates by start depth
  std::vector<uint32_t> band;   // per gate
  std::vector<uint64_t> total;  // bootstraps per band
  uint64_t bootstraps = 0;

  // One pass in gate order gives each gate its start depth, the largest finish depth among the
  // wires it reads. The number of bands can end up below wanted when single gates cost a lot, so
  // users must size by total.size().
  Bands(const PartitionGraph& g, uint64_t wanted) : band(g.gates.size(), 0) {
    const size_t n = g.gates.size();
    std::vector<uint64_t> finish(g.nWires, 0), start(n, 0);
    for (size_t i = 0; i < n; ++i) {
      uint64_t s = 0;
      for (uint32_t w : g.gates[i].in)
        if (w != kNoWire) s = std::max(s, finish[w]);
      start[i] = s;
      finish[g.gates[i].out] = s + g.gates[i].bootstraps;
      bootstraps += g.gates[i].bootstraps;
    }
    order.resize(n);
    std::iota(order.begin(), order.end(), 0u);
    // The sort has to be stable: a gate without bootstraps starts at the same depth as its reader,
    // and only the original order keeps it in front.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return start[a] < start[b]; });
    const uint64_t nBands = std::max<uint64_t>(wanted, 1);
    uint64_t acc = 0, b = 0, cur = 0;
    for (uint32_t i : order) {
      // A new band opens at the first bootstrapping gate after the running sum reaches the next
      // equal share. With 100 bootstraps and 4 bands that is at 25, 50 and 75. Free gates never
      // open a band; they join the current one.
      if (acc >= (b + 1) * bootstraps / nBands && b + 1 < nBands && g.gates[i].bootstraps > 0) {
        total.push_back(cur);
        cur = 0;
        ++b;
      }
      band[i] = static_cast<uint32_t>(b);
      acc += g.gates[i].bootstraps;
      cur += g.gates[i].bootstraps;
    }
    total.push_back(cur);
  }
};

// Per-band bootstrap budgets of the parts and their current loads.
struct Budget {
  uint32_t nParts;
  std::vector<uint64_t> cap, load;

  Budget(const PartitionGraph& g, const Bands& bands, uint32_t parts) : nParts(parts) {
    uint32_t maxCost = 0;
    for (const PartitionGate& gate : g.gates) maxCost = std::max(maxCost, gate.bootstraps);
    cap.resize(bands.total.size());
    for (size_t b = 0; b < cap.size(); ++b) {
      double fair = static_cast<double>(bands.total[b]) / nParts;
      // The cap allows the slack or one gate of the highest cost above the fair share, whichever
      // is larger, so small bands are not blocked by rounding. A band of 100 over 4 parts with a
      // highest cost of 2 gives max(25 + 1, 25 + 2) = 27.
      cap[b] = std::max<uint64_t>(static_cast<uint64_t>(fair * (1 + kBandSlack)) + 1,
                                  static_cast<uint64_t>(fair) + maxCost);
    }
    load.assign(cap.size() * nParts, 0);
  }
  uint64_t& Load(size_t b, uint32_t p) { return load[b * nParts + p]; }
  // Gates without bootstraps fit anywhere, even in a part that is already over its cap.
  bool Fits(size_t b, uint32_t p, uint32_t cost) { return cost == 0 || Load(b, p) + cost <= cap[b]; }
};

// Each gate goes to the part that already holds most of the wires it reads
// (a wire is held by its producer's part and by every part a reader of it was
// put in), weighted by the room left in its band.
void Greedy(const PartitionGraph& g, const Topology& topo, const Bands& bands, Budget& budget,
            std::vector<uint32_t>& owner) {
  const uint32_t nParts = budget.nParts;
  // Owner entries start at 0, so without this flag readers not yet placed would look like gates on
  // part 0.
  std::vector<uint8_t> placed(g.gates.size(), 0);
  std::vector<double> affinity(nParts);
  CrossingCounter counter(topo, nParts);
  // Band order is topological, so the producers of a gate's wires already have their final owner
  // for this pass.
  for (uint32_t i : bands.order) {
    const PartitionGate& gate = g.gates[i];
    std::fill(affinity.begin(), affinity.end(), 0.0);
    for (uint32_t w : gate.in) {
      if (w == kNoWire) continue;
      // Input bits are all on part 0 at first; following them would pile
      // the first band onto part 0, so only parts they were sent to count.
      const bool isInput = topo.producer[w] < 0;
      // The producer's part gets 1 and each placed reading slot on another part gets 0.5. A wire
      // made on part 0 with two placed readers on part 1 thus pulls equally to both.
      if (!isInput) affinity[counter.SourcePart(w, owner)] += 1;
      if (topo.Fanout(w) > kRefineFanout) continue;
      for (uint32_t r : topo.ReadersOf(w))
        if (placed[r] && (isInput || owner[r] != counter.SourcePart(w, owner))) affinity[owner[r]] += 0.5;
    }
    const size_t b = bands.band[i];
    uint32_t best = 0;
    double bestScore = -1;
    uint64_t bestLoad = UINT64_MAX;
    for (uint32_t p = 0; p < nParts; ++p) {
      if (!budget.Fits(b, p, gate.bootstraps)) continue;
      uint64_t l = budget.Load(b, p);
      // Affinity shrinks as the part fills up. With a cap of 27, affinity 2 at load 24 scores 2 ·
      // 1/9 ≈ 0.22 and loses to affinity 1 at load 9, which scores 0.67. Equal scores, such as all
      // zero, go to the lighter part.
      double room = gate.bootstraps > 0 ? 1.0 - static_cast<double>(l) / static_cast<double>(budget.cap[b]) : 1.0;
      double score = affinity[p] * room;
      if (score > bestScore || (score == bestScore && l < bestLoad)) {
        best = p;
        bestScore = score;
        bestLoad = l;
      }
    }
    if (bestScore < 0) {  // no part has room left (rounding): the least loaded
      for (uint32_t p = 0; p < nParts; ++p)
        if (budget.Load(b, p) < budget.Load(b, best)) best = p;
    }
    owner[i] = best;
    placed[i] = 1;
    budget.Load(b, best) += gate.bootstraps;
  }
}

// Moves single gates to a neighbour's part while that lowers the sends and
// the band keeps within its budget.
void Refine(const PartitionGraph& g, const Topology& topo, const Bands& bands, Budget& budget,
            std::vector<uint32_t>& owner) {
  CrossingCounter counter(topo, budget.nParts);
  std::vector<uint32_t> touched, candidates;
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    uint64_t moved = 0;
    for (uint32_t i : bands.order) {
      const PartitionGate& gate = g.gates[i];
      // Moving a gate can only change the sends of the wires it reads or writes, so comparing
      // these is enough. Each wire is listed once, or its sends would be counted twice.
      touched.clear();
      touched.push_back(gate.out);
      for (uint32_t w : gate.in)
        if (w != kNoWire && std::find(touched.begin(), touched.end(), w) == touched.end()) touched.push_back(w);
      bool tooWide = false;
      for (uint32_t w : touched) tooWide |= topo.Fanout(w) > kRefineFanout;
      if (tooWide) continue;
      // Only parts that make an input or read the output are tried. Sorting and removing
      // duplicates makes the trial order independent of the order in which they were found.
      candidates.clear();
      for (uint32_t w : gate.in)
        if (w != kNoWire) candidates.push_back(counter.SourcePart(w, owner));
      for (uint32_t r : topo.ReadersOf(gate.out)) candidates.push_back(owner[r]);
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      const uint32_t from = owner[i];
      const size_t b = bands.band[i];
      auto sends = [&] {
        uint64_t s = 0;
        for (uint32_t w : touched) s += counter.Sends(w, owner);
        return s;
      };
      const uint64_t before = sends();
      uint32_t best = from;
      uint64_t bestSends = before;
      for (uint32_t p : candidates) {
        if (p == from || !budget.Fits(b, p, gate.bootstraps)) continue;
        // Written into the table for the trial because the counter reads owners from there; the
        // final choice is stored after the loop.
        owner[i] = p;
        uint64_t s = sends();
        // The first candidate accepted must strictly lower the sends, so each move reduces the
        // total and gates cannot swing back and forth at equal cost. Load only decides between
        // candidates that both improve.
        if (s < bestSends || (s == bestSends && best != from && budget.Load(b, p) < budget.Load(b, best))) {
          best = p;
          bestSends = s;
        }
      }
      owner[i] = best;
      if (best != from) {
        budget.Load(b, from) -= gate.bootstraps;
        budget.Load(b, best) += gate.bootstraps;
        ++moved;
      }
    }
    // Without a move the state is unchanged, and another pass would repeat the same decisions.
    if (moved == 0) break;
  }
}

#ifdef ZK_HAVE_METIS
// Multilevel k-way partition of the gate graph (edges: producer -> reader,
// weighted by the wires shared), one balance constraint per band.
void GraphPartition(const PartitionGraph& g, const Topology& topo, const Bands& bands, Budget& budget,
                    std::vector<uint32_t>& owner) {
  const size_t n = g.gates.size();
  std::vector<std::vector<std::pair<idx_t, idx_t>>> adj(n);
  for (size_t i = 0; i < n; ++i)
    for (uint32_t w : g.gates[i].in) {
      if (w == kNoWire || topo.producer[w] < 0) continue;
      size_t p = static_cast<size_t>(topo.producer[w]);
      // METIS expects an undirected graph, so each edge is entered from both ends.
      adj[i].emplace_back(static_cast<idx_t>(p), 1);
      adj[p].emplace_back(static_cast<idx_t>(i), 1);
    }
  std::vector<idx_t> xadj{0}, adjncy, adjwgt;
  for (auto& a : adj) {
    std::sort(a.begin(), a.end());
    for (size_t k = 0; k < a.size(); ++k) {
      // After sorting, repeated neighbours are adjacent and merge into one edge. A gate reading
      // two wires of the same producer ends up with a single edge of weight 2.
      if (!adjncy.empty() && k > 0 && a[k].first == a[k - 1].first) {
        ++adjwgt.back();
        continue;
      }
      adjncy.push_back(a[k].first);
      adjwgt.push_back(a[k].second);
    }
    xadj.push_back(static_cast<idx_t>(adjncy.size()));
  }
  idx_t nv = static_cast<idx_t>(n), ncon = static_cast<idx_t>(bands.total.size());
  std::vector<idx_t> vwgt(n * static_cast<size_t>(ncon), 0);
  // Each gate has one weight per band and only its own band's entry is set, which makes METIS
  // balance every band separately.
  for (size_t i = 0; i < n; ++i) vwgt[i * static_cast<size_t>(ncon) + bands.band[i]] = g.gates[i].bootstraps;
  std::vector<real_t> ubvec(static_cast<size_t>(ncon), static_cast<real_t>(1 + kBandSlack));
  idx_t parts = static_cast<idx_t>(budget.nParts), objval = 0;
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  // A fixed seed keeps the result repeatable for the same graph.
  options[METIS_OPTION_SEED] = 1;
  std::vector<idx_t> part(n, 0);
  if (METIS_PartGraphKway(&nv, &ncon, xadj.data(), adjncy.data(), vwgt.data(), nullptr, adjwgt.data(), &parts,
                          nullptr, ubvec.data(), options, &objval, part.data()) != METIS_OK)
    throw Error("partition: graph partitioner failed");
  // METIS balances within a tolerance of its own, so a load recorded here may exceed the cap.
  // Refine then refuses to add bootstraps to that part in that band.
  for (size_t i = 0; i < n; ++i) {
    owner[i] = static_cast<uint32_t>(part[i]);
    budget.Load(bands.band[i], owner[i]) += g.gates[i].bootstraps;
  }
}
#endif

}  // namespace

// Keeps the gate order of the circuit, which gives Partition the topological order it checks for.
// Gate indices in an owner table therefore match those of c.
PartitionGraph GraphOf(const Circuit& c) {
  PartitionGraph g;
  g.nWires = c.NumWires();
  g.nInputBits = c.NumInputBits();
  for (uint32_t w = c.FirstOutputWire(); w < c.NumWires(); ++w) g.outputWires.push_back(w);
  g.gates.reserve(c.NumGates());
  for (size_t i = 0; i < c.NumGates(); ++i) {
    const Gate& gate = c.GateAt(i);
    PartitionGate pg;
    for (int k = 0; k < Arity(gate.op); ++k) pg.in[static_cast<size_t>(k)] = gate.in[static_cast<size_t>(k)];
    pg.out = gate.out;
    pg.bootstraps = static_cast<uint32_t>(c.GateCost(i));
    g.gates.push_back(pg);
  }
  return g;
}

bool GraphPartitionerAvailable() {
#ifdef ZK_HAVE_METIS
  return true;
#else
  return false;
#endif
}

// Returns the part of each gate by index. With one part, no gates or no bootstraps everything
// stays on part 0. Asking for kGraph in a build without METIS is fatal, whereas kAuto falls back
// to the greedy pass.
std::vector<uint32_t> Partition(const PartitionGraph& g, uint32_t nParts, PartitionMethod method) {
  if (nParts == 0) Fatal("partition: zero parts");
  const size_t n = g.gates.size();
  std::vector<uint32_t> owner(n, 0);
  if (nParts == 1 || n == 0) return owner;
  Topology topo(g);
  uint64_t total = 0;
  for (const PartitionGate& gate : g.gates) total += gate.bootstraps;
  if (total == 0) return owner;
  if (method == PartitionMethod::kAuto)
    method = GraphPartitionerAvailable() ? PartitionMethod::kGraph : PartitionMethod::kGreedy;
  if (method == PartitionMethod::kGraph && !GraphPartitionerAvailable())
    Fatal("partition: built without the graph partitioner");
  // The graph partitioner wants several gates per part; tiny circuits are placed greedily.
  const bool graph = method == PartitionMethod::kGraph && n >= 4ull * nParts;
  // Aims at no fewer than 16 bootstraps per part in an average band, with 1 to 32 bands. For 1000
  // bootstraps on 4 parts, 1000 / 64 gives 15 bands.
  Bands bands(g, std::clamp<uint64_t>(total / (16ull * nParts), 1, kBands));
  Budget budget(g, bands, nParts);
#ifdef ZK_HAVE_METIS
  if (graph) GraphPartition(g, topo, bands, budget, owner);
#endif
  if (!graph) Greedy(g, topo, bands, budget, owner);
  // Needs the loads left in budget by whichever placement ran, since it updates them move by move.
  Refine(g, topo, bands, budget, owner);
  return owner;
}

PartitionQuality Measure(const PartitionGraph& g, std::span<const uint32_t> owner, uint32_t nParts) {
  if (nParts == 0 || owner.size() != g.gates.size()) Fatal("partition: owner table does not match the circuit");
  // Checked before any counting because the owners index the tables sized by nParts.
  for (uint32_t p : owner)
    if (p >= nParts) Fatal("partition: owner out of range");
  Topology topo(g);
  CrossingCounter counter(topo, nParts);
  PartitionQuality q;
  q.bootstraps.assign(nParts, 0);
  uint64_t total = 0;
  for (size_t i = 0; i < g.gates.size(); ++i) {
    q.bootstraps[owner[i]] += g.gates[i].bootstraps;
    total += g.gates[i].bootstraps;
  }
  for (uint32_t w = 0; w < g.nWires; ++w) {
    if (topo.producer[w] == -2) continue;
    uint64_t sends = counter.Sends(w, owner);
    if (topo.producer[w] == -1) {
      q.inputSends += sends;
    } else {
      // Sends includes the gather of an output to part 0, so it is split off here. An output made
      // on part 2 and read on part 1 has 2 sends: one gather and one crossing.
      uint64_t gather = topo.isOutput[w] && counter.SourcePart(w, owner) != 0;
      q.outputGathers += gather;
      q.crossings += sends - gather;
    }
  }
  uint64_t most = *std::max_element(q.bootstraps.begin(), q.bootstraps.end());
  // The heaviest part relative to an even share: loads of 30, 20 and 10 give 30 · 3 / 60 = 1.5,
  // and 1.0 is perfect balance.
  q.imbalance = total ? static_cast<double>(most) * nParts / static_cast<double>(total) : 1.0;
  q.sendsPerBootstrap =
      total ? static_cast<double>(q.crossings + q.inputSends + q.outputGathers) / static_cast<double>(total) : 0.0;
  return q;
}

double SimulateMakespan(const PartitionGraph& g, std::span<const uint32_t> owner, uint32_t nParts,
                        uint32_t threads, double latency) {
  if (nParts == 0 || threads == 0 || owner.size() != g.gates.size())
    Fatal("partition: bad simulation arguments");
  Topology topo(g);
  const size_t n = g.gates.size();
  // Critical-path priority: bootstraps on the longest path from the gate on.
  std::vector<uint64_t> height(n, 0);
  // Walking backwards means the readers' heights are already known. A chain of three one-bootstrap
  // gates gets 3, 2, 1.
  for (size_t k = n; k-- > 0;) {
    uint64_t h = 0;
    for (uint32_t r : topo.ReadersOf(g.gates[k].out)) h = std::max(h, height[r]);
    height[k] = h + g.gates[k].bootstraps;
  }
  std::vector<uint32_t> pending(n, 0);
  // Events: (time, kind, gate); kind 0 = a gate finished, 1 = an operand arrived.
  using Event = std::tuple<double, int, uint32_t>;
  // The inverted comparison puts the earliest event on top. At equal times finishes come before
  // arrivals, and the gate index settles the rest, so runs are repeatable.
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  using Ready = std::pair<uint64_t, uint32_t>;
  std::vector<std::priority_queue<Ready>> ready(nParts);
  std::vector<uint32_t> idle(nParts, threads);
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t w : g.gates[i].in) {
      if (w == kNoWire) continue;
      // Counts reading slots, matching the one arrival event sent per slot; a wire read twice is
      // both counted and delivered twice.
      ++pending[i];
      if (topo.producer[w] == -1) events.emplace(owner[i] == 0 ? 0.0 : latency, 1, static_cast<uint32_t>(i));
    }
    if (pending[i] == 0) ready[owner[i]].emplace(height[i], static_cast<uint32_t>(i));
  }
  double end = 0;
  // Starts the ready gates with the greatest height while a thread is idle. A gate without
  // bootstraps takes no thread and finishes at time t, but still waits until one is idle.
  auto dispatch = [&](uint32_t p, double t) {
    while (idle[p] > 0 && !ready[p].empty()) {
      uint32_t i = ready[p].top().second;
      ready[p].pop();
      if (g.gates[i].bootstraps > 0) --idle[p];
      events.emplace(t + g.gates[i].bootstraps, 0, i);
    }
  };
  for (uint32_t p = 0; p < nParts; ++p) dispatch(p, 0.0);
  while (!events.empty()) {
    auto [t, kind, i] = events.top();
    events.pop();
    const uint32_t p = owner[i];
    if (kind == 1) {
      if (--pending[i] == 0) {
        ready[p].emplace(height[i], i);
        dispatch(p, t);
      }
      continue;
    }
    end = std::max(end, t);
    for (uint32_t r : topo.ReadersOf(g.gates[i].out)) events.emplace(owner[r] == p ? t : t + latency, 1, r);
    // The thread is released before dispatch so that the next ready gate can start at the same
    // moment.
    if (g.gates[i].bootstraps > 0) ++idle[p];
    dispatch(p, t);
  }
  return end;
}

}  // namespace zelkfhe::circuit
