// Circuit functions of the C interface: parsing Bristol Fashion text into an
// optimized circuit handle, describing it gate by gate, evaluating it under a
// bootstrap key, and partial runs for distributed evaluation.
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/circuit.h"
#include "capi/context.h"
#include "capi/registry.h"
#include "circuit/bristol.h"
#include "circuit/optimize.h"
#include "circuit/scheduler.h"
#include "zelkfhe.h"

using namespace zelkfhe;
using capi::Fail;
using capi::Kind;
using capi::Resolve;

namespace {

// Maps opaque handles to circuits and runs, passes the work to the circuit layer and returns
// result bits as fresh handles, with guards turning exceptions into status codes. A parsed circuit
// can be evaluated in one blocking call, or started as a run that other calls then supply, poll,
// cancel, wait for once and free. A RunRecord stands behind a run handle; it shares ownership of
// the circuit, so the run does not depend on the circuit handle staying alive. Its mutex guards
// the waited flag alone. Export callbacks are tracked per thread, which keeps wait and free out of
// them.
struct RunRecord {
  std::shared_ptr<const circuit::Circuit> circ;
  std::unique_ptr<circuit::Run> run;
  std::mutex mu;
  bool waited = false;
  int set = -1;  // parameter set of the run's bootstrap key
};

int resolveCircuit(size_t h, std::shared_ptr<capi::CircuitRecord>* out) { return Resolve(h, Kind::Circuit, out); }

// Resolves n bit-ciphertext handles of the bootstrap key's parameter set;
// 0 entries are absent when allowAbsent.
int resolveBits(const boolgate::BootstrapKey& key, size_t bsk, const size_t* hs, size_t n, bool allowAbsent,
                std::vector<std::optional<boolgate::Ciphertext>>* out) {
  const boolgate::Parameters& params = key.params;
  // Results gather in a local vector that is swapped into out at the end, so a bad handle halfway
  // through leaves the caller's vector as it was.
  std::vector<std::optional<boolgate::Ciphertext>> bits(n);
  for (size_t i = 0; i < n; i++) {
    // Without allowAbsent a zero handle gets no special treatment and goes to Resolve like the
    // others.
    if (hs[i] == 0 && allowAbsent) continue;
    std::shared_ptr<boolgate::Ciphertext> ct;
    ZK_TRY(Resolve(hs[i], Kind::BitCiphertext, &ct));
    // Shape and set are checked before key identity, so a bit from another parameter set is
    // reported as such rather than as a key set mismatch.
    if (!capi::FitsLWE(params, *ct)) {
      return Fail(ZELKFHE_ERR_INVALID_PARAMETER,
                  "input bit " + std::to_string(i) + " is not of the bootstrap key's parameter set");
    }
    // The plain comparison comes first so that the label string is built just for a mismatch; the
    // capi function then compares again and composes the error with both handles.
    if (!boolgate::SameKeySet(ct->Id, key.Id))
      return capi::SameKeySet(ct->Id, hs[i], ("input bit " + std::to_string(i) + ": ciphertext").c_str(), key.Id, bsk,
                              "bootstrap key");
    // Copied, not moved: the object still belongs to the caller's handle, which stays usable after
    // the call.
    bits[i].emplace(*ct);
  }
  out->swap(bits);
  return ZELKFHE_OK;
}

// Demands an exact match, neither fewer nor more. With want 64 and given 63 the text reads "the
// circuit has 64 input bits, 63 given".
int checkCount(const char* what, size_t given, size_t want) {
  if (given == want) return ZELKFHE_OK;
  return Fail(ZELKFHE_ERR_INVALID_PARAMETER,
              std::string("the circuit has ") + std::to_string(want) + " " + what + ", " + std::to_string(given) +
                  " given");
}

// Export callbacks running on this thread (a worker of some run). A worker
// must not wait for or free a run: waiting would block the thread the run
// may need, and freeing would make a run join its own thread.
thread_local int tlsExportDepth = 0;

// Builds the error alone; callers test tlsExportDepth themselves. As that counter is per thread, a
// callback on one worker does not stop another thread from waiting or freeing.
int refuseInCallback(const char* fn) {
  return Fail(ZELKFHE_ERR_INVALID_PARAMETER,
              std::string(fn) + " called from inside an export callback: wait for and free runs on another thread");
}

// Stores a bit the circuit layer made under a new handle, as a bit of set `set`.
size_t storeBit(const boolgate::Ciphertext& ct, int set) {
  auto bit = std::make_shared<boolgate::Ciphertext>(ct);
  // Stamping the set lets FitsLWE later tell this bit from one of a different set with the same
  // ring shape, a comparison it skips while Set is negative. The stamp goes on the copy because ct
  // is const.
  bit->Set = set;
  return capi::Store().put(Kind::BitCiphertext, std::move(bit));
}

// Runs f, mapping a cancelled run to -11 and a gate failure to -8 (both
// with their texts), and anything else as Guard does.
template <class F>
int guardRun(F&& f) noexcept {
  // Two layers: the inner handlers take the circuit layer's own exceptions, and what they let
  // through, std::bad_alloc included, reaches GuardCircuit.
  return capi::GuardCircuit([&]() -> int {
    try {
      return f();
    } catch (const circuit::Cancelled&) {
      return Fail(ZELKFHE_ERR_CANCELLED);
    } catch (const circuit::OutOfResources& e) {
      return Fail(ZELKFHE_ERR_ALLOCATION, e.what());
    }
  });
}

}  // namespace

