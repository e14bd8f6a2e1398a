// The circuit record behind a circuit handle (Kind::Circuit): the optimized
// circuit the C functions evaluate and describe (gate indices are into it),
// and the bootstrap count of the circuit as parsed.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "capi/registry.h"
#include "circuit/circuit.h"
#include "zelkfhe.h"

namespace zelkfhe::capi {

struct CircuitRecord {
  std::shared_ptr<const circuit::Circuit> circ;  // optimized; immutable
  uint64_t bootstrapsBefore = 0;
  // Names of the input and output values when the text gave them (else empty).
  std::vector<std::string> inputNames, outputNames;
};

// Guard of the circuit functions: memory that runs out is -3 (with its
// text), any other escaping exception -8.
template <class F>
int GuardCircuit(F&& f) noexcept {
  return Guard(ZELKFHE_ERR_OPERATION, [&]() -> int {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return Fail(ZELKFHE_ERR_ALLOCATION);
    }
  });
}

// The circuit of a BLIF or Bristol Fashion text (told apart by
// circuit::LooksLikeBlif), as parsed; the value names go into rec. Throws as
// the readers do.
circuit::Circuit ParseCircuitText(std::string_view text, CircuitRecord* rec);

}  // namespace zelkfhe::capi
