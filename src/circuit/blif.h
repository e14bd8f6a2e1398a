// BLIF netlists (the Berkeley Logic Interchange Format that yosys and ABC
// write) read into a Circuit.
//
// One combinational model:
//   .model NAME                  (optional; a second .model is refused)
//   .inputs  a[0] a[1] c ...     (may repeat)
//   .outputs y[0] y[1] ...       (may repeat)
//   .names in_1 ... in_k out     a single-output cover, one cube per line:
//       k characters of 0 1 - then the output bit (1: on-set, 0: off-set; all
//       cubes of one cover alike); `.names x` with no cube is constant 0,
//       with the cube `1` constant 1
//   .subckt GATE PIN=net ...     a gate of the library below (.gate likewise)
//   .conn a b                    b is a copy of a
//   .end                         (anything after it is ignored)
// `#` starts a comment, a `\` ending a line continues it on the next one;
// `.attr`, `.param` and `.cname` lines are ignored. `.latch` (and every other
// construct) is refused with its line number. Definitions may come in any
// order; a net driven twice, a net read but never driven and a combinational
// loop are refused.
//
// Gate library of .subckt (inputs A B C S, output Y; NOT and BUF are free,
// the bootstrap cost in brackets):
//   BUF NOT [0]; AND NAND OR NOR XOR XNOR, ANDNOT (A ∧ ¬B), ORNOT (A ∨ ¬B),
//   MAJ (majority of A B C) [1]; AND3 OR3 (of A B C) [2]; MUX (S ? B : A) [2].
//
// Values: the bit names `name[i]` of the .inputs (.outputs) lines are grouped
// into one input (output) value `name` of width max(i) + 1, bit i at position
// i, the values in the order of their first bit's appearance; every bit of a
// grouped value must be listed, once. Any other name is a 1-bit value.
//
// Covers become gates at the fewest bootstraps the reader knows: a cover on
// at most three inputs (those it depends on) becomes the cheapest of one
// gate with free negations, two two-input gates, or a MUX of two-input
// functions (an XOR of three costs 2, a MAJ 1); a wider cover becomes a sum
// of products of balanced AND and OR trees, or (up to six inputs) a tree of
// cofactors joined by AND, OR, XOR or MUX when that is cheaper.
//
// Errors are zelkfhe::Error texts starting with "line N: " (the line the
// statement starts on), as the Bristol Fashion reader's. Memory stays
// proportional to the text's size whatever the text claims.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "circuit/circuit.h"
#include "circuit/ports.h"

namespace zelkfhe::circuit {

// True when the text's first statement (after blank lines and `#` comments)
// starts with '.': BLIF rather than Bristol Fashion, whose first line is two
// numbers.
bool LooksLikeBlif(std::string_view text);

// Parses BLIF text; names (when not null) receives the value names.
Circuit ParseBlif(std::string_view text, PortNames* names);

}  // namespace zelkfhe::circuit
