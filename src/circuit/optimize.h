// The optimisation pass run before evaluation.
//
//  * constants propagate: a gate with constant inputs becomes a constant, a
//    wire copy or a NOT of a wire where its truth table allows (x ∧ 1 = x,
//    x ⊕ 1 = ¬x, MAJ(x, y, 0) = x ∧ y, MUX(c, t, f) = t or f, ...), and likewise
//    for repeated inputs (x ∧ x = x, x ⊕ x = 0);
//  * copies and double negations are forwarded, so readers read the source;
//  * gates that reach no output are dropped.
//
// The result keeps the wire numbering, the input and output values of the
// source circuit; its gates are in topological order. Copies, NOTs and
// constants cost no bootstrap (a constant is a trivial, noiseless ciphertext).
// An output wire whose value is a constant, another wire or its negation is
// written by a CONST0/CONST1, COPY or NOT gate.
#pragma once

#include "circuit/circuit.h"

namespace zelkfhe::circuit {

Circuit Optimize(const Circuit& c);

}  // namespace zelkfhe::circuit
