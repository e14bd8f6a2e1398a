// Recorded word programs: integer expressions written down first and turned
// into one circuit when their results are needed.
//
// A Program holds values (input words, plaintext constants and the results of
// word operations on earlier values), numbered from 0 in the order they were
// made; nothing is built until Lower, which turns the values that given
// outputs depend on into one optimized circuit (Words for the operations,
// Optimize once over the whole), so that the scheduler can run independent
// operations side by side. Values carry only a width; signedness is in the
// operation (LT_U / LT_S, ...), as with machine instructions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "circuit/circuit.h"
#include "circuit/words.h"

namespace zelkfhe::circuit {

// Word operations. The numbers are those of the C interface
// (ZELKFHE_WORD_*). "a, b" are the value arguments; k and m the two plaintext
// immediates.
enum class WordOp : uint8_t {
  ADD = 0,     // a + b                                   (a, b of one width n; result n bits)
  SUB = 1,     // a - b
  MUL = 2,     // a * b, low n bits
  MULW_U = 3,  // a * b, all 2n bits, unsigned
  MULW_S = 4,  // a * b, all 2n bits, signed
  DIV_U = 5,   // a / b unsigned; by zero: all ones
  REM_U = 6,   // a % b unsigned; by zero: a
  DIV_S = 7,   // a / b signed, truncating; by zero: -1; MIN / -1 = MIN
  REM_S = 8,   // a % b signed, the sign of a; by zero: a
  FLOORDIV_S = 9,  // floor(a / b) signed; by zero: -1
  FLOORMOD_S = 10, // a - b * floor(a / b), the sign of b; by zero: a
  NEG = 11,    // -a
  ABS = 12,    // |a| of a signed word (|MIN| = MIN)
  AND = 13,
  OR = 14,
  XOR = 15,
  NOT = 16,
  EQ = 17,     // one bit
  NE = 18,
  LT_U = 19,
  LE_U = 20,
  GT_U = 21,
  GE_U = 22,
  LT_S = 23,
  LE_S = 24,
  GT_S = 25,
  GE_S = 26,
  MIN_U = 27,
  MAX_U = 28,
  MIN_S = 29,
  MAX_S = 30,
  SELECT = 31,  // a ? b : c, a one bit, b and c of one width
  SHL = 32,     // a << k (k >= n gives 0)
  SHR_U = 33,   // a >> k logical
  SHR_S = 34,   // a >> k arithmetic
  ROTL = 35,    // rotations by k mod n
  ROTR = 36,
  SHL_BY = 37,  // the same by the unsigned value b (any width)
  SHR_U_BY = 38,
  SHR_S_BY = 39,
  ROTL_BY = 40,
  ROTR_BY = 41,
  ZEXT = 42,    // a zero-extended or truncated to k bits
  SEXT = 43,    // a sign-extended or truncated to k bits
  CONCAT = 44,  // the arguments side by side, the first least significant
  SLICE = 45,   // bits k .. k+m-1 of a (m bits; bits past the top are 0)
  SUM = 46,     // the wrapping sum of one or more values of one width
  POPCOUNT = 47,  // set bits of a, as bit_width(n) bits
};
inline constexpr int kNumWordOps = 48;
inline constexpr uint32_t kMaxWordWidth = 4096;

// Upper-case name of op ("ADD", ..., "POPCOUNT").
const char* WordOpName(WordOp op);

class Program {
 public:
  // A new input value of width bits (1 .. kMaxWordWidth).
  uint32_t Input(uint32_t width);
  // A plaintext constant: the low width bits of little-endian 64-bit words.
  uint32_t Constant(uint32_t width, std::span<const uint64_t> words);
  // The value of op on args and immediates. Throws Error saying what is
  // wrong and what to do ("ADD: operands of 32 and 16 bits; resize one to the
  // other's width (ZEXT or SEXT)", "value 9 does not exist (8 values)", ...).
  uint32_t Apply(WordOp op, std::span<const uint32_t> args, uint32_t k = 0, uint32_t m = 0);

  size_t NumValues() const { return nodes_.size(); }
  uint32_t Width(uint32_t v) const;
  bool IsInput(uint32_t v) const;

  struct Lowered {
    Circuit circuit;              // optimized; outputs in the order asked
    uint64_t bootstrapsBefore;    // of the circuit before optimization
    std::vector<uint32_t> inputs; // the circuit's input values: the program's inputs the outputs depend on, in order
  };
  // Lowers the outputs (any values, repeats allowed) with the given style.
  Lowered Lower(std::span<const uint32_t> outputs, Words::Style style) const;
  // Lowers in both styles and keeps the one expected to finish first on
  // `threads` threads (0 = every CPU this process may run on): the smaller
  // bootstraps / threads + depth (the bound of a greedy schedule), the fewer
  // bootstraps on a tie.
  Lowered LowerFor(std::span<const uint32_t> outputs, int threads) const;

 private:
  enum class Kind : uint8_t { Input, Constant, Op };
  struct Node {
    Kind kind;
    WordOp op;
    uint32_t width;
    uint32_t k, m;
    std::vector<uint32_t> args;
    std::vector<uint64_t> value;  // constants
  };
  void check(uint32_t v) const;
  std::vector<Node> nodes_;
};

}  // namespace zelkfhe::circuit