extern "C" {

int zelkfhe_circuit_parse(const char* text, size_t length, size_t* out) {
  if (out == nullptr) return Fail(ZELKFHE_ERR_NULL_POINTER);
  // A null text is accepted with length 0 and is parsed as empty text, so its fate is the reader's
  // decision.
  if (text == nullptr && length > 0) return Fail(ZELKFHE_ERR_NULL_POINTER);
  // Standard exceptions other than std::bad_alloc are turned into a parse error inside, hence the
  // allocation code as the guard's fallback.
  return capi::Guard(ZELKFHE_ERR_ALLOCATION, [&] {
    auto rec = std::make_shared<capi::CircuitRecord>();
    try {
      // The view carries its length, so the caller's text needs no terminating zero.
      const circuit::Circuit parsed =
          capi::ParseCircuitText(std::string_view(text == nullptr ? "" : text, length), rec.get());
      // Must be read before optimizing: the record keeps just the optimized circuit, from which
      // the original count cannot be recovered.
      rec->bootstrapsBefore = parsed.Bootstraps();
      rec->circ = std::make_shared<const circuit::Circuit>(circuit::Optimize(parsed));
    } catch (const std::bad_alloc&) {
      // std::bad_alloc derives from std::exception, so without this earlier handler running out of
      // memory would be reported as malformed text.
      throw;
    } catch (const std::exception& e) {
      return Fail(ZELKFHE_ERR_DESERIALIZATION, std::string("circuit ") + e.what());
    }
    *out = capi::Store().put(Kind::Circuit, std::move(rec));
    return ZELKFHE_OK;
  });
}

// Each result pointer may be null, which skips that figure. All figures but bootstrapsBefore
// describe the optimized circuit, so comparing it with bootstraps shows what optimizing saved.
int zelkfhe_circuit_describe(size_t circ, size_t* nInputs, size_t* nOutputs, size_t* nGates,
                             size_t* bootstrapsBefore, size_t* bootstraps, size_t* depth) {
  return capi::GuardCircuit([&] {
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(resolveCircuit(circ, &r));
    const circuit::Circuit& c = *r->circ;
    if (nInputs != nullptr) *nInputs = c.NumInputs();
    if (nOutputs != nullptr) *nOutputs = c.NumOutputs();
    if (nGates != nullptr) *nGates = c.NumGates();
    if (bootstrapsBefore != nullptr) *bootstrapsBefore = static_cast<size_t>(r->bootstrapsBefore);
    if (bootstraps != nullptr) *bootstraps = static_cast<size_t>(c.Bootstraps());
    if (depth != nullptr) *depth = c.Depth();
    return ZELKFHE_OK;
  });
}

// Shared body of the two width functions; input picks the list and the word used in the error.
// Indices count whole values, not bits, and start at 0, so i equal to the list's size is already
// out of range.
static int width(size_t circ, size_t i, uint32_t* w, bool input) {
  if (w == nullptr) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::GuardCircuit([&] {
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(resolveCircuit(circ, &r));
    const auto& widths = input ? r->circ->InputWidths() : r->circ->OutputWidths();
    if (i >= widths.size()) {
      return Fail(ZELKFHE_ERR_OUT_OF_RANGE, std::string("the circuit has ") + std::to_string(widths.size()) +
                                                (input ? " input" : " output") + " values");
    }
    *w = widths[i];
    return ZELKFHE_OK;
  });
}

int zelkfhe_circuit_input_width(size_t circ, size_t i, uint32_t* w) { return width(circ, i, w, true); }
int zelkfhe_circuit_output_width(size_t circ, size_t i, uint32_t* w) { return width(circ, i, w, false); }

// Gate i is numbered in the optimized circuit, the same numbering that the owner array of
// zelkfhe_run_start follows. Null result pointers are skipped.
int zelkfhe_circuit_gate(size_t circ, size_t i, int* op, uint32_t in[3], uint32_t* outWire, uint32_t* bootstraps) {
  return capi::GuardCircuit([&] {
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(resolveCircuit(circ, &r));
    const circuit::Circuit& c = *r->circ;
    if (i >= c.NumGates()) {
      return Fail(ZELKFHE_ERR_OUT_OF_RANGE, "the circuit has " + std::to_string(c.NumGates()) + " gates");
    }
    const circuit::Gate& g = c.GateAt(i);
    if (op != nullptr) *op = static_cast<int>(g.op);
    if (in != nullptr) {
      const int n = circuit::Arity(g.op);
      // Slots beyond the gate's arity get UINT32_MAX as a "no wire" mark, so the caller can read
      // all three. A two-input gate on wires 5 and 9 gives 5, 9, 4294967295.
      for (int k = 0; k < 3; k++) in[k] = k < n ? g.in[static_cast<size_t>(k)] : UINT32_MAX;
    }
    if (outWire != nullptr) *outWire = g.out;
    if (bootstraps != nullptr) *bootstraps = static_cast<uint32_t>(c.GateCost(i));
    return ZELKFHE_OK;
  });
}

// The bit counts here are the array lengths that evaluation and runs insist on; the input and
// output counts of zelkfhe_circuit_describe are in values and do not serve for that.
int zelkfhe_circuit_wires(size_t circ, size_t* nWires, size_t* nInputBits, size_t* nOutputBits) {
  return capi::GuardCircuit([&] {
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(resolveCircuit(circ, &r));
    if (nWires != nullptr) *nWires = r->circ->NumWires();
    if (nInputBits != nullptr) *nInputBits = r->circ->NumInputBits();
    if (nOutputBits != nullptr) *nOutputBits = r->circ->NumOutputBits();
    return ZELKFHE_OK;
  });
}

void zelkfhe_circuit_free(size_t circ) { capi::Store().remove(circ); }

int zelkfhe_circuit_eval(size_t bsk, size_t circ, const size_t* inputs, size_t nInputs, size_t* outputs,
                         size_t nOutputs, int threads, zelkfhe_progress_fn progress, void* user) {
  // A null array passes if its count is 0; the count is still compared with the circuit's further
  // down.
  if ((inputs == nullptr && nInputs > 0) || (outputs == nullptr && nOutputs > 0)) {
    return Fail(ZELKFHE_ERR_NULL_POINTER);
  }
  return guardRun([&] {
    std::shared_ptr<boolgate::BootstrapKey> key;
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(Resolve(bsk, Kind::BootstrapKey, &key));
    ZK_TRY(resolveCircuit(circ, &r));
    const circuit::Circuit& c = *r->circ;
    ZK_TRY(checkCount("input bits", nInputs, c.NumInputBits()));
    ZK_TRY(checkCount("output bits", nOutputs, c.NumOutputBits()));
    if (threads < 0) return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "negative thread count");
    std::vector<std::optional<boolgate::Ciphertext>> in;
    // Absent bits are refused here, which is what makes the unchecked dereference of each optional
    // below valid.
    ZK_TRY(resolveBits(*key, bsk, inputs, nInputs, false, &in));
    std::vector<boolgate::Ciphertext> bits;
    bits.reserve(in.size());
    for (auto& b : in) bits.push_back(std::move(*b));
    circuit::ProgressFn fn;
    // Capturing by reference is enough because the evaluation finishes within this call. The
    // callback's return value is handed on to the circuit layer.
    if (progress != nullptr) fn = [&](uint64_t done, uint64_t total) { return progress(user, done, total); };
    const std::vector<boolgate::Ciphertext> res = circuit::Evaluate(key, c, bits, threads, fn);
    // Handles are made after the whole evaluation has succeeded, so a cancelled or failed
    // evaluation leaves outputs untouched.
    for (size_t i = 0; i < res.size(); i++) outputs[i] = storeBit(res[i], key->params.Set);
    return ZELKFHE_OK;
  });
}

