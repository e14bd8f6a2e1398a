#include "circuit/program.h"

#include <algorithm>
#include <bit>
#include <thread>

#include "circuit/optimize.h"
#include "utils/cpu.h"
#include "utils/errors.h"

namespace zelkfhe::circuit {

namespace {

constexpr const char* kNames[kNumWordOps] = {
    "ADD",    "SUB",    "MUL",     "MULW_U",   "MULW_S",   "DIV_U",   "REM_U",   "DIV_S",    "REM_S",  "FLOORDIV_S",
    "FLOORMOD_S", "NEG", "ABS",    "AND",      "OR",       "XOR",     "NOT",     "EQ",       "NE",     "LT_U",
    "LE_U",   "GT_U",   "GE_U",    "LT_S",     "LE_S",     "GT_S",    "GE_S",    "MIN_U",    "MAX_U",  "MIN_S",
    "MAX_S",  "SELECT", "SHL",     "SHR_U",    "SHR_S",    "ROTL",    "ROTR",    "SHL_BY",   "SHR_U_BY",
    "SHR_S_BY", "ROTL_BY", "ROTR_BY", "ZEXT",  "SEXT",     "CONCAT",  "SLICE",   "SUM",      "POPCOUNT",
};

enum class Shape { Binary, Wide, Compare, Unary, Select, ShiftK, ShiftBy, Resize, Concat, Slice, Sum, Popcount };

Shape shapeOf(WordOp op) {
  using W = WordOp;
  switch (op) {
    case W::MULW_U:
    case W::MULW_S: return Shape::Wide;
    case W::EQ: case W::NE: case W::LT_U: case W::LE_U: case W::GT_U: case W::GE_U:
    case W::LT_S: case W::LE_S: case W::GT_S: case W::GE_S: return Shape::Compare;
    case W::NEG: case W::ABS: case W::NOT: return Shape::Unary;
    case W::POPCOUNT: return Shape::Popcount;
    case W::SELECT: return Shape::Select;
    case W::SHL: case W::SHR_U: case W::SHR_S: case W::ROTL: case W::ROTR: return Shape::ShiftK;
    case W::SHL_BY: case W::SHR_U_BY: case W::SHR_S_BY: case W::ROTL_BY: case W::ROTR_BY: return Shape::ShiftBy;
    case W::ZEXT: case W::SEXT: return Shape::Resize;
    case W::CONCAT: return Shape::Concat;
    case W::SLICE: return Shape::Slice;
    case W::SUM: return Shape::Sum;
    default: return Shape::Binary;
  }
}

void checkWidth(const char* op, uint64_t w) {
  if (w < 1 || w > kMaxWordWidth) {
    throw Error(Sprintf("%s: a result of %llu bits; widths are 1 to %u", op, static_cast<unsigned long long>(w),
                        kMaxWordWidth));
  }
}

}  // namespace

const char* WordOpName(WordOp op) {
  const auto i = static_cast<size_t>(op);
  if (i >= static_cast<size_t>(kNumWordOps)) Fatal("program: invalid word op");
  return kNames[i];
}

void Program::check(uint32_t v) const {
  if (v >= nodes_.size()) {
    throw Error(Sprintf("value %u does not exist (%zu values)", v, nodes_.size()));
  }
}

uint32_t Program::Width(uint32_t v) const {
  check(v);
  return nodes_[v].width;
}

bool Program::IsInput(uint32_t v) const {
  check(v);
  return nodes_[v].kind == Kind::Input;
}

uint32_t Program::Input(uint32_t width) {
  checkWidth("input", width);
  nodes_.push_back(Node{Kind::Input, WordOp::ADD, width, 0, 0, {}, {}});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t Program::Constant(uint32_t width, std::span<const uint64_t> words) {
  checkWidth("constant", width);
  std::vector<uint64_t> v(words.begin(), words.begin() + std::min<size_t>(words.size(), (width + 63) / 64));
  nodes_.push_back(Node{Kind::Constant, WordOp::ADD, width, 0, 0, {}, std::move(v)});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t Program::Apply(WordOp op, std::span<const uint32_t> args, uint32_t k, uint32_t m) {
  if (static_cast<int>(op) >= kNumWordOps) throw Error(Sprintf("unknown word operation %d", static_cast<int>(op)));
  const char* name = WordOpName(op);
  for (uint32_t a : args) check(a);
  auto need = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) {
      throw Error(Sprintf("%s: takes %zu%s value argument%s, %zu given", name, lo, hi > lo ? " or more" : "",
                          lo == 1 && hi == 1 ? "" : "s", args.size()));
    }
  };
  auto w = [&](size_t i) { return nodes_[args[i]].width; };
  auto same = [&](size_t i, size_t j) {
    if (w(i) != w(j)) {
      throw Error(Sprintf("%s: operands of %u and %u bits; resize one to the other's width (ZEXT or SEXT) first", name,
                          w(i), w(j)));
    }
  };
  uint64_t width = 0;
  switch (shapeOf(op)) {
    case Shape::Binary: need(2, 2); same(0, 1); width = w(0); break;
    case Shape::Wide: need(2, 2); same(0, 1); width = 2ull * w(0); break;
    case Shape::Compare: need(2, 2); same(0, 1); width = 1; break;
    case Shape::Unary: need(1, 1); width = w(0); break;
    case Shape::Popcount: need(1, 1); width = std::bit_width(w(0)); break;
    case Shape::Select:
      need(3, 3);
      if (w(0) != 1) throw Error(Sprintf("SELECT: the condition has %u bits; it must be one bit (a comparison)", w(0)));
      same(1, 2);
      width = w(1);
      break;
    case Shape::ShiftK: need(1, 1); width = w(0); break;
    case Shape::ShiftBy: need(2, 2); width = w(0); break;
    case Shape::Resize: need(1, 1); width = k; break;
    case Shape::Concat:
      need(1, SIZE_MAX);
      for (size_t i = 0; i < args.size(); i++) width += w(i);
      break;
    case Shape::Slice: need(1, 1); width = m; break;
    case Shape::Sum:
      need(1, SIZE_MAX);
      for (size_t i = 1; i < args.size(); i++) same(0, i);
      width = w(0);
      break;
  }
  checkWidth(name, width);
  nodes_.push_back(Node{Kind::Op, op, static_cast<uint32_t>(width), k, m, {args.begin(), args.end()}, {}});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

Program::Lowered Program::Lower(std::span<const uint32_t> outputs, Words::Style style) const {
  for (uint32_t o : outputs) check(o);
  // Mark what the outputs depend on (arguments precede their users).
  std::vector<uint8_t> used(nodes_.size(), 0);
  for (uint32_t o : outputs) used[o] = 1;
  for (size_t v = nodes_.size(); v-- > 0;) {
    if (!used[v]) continue;
    for (uint32_t a : nodes_[v].args) used[a] = 1;
  }
  Builder b;
  Words ws(b, style);
  Lowered out;
  std::vector<Words::Bits> bits(nodes_.size());
  for (size_t v = 0; v < nodes_.size(); v++) {
    if (used[v] && nodes_[v].kind == Kind::Input) {
      bits[v] = ws.Input(nodes_[v].width);
      out.inputs.push_back(static_cast<uint32_t>(v));
    }
  }
  using W = WordOp;
  using S = Words::Shift;
  for (size_t v = 0; v < nodes_.size(); v++) {
    const Node& n = nodes_[v];
    if (!used[v] || n.kind == Kind::Input) continue;
    if (n.kind == Kind::Constant) {
      bits[v] = ws.Constant(n.width, n.value);
      continue;
    }
    auto arg = [&](size_t i) -> const Words::Bits& { return bits[n.args[i]]; };
    Words::Bits r, unused;
    switch (n.op) {
      case W::ADD: r = ws.Add(arg(0), arg(1)); break;
      case W::SUB: r = ws.Sub(arg(0), arg(1)); break;
      case W::MUL: r = ws.Mul(arg(0), arg(1), n.width, false); break;
      case W::MULW_U: r = ws.Mul(arg(0), arg(1), n.width, false); break;
      case W::MULW_S: r = ws.Mul(arg(0), arg(1), n.width, true); break;
      case W::DIV_U: ws.DivRem(arg(0), arg(1), false, &r, &unused); break;
      case W::REM_U: ws.DivRem(arg(0), arg(1), false, &unused, &r); break;
      case W::DIV_S: ws.DivRem(arg(0), arg(1), true, &r, &unused); break;
      case W::REM_S: ws.DivRem(arg(0), arg(1), true, &unused, &r); break;
      case W::FLOORDIV_S: ws.FloorDivRem(arg(0), arg(1), &r, &unused); break;
      case W::FLOORMOD_S: ws.FloorDivRem(arg(0), arg(1), &unused, &r); break;
      case W::NEG: r = ws.Neg(arg(0)); break;
      case W::ABS: r = ws.Abs(arg(0)); break;
      case W::AND: r = ws.And(arg(0), arg(1)); break;
      case W::OR: r = ws.Or(arg(0), arg(1)); break;
      case W::XOR: r = ws.Xor(arg(0), arg(1)); break;
      case W::NOT: r = ws.Not(arg(0)); break;
      case W::EQ: r = {ws.Equal(arg(0), arg(1))}; break;
      case W::NE: r = {ws.Not(ws.Equal(arg(0), arg(1)))}; break;
      case W::LT_U: r = {ws.Less(arg(0), arg(1), false)}; break;
      case W::LE_U: r = {ws.Not(ws.Less(arg(1), arg(0), false))}; break;
      case W::GT_U: r = {ws.Less(arg(1), arg(0), false)}; break;
      case W::GE_U: r = {ws.Not(ws.Less(arg(0), arg(1), false))}; break;
      case W::LT_S: r = {ws.Less(arg(0), arg(1), true)}; break;
      case W::LE_S: r = {ws.Not(ws.Less(arg(1), arg(0), true))}; break;
      case W::GT_S: r = {ws.Less(arg(1), arg(0), true)}; break;
      case W::GE_S: r = {ws.Not(ws.Less(arg(0), arg(1), true))}; break;
      case W::MIN_U: r = ws.Min(arg(0), arg(1), false); break;
      case W::MAX_U: r = ws.Max(arg(0), arg(1), false); break;
      case W::MIN_S: r = ws.Min(arg(0), arg(1), true); break;
      case W::MAX_S: r = ws.Max(arg(0), arg(1), true); break;
      case W::SELECT: r = ws.Select(arg(0)[0], arg(1), arg(2)); break;
      case W::SHL: r = ws.ShiftLeft(arg(0), n.k); break;
      case W::SHR_U: r = ws.ShiftRight(arg(0), n.k, false); break;
      case W::SHR_S: r = ws.ShiftRight(arg(0), n.k, true); break;
      case W::ROTL: r = ws.RotateLeft(arg(0), n.k); break;
      case W::ROTR: r = ws.RotateRight(arg(0), n.k); break;
      case W::SHL_BY: r = ws.ShiftBy(arg(0), arg(1), S::Left); break;
      case W::SHR_U_BY: r = ws.ShiftBy(arg(0), arg(1), S::RightLogical); break;
      case W::SHR_S_BY: r = ws.ShiftBy(arg(0), arg(1), S::RightArithmetic); break;
      case W::ROTL_BY: r = ws.ShiftBy(arg(0), arg(1), S::RotateLeft); break;
      case W::ROTR_BY: r = ws.ShiftBy(arg(0), arg(1), S::RotateRight); break;
      case W::ZEXT: r = ws.Resize(arg(0), n.k, false); break;
      case W::SEXT: r = ws.Resize(arg(0), n.k, true); break;
      case W::CONCAT:
        for (size_t i = 0; i < n.args.size(); i++) r.insert(r.end(), arg(i).begin(), arg(i).end());
        break;
      case W::SLICE: r = ws.Slice(arg(0), n.k, n.m); break;
      case W::SUM: {
        std::vector<Words::Bits> xs;
        for (size_t i = 0; i < n.args.size(); i++) xs.push_back(arg(i));
        r = ws.Sum(xs);
        break;
      }
      case W::POPCOUNT: r = ws.Popcount(arg(0)); break;
    }
    bits[v] = std::move(r);
  }
  for (uint32_t o : outputs) b.Output(bits[o]);
  const Circuit raw = b.Finish();
  out.bootstrapsBefore = raw.Bootstraps();
  out.circuit = Optimize(raw);
  return out;
}

Program::Lowered Program::LowerFor(std::span<const uint32_t> outputs, int threads) const {
  if (threads <= 0) threads = utils::AvailableCPUs();
  Lowered few = Lower(outputs, Words::Style::FewestBootstraps);
  Lowered low = Lower(outputs, Words::Style::LowDepth);
  // A greedy schedule finishes within bootstraps / threads + depth gate times.
  auto time = [threads](const Circuit& c) {
    return (c.Bootstraps() + static_cast<uint64_t>(threads) - 1) / static_cast<uint64_t>(threads) + c.Depth();
  };
  const uint64_t tf = time(few.circuit), tl = time(low.circuit);
  if (tl < tf || (tl == tf && low.circuit.Bootstraps() < few.circuit.Bootstraps())) return low;
  return few;
}

}  // namespace zelkfhe::circuit
