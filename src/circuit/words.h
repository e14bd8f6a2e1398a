// Word-level operations: integers of 1 to 512 bits (and wider) built from
// gates on a Builder.
//
// A word is a Builder::Bits, least significant bit first. Unsigned and two's
// complement signed words share the representation; the operations whose
// result depends on the sign come in both forms. Every result wraps to its
// width, as the integer types of C do.
//
// Words folds constants while it builds: a gate with a constant input, or
// with an input repeated or negated, becomes the wire, its negation or a
// constant whenever its truth table allows. A plaintext operand is therefore
// just a word of constant wires (Constant) and costs only the gates it
// leaves: `x * 3` is one adder, `x < 100` one pass over x's bits. Words also
// tracks every wire's depth (bootstraps on its longest path), which the
// carry-save trees use to combine the shallowest bits first.
//
// Two styles, chosen per Words:
//  * FewestBootstraps: ripple-carry adders and comparators (one MAJ per bit
//    for the carry); the fewest gates, deep chains. Best when many
//    independent operations fill every core.
//  * LowDepth: parallel-prefix (Sklansky) carries and comparison trees; about
//    two to three times the bootstraps at 64 bits, but depth log2(n) instead
//    of n. Best for a single operation on many cores.
// Multipliers, sums and popcounts use carry-save trees in both styles; only
// their final adder follows the style. Division is restoring division (one
// trial subtraction and one multiplexer row per quotient bit).
//
// Division by zero (as hardware dividers define it): the unsigned quotient
// is all ones and the remainder the dividend; the signed quotient is -1 and
// the remainder the dividend. Signed division truncates toward zero (C);
// MIN / -1 gives MIN with remainder 0. The floored forms (Python's // and %)
// round toward minus infinity, the remainder taking the divisor's sign; by
// zero they give the same as the truncating ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "circuit/builder.h"

namespace zelkfhe::circuit {

class Words {
 public:
  using Bits = Builder::Bits;
  enum class Style { FewestBootstraps, LowDepth };

  explicit Words(Builder& b, Style style = Style::FewestBootstraps) : b_(b), style_(style) {}

  Builder& builder() { return b_; }
  Style style() const { return style_; }

  // An input word (all inputs before any gate, as with Builder::Input).
  Bits Input(uint32_t width);
  // The low `width` bits of the little-endian 64-bit words `value` (bits
  // beyond value are zero).
  Bits Constant(uint32_t width, std::span<const uint64_t> value);

  // One gate, folded where its inputs allow.
  uint32_t Gate(Op op, uint32_t a = kNoWire, uint32_t b = kNoWire, uint32_t c = kNoWire);
  uint32_t Not(uint32_t a) { return Gate(Op::NOT, a); }
  uint32_t Bit(bool v);
  // The constant value of wire w, if it is one.
  std::optional<bool> ConstantOf(uint32_t w) const;
  // Bootstraps on the longest path to wire w.
  uint32_t DepthOf(uint32_t w) const;

  // Bitwise.
  Bits And(const Bits& x, const Bits& y);
  Bits Or(const Bits& x, const Bits& y);
  Bits Xor(const Bits& x, const Bits& y);
  Bits Not(const Bits& x);
  // c ? t : f, bit by bit.
  Bits Select(uint32_t c, const Bits& t, const Bits& f);

  // Arithmetic (operands of one width; results of that width, wrapping).
  Bits Add(const Bits& x, const Bits& y);
  Bits Sub(const Bits& x, const Bits& y);
  Bits Neg(const Bits& x);
  Bits Abs(const Bits& x);  // of a signed word; Abs(MIN) = MIN
  // The low `width` bits of the product of x and y, each first extended
  // (signed or not) to `width` bits.
  Bits Mul(const Bits& x, const Bits& y, uint32_t width, bool isSigned);
  // Quotient and remainder (see the header comment for zero divisors).
  void DivRem(const Bits& x, const Bits& y, bool isSigned, Bits* quotient, Bits* remainder);
  void FloorDivRem(const Bits& x, const Bits& y, Bits* quotient, Bits* remainder);  // signed, floored
  // The wrapping sum of many words of one width (a carry-save tree).
  Bits Sum(const std::vector<Bits>& xs);
  // The number of set bits, as a word of bit_width(x.size()) bits.
  Bits Popcount(const Bits& x);

  // Comparisons (one bit).
  uint32_t Less(const Bits& x, const Bits& y, bool isSigned);
  uint32_t Equal(const Bits& x, const Bits& y);
  Bits Min(const Bits& x, const Bits& y, bool isSigned);
  Bits Max(const Bits& x, const Bits& y, bool isSigned);

  // Shifts and rotations by a plaintext amount (rewiring, no gate). Shifts by
  // width or more give 0 (all sign bits for the arithmetic right shift);
  // rotations take the amount modulo the width.
  Bits ShiftLeft(const Bits& x, uint64_t k);
  Bits ShiftRight(const Bits& x, uint64_t k, bool arithmetic);
  Bits RotateLeft(const Bits& x, uint64_t k);
  Bits RotateRight(const Bits& x, uint64_t k);
  // The same by an encrypted unsigned amount of any width (a barrel shifter:
  // one multiplexer row per amount bit below log2 of the width; the higher
  // bits together select the all-shifted-out result).
  enum class Shift { Left, RightLogical, RightArithmetic, RotateLeft, RotateRight };
  Bits ShiftBy(const Bits& x, const Bits& amount, Shift kind);

  // Zero or sign extension to width, or truncation to it.
  Bits Resize(const Bits& x, uint32_t width, bool isSigned);
  // Bits lo .. lo+width-1 of x (bits beyond x are zero).
  Bits Slice(const Bits& x, uint32_t lo, uint32_t width);

 private:
  void track(uint32_t w, uint32_t depth, uint8_t kind, uint32_t negOf);
  // carry[i] = carry out of bit i of x + y + cin (i < n).
  Bits carries(const Bits& x, const Bits& y, uint32_t cin);
  Bits addWithCarry(const Bits& x, const Bits& y, uint32_t cin);
  // Reduces columns of bits (column j has weight 2^j, j < width), plus
  // extraOnes[j] constant ones in column j, to one word.
  Bits compress(std::vector<std::vector<uint32_t>> cols, uint32_t width, std::vector<uint64_t> extraOnes = {});
  uint32_t anySet(const Bits& x);
  uint32_t isZero(const Bits& x) { return Not(anySet(x)); }

  Builder& b_;
  Style style_;
  // Per wire: 0 unknown, 1 constant 0, 2 constant 1; its depth; the wire it
  // negates (or kNoWire).
  std::vector<uint8_t> kind_;
  std::vector<uint32_t> depth_, neg_;
  uint32_t zero_ = kNoWire, one_ = kNoWire;
};

}  // namespace zelkfhe::circuit
