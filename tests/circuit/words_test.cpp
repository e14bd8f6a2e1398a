// Word operations against a plain multi-precision reference: every operation,
// widths 1, 7, 8, 32, 64 and 129, both construction styles, with ciphertext
// (input) and plaintext (constant) second operands, on edge and random values,
// evaluated by the plain circuit evaluator.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "circuit/program.h"
#include "circuit/words.h"
#include "utils/errors.h"

using namespace zelkfhe::circuit;

namespace {

// Unsigned integers of up to 320 bits, reduced to a width by the caller.
struct Big {
  // Limb 0 holds the least significant 64 bits, so bit i lives in l[i / 64] at position i % 64;
  // bit 70, for example, is bit 6 of l[1].
  std::array<uint64_t, 5> l{};
  // Reads past bit 319 give false, while set has no such guard, so its callers must keep i below
  // 320.
  bool bit(uint32_t i) const { return i < 320 && ((l[i / 64] >> (i % 64)) & 1); }
  void set(uint32_t i, bool v) {
    if (v) l[i / 64] |= uint64_t{1} << (i % 64);
    else l[i / 64] &= ~(uint64_t{1} << (i % 64));
  }
  bool operator==(const Big& o) const { return l == o.l; }
};

// Results are compared as whole Bigs, so every bit at or above w has to be cleared after
// arithmetic that can spill over the width.
Big mask(Big x, uint32_t w) {
  for (uint32_t i = w; i < 320; i++) x.set(i, false);
  return x;
}
Big small(uint64_t v) {
  Big b;
  b.l[0] = v;
  return b;
}
Big ones(uint32_t w) {
  Big b;
  for (uint32_t i = 0; i < w; i++) b.set(i, true);
  return b;
}
// The 128-bit accumulator holds two limbs plus a carry of 0 or 1 without overflow; the low half
// becomes the result limb and the high half carries on. The final mask makes the sum wrap modulo
// 2^w.
Big add(const Big& a, const Big& b, uint32_t w) {
  Big r;
  unsigned __int128 c = 0;
  for (int i = 0; i < 5; i++) {
    c += static_cast<unsigned __int128>(a.l[i]) + b.l[i];
    r.l[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  return mask(r, w);
}
// Inverting whole limbs also sets the bits above w, which the mask then removes.
Big notw(const Big& a, uint32_t w) {
  Big r;
  for (int i = 0; i < 5; i++) r.l[i] = ~a.l[i];
  return mask(r, w);
}
// Two's complement: invert and add one. Zero stays zero (at width 8, 255 + 1 wraps to 0), and the
// minimum value negates to itself.
Big neg(const Big& a, uint32_t w) { return add(notw(a, w), small(1), w); }
Big sub(const Big& a, const Big& b, uint32_t w) { return add(a, neg(b, w), w); }
// Schoolbook multiplication that drops partial products beyond limb 4. Product, previous limb and
// carry together are at most 2^128 - 1, so the accumulator cannot overflow.
Big mul(const Big& a, const Big& b, uint32_t w) {
  Big r;
  for (int i = 0; i < 5; i++) {
    unsigned __int128 c = 0;
    for (int j = 0; i + j < 5; j++) {
      c += static_cast<unsigned __int128>(a.l[i]) * b.l[j] + r.l[i + j];
      r.l[i + j] = static_cast<uint64_t>(c);
      c >>= 64;
    }
  }
  return mask(r, w);
}
// The highest limb that differs decides. Both operands must already be masked to their width,
// since stray high bits would win the comparison.
bool ult(const Big& a, const Big& b) {
  for (int i = 4; i >= 0; i--) {
    if (a.l[i] != b.l[i]) return a.l[i] < b.l[i];
  }
  return false;
}
bool isNeg(const Big& a, uint32_t w) { return a.bit(w - 1); }
// Signed order: flip the sign bits.
bool slt(const Big& a, const Big& b, uint32_t w) {
  // Flipping the sign bit maps signed order onto unsigned order. At width 8, -1 (0xFF) becomes
  // 0x7F and 1 becomes 0x81, so -1 compares as smaller.
  Big x = a, y = b;
  x.set(w - 1, !x.bit(w - 1));
  y.set(w - 1, !y.bit(w - 1));
  return ult(x, y);
}
// If to is not above from, the loop does nothing and the value stays at from bits; narrowing is
// left to the caller's mask.
Big sext(const Big& a, uint32_t from, uint32_t to) {
  Big r = mask(a, from);
  for (uint32_t i = from; i < to; i++) r.set(i, a.bit(from - 1));
  return r;
}
void udivmod(const Big& a, const Big& b, uint32_t w, Big* q, Big* r) {
  // Division by zero is defined here, not an error: the quotient is all ones and the remainder is
  // the dividend.
  if (b == Big{}) {
    *q = ones(w);
    *r = a;
    return;
  }
  Big rem, quo;
  // Restoring long division, top bit first: shift the remainder left, bring down the next bit of
  // a, subtract b if it fits. For 7 / 2 at width 3 the remainder goes 1, then 3 - 2 = 1, then 3 -
  // 2 = 1, giving quotient 3 and remainder 1.
  for (uint32_t i = w; i-- > 0;) {
    // The extra bit is needed because rem is below b before the shift, yet doubling it can exceed
    // w bits when b is large.
    rem = add(rem, rem, w + 1);
    rem.set(0, a.bit(i));
    if (!ult(rem, b)) {
      rem = sub(rem, b, w + 1);
      quo.set(i, true);
    }
  }
  *q = quo;
  *r = rem;
}
// The minimum value comes back unchanged, and read as unsigned that pattern is its correct
// magnitude 2^(w - 1), which is how sdivmod uses it.
Big absw(const Big& a, uint32_t w) { return isNeg(a, w) ? neg(a, w) : a; }
void sdivmod(const Big& a, const Big& b, uint32_t w, Big* q, Big* r) {
  // Handled before taking magnitudes, so a zero divisor gives all ones, which is -1 in signed
  // terms, whatever the sign of a.
  if (b == Big{}) {
    *q = ones(w);
    *r = a;
    return;
  }
  Big uq, ur;
  // Dividing magnitudes and restoring signs rounds toward zero, with the remainder taking the
  // dividend's sign: -7 / 2 gives -3 and -1. The minimum divided by -1 wraps back to the minimum.
  udivmod(absw(a, w), absw(b, w), w, &uq, &ur);
  *q = isNeg(a, w) != isNeg(b, w) ? neg(uq, w) : uq;
  *r = isNeg(a, w) ? neg(ur, w) : ur;
}
void floordivmod(const Big& a, const Big& b, uint32_t w, Big* q, Big* r) {
  sdivmod(a, b, w, q, r);
  // A nonzero remainder whose sign differs from the divisor's means truncation rounded up, so the
  // quotient drops by one and the remainder gains b. For -7 / 2, (-3, -1) becomes (-4, 1). A zero
  // divisor keeps the sdivmod result.
  if (!(b == Big{}) && !(*r == Big{}) && isNeg(*r, w) != isNeg(b, w)) {
    *q = sub(*q, small(1), w);
    *r = add(*r, b, w);
  }
}
Big shl(const Big& a, uint64_t k, uint32_t w) {
  Big r;
  // The i >= k test comes first so that i - k is not evaluated when it would wrap; amounts of w or
  // more give zero.
  for (uint32_t i = 0; i < w; i++) r.set(i, i >= k && a.bit(static_cast<uint32_t>(i - k)));
  return r;
}
Big shr(const Big& a, uint64_t k, uint32_t w, bool arith) {
  Big r;
  // Positions whose source lies at or beyond w take the sign bit for an arithmetic shift and zero
  // otherwise, which also covers amounts of w or more.
  for (uint32_t i = 0; i < w; i++) r.set(i, i + k < w ? a.bit(static_cast<uint32_t>(i + k)) : arith && a.bit(w - 1));
  return r;
}
Big rotl(const Big& a, uint64_t k, uint32_t w) {
  Big r;
  // Amounts beyond the width go round again: at width 8, rotating by 11 equals rotating by 3.
  k %= w;
  for (uint32_t i = 0; i < w; i++) r.set(static_cast<uint32_t>((i + k) % w), a.bit(i));
  return r;
}
Big bit(bool v) { return small(v ? 1 : 0); }

// Eight bits reach 255, enough to express w + 1 for the widest tested word, 129.
constexpr uint32_t kAmountWidth = 8;

// The expected result of op on a, b (b is the shift amount for the *_BY ops)
// and immediate k.
Big reference(WordOp op, uint32_t w, const Big& a, const Big& b, uint32_t k) {
  using W = WordOp;
  Big q, r;
  switch (op) {
    case W::ADD: return add(a, b, w);
    case W::SUB: return sub(a, b, w);
    case W::MUL: return mul(a, b, w);
    case W::MULW_U: return mul(a, b, 2 * w);
    // Sign-extending both operands first makes the product modulo 2^(2w) the signed one. At width
    // 8, -1 * -1 is 0xFFFF * 0xFFFF, whose low 16 bits are 1.
    case W::MULW_S: return mul(sext(a, w, 2 * w), sext(b, w, 2 * w), 2 * w);
    case W::DIV_U: udivmod(a, b, w, &q, &r); return q;
    case W::REM_U: udivmod(a, b, w, &q, &r); return r;
    case W::DIV_S: sdivmod(a, b, w, &q, &r); return q;
    case W::REM_S: sdivmod(a, b, w, &q, &r); return r;
    case W::FLOORDIV_S: floordivmod(a, b, w, &q, &r); return q;
    case W::FLOORMOD_S: floordivmod(a, b, w, &q, &r); return r;
    case W::NEG: return neg(a, w);
    case W::ABS: return absw(a, w);
    // The bitwise cases need no mask because both operands are already limited to w bits.
    case W::AND: for (int i = 0; i < 5; i++) q.l[i] = a.l[i] & b.l[i]; return q;
    case W::OR: for (int i = 0; i < 5; i++) q.l[i] = a.l[i] | b.l[i]; return q;
    case W::XOR: for (int i = 0; i < 5; i++) q.l[i] = a.l[i] ^ b.l[i]; return q;
    case W::NOT: return notw(a, w);
    case W::EQ: return bit(a == b);
    case W::NE: return bit(!(a == b));
    case W::LT_U: return bit(ult(a, b));
    case W::LE_U: return bit(!ult(b, a));
    case W::GT_U: return bit(ult(b, a));
    case W::GE_U: return bit(!ult(a, b));
    case W::LT_S: return bit(slt(a, b, w));
    case W::LE_S: return bit(!slt(b, a, w));
    case W::GT_S: return bit(slt(b, a, w));
    case W::GE_S: return bit(!slt(a, b, w));
    case W::MIN_U: return ult(a, b) ? a : b;
    case W::MAX_U: return ult(a, b) ? b : a;
    case W::MIN_S: return slt(a, b, w) ? a : b;
    case W::MAX_S: return slt(a, b, w) ? b : a;
    case W::SHL: return shl(a, k, w);
    case W::SHR_U: return shr(a, k, w, false);
    case W::SHR_S: return shr(a, k, w, true);
    case W::ROTL: return rotl(a, k, w);
    // A right rotation by k is a left rotation by w - k % w. For w = 8 and k = 11 that is 5; when
    // k is a multiple of w it is w, which rotl reduces to 0.
    case W::ROTR: return rotl(a, w - k % w, w);
    case W::SHL_BY: return shl(a, b.l[0], w);
    case W::SHR_U_BY: return shr(a, b.l[0], w, false);
    case W::SHR_S_BY: return shr(a, b.l[0], w, true);
    case W::ROTL_BY: return rotl(a, b.l[0], w);
    case W::ROTR_BY: return rotl(a, w - b.l[0] % w, w);
    case W::ZEXT: return mask(a, k);
    // The outer mask handles targets narrower than w, where sext adds no bits and the value must
    // be truncated to k.
    case W::SEXT: return mask(sext(a, w, k), k);
    case W::POPCOUNT: {
      uint64_t n = 0;
      for (uint32_t i = 0; i < w; i++) n += a.bit(i);
      return small(n);
    }
    // ADD_FAILURE records the failure without returning, so an op without a case here fails the
    // test even if the zero returned happens to match.
    default: ADD_FAILURE() << "no reference for " << WordOpName(op); return Big{};
  }
}

// Bits go least significant first, the order in which the circuit's inputs and outputs are laid
// out; fromBits reads them back the same way from offset at.
std::vector<bool> toBits(const Big& x, uint32_t w) {
  std::vector<bool> r;
  for (uint32_t i = 0; i < w; i++) r.push_back(x.bit(i));
  return r;
}
Big fromBits(const std::vector<bool>& bits, size_t at, uint32_t w) {
  Big r;
  for (uint32_t i = 0; i < w; i++) r.set(i, bits[at + i]);
  return r;
}
// Fixed-width limbs, highest first, make equal values give equal strings, so assertions can
// compare the text and show readable numbers on failure.
std::string hex(const Big& x) {
  std::string s;
  for (int i = 4; i >= 0; i--) {
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(x.l[i]));
    s += buf;
  }
  return s;
}

// Edge values of width w (0, 1, max, min, -1 = max, min + 1, ...) and random ones.
std::vector<Big> samples(uint32_t w, std::mt19937_64& rng, int nRandom) {
  // Order matters: checkOp picks constants by index, so 0 to 5 must remain 0, 1, all ones, 2, 3
  // and the signed minimum. At width 1 several of these coincide, which only repeats cases.
  std::vector<Big> v{Big{}, mask(small(1), w), ones(w), mask(small(2), w), mask(small(3), w)};
  Big min;
  min.set(w - 1, true);
  v.push_back(min);
  v.push_back(add(min, small(1), w));
  // One below the minimum wraps to the largest positive value, for example 0x80 - 1 = 0x7F at
  // width 8.
  v.push_back(sub(min, small(1), w));
  for (int i = 0; i < nRandom; i++) {
    Big r;
    for (auto& l : r.l) l = rng();
    // Also small magnitudes of both signs, where division is interesting.
    if (i % 3 == 1) r = mask(r, std::min<uint32_t>(w, 1 + static_cast<uint32_t>(rng() % 6)));
    // Every third sample is the negation of a value of at most 6 bits, the sample before it a
    // small positive one, and the remaining ones are fully random.
    if (i % 3 == 2) r = neg(mask(r, std::min<uint32_t>(w, 1 + static_cast<uint32_t>(rng() % 6))), w);
    v.push_back(mask(r, w));
  }
  return v;
}

// This range test, like the ones in isUnary and checkOp, depends on the declaration order of
// WordOp; an enumerator inserted inside a range is classified with it.
bool isShiftBy(WordOp op) { return op >= WordOp::SHL_BY && op <= WordOp::ROTR_BY; }
bool isUnary(WordOp op) {
  using W = WordOp;
  // Immediate shifts and rotations count as unary because their amount arrives as k rather than as
  // a second word.
  return op == W::NEG || op == W::ABS || op == W::NOT || op == W::POPCOUNT || op == W::ZEXT || op == W::SEXT ||
         (op >= W::SHL && op <= W::ROTR);
}

// Every value-producing op with a reference above (SELECT, CONCAT, SLICE and
// SUM have their own test).
std::vector<WordOp> referenceOps() {
  std::vector<WordOp> ops;
  // Walking the whole enum pulls in new ops automatically, and they then fail in reference until a
  // case is added.
  for (int i = 0; i < kNumWordOps; i++) {
    const auto op = static_cast<WordOp>(i);
    if (op != WordOp::SELECT && op != WordOp::CONCAT && op != WordOp::SLICE && op != WordOp::SUM) ops.push_back(op);
  }
  return ops;
}

class WordOps : public ::testing::TestWithParam<uint32_t> {};

// One op, one width, one style: a program of the op on two inputs (and, for
// the binary ops, on an input and each of a few constants), evaluated on all
// sample pairs.
void checkOp(WordOp op, uint32_t w, Words::Style style, std::mt19937_64& rng) {
  const bool unary = isUnary(op), by = isShiftBy(op);
  const uint32_t bw = by ? kAmountWidth : w;
  // Immediates: shift amounts around the width, resize targets narrower and wider.
  std::vector<uint32_t> ks{0};
  if (op >= WordOp::SHL && op <= WordOp::ROTR) ks = {0, 1, w - 1, w, w + 3};
  if (op == WordOp::ZEXT || op == WordOp::SEXT) ks = {1, w, w + 5};
  // Divisions wider than 64 bits use 3 random samples instead of 8, cutting the pairs from 16 * 16
  // to 11 * 11 to keep the run short.
  const bool slowDiv = op >= WordOp::DIV_U && op <= WordOp::FLOORMOD_S && w > 64;
  const std::vector<Big> as = samples(w, rng, slowDiv ? 3 : 8);
  std::vector<Big> bs = samples(bw, rng, slowDiv ? 3 : 8);
  if (by) {
    // Random amounts rarely land on the width, so the boundary where a shift empties the word or a
    // rotation wraps is added explicitly.
    for (uint64_t amt : {uint64_t{w} - 1, uint64_t{w}, uint64_t{w} + 1}) bs.push_back(mask(small(amt), bw));
  }
  for (uint32_t k : ks) {
    Program p;
    // The second input exists even for unary ops, which do not pass it to Apply.
    const uint32_t a = p.Input(w), b = p.Input(bw);
    std::vector<uint32_t> outs;
    const uint32_t args2[2] = {a, b};
    outs.push_back(p.Apply(op, unary ? std::span<const uint32_t>(args2, 1) : std::span<const uint32_t>(args2), k));
    const auto lowered = p.Lower(outs, style);
    const Circuit& c = lowered.circuit;
    // The result width comes from the circuit, since it differs by op: 2 * w for the widening
    // products, k for the resizes. The reference is cut to the same width before comparing.
    const uint32_t rw = c.OutputWidths()[0];
    for (const Big& x : as) {
      for (const Big& y : bs) {
        std::vector<bool> in = toBits(x, w);
        if (!unary) {
          const auto yb = toBits(y, bw);
          in.insert(in.end(), yb.begin(), yb.end());
        } else if (lowered.inputs.size() > 1) {
          // Input bits must match the inputs that lowering kept, so y is supplied to a unary op
          // only if its second input is still there.
          const auto yb = toBits(y, bw);
          in.insert(in.end(), yb.begin(), yb.end());
        }
        const Big got = fromBits(EvaluatePlain(c, in), 0, rw);
        const Big want = mask(reference(op, w, x, y, k), rw);
        ASSERT_EQ(hex(got), hex(want)) << WordOpName(op) << " w=" << w << " k=" << k << " a=" << hex(x)
                                       << " b=" << hex(y);
        // The result does not depend on y, so one pass per x is enough.
        if (unary) break;
      }
    }
    if (unary) continue;
    // The second operand as a plaintext constant.
    for (size_t yi : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, bs.size() - 1, size_t{5}}) {
      // The chosen constants are 0, 1, all ones, 2, the last sample and the signed minimum of the
      // operand's width. For shifts by a word the last sample is w + 1.
      Program q;
      const uint32_t qa = q.Input(w);
      const uint32_t qb = q.Constant(bw, bs[yi].l);
      const uint32_t qargs[2] = {qa, qb};
      const uint32_t o = q.Apply(op, qargs, k);
      const Circuit cc = q.Lower(std::span<const uint32_t>(&o, 1), style).circuit;
      for (const Big& x : as) {
        // The constant is built into the program, so only the bits of x are fed in.
        const Big got = fromBits(EvaluatePlain(cc, toBits(x, w)), 0, rw);
        const Big want = mask(reference(op, w, x, bs[yi], k), rw);
        ASSERT_EQ(hex(got), hex(want)) << WordOpName(op) << " w=" << w << " constant b=" << hex(bs[yi])
                                       << " a=" << hex(x);
      }
    }
  }
}

TEST_P(WordOps, MatchReferenceInBothStyles) {
  const uint32_t w = GetParam();
  // Seeding with the width makes each run draw the same samples, so a failure can be reproduced.
  std::mt19937_64 rng(w);
  for (WordOp op : referenceOps()) {
    for (Words::Style style : {Words::Style::FewestBootstraps, Words::Style::LowDepth}) {
      checkOp(op, w, style, rng);
      // A fatal assertion inside checkOp leaves only that function; without this check the loops
      // would go on after the first mismatch.
      if (HasFatalFailure()) return;
    }
  }
}

// Width 129 crosses a limb boundary, and its widening product of 258 bits still fits in the 320
// bits of Big.
INSTANTIATE_TEST_SUITE_P(Widths, WordOps, ::testing::Values(1u, 7u, 8u, 32u, 64u, 129u));

TEST(Words, SelectConcatSliceSum) {
  std::mt19937_64 rng(5);
  for (uint32_t w : {1u, 7u, 64u, 129u}) {
    Program p;
    const uint32_t c = p.Input(1), x = p.Input(w), y = p.Input(w), z = p.Input(w);
    const uint32_t sel[3] = {c, x, y}, cat[2] = {x, y}, sum[3] = {x, y, z};
    // Outputs are packed in this order, so the concatenation's double width puts the five results
    // at bit offsets 0, w, 3w, 4w and 5w, which the checks below rely on.
    const uint32_t outs[5] = {p.Apply(WordOp::SELECT, sel), p.Apply(WordOp::CONCAT, cat),
                              p.Apply(WordOp::SLICE, std::span<const uint32_t>(&x, 1), w / 2, w),
                              p.Apply(WordOp::SUM, sum), p.Apply(WordOp::SUM, std::span<const uint32_t>(&x, 1))};
    const Circuit circ = p.Lower(outs, Words::Style::FewestBootstraps).circuit;
    const auto xs = samples(w, rng, 3);
    for (size_t i = 0; i < xs.size(); i++) {
      const Big& a = xs[i];
      // Offsets 3 and 5 into the 11 samples give each round three different list positions,
      // wrapping at the end.
      const Big& b = xs[(i + 3) % xs.size()];
      const Big& d = xs[(i + 5) % xs.size()];
      for (bool cv : {false, true}) {
        std::vector<bool> in{cv};
        for (const Big* v : {&a, &b, &d}) {
          const auto bits = toBits(*v, w);
          in.insert(in.end(), bits.begin(), bits.end());
        }
        const auto out = EvaluatePlain(circ, in);
        EXPECT_EQ(hex(fromBits(out, 0, w)), hex(cv ? a : b));
        Big cat2 = a;
        // The first operand of CONCAT forms the low half and the second starts at bit w.
        for (uint32_t j = 0; j < w; j++) cat2.set(w + j, b.bit(j));
        EXPECT_EQ(hex(fromBits(out, w, 2 * w)), hex(cat2));
        // The slice starts at w / 2 and asks for w bits, running past the top of x; the missing
        // bits must read as zero, just as in a logical right shift.
        EXPECT_EQ(hex(fromBits(out, 3 * w, w)), hex(shr(a, w / 2, w, false)));
        EXPECT_EQ(hex(fromBits(out, 4 * w, w)), hex(add(add(a, b, w), d, w)));
        EXPECT_EQ(hex(fromBits(out, 5 * w, w)), hex(a));
      }
    }
  }
}

// Plaintext operands cost what the constant leaves: x * 3 is one adder
// (shifted x plus x), x < 100 one pass over the bits, x + 0 and x * 1 nothing.
TEST(Words, PlaintextOperandsFold) {
  // Returns the bootstrap count of a 32-bit op. With constant false the second operand is an input
  // and k is ignored, which gives the baseline for the comparisons.
  auto cost = [](WordOp op, uint64_t k, bool constant) {
    Program p;
    const uint32_t x = p.Input(32);
    const uint32_t y = constant ? p.Constant(32, std::span<const uint64_t>(&k, 1)) : p.Input(32);
    const uint32_t args[2] = {x, y};
    const uint32_t o = p.Apply(op, args);
    return p.Lower(std::span<const uint32_t>(&o, 1), Words::Style::FewestBootstraps).circuit.Bootstraps();
  };
  EXPECT_EQ(cost(WordOp::ADD, 0, true), 0u);
  EXPECT_EQ(cost(WordOp::MUL, 1, true), 0u);
  // Multiplying by a power of two only moves bits, so no bootstrap is expected.
  EXPECT_EQ(cost(WordOp::MUL, 8, true), 0u);
  EXPECT_LE(cost(WordOp::MUL, 3, true), cost(WordOp::ADD, 0, false));
  EXPECT_LT(cost(WordOp::MUL, 3, true) * 10, cost(WordOp::MUL, 0, false));
  EXPECT_LE(cost(WordOp::LT_U, 100, true), 32u);
  EXPECT_LT(cost(WordOp::DIV_U, 7, true), cost(WordOp::DIV_U, 0, false));
}

// LowDepth trades bootstraps for depth: a 64-bit adder at most ~ 2 log2 n + 2
// deep instead of ~n, and the automatic choice follows the thread count.
TEST(Words, StylesAndTheirChoice) {
  Program p;
  const uint32_t x = p.Input(64), y = p.Input(64);
  const uint32_t args[2] = {x, y};
  const uint32_t o = p.Apply(WordOp::ADD, args);
  const auto few = p.Lower(std::span<const uint32_t>(&o, 1), Words::Style::FewestBootstraps).circuit;
  const auto low = p.Lower(std::span<const uint32_t>(&o, 1), Words::Style::LowDepth).circuit;
  EXPECT_GE(few.Depth(), 64u);
  EXPECT_LE(low.Depth(), 10u);
  EXPECT_LT(few.Bootstraps(), low.Bootstraps());
  // The chosen style is recognised by its bootstrap count, which works because the check above
  // proved the two counts differ. One thread must select FewestBootstraps and 16 threads LowDepth.
  EXPECT_EQ(p.LowerFor(std::span<const uint32_t>(&o, 1), 1).circuit.Bootstraps(), few.Bootstraps());
  EXPECT_EQ(p.LowerFor(std::span<const uint32_t>(&o, 1), 16).circuit.Bootstraps(), low.Bootstraps());
}

TEST(Program, RefusesWithWhatToDo) {
  Program p;
  const uint32_t a = p.Input(32), b = p.Input(16), c = p.Input(32);
  // In sel both branches are 32 bits wide, so the 32-bit condition is what SELECT has to refuse.
  const uint32_t ab[2] = {a, b}, sel[3] = {a, a, c};
  try {
    p.Apply(WordOp::ADD, ab);
    // Reached only if Apply accepted the mismatched widths.
    FAIL();
  } catch (const zelkfhe::Error& e) {
    EXPECT_NE(std::string(e.what()).find("resize one"), std::string::npos) << e.what();
  }
  EXPECT_THROW(p.Apply(WordOp::SELECT, sel), zelkfhe::Error);
  EXPECT_THROW(p.Apply(WordOp::NEG, ab), zelkfhe::Error);
  // Only three words have been created, so 99 names none of them.
  const uint32_t bad[1] = {99};
  EXPECT_THROW(p.Apply(WordOp::NOT, bad), zelkfhe::Error);
  EXPECT_THROW(p.Apply(WordOp::ZEXT, std::span<const uint32_t>(&a, 1), 0), zelkfhe::Error);
  EXPECT_THROW(p.Input(0), zelkfhe::Error);
  EXPECT_THROW(p.Apply(static_cast<WordOp>(kNumWordOps), ab), zelkfhe::Error);
  // Lowering keeps only what the outputs need, inputs in program order.
  const uint32_t ac[2] = {c, a};
  // The operands are given as c, a while the expected inputs are a, c, which tells program order
  // from operand order; the unused b must be gone. It also shows that p still works after the
  // refused calls.
  const uint32_t o = p.Apply(WordOp::SUB, ac);
  const auto l = p.Lower(std::span<const uint32_t>(&o, 1), Words::Style::FewestBootstraps);
  EXPECT_EQ(l.inputs, (std::vector<uint32_t>{a, c}));
}

}  // namespace