// Returns once the run is set up, without waiting for its results; those come from
// zelkfhe_run_wait and, if onExport is given, through the callback.
int zelkfhe_run_start(size_t bsk, size_t circ, const uint32_t* owner, size_t nOwner, uint32_t self,
                      const size_t* inputs, size_t nInputs, int threads, zelkfhe_export_fn onExport, void* user,
                      size_t* runOut) {
  if (runOut == nullptr) return Fail(ZELKFHE_ERR_NULL_POINTER);
  if ((inputs == nullptr && nInputs > 0) || (owner == nullptr && nOwner > 0)) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return guardRun([&] {
    std::shared_ptr<boolgate::BootstrapKey> key;
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(Resolve(bsk, Kind::BootstrapKey, &key));
    ZK_TRY(resolveCircuit(circ, &r));
    const circuit::Circuit& c = *r->circ;
    ZK_TRY(checkCount("input bits", nInputs, c.NumInputBits()));
    // A given owner array needs one entry per gate of the optimized circuit. A null one skips the
    // check and leaves opts.owner empty.
    if (owner != nullptr) ZK_TRY(checkCount("gates", nOwner, c.NumGates()));
    if (threads < 0) return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "negative thread count");
    std::vector<std::optional<boolgate::Ciphertext>> in;
    // Zero handles are allowed here: such inputs go into the run as empty optionals instead of
    // failing the call.
    ZK_TRY(resolveBits(*key, bsk, inputs, nInputs, true, &in));
    circuit::RunOptions opts;
    opts.threads = threads;
    opts.self = self;
    if (owner != nullptr) opts.owner.assign(owner, owner + nOwner);
    if (onExport != nullptr) {
      // Captured by value, since the callback is invoked after this function's locals are gone.
      // The user pointer itself must stay valid for as long as exports can arrive.
      opts.onExport = [onExport, user, set = key->params.Set](uint32_t wire, const boolgate::Ciphertext& ct) {
        size_t h = 0;
        try {
          h = storeBit(ct, set);
        } catch (...) {
          return;  // no memory for the handle: the export is lost, the run goes on
        }
        // The depth is restored by a destructor, so it also drops back if the callback leaves by
        // an exception; a count left too high would make this thread refuse waits and frees from
        // then on.
        struct InCallback {
          InCallback() { ++tlsExportDepth; }
          ~InCallback() { --tlsExportDepth; }
          InCallback(const InCallback&) = delete;
          InCallback& operator=(const InCallback&) = delete;
        } in;
        // The callback receives a new handle and with it the duty to free it, as nothing here
        // removes it afterwards.
        onExport(user, wire, h);
      };
    }
    auto rec = std::make_shared<RunRecord>();
    rec->circ = r->circ;
    rec->set = key->params.Set;
    try {
      // Resource failures are rethrown for guardRun to classify; other standard exceptions from
      // the constructor are taken as a complaint about the arguments and keep their text.
      rec->run = std::make_unique<circuit::Run>(key, r->circ, std::move(in), std::move(opts));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const circuit::OutOfResources&) {
      throw;
    } catch (const std::exception& e) {
      return Fail(ZELKFHE_ERR_INVALID_PARAMETER, e.what());
    }
    *runOut = capi::Store().put(Kind::CircuitRun, std::move(rec));
    return ZELKFHE_OK;
  });
}

