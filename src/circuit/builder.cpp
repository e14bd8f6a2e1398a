/*
 * Builds circuits gate by gate, and generates adders, comparators, multipliers and random
 * circuits. A Builder numbers wires with one running counter: inputs come first, then each gate
 * takes the next number, so a gate can only read wires that already exist. Outputs are merely
 * recorded until Finish renumbers the wires to make them the last ones and calls Circuit::Make.
 * RippleAdd, LessThan and Multiply add gates to a caller's Builder, with bit 0 first.
 */
#include "circuit/builder.h"

#include "utils/errors.h"

namespace zelkfhe::circuit {

Builder::Bits Builder::Input(uint32_t width) {
  if (!gates_.empty()) Fatal("circuit builder: inputs come before gates");
  Bits b;
  for (uint32_t i = 0; i < width; i++) b.push_back(next_++);
  inputWidths_.push_back(width);
  return b;
}

uint32_t Builder::Gate(Op op, uint32_t a, uint32_t b, uint32_t c) {
  circuit::Gate g;
  g.op = op;
  g.in = {a, b, c};
  for (int k = 0; k < 3; k++) {
    uint32_t w = g.in[static_cast<size_t>(k)];
    // The first Arity(op) inputs must be given and the others must be kNoWire, so a NOT with a
    // second input is refused.
    if ((k < Arity(op)) != (w != kNoWire) || (w != kNoWire && w >= next_)) Fatal("circuit builder: bad gate input");
  }
  g.out = next_++;
  gates_.push_back(g);
  return g.out;
}

void Builder::Output(const Bits& bits) { outputs_.push_back(bits); }

// Say wires 0 and 1 are inputs, gate 2 feeds gate 3, and the output bits are 2, 2, 0. Gate 3 is no
// output and gets id 2, so base is 3. Gate 2 takes slot 0 as wire 3, and copies fill wires 4 and
// 5. Numbers may then fall along the list, but the gate order is kept, so inputs are still written
// before they are read.
Circuit Builder::Finish() const {
  uint32_t nIn = 0;
  for (uint32_t w : inputWidths_) nIn += w;
  // Output slot k takes the gate writing its bit when that is the bit's first
  // output slot; other slots get a copy.
  std::vector<uint32_t> slotOf(next_, kNoWire);
  std::vector<uint32_t> flat;
  for (const Bits& o : outputs_) flat.insert(flat.end(), o.begin(), o.end());
  for (size_t k = 0; k < flat.size(); k++) {
    uint32_t w = flat[k];
    if (w >= nIn && slotOf[w] == kNoWire) slotOf[w] = static_cast<uint32_t>(k);
  }
  std::vector<uint32_t> id(next_, kNoWire);
  for (uint32_t w = 0; w < nIn; w++) id[w] = w;
  uint32_t counter = nIn;
  for (const circuit::Gate& g : gates_) {
    if (slotOf[g.out] == kNoWire) id[g.out] = counter++;
  }
  const uint32_t base = counter;
  for (const circuit::Gate& g : gates_) {
    if (slotOf[g.out] != kNoWire) id[g.out] = base + slotOf[g.out];
  }
  std::vector<circuit::Gate> gates;
  gates.reserve(gates_.size() + flat.size());
  for (const circuit::Gate& g : gates_) {
    circuit::Gate r = g;
    for (int k = 0; k < Arity(g.op); k++) r.in[static_cast<size_t>(k)] = id[g.in[static_cast<size_t>(k)]];
    r.out = id[g.out];
    gates.push_back(r);
  }
  for (size_t k = 0; k < flat.size(); k++) {
    uint32_t w = flat[k];
    // An input cannot move to an output slot, and a gate can fill only its first one. The copies
    // go last, when their sources are written.
    if (w < nIn || slotOf[w] != k) {
      circuit::Gate cp;
      cp.op = Op::COPY;
      cp.in[0] = id[w];
      cp.out = base + static_cast<uint32_t>(k);
      gates.push_back(cp);
    }
  }
  std::vector<uint32_t> outWidths;
  for (const Bits& o : outputs_) outWidths.push_back(static_cast<uint32_t>(o.size()));
  return Circuit::Make(base + static_cast<uint32_t>(flat.size()), inputWidths_, outWidths, std::move(gates));
}

Builder::Bits RippleAdd(Builder& b, const Builder::Bits& x, const Builder::Bits& y, uint32_t* carryOut) {
  if (x.size() != y.size() || x.empty()) Fatal("circuit builder: adder operands differ in width");
  Builder::Bits s;
  uint32_t carry = kNoWire;
  for (size_t i = 0; i < x.size(); i++) {
    uint32_t t = b.Gate(Op::XOR, x[i], y[i]);
    // Bit 0 has no carry in, so XOR and AND are enough there. For 3 + 1 in two bits, the sum bits
    // are 0 and 0 and the last carry is 1, which is 4.
    if (carry == kNoWire) {
      s.push_back(t);
      carry = b.Gate(Op::AND, x[i], y[i]);
    } else {
      s.push_back(b.Gate(Op::XOR, t, carry));
      carry = b.Gate(Op::MAJ, x[i], y[i], carry);
    }
  }
  if (carryOut != nullptr) *carryOut = carry;
  return s;
}

uint32_t LessThan(Builder& b, const Builder::Bits& x, const Builder::Bits& y) {
  if (x.size() != y.size() || x.empty()) Fatal("circuit builder: comparator operands differ in width");
  // The borrow of x - y: borrow' = MAJ(¬x_i, y_i, borrow).
  uint32_t borrow = b.Gate(Op::AND, b.Gate(Op::NOT, x[0]), y[0]);
  // The comparison is unsigned. For x = 1 and y = 2, bit 0 gives no borrow and bit 1 gives MAJ(1,
  // 1, 0) = 1, so x is less.
  for (size_t i = 1; i < x.size(); i++) borrow = b.Gate(Op::MAJ, b.Gate(Op::NOT, x[i]), y[i], borrow);
  return borrow;
}

Builder::Bits Multiply(Builder& b, const Builder::Bits& x, const Builder::Bits& y) {
  size_t n = x.size();
  if (y.size() != n || n == 0) Fatal("circuit builder: multiplier operands differ in width");
  // acc holds the low bits settled so far plus a running n-bit window.
  Builder::Bits result;
  Builder::Bits acc;
  for (size_t j = 0; j < n; j++) acc.push_back(b.Gate(Op::AND, x[0], y[j]));
  // The first row has no carry yet. With n = 1 this zero is the high bit of the product.
  uint32_t top = b.Const(false);
  for (size_t i = 1; i < n; i++) {
    // Later rows start at higher bits, so the lowest bit is final. For 3 * 3 in two bits, 1 is
    // settled, then 1 + 3 leaves 0, 0 and carry 1: bits 1, 0, 0, 1, or 9.
    result.push_back(acc[0]);
    Builder::Bits hi(acc.begin() + 1, acc.end());
    hi.push_back(top);
    Builder::Bits pp;
    for (size_t j = 0; j < n; j++) pp.push_back(b.Gate(Op::AND, x[i], y[j]));
    uint32_t carry = kNoWire;
    acc = RippleAdd(b, hi, pp, &carry);
    top = carry;
  }
  result.insert(result.end(), acc.begin(), acc.end());
  result.push_back(top);
  return result;
}

Circuit AdderCircuit(uint32_t n) {
  Builder b;
  auto x = b.Input(n), y = b.Input(n);
  uint32_t carry = kNoWire;
  b.Output(RippleAdd(b, x, y, &carry));
  b.Output({carry});
  return b.Finish();
}

Circuit ComparatorCircuit(uint32_t n) {
  Builder b;
  auto x = b.Input(n), y = b.Input(n);
  b.Output({LessThan(b, x, y)});
  Builder::Bits eq;
  for (uint32_t i = 0; i < n; i++) eq.push_back(b.Gate(Op::XNOR, x[i], y[i]));
  while (eq.size() > 1) {  // balanced AND tree
    Builder::Bits next;
    for (size_t i = 0; i + 1 < eq.size(); i += 2) next.push_back(b.Gate(Op::AND, eq[i], eq[i + 1]));
    // An odd bit moves up unchanged, so 5 bits shrink to 3, 2 and 1.
    if (eq.size() % 2) next.push_back(eq.back());
    eq = next;
  }
  b.Output({eq[0]});
  return b.Finish();
}

Circuit MultiplierCircuit(uint32_t n) {
  Builder b;
  auto x = b.Input(n), y = b.Input(n);
  b.Output(Multiply(b, x, y));
  return b.Finish();
}

// The same arguments give the same circuit. Only the last layer is output; with no layers, the
// inputs are, through copies.
Circuit RandomCircuit(uint32_t nIn, uint32_t width, uint32_t layers, uint64_t seed, bool withConstants) {
  uint64_t s = seed;
  auto next = [&s] {  // splitmix64
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  Builder b;
  Builder::Bits prev = b.Input(nIn), prev2;
  for (uint32_t l = 0; l < layers; l++) {
    Builder::Bits cur;
    Builder::Bits pool = prev;
    pool.insert(pool.end(), prev2.begin(), prev2.end());
    for (uint32_t i = 0; i < width; i++) {
      Op op;
      do {
        op = static_cast<Op>(next() % kNumOps);
      } while (!withConstants && Arity(op) == 0);
      uint32_t in[3] = {kNoWire, kNoWire, kNoWire};
      // The first input comes from the previous layer, so every layer is
      // one deeper than the last.
      for (int k = 0; k < Arity(op); k++) {
        in[k] = k == 0 ? prev[(i + next()) % prev.size()] : pool[next() % pool.size()];
      }
      cur.push_back(b.Gate(op, in[0], in[1], in[2]));
    }
    prev2 = prev;
    prev = cur;
  }
  b.Output(prev);
  return b.Finish();
}

}  // namespace zelkfhe::circuit
