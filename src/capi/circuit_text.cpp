// Circuit texts at the C interface: which reader a text goes to (BLIF or
// Bristol Fashion), the value names a text carries, and writing a circuit
// back as Bristol Fashion text.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "capi/circuit.h"
#include "capi/registry.h"
#include "circuit/blif.h"
#include "circuit/bristol.h"
#include "zelkfhe.h"

using namespace zelkfhe;

namespace zelkfhe::capi {

// Parses circuit text into a circuit plus the names of its values, and gives both back to C
// callers. The parser fills the name lists of the record that zelkfhe_circuit_parse stores; the
// two exported functions later read them through the handle. Names are optional, so readers of
// those lists must cope with empty ones.
circuit::Circuit ParseCircuitText(std::string_view text, CircuitRecord* rec) {
  if (circuit::LooksLikeBlif(text)) {
    circuit::PortNames names;
    circuit::Circuit c = circuit::ParseBlif(text, &names);
    rec->inputNames = std::move(names.inputs);
    rec->outputNames = std::move(names.outputs);
    return c;
  }
  circuit::Circuit c = circuit::ParseBristol(text);
  // The body has to be parsed first, because reading the names needs the number of inputs and
  // outputs.
  circuit::PortNames names = circuit::ReadPortComments(text, c.NumInputs(), c.NumOutputs());
  rec->inputNames = std::move(names.inputs);
  rec->outputNames = std::move(names.outputs);
  return c;
}

}  // namespace zelkfhe::capi

extern "C" {

int zelkfhe_circuit_port_name(size_t circ, int output, size_t i, char* name, size_t capacity, size_t* length) {
  // A null name is allowed with capacity 0, which makes a size query: length is set before the
  // capacity check fails with the out-of-range code.
  if (length == nullptr || (name == nullptr && capacity > 0)) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_OPERATION, [&] {
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(capi::Resolve(circ, capi::Kind::Circuit, &r));
    const size_t n = output ? r->circ->NumOutputs() : r->circ->NumInputs();
    if (i >= n) {
      return capi::Fail(ZELKFHE_ERR_OUT_OF_RANGE, std::string(output ? "output" : "input") + " value " +
                                                      std::to_string(i) + " out of range (" + std::to_string(n) +
                                                      " values)");
    }
    const auto& names = output ? r->outputNames : r->inputNames;
    const std::string empty;
    // A value without a name counts as the empty string, which still needs a capacity of 1.
    const std::string& s = i < names.size() ? names[i] : empty;
    *length = s.size();
    // The terminating zero needs room too: a 3-byte name sets length to 3 and needs a capacity of
    // 4. A short buffer is left unwritten rather than filled with a cut-off name.
    if (capacity < s.size() + 1) {
      return capi::Fail(ZELKFHE_ERR_OUT_OF_RANGE, "a name of " + std::to_string(s.size()) +
                                                      " bytes needs a buffer of " + std::to_string(s.size() + 1));
    }
    std::memcpy(name, s.c_str(), s.size() + 1);
    return ZELKFHE_OK;
  });
}

int zelkfhe_circuit_write(size_t circ, uint8_t** text, size_t* length) {
  if (text == nullptr || length == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER);
  return capi::Guard(ZELKFHE_ERR_ALLOCATION, [&] {
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(capi::Resolve(circ, capi::Kind::Circuit, &r));
    circuit::PortNames names;
    // Names are written just when both lists are complete; with 2 inputs and 1 input name, the
    // output names are dropped as well.
    if (r->inputNames.size() == r->circ->NumInputs() && r->outputNames.size() == r->circ->NumOutputs()) {
      names.inputs = r->inputNames;
      names.outputs = r->outputNames;
    }
    const std::string s = circuit::PortComments(names) + circuit::WriteBristol(*r->circ);
    // Allocated with malloc because the buffer outlives the call and passes to the caller on
    // success. One extra byte holds a terminating zero, which length does not count.
    auto* p = static_cast<uint8_t*>(std::malloc(s.size() + 1));
    if (p == nullptr) return capi::Fail(ZELKFHE_ERR_ALLOCATION);
    std::memcpy(p, s.c_str(), s.size() + 1);
    *text = p;
    *length = s.size();
    return ZELKFHE_OK;
  });
}

}  // extern "C"