int zelkfhe_run_supply(size_t run, uint32_t wire, size_t ct) {
  return guardRun([&] {
    std::shared_ptr<RunRecord> r;
    std::shared_ptr<boolgate::Ciphertext> c;
    ZK_TRY(Resolve(run, Kind::CircuitRun, &r));
    ZK_TRY(Resolve(ct, Kind::BitCiphertext, &c));
    try {
      // The run gets its own copy, so the caller may free the ciphertext handle straight after
      // this call.
      r->run->Supply(wire, c->CopyNew());
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return Fail(ZELKFHE_ERR_INVALID_PARAMETER, e.what());
    }
    return ZELKFHE_OK;
  });
}

int zelkfhe_run_progress(size_t run, uint64_t* done, uint64_t* total) {
  return capi::GuardCircuit([&] {
    std::shared_ptr<RunRecord> r;
    ZK_TRY(Resolve(run, Kind::CircuitRun, &r));
    if (done != nullptr) *done = r->run->Done();
    if (total != nullptr) *total = r->run->Total();
    return ZELKFHE_OK;
  });
}

int zelkfhe_run_wait(size_t run, size_t* outputs, size_t nOutputs) {
  if (outputs == nullptr && nOutputs > 0) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return guardRun([&] {
    std::shared_ptr<RunRecord> r;
    ZK_TRY(Resolve(run, Kind::CircuitRun, &r));
    // This and the count check come before the run is marked as waited for, so a refused call does
    // not use up the single wait.
    if (tlsExportDepth > 0) return refuseInCallback("zelkfhe_run_wait");
    ZK_TRY(checkCount("output bits", nOutputs, r->circ->NumOutputBits()));
    {
      // The lock covers just the test and set of the flag. Of two threads waiting at once, one
      // goes on and the other fails immediately instead of blocking until the run ends.
      std::lock_guard lock(r->mu);
      if (r->waited) return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "the run was already waited for");
      r->waited = true;
    }
    // If this throws, for instance because the run was cancelled, waited stays set and a second
    // wait is refused.
    const auto res = r->run->Wait();
    // Starts as zeros, so an output bit the run did not produce is returned as handle 0.
    std::vector<size_t> hs(res.size(), 0);
    try {
      for (size_t i = 0; i < res.size(); i++) {
        if (res[i]) hs[i] = storeBit(*res[i], r->set);
      }
    } catch (...) {
      // A failure partway takes back the handles already stored; the caller has not seen them and
      // could not free them.
      for (size_t h : hs) capi::Store().remove(h);
      throw;
    }
    for (size_t i = 0; i < hs.size(); i++) outputs[i] = hs[i];
    return ZELKFHE_OK;
  });
}

int zelkfhe_run_cancel(size_t run) {
  return capi::GuardCircuit([&] {
    std::shared_ptr<RunRecord> r;
    ZK_TRY(Resolve(run, Kind::CircuitRun, &r));
    r->run->Cancel();
    return ZELKFHE_OK;
  });
}

// Reports success for an unknown handle too; the one refusal is a call from inside an export
// callback.
int zelkfhe_run_free(size_t run) {
  if (tlsExportDepth > 0) return refuseInCallback("zelkfhe_run_free");
  try {
    capi::StoredObject so;
    if (capi::Store().get(run, &so) && so.kind == Kind::CircuitRun) {
      // The kind test makes this cast valid. Cancelling before the removal asks the workers to
      // stop early, so that destroying the run need not sit through the remaining gates. The local
      // so keeps the record alive across the removal, so its destructor cannot run before remove
      // has returned.
      static_cast<RunRecord*>(so.object.get())->run->Cancel();
    }
    capi::Store().remove(run);
  } catch (...) {
  }
  return ZELKFHE_OK;
}

}  // extern "C"
