#include "circuit/words.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "utils/errors.h"

namespace zelkfhe::circuit {

namespace {

void sameWidth(const Words::Bits& x, const Words::Bits& y, const char* what) {
  if (x.size() != y.size() || x.empty()) Fatal(Sprintf("words: %s operands differ in width", what));
}

}  // namespace

void Words::track(uint32_t w, uint32_t depth, uint8_t kind, uint32_t negOf) {
  if (kind_.size() <= w) {
    kind_.resize(w + 1, 0);
    depth_.resize(w + 1, 0);
    neg_.resize(w + 1, kNoWire);
  }
  kind_[w] = kind;
  depth_[w] = depth;
  if (negOf != kNoWire) {
    neg_[w] = negOf;
    neg_[negOf] = w;
  }
}

Words::Bits Words::Input(uint32_t width) {
  Bits x = b_.Input(width);
  for (uint32_t w : x) track(w, 0, 0, kNoWire);
  return x;
}

uint32_t Words::Bit(bool v) {
  uint32_t& w = v ? one_ : zero_;
  if (w == kNoWire) {
    w = b_.Const(v);
    track(w, 0, v ? 2 : 1, kNoWire);
  }
  return w;
}

std::optional<bool> Words::ConstantOf(uint32_t w) const {
  if (w >= kind_.size() || kind_[w] == 0) return std::nullopt;
  return kind_[w] == 2;
}

uint32_t Words::DepthOf(uint32_t w) const { return w < depth_.size() ? depth_[w] : 0; }

Words::Bits Words::Constant(uint32_t width, std::span<const uint64_t> value) {
  Bits x;
  for (uint32_t i = 0; i < width; i++) {
    const size_t k = i / 64;
    x.push_back(Bit(k < value.size() && ((value[k] >> (i % 64)) & 1)));
  }
  return x;
}

uint32_t Words::Gate(Op op, uint32_t a, uint32_t b, uint32_t c) {
  auto k = [&](uint32_t w) { return w < kind_.size() ? static_cast<int>(kind_[w]) - 1 : -1; };  // -1 unknown
  auto negates = [&](uint32_t x, uint32_t y) { return x < neg_.size() && neg_[x] == y; };
  auto trivial2 = [&](uint32_t x, uint32_t y) { return k(x) >= 0 || k(y) >= 0 || x == y || negates(x, y); };
  switch (op) {
    case Op::CONST0: return Bit(false);
    case Op::CONST1: return Bit(true);
    case Op::COPY: return a;
    case Op::NOT: {
      if (k(a) >= 0) return Bit(k(a) == 0);
      if (neg_[a] != kNoWire) return neg_[a];
      const uint32_t w = b_.Gate(Op::NOT, a);
      track(w, depth_[a], 0, a);
      return w;
    }
    case Op::AND:
      if (k(a) == 0 || k(b) == 0 || negates(a, b)) return Bit(false);
      if (k(a) == 1) return b;
      if (k(b) == 1 || a == b) return a;
      break;
    case Op::OR:
      if (k(a) == 1 || k(b) == 1 || negates(a, b)) return Bit(true);
      if (k(a) == 0) return b;
      if (k(b) == 0 || a == b) return a;
      break;
    case Op::XOR:
      if (a == b) return Bit(false);
      if (negates(a, b)) return Bit(true);
      if (k(a) >= 0) return k(a) ? Not(b) : b;
      if (k(b) >= 0) return k(b) ? Not(a) : a;
      break;
    case Op::NAND:
      if (trivial2(a, b)) return Not(Gate(Op::AND, a, b));
      break;
    case Op::NOR:
      if (trivial2(a, b)) return Not(Gate(Op::OR, a, b));
      break;
    case Op::XNOR:
      if (trivial2(a, b)) return Not(Gate(Op::XOR, a, b));
      break;
    case Op::MUX:  // a ? b : c
      if (k(a) >= 0) return k(a) ? b : c;
      if (b == c) return b;
      if (a == b || k(b) == 1) return Gate(Op::OR, a, c);
      if (a == c || k(c) == 0) return Gate(Op::AND, a, b);
      if (negates(a, b) || k(b) == 0) return Gate(Op::AND, Not(a), c);
      if (negates(a, c) || k(c) == 1) return Gate(Op::OR, Not(a), b);
      if (negates(b, c)) return Gate(Op::XNOR, a, b);
      break;
    case Op::MAJ: {
      const uint32_t in[3] = {a, b, c};
      for (int i = 0; i < 3; i++) {
        const uint32_t x = in[(i + 1) % 3], y = in[(i + 2) % 3];
        if (k(in[i]) >= 0) return Gate(k(in[i]) ? Op::OR : Op::AND, x, y);
        if (x == y) return x;
        if (negates(x, y)) return in[i];
      }
      break;
    }
    case Op::AND3:
    case Op::OR3: {
      const Op two = op == Op::AND3 ? Op::AND : Op::OR;
      const int absorbing = op == Op::AND3 ? 0 : 1;
      const uint32_t in[3] = {a, b, c};
      for (int i = 0; i < 3; i++) {
        const uint32_t x = in[(i + 1) % 3], y = in[(i + 2) % 3];
        if (k(in[i]) == absorbing) return Bit(absorbing == 1);
        if (k(in[i]) >= 0 || in[i] == x) return Gate(two, x, y);
        if (negates(in[i], x)) return Bit(absorbing == 1);
      }
      break;
    }
  }
  const uint32_t w = b_.Gate(op, a, b, c);
  uint32_t d = 0;
  for (uint32_t x : {a, b, c}) {
    if (x != kNoWire) d = std::max(d, depth_[x]);
  }
  track(w, d + static_cast<uint32_t>(BootstrapCost(op)), 0, kNoWire);
  return w;
}

// ---- bitwise -------------------------------------------------------------

Words::Bits Words::And(const Bits& x, const Bits& y) {
  sameWidth(x, y, "and");
  Bits r;
  for (size_t i = 0; i < x.size(); i++) r.push_back(Gate(Op::AND, x[i], y[i]));
  return r;
}

Words::Bits Words::Or(const Bits& x, const Bits& y) {
  sameWidth(x, y, "or");
  Bits r;
  for (size_t i = 0; i < x.size(); i++) r.push_back(Gate(Op::OR, x[i], y[i]));
  return r;
}

Words::Bits Words::Xor(const Bits& x, const Bits& y) {
  sameWidth(x, y, "xor");
  Bits r;
  for (size_t i = 0; i < x.size(); i++) r.push_back(Gate(Op::XOR, x[i], y[i]));
  return r;
}

Words::Bits Words::Not(const Bits& x) {
  Bits r;
  for (uint32_t w : x) r.push_back(Not(w));
  return r;
}

Words::Bits Words::Select(uint32_t c, const Bits& t, const Bits& f) {
  sameWidth(t, f, "select");
  Bits r;
  for (size_t i = 0; i < t.size(); i++) r.push_back(Gate(Op::MUX, c, t[i], f[i]));
  return r;
}

uint32_t Words::anySet(const Bits& x) {
  Bits v = x;
  while (v.size() > 1) {  // balanced OR tree
    Bits next;
    for (size_t i = 0; i + 1 < v.size(); i += 2) next.push_back(Gate(Op::OR, v[i], v[i + 1]));
    if (v.size() % 2) next.push_back(v.back());
    v.swap(next);
  }
  return v.empty() ? Bit(false) : v[0];
}

// ---- adders ----------------------------------------------------------------

// Carries in both styles are "generate" G and "alive" A (generate or
// propagate: A ⊇ G) pairs. Joining a high group h to the low group l below it
// is then one majority per output: G = MAJ(Gh, Ah, Gl), A = MAJ(Gh, Ah, Al).
Words::Bits Words::carries(const Bits& x, const Bits& y, uint32_t cin) {
  sameWidth(x, y, "adder");
  const size_t n = x.size();
  Bits c(n);
  if (style_ == Style::FewestBootstraps || n == 1) {
    uint32_t carry = cin;
    for (size_t i = 0; i < n; i++) c[i] = carry = Gate(Op::MAJ, x[i], y[i], carry);
    return c;
  }
  // Sklansky prefix: after the round of span s, element i covers bits from
  // the start of its 2s-block to i; A is kNoWire once the group starts at
  // bit 0 (its G is then the carry itself, the carry-in folded into bit 0).
  Bits g(n), a(n);
  g[0] = Gate(Op::MAJ, x[0], y[0], cin);
  a[0] = kNoWire;
  for (size_t i = 1; i < n; i++) {
    g[i] = Gate(Op::AND, x[i], y[i]);
    a[i] = Gate(Op::OR, x[i], y[i]);
  }
  for (size_t span = 1; span < n; span *= 2) {
    for (size_t i = span; i < n; i++) {
      if ((i / span) % 2 == 0) continue;
      const size_t j = (i / span) * span - 1;
      const uint32_t gi = Gate(Op::MAJ, g[i], a[i], g[j]);
      a[i] = a[j] == kNoWire ? kNoWire : Gate(Op::MAJ, g[i], a[i], a[j]);
      g[i] = gi;
    }
  }
  return g;
}

Words::Bits Words::addWithCarry(const Bits& x, const Bits& y, uint32_t cin) {
  const Bits c = carries(x, y, cin);
  Bits s;
  for (size_t i = 0; i < x.size(); i++) s.push_back(Gate(Op::XOR, Gate(Op::XOR, x[i], y[i]), i == 0 ? cin : c[i - 1]));
  return s;
}

Words::Bits Words::Add(const Bits& x, const Bits& y) { return addWithCarry(x, y, Bit(false)); }

Words::Bits Words::Sub(const Bits& x, const Bits& y) {
  sameWidth(x, y, "subtraction");
  return addWithCarry(x, Not(y), Bit(true));
}

Words::Bits Words::Neg(const Bits& x) { return addWithCarry(Not(x), Bits(x.size(), Bit(false)), Bit(true)); }

Words::Bits Words::Abs(const Bits& x) {
  const uint32_t s = x.back();
  return addWithCarry(Xor(x, Bits(x.size(), s)), Bits(x.size(), Bit(false)), s);
}

// ---- comparisons -------------------------------------------------------------

uint32_t Words::Less(const Bits& x, const Bits& y, bool isSigned) {
  sameWidth(x, y, "comparison");
  Bits a = x, b = y;
  if (isSigned) {  // flipping the sign bits maps signed order onto unsigned order
    a.back() = Not(a.back());
    b.back() = Not(b.back());
  }
  // x < y exactly when x + ~y + 1 does not carry out.
  return Not(carries(a, Not(b), Bit(true)).back());
}

uint32_t Words::Equal(const Bits& x, const Bits& y) {
  sameWidth(x, y, "comparison");
  return isZero(Xor(x, y));
}

Words::Bits Words::Min(const Bits& x, const Bits& y, bool isSigned) { return Select(Less(x, y, isSigned), x, y); }
Words::Bits Words::Max(const Bits& x, const Bits& y, bool isSigned) { return Select(Less(x, y, isSigned), y, x); }

// ---- carry-save trees ----------------------------------------------------------

Words::Bits Words::compress(std::vector<std::vector<uint32_t>> cols, uint32_t width,
                            std::vector<uint64_t> extraOnes) {
  cols.resize(width);
  extraOnes.resize(width, 0);
  // Constants first: the constant ones of all columns become one plaintext
  // number, whose bits go back in (at most one constant per column).
  uint64_t carryOnes = 0;
  for (uint32_t j = 0; j < width; j++) {
    std::vector<uint32_t> keep;
    uint64_t ones = carryOnes + extraOnes[j];
    for (uint32_t w : cols[j]) {
      auto v = ConstantOf(w);
      if (!v) keep.push_back(w);
      else if (*v) ones++;
    }
    if (ones & 1) keep.push_back(Bit(true));
    carryOnes = ones >> 1;
    cols[j].swap(keep);
  }
  // Dadda stages: each stage brings every column down to the next height of
  // 2, 3, 4, 6, 9, 13, ... with full adders (a half adder where one bit too
  // many is left), the shallowest bits first; sums stay, carries go up into
  // the next stage (and are dropped past the top). A stage adds two
  // bootstraps of depth, so an n-row tree is about 2 log1.5(n) deep.
  auto maxHeight = [&] {
    size_t h = 0;
    for (const auto& c : cols) h = std::max(h, c.size());
    return h;
  };
  for (size_t h = maxHeight(); h > 2; h = maxHeight()) {
    size_t d = 2;
    while (d * 3 / 2 < h) d = d * 3 / 2;
    std::vector<std::vector<uint32_t>> next(width);
    for (uint32_t j = 0; j < width; j++) {
      std::vector<uint32_t> bits = cols[j];
      std::stable_sort(bits.begin(), bits.end(), [&](uint32_t a, uint32_t b) { return DepthOf(a) < DepthOf(b); });
      size_t i = 0;
      while (next[j].size() + (bits.size() - i) > d && bits.size() - i >= 2) {
        const uint32_t a = bits[i], b = bits[i + 1];
        if (bits.size() - i >= 3 && next[j].size() + (bits.size() - i) > d + 1) {
          const uint32_t c = bits[i + 2];
          next[j].push_back(Gate(Op::XOR, Gate(Op::XOR, a, b), c));
          if (j + 1 < width) next[j + 1].push_back(Gate(Op::MAJ, a, b, c));
          i += 3;
        } else {
          next[j].push_back(Gate(Op::XOR, a, b));
          if (j + 1 < width) next[j + 1].push_back(Gate(Op::AND, a, b));
          i += 2;
        }
      }
      next[j].insert(next[j].end(), bits.begin() + static_cast<std::ptrdiff_t>(i), bits.end());
    }
    cols.swap(next);
  }
  Bits r0, r1;
  for (uint32_t j = 0; j < width; j++) {
    r0.push_back(!cols[j].empty() ? cols[j][0] : Bit(false));
    r1.push_back(cols[j].size() > 1 ? cols[j][1] : Bit(false));
  }
  return Add(r0, r1);
}

Words::Bits Words::Mul(const Bits& x, const Bits& y, uint32_t width, bool isSigned) {
  if (x.empty() || y.empty() || width == 0) Fatal("words: empty multiplication");
  const size_t n = x.size();
  if (isSigned && y.size() == n && width == 2 * n && n > 1) {
    // Baugh-Wooley: the partial products of a sign bit with a magnitude bit
    // weigh negatively; -p·2^k = ¬p·2^k - 2^k, and -2^k is ones from column
    // k up (mod 2^width). n² partial products instead of the (2n)² / 2 of
    // sign-extended operands.
    std::vector<std::vector<uint32_t>> cols(width);
    std::vector<uint64_t> ones(width, 0);
    for (size_t i = 0; i < n; i++) {
      for (size_t j = 0; j < n; j++) {
        const uint32_t p = Gate(Op::AND, x[i], y[j]);
        if ((i == n - 1) != (j == n - 1)) {
          cols[i + j].push_back(Not(p));
          for (size_t k = i + j; k < width; k++) ones[k]++;
        } else {
          cols[i + j].push_back(p);
        }
      }
    }
    return compress(std::move(cols), width, std::move(ones));
  }
  const Bits a = Resize(x, width, isSigned), b = Resize(y, width, isSigned);
  std::vector<std::vector<uint32_t>> cols(width);
  for (uint32_t j = 0; j < width; j++) {
    for (uint32_t i = 0; i <= j; i++) cols[j].push_back(Gate(Op::AND, a[i], b[j - i]));
  }
  return compress(std::move(cols), width);
}

Words::Bits Words::Sum(const std::vector<Bits>& xs) {
  if (xs.empty()) Fatal("words: empty sum");
  const auto width = static_cast<uint32_t>(xs[0].size());
  std::vector<std::vector<uint32_t>> cols(width);
  for (const Bits& x : xs) {
    sameWidth(xs[0], x, "sum");
    for (uint32_t j = 0; j < width; j++) cols[j].push_back(x[j]);
  }
  return compress(std::move(cols), width);
}

Words::Bits Words::Popcount(const Bits& x) {
  const auto width = static_cast<uint32_t>(std::bit_width(x.size()));
  std::vector<std::vector<uint32_t>> cols(width);
  cols[0] = x;
  return compress(std::move(cols), width);
}

// ---- division -----------------------------------------------------------------

void Words::DivRem(const Bits& x, const Bits& y, bool isSigned, Bits* quotient, Bits* remainder) {
  sameWidth(x, y, "division");
  const size_t n = x.size();
  if (isSigned) {
    const uint32_t sx = x.back(), sy = y.back();
    Bits uq, ur;
    DivRem(Abs(x), Abs(y), false, &uq, &ur);
    const uint32_t neg = Gate(Op::XOR, sx, sy);
    const Bits zero(n, Bit(false));
    Bits q = addWithCarry(Xor(uq, Bits(n, neg)), zero, neg);
    // By zero the unsigned quotient is all ones, which the sign fix would
    // turn into 1 for a negative dividend: force -1.
    const uint32_t byZero = isZero(y);
    *quotient = Or(q, Bits(n, byZero));
    *remainder = addWithCarry(Xor(ur, Bits(n, sx)), zero, sx);
    return;
  }
  // A plaintext power of two (or zero) divides by rewiring.
  uint64_t shift = 0;
  int setBits = 0;
  bool constant = true;
  for (size_t i = 0; i < n; i++) {
    const auto v = ConstantOf(y[i]);
    if (!v) constant = false;
    else if (*v) setBits++, shift = i;
  }
  if (constant && setBits <= 1) {
    if (setBits == 0) {
      *quotient = Bits(n, Bit(true));
      *remainder = x;
    } else {
      *quotient = ShiftRight(x, shift, false);
      *remainder = Slice(x, 0, static_cast<uint32_t>(shift));
      remainder->resize(n, Bit(false));
    }
    return;
  }
  // Restoring division: shift the next dividend bit into the remainder, try
  // subtracting the divisor, keep the difference when it did not borrow.
  Bits r(n, Bit(false)), q(n);
  Bits ny = Not(y);
  ny.push_back(Bit(true));  // ~(y zero-extended by one bit)
  for (size_t i = n; i-- > 0;) {
    Bits rp;
    rp.push_back(x[i]);
    rp.insert(rp.end(), r.begin(), r.end());  // n + 1 bits
    const Bits c = carries(rp, ny, Bit(true));
    q[i] = c.back();  // no borrow: rp >= y
    Bits next;
    for (size_t j = 0; j < n; j++) {
      const uint32_t d = Gate(Op::XOR, Gate(Op::XOR, rp[j], ny[j]), j == 0 ? Bit(true) : c[j - 1]);
      next.push_back(Gate(Op::MUX, q[i], d, rp[j]));
    }
    r.swap(next);
  }
  *quotient = q;
  *remainder = r;
}

void Words::FloorDivRem(const Bits& x, const Bits& y, Bits* quotient, Bits* remainder) {
  Bits q, r;
  DivRem(x, y, true, &q, &r);
  // Round toward minus infinity: when the remainder is not zero and its sign
  // differs from the divisor's, q - 1 and r + y (never by zero).
  const uint32_t adjust =
      Gate(Op::AND3, anySet(r), Gate(Op::XOR, r.back(), y.back()), anySet(y));
  *quotient = Add(q, Bits(q.size(), adjust));
  *remainder = Add(r, And(y, Bits(y.size(), adjust)));
}

// ---- shifts, resizing ---------------------------------------------------------------

Words::Bits Words::ShiftLeft(const Bits& x, uint64_t k) {
  Bits r;
  for (size_t j = 0; j < x.size(); j++) r.push_back(j >= k ? x[j - k] : Bit(false));
  return r;
}

Words::Bits Words::ShiftRight(const Bits& x, uint64_t k, bool arithmetic) {
  const uint32_t fill = arithmetic ? x.back() : Bit(false);
  Bits r;
  for (size_t j = 0; j < x.size(); j++) r.push_back(k < x.size() - j ? x[j + k] : fill);
  return r;
}

Words::Bits Words::RotateLeft(const Bits& x, uint64_t k) {
  const size_t n = x.size();
  k %= n;
  Bits r;
  for (size_t j = 0; j < n; j++) r.push_back(x[(j + n - k) % n]);
  return r;
}

Words::Bits Words::RotateRight(const Bits& x, uint64_t k) {
  const size_t n = x.size();
  return RotateLeft(x, n - k % n);
}

Words::Bits Words::ShiftBy(const Bits& x, const Bits& amount, Shift kind) {
  const size_t n = x.size();
  const bool rotate = kind == Shift::RotateLeft || kind == Shift::RotateRight;
  Bits v = x;
  Bits high;  // amount bits whose weight is n or more (shifts only)
  uint64_t weight = 1 % n;  // 2^k mod n, for rotations
  for (size_t k = 0; k < amount.size(); k++) {
    if (rotate) {
      const Bits moved = kind == Shift::RotateLeft ? RotateLeft(v, weight) : RotateRight(v, weight);
      v = Select(amount[k], moved, v);
      weight = (weight * 2) % n;
    } else if (k < 63 && (uint64_t{1} << k) < n) {
      const uint64_t s = uint64_t{1} << k;
      const Bits moved = kind == Shift::Left ? ShiftLeft(v, s) : ShiftRight(v, s, kind == Shift::RightArithmetic);
      v = Select(amount[k], moved, v);
    } else {
      high.push_back(amount[k]);
    }
  }
  if (!high.empty()) {
    const uint32_t fill = kind == Shift::RightArithmetic ? x.back() : Bit(false);
    v = Select(anySet(high), Bits(n, fill), v);
  }
  return v;
}

Words::Bits Words::Resize(const Bits& x, uint32_t width, bool isSigned) {
  Bits r(x.begin(), x.begin() + std::min<size_t>(width, x.size()));
  const uint32_t fill = isSigned ? x.back() : Bit(false);
  while (r.size() < width) r.push_back(fill);
  return r;
}

Words::Bits Words::Slice(const Bits& x, uint32_t lo, uint32_t width) {
  Bits r;
  for (uint64_t i = lo; i < uint64_t{lo} + width; i++) r.push_back(i < x.size() ? x[i] : Bit(false));
  return r;
}

}  // namespace zelkfhe::circuit
