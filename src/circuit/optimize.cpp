#include "circuit/optimize.h"

#include <algorithm>

#include "utils/errors.h"

namespace zelkfhe::circuit {

namespace {

// What a wire of the source circuit holds once simplified: a constant, or the
// value of a wire of the optimized circuit.
struct Lit {
  bool isConst = false;
  bool value = false;  // when isConst
  uint32_t wire = kNoWire;
};

class Optimizer {
 public:
  explicit Optimizer(const Circuit& c)
      : c_(c), lit_(c.NumWires()), notOf_(c.NumWires(), kNoWire), negCache_(c.NumWires(), kNoWire),
        materialized_(c.NumWires(), 0) {
    for (uint32_t w = 0; w < c.NumInputBits(); w++) lit_[w].wire = w;
  }

  Circuit Run() {
    for (const Gate& g : c_.Gates()) gate(g);
    for (uint32_t o = c_.FirstOutputWire(); o < c_.NumWires(); o++) {
      const Lit& l = lit_[o];
      if (l.isConst) {
        materialize(o);
      } else if (l.wire != o) {
        Gate cp;
        cp.op = Op::COPY;
        cp.in[0] = l.wire;
        cp.out = o;
        out_.push_back(cp);
      }
    }
    return Circuit::Make(c_.NumWires(), c_.InputWidths(), c_.OutputWidths(), dropDead());
  }

 private:
  void emit(Op op, std::array<uint32_t, 3> in, uint32_t out) {
    Gate g;
    g.op = op;
    g.in = in;
    g.out = out;
    out_.push_back(g);
    lit_[out] = Lit{false, false, out};
    if (op == Op::NOT) {
      notOf_[out] = in[0];
      if (negCache_[in[0]] == kNoWire) negCache_[in[0]] = out;
    }
  }

  // A wire of the optimized circuit holding source wire w's constant.
  uint32_t materialize(uint32_t w) {
    if (!materialized_[w]) {
      materialized_[w] = 1;
      Gate g;
      g.op = lit_[w].value ? Op::CONST1 : Op::CONST0;
      g.out = w;
      out_.push_back(g);
    }
    return w;
  }

  // A wire holding the negation of optimized wire v without a new gate, or kNoWire.
  uint32_t negation(uint32_t v) const { return notOf_[v] != kNoWire ? notOf_[v] : negCache_[v]; }

  void gate(const Gate& g) {
    int ar = Arity(g.op);
    if (ar == 0) {
      lit_[g.out] = Lit{true, g.op == Op::CONST1, kNoWire};
      return;
    }
    // The gate as a function of its distinct variable wires.
    uint32_t vars[3];
    int nv = 0;
    int slot[3] = {-1, -1, -1};  // input k -> variable index, -1 for a constant
    bool cval[3] = {false, false, false};
    for (int k = 0; k < ar; k++) {
      const Lit& l = lit_[g.in[static_cast<size_t>(k)]];
      if (l.isConst) {
        cval[k] = l.value;
        continue;
      }
      int s = -1;
      for (int j = 0; j < nv; j++) {
        if (vars[j] == l.wire) s = j;
      }
      if (s < 0) {
        vars[nv] = l.wire;
        s = nv++;
      }
      slot[k] = s;
    }
    unsigned table = 0;  // bit r = value at assignment r of the variables
    for (unsigned r = 0; r < (1u << nv); r++) {
      bool in[3];
      for (int k = 0; k < 3; k++) in[k] = k < ar ? (slot[k] < 0 ? cval[k] : ((r >> slot[k]) & 1) != 0) : false;
      if (EvalOp(g.op, in[0], in[1], in[2])) table |= 1u << r;
    }
    unsigned full = (1u << (1u << nv)) - 1;
    if (table == 0 || table == full) {
      lit_[g.out] = Lit{true, table == full, kNoWire};
      return;
    }
    for (int j = 0; j < nv; j++) {
      unsigned pos = 0;
      for (unsigned r = 0; r < (1u << nv); r++) {
        if ((r >> j) & 1) pos |= 1u << r;
      }
      if (table == pos) {
        lit_[g.out] = Lit{false, false, vars[j]};
        return;
      }
      if (table == (full & ~pos)) {
        uint32_t n = negation(vars[j]);
        if (n != kNoWire) {
          lit_[g.out] = Lit{false, false, n};
        } else {
          emit(Op::NOT, {vars[j], kNoWire, kNoWire}, g.out);
        }
        return;
      }
    }
    if (nv == ar) {  // nothing folded: the gate itself over the forwarded wires
      emit(g.op, {vars[slot[0]], ar > 1 ? vars[slot[1]] : kNoWire, ar > 2 ? vars[slot[2]] : kNoWire}, g.out);
      return;
    }
    if (nv == 2) {
      // A two-input gate, possibly on a negation that is already at hand.
      static constexpr Op kTwo[] = {Op::AND, Op::OR, Op::XOR, Op::NAND, Op::NOR, Op::XNOR};
      for (int na = 0; na < 2; na++) {
        for (int nb = 0; nb < 2; nb++) {
          uint32_t a = na ? negation(vars[0]) : vars[0];
          uint32_t b = nb ? negation(vars[1]) : vars[1];
          if (a == kNoWire || b == kNoWire) continue;
          for (Op op : kTwo) {
            unsigned t = 0;
            for (unsigned r = 0; r < 4; r++) {
              if (EvalOp(op, ((r & 1) != 0) != (na != 0), ((r & 2) != 0) != (nb != 0), false)) t |= 1u << r;
            }
            if (t == table) {
              emit(op, {a, b, kNoWire}, g.out);
              return;
            }
          }
        }
      }
    }
    // The gate as it is, constants fed from trivial ciphertexts.
    std::array<uint32_t, 3> in{kNoWire, kNoWire, kNoWire};
    for (int k = 0; k < ar; k++) {
      auto ku = static_cast<size_t>(k);
      in[ku] = slot[k] < 0 ? materialize(g.in[ku]) : vars[slot[k]];
    }
    emit(g.op, in, g.out);
  }

  std::vector<Gate> dropDead() const {
    std::vector<uint8_t> need(c_.NumWires(), 0);
    for (uint32_t o = c_.FirstOutputWire(); o < c_.NumWires(); o++) need[o] = 1;
    std::vector<uint8_t> keep(out_.size(), 0);
    for (size_t i = out_.size(); i-- > 0;) {
      const Gate& g = out_[i];
      if (!need[g.out]) continue;
      keep[i] = 1;
      for (int k = 0; k < Arity(g.op); k++) need[g.in[static_cast<size_t>(k)]] = 1;
    }
    std::vector<Gate> gates;
    for (size_t i = 0; i < out_.size(); i++) {
      if (keep[i]) gates.push_back(out_[i]);
    }
    return gates;
  }

  const Circuit& c_;
  std::vector<Lit> lit_;
  std::vector<uint32_t> notOf_;     // optimized wire -> the wire it negates (NOT gates)
  std::vector<uint32_t> negCache_;  // optimized wire -> a NOT gate's wire reading it
  std::vector<uint8_t> materialized_;
  std::vector<Gate> out_;
};

}  // namespace

Circuit Optimize(const Circuit& c) { return Optimizer(c).Run(); }

}  // namespace zelkfhe::circuit
