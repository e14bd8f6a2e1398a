// Building circuits in code, and generators of common shapes (used by the
// tests, the benchmarks and anyone who wants an adder without writing text).
//
// A Builder hands out wire ids as gates are added; Finish renumbers them into
// the circuit wire convention (inputs first, outputs last) and validates.
#pragma once

#include <cstdint>
#include <vector>

#include "circuit/circuit.h"

namespace zelkfhe::circuit {

class Builder {
 public:
  using Bits = std::vector<uint32_t>;  // wire ids, least significant first

  // Adds an input value of width bits. All inputs must be added before any gate.
  Bits Input(uint32_t width);
  uint32_t Gate(Op op, uint32_t a = kNoWire, uint32_t b = kNoWire, uint32_t c = kNoWire);
  uint32_t Const(bool v) { return Gate(v ? Op::CONST1 : Op::CONST0); }
  // Marks bits as the next output value. A bit may appear in several outputs
  // or be an input: Finish adds the copies the wire convention needs.
  void Output(const Bits& bits);

  Circuit Finish() const;

 private:
  uint32_t next_ = 0;
  std::vector<uint32_t> inputWidths_;
  std::vector<circuit::Gate> gates_;
  std::vector<Bits> outputs_;
};

// Shapes (a, b are input values; results are output values).
Builder::Bits RippleAdd(Builder& b, const Builder::Bits& x, const Builder::Bits& y, uint32_t* carryOut = nullptr);
// x < y, unsigned.
uint32_t LessThan(Builder& b, const Builder::Bits& x, const Builder::Bits& y);
// Low 2n bits of x·y (schoolbook, ripple rows).
Builder::Bits Multiply(Builder& b, const Builder::Bits& x, const Builder::Bits& y);

// n-bit adder: inputs x, y (n bits); outputs x + y (n bits) and the carry (1 bit).
Circuit AdderCircuit(uint32_t n);
// n-bit comparator: inputs x, y; outputs x < y, x == y (1 bit each).
Circuit ComparatorCircuit(uint32_t n);
// n×n multiplier: inputs x, y (n bits); output x·y (2n bits).
Circuit MultiplierCircuit(uint32_t n);
// A random DAG: nIn input bits (one value), `layers` layers of `width` gates
// each reading random wires of the previous two layers (or the inputs), ops
// drawn from every gate op (constants included when withConstants), and the
// last layer as output. Deterministic in seed.
Circuit RandomCircuit(uint32_t nIn, uint32_t width, uint32_t layers, uint64_t seed, bool withConstants = false);

}  // namespace zelkfhe::circuit
