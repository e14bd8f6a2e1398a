// Bristol Fashion circuit text.
//
//   ngates nwires
//   niv w_1 ... w_niv          (input values and their bit widths)
//   nov w_1 ... w_nov          (output values and their bit widths)
//   nin nout in_1 ... in_nin out_1 ... out_nout OP    (one gate per line)
//
// Operations: XOR, AND (2 → 1), INV (1 → 1), EQ (`1 1 c w EQ`, constant c in
// {0, 1}), EQW (copy, 1 → 1), MAND (`2n n a_1..a_n b_1..b_n o_1..o_n MAND`:
// n ANDs o_i = a_i ∧ b_i), and as an extension the gates the evaluator has
// natively: OR, NAND, NOR, XNOR (2 → 1), MUX (`3 1 s t f o MUX`: s ? t : f),
// MAJ, AND3, OR3 (3 → 1). Blank lines are ignored; ngates counts gate lines
// (a MAND line is one). Wire convention: input value v's wires are
// consecutive with bit 0 (least significant) first, values in order from wire
// 0; the output values are the last wires, likewise.
// Lines whose first token starts with '#' are comments, skipped anywhere.
//
// The reader never trusts a count before checking it against the text: the
// wires may number at most the tokens of the gate lines plus 65536 (every
// other wire is an input bit a gate reads or a wire a gate writes), so memory
// follows the tokens present, not the counts announced nor the whitespace.
// Lines end in \n or \r\n (a CR alone is refused); a circuit needs at least
// one output value. Errors are zelkfhe::Error texts starting with "line N: "
// (N counted from 1), e.g. "line 12: wire 99 read before it is written";
// bytes of the text they quote outside printable ASCII appear as \xNN.
#pragma once

#include <string>
#include <string_view>

#include "circuit/circuit.h"

namespace zelkfhe::circuit {

// Text as a reader's message shows it: at most maxBytes bytes (then "..."),
// bytes outside printable ASCII (a NUL above all, which would end a C
// string) as \xNN. Every circuit reader quotes the text through it.
std::string PrintableText(std::string_view t, size_t maxBytes);
// The same between single quotes.
std::string QuotedText(std::string_view t, size_t maxBytes);

Circuit ParseBristol(std::string_view text);

// Bristol Fashion text of c: EQ for constants, EQW for copies, INV for NOT,
// the extension names for the rest. ParseBristol(WriteBristol(c)) equals c.
std::string WriteBristol(const Circuit& c);

}  // namespace zelkfhe::circuit
