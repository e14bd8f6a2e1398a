// Generated gate graphs of realistic shape for the partitioner's tests and
// benchmark: ripple-carry adders, an array multiplier, wide layered DAGs.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "circuit/partition.h"

namespace zelkfhe::circuit::testgraphs {

class Builder {
 public:
  explicit Builder(size_t nInputBits) { g_.nInputBits = g_.nWires = nInputBits; }
  uint32_t Gate(uint32_t bootstraps, uint32_t a, uint32_t b = kNoWire, uint32_t c = kNoWire) {
    PartitionGate gate;
    gate.in = {a, b, c};
    gate.out = static_cast<uint32_t>(g_.nWires++);
    gate.bootstraps = bootstraps;
    g_.gates.push_back(gate);
    return gate.out;
  }
  void Output(uint32_t w) { g_.outputWires.push_back(w); }
  PartitionGraph Take() { return std::move(g_); }

  // sum and carry of a + b + c: two XORs and a majority (3 bootstraps).
  std::pair<uint32_t, uint32_t> FullAdder(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t t = Gate(1, a, b);
    return {Gate(1, t, c), Gate(1, a, b, c)};
  }
  // a + b (a no wider than b); returns b.size()+1 sum wires.
  std::vector<uint32_t> Adder(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<uint32_t> s;
    uint32_t carry = kNoWire;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i >= a.size()) {
        s.push_back(Gate(1, b[i], carry));
        carry = Gate(1, b[i], carry);
      } else if (carry == kNoWire) {
        s.push_back(Gate(1, a[i], b[i]));
        carry = Gate(1, a[i], b[i]);
      } else {
        auto [sum, c] = FullAdder(a[i], b[i], carry);
        s.push_back(sum);
        carry = c;
      }
    }
    s.push_back(carry);
    return s;
  }

 private:
  PartitionGraph g_;
};

inline std::vector<uint32_t> Range(uint32_t from, uint32_t n) {
  std::vector<uint32_t> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = from + i;
  return r;
}

// `count` independent n-bit ripple-carry adders side by side.
inline PartitionGraph Adders(uint32_t count, uint32_t n) {
  Builder b(2 * n * count);
  for (uint32_t k = 0; k < count; ++k)
    for (uint32_t w : b.Adder(Range(2 * n * k, n), Range(2 * n * k + n, n))) b.Output(w);
  return b.Take();
}

// n x n -> 2n bit array multiplier: partial products, then one ripple adder per row.
inline PartitionGraph Multiplier(uint32_t n) {
  Builder b(2 * n);
  std::vector<uint32_t> acc;  // running sum, bit 0 = weight 2^row
  std::vector<uint32_t> out;
  for (uint32_t j = 0; j < n; ++j) {
    std::vector<uint32_t> pp(n);
    for (uint32_t i = 0; i < n; ++i) pp[i] = b.Gate(1, i, n + j);
    if (acc.empty()) {
      acc = pp;
    } else {
      acc = b.Adder(acc, pp);
    }
    out.push_back(acc.front());
    acc.erase(acc.begin());
  }
  for (uint32_t w : acc) out.push_back(w);
  for (uint32_t w : out) b.Output(w);
  return b.Take();
}

// Layered DAG `width` wide and `depth` deep: each gate reads two wires of the
// layer before it, within `window` positions of its own (window >= width:
// anywhere in the layer), plus every eighth gate a NOT of cost 0.
inline PartitionGraph WideDag(uint32_t width, uint32_t depth, uint32_t window, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Builder b(width);
  std::vector<uint32_t> prev = Range(0, width), cur(width);
  for (uint32_t d = 0; d < depth; ++d) {
    for (uint32_t j = 0; j < width; ++j) {
      auto pick = [&] {
        if (window >= width) return prev[rng() % width];
        int64_t off = static_cast<int64_t>(rng() % (2 * window + 1)) - window;
        return prev[static_cast<uint32_t>((j + width + off) % width)];
      };
      uint32_t x = pick(), y = pick();
      cur[j] = (j % 8 == 7) ? b.Gate(0, x) : b.Gate(1, x, y);
    }
    prev = cur;
  }
  for (uint32_t w : prev) b.Output(w);
  return b.Take();
}

}  // namespace zelkfhe::circuit::testgraphs
