// Word programs of the C interface: recording integer expressions and
// lowering them into an optimized circuit handle (circuit/program.h).
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "capi/circuit.h"
#include "capi/registry.h"
#include "circuit/program.h"
#include "utils/errors.h"
#include "zelkfhe.h"

using namespace zelkfhe;
using capi::Fail;
using capi::Kind;

namespace {

// The C codes are the word-operation numbers.
static_assert(ZELKFHE_WORD_ADD == static_cast<int>(circuit::WordOp::ADD));
static_assert(ZELKFHE_WORD_FLOORMOD_S == static_cast<int>(circuit::WordOp::FLOORMOD_S));
static_assert(ZELKFHE_WORD_SELECT == static_cast<int>(circuit::WordOp::SELECT));
static_assert(ZELKFHE_WORD_SHL_BY == static_cast<int>(circuit::WordOp::SHL_BY));
static_assert(ZELKFHE_WORD_POPCOUNT == static_cast<int>(circuit::WordOp::POPCOUNT));
// Ties the range check in zelkfhe_program_op to the C codes: its upper bound kNumWordOps is one
// past the last code, so POPCOUNT is the highest accepted.
static_assert(ZELKFHE_WORD_POPCOUNT + 1 == circuit::kNumWordOps);

// A recorded program with the lock that withProgram takes around each use. The mutex makes the
// record immovable, so it is built in place by make_shared and shared by pointer.
struct ProgramRecord {
  std::mutex mu;
  circuit::Program program;
};

int resolveProgram(size_t h, std::shared_ptr<ProgramRecord>* out) { return capi::Resolve(h, Kind::Program, out); }

// Value numbers as the program keeps them (32 bits); larger ones name nothing.
int toValues(const size_t* vs, size_t n, std::vector<uint32_t>* out) {
  out->clear();
  for (size_t i = 0; i < n; i++) {
    // Checked before the cast, which would wrap: 4294967296 would become 0 and silently name a
    // different value.
    if (vs[i] > std::numeric_limits<uint32_t>::max()) {
      return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "value " + std::to_string(vs[i]) + " does not exist");
    }
    out->push_back(static_cast<uint32_t>(vs[i]));
  }
  return ZELKFHE_OK;
}

// Runs f under the program's lock; a zelkfhe::Error from the program (a
// caller's mistake, with its text) gives -2, memory exhaustion -3.
template <class F>
int withProgram(size_t prog, F&& f) noexcept {
  // The outer Guard catches what escapes the inner try, such as other standard exceptions, and
  // returns its ZELKFHE_ERR_OPERATION for them.
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&]() -> int {
    std::shared_ptr<ProgramRecord> r;
    ZK_TRY(resolveProgram(prog, &r));
    // Declared after r, so it unlocks before this call's share is dropped; the mutex thus outlives
    // the lock even if the program is freed during the call.
    std::lock_guard lock(r->mu);
    try {
      return f(r->program);
    } catch (const std::bad_alloc&) {
      return Fail(ZELKFHE_ERR_ALLOCATION);
    } catch (const Error& e) {
      return Fail(ZELKFHE_ERR_INVALID_PARAMETER, e.what());
    }
  });
}

}  // namespace

extern "C" {

int zelkfhe_program_new(size_t* out) {
  if (out == nullptr) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_ALLOCATION, [&] {
    *out = capi::Store().put(Kind::Program, std::make_shared<ProgramRecord>());
    return ZELKFHE_OK;
  });
}

int zelkfhe_program_input(size_t prog, uint32_t width, size_t* value) {
  if (value == nullptr) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return withProgram(prog, [&](circuit::Program& p) {
    *value = p.Input(width);
    return ZELKFHE_OK;
  });
}

int zelkfhe_program_constant(size_t prog, uint32_t width, const uint64_t* words, size_t nWords, size_t* value) {
  // A null words pointer is accepted only with nWords 0, which gives an empty span.
  if (value == nullptr || (words == nullptr && nWords > 0)) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return withProgram(prog, [&](circuit::Program& p) {
    *value = p.Constant(width, std::span<const uint64_t>(words == nullptr ? nullptr : words, nWords));
    return ZELKFHE_OK;
  });
}

// Records one operation on earlier values and returns the number of its result. The width output
// is optional and may be null.
int zelkfhe_program_op(size_t prog, int op, const size_t* args, size_t nArgs, uint32_t k, uint32_t m,
                       size_t* value, uint32_t* width) {
  if (value == nullptr || (args == nullptr && nArgs > 0)) return Fail(ZELKFHE_ERR_NULL_POINTER);
  return withProgram(prog, [&](circuit::Program& p) {
    // Must precede the cast to WordOp, so that only numbers of existing operations reach Apply.
    if (op < 0 || op >= circuit::kNumWordOps) {
      return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "unknown word operation " + std::to_string(op));
    }
    std::vector<uint32_t> vs;
    ZK_TRY(toValues(args, nArgs, &vs));
    const uint32_t v = p.Apply(static_cast<circuit::WordOp>(op), vs, k, m);
    *value = v;
    if (width != nullptr) *width = p.Width(v);
    return ZELKFHE_OK;
  });
}

// Lowers the program for the chosen outputs and stores the circuit under a handle of its own.
// Passing inputs as null with inputsCap 0 is allowed, which lets a caller learn the needed size
// from nInputs, though each such call lowers the program again.
int zelkfhe_program_compile(size_t prog, const size_t* outputs, size_t nOutputs, int threads, size_t* inputs,
                            size_t inputsCap, size_t* nInputs, size_t* circ) {
  if (nInputs == nullptr || circ == nullptr || (outputs == nullptr && nOutputs > 0) ||
      (inputs == nullptr && inputsCap > 0)) {
    return Fail(ZELKFHE_ERR_NULL_POINTER);
  }
  return withProgram(prog, [&](circuit::Program& p) {
    if (threads < 0) return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "negative thread count");
    if (nOutputs == 0) return Fail(ZELKFHE_ERR_INVALID_PARAMETER, "no outputs to compile");
    std::vector<uint32_t> outs;
    ZK_TRY(toValues(outputs, nOutputs, &outs));
    circuit::Program::Lowered l = p.LowerFor(outs, threads);
    // With 3 input values and room for 2, nInputs becomes 3 and the call fails, leaving inputs and
    // circ unwritten and storing no circuit.
    if (l.inputs.size() > inputsCap) {
      *nInputs = l.inputs.size();
      return Fail(ZELKFHE_ERR_OUT_OF_RANGE, "the circuit has " + std::to_string(l.inputs.size()) +
                                                " input values, room for " + std::to_string(inputsCap) + " given");
    }
    auto rec = std::make_shared<capi::CircuitRecord>();
    rec->bootstrapsBefore = l.bootstrapsBefore;
    rec->circ = std::make_shared<const circuit::Circuit>(std::move(l.circuit));
    // Stored before any output is written, so an exception from put leaves the caller's variables
    // unchanged. With no input values the loop below does not run and a null inputs is not
    // touched.
    const size_t h = capi::Store().put(Kind::Circuit, std::move(rec));
    for (size_t i = 0; i < l.inputs.size(); i++) inputs[i] = l.inputs[i];
    *nInputs = l.inputs.size();
    *circ = h;
    return ZELKFHE_OK;
  });
}

// Drops only the registry's share; a call already working on the program finishes with its own.
void zelkfhe_program_free(size_t prog) { capi::Store().remove(prog); }

}  // extern "C"
