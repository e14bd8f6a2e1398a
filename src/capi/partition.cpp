// zelkfhe_circuit_partition: owner tables for distributed runs of a circuit.
#include <algorithm>
#include <string>
#include <vector>

#include "capi/circuit.h"
#include "capi/registry.h"
#include "circuit/partition.h"

using namespace zelkfhe;

// Fills owner with one entry per gate, each from circuit::Partition. Every check comes before the
// first write, so a refused call leaves the array as it was.
int zelkfhe_circuit_partition(size_t circ, uint32_t nParts, uint32_t* owner, size_t nOwner) {
  if (owner == nullptr) return capi::Fail(ZELKFHE_ERR_NULL_POINTER, "owner is null");
  return capi::GuardCircuit([&] {
    std::shared_ptr<capi::CircuitRecord> r;
    ZK_TRY(capi::Resolve(circ, capi::Kind::Circuit, &r));
    const circuit::Circuit& c = *r->circ;
    if (nParts == 0) return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER, "partition into 0 parts");
    if (nParts > ZELKFHE_MAX_PARTS)
      return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER, "partition into " + std::to_string(nParts) +
                                                           " parts: at most " + std::to_string(ZELKFHE_MAX_PARTS));
    // The max lets a circuit without gates be split into 1 part. With 5 gates, 5 parts pass and 6
    // are refused.
    if (nParts > std::max<size_t>(1, c.NumGates()))
      return capi::Fail(ZELKFHE_ERR_INVALID_PARAMETER, "partition into " + std::to_string(nParts) +
                                                           " parts: more parts than the circuit's " +
                                                           std::to_string(c.NumGates()) + " gates");
    // The length must match exactly; a larger array is refused too.
    if (nOwner != c.NumGates())
      return capi::Fail(ZELKFHE_ERR_OUT_OF_RANGE, "owner has " + std::to_string(nOwner) + " entries, the circuit " +
                                                      std::to_string(c.NumGates()) + " gates");
    // Computed into a local vector first, so an exception here cannot leave owner half written.
    std::vector<uint32_t> parts = circuit::Partition(circuit::GraphOf(c), nParts);
    std::copy(parts.begin(), parts.end(), owner);
    return ZELKFHE_OK;
  });
}
