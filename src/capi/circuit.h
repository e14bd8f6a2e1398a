// The circuit record behind a circuit handle (Kind::Circuit): the optimized
// circuit the C functions evaluate and describe (gate indices are into it),
// and the bootstrap count of the circuit as parsed.
#pragma once

#include <cstdint>
#include <memory>

#include "circuit/circuit.h"

namespace zelkfhe::capi {

struct CircuitRecord {
  std::shared_ptr<const circuit::Circuit> circ;  // optimized; immutable
  uint64_t bootstrapsBefore = 0;
};

}  // namespace zelkfhe::capi
