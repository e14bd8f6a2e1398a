// Circuits through the C interface: description and gate accessor of a known
// circuit after optimisation, evaluation on public-key encryptions checked
// against plain evaluation of the same text, progress and cancellation,
// malformed text, argument checks, and a circuit split over two partial runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/set0_keys.h"
#include "zelkfhe.h"

namespace {

using Keys = zelkfhe::testing::Set0Keys;
// The key handles are shared by the tests here, which use them but do not free them.
const Keys& K() { return zelkfhe::testing::Set0(); }

// Parses text that is expected to be valid; the caller frees the result. On failure the library's
// message is recorded and 0 comes back, which later calls treat as a null handle.
size_t Parse(const std::string& text) {
  size_t h = 0;
  EXPECT_EQ(zelkfhe_circuit_parse(text.data(), text.size(), &h), 0) << zelkfhe_last_error_message();
  return h;
}

// a (wire 0), b (wire 1); one output value of 2 bits (wires 5, 6):
// wire 3 = a AND 1 reaches no output; wire 5 = NOT(a XOR b), wire 6 = a AND b.
const char* kSmall =
    "5 7\n"
    "2 1 1\n"
    "1 2\n"
    "\n"
    "1 1 1 2 EQ\n"
    "2 1 0 2 3 AND\n"
    "2 1 0 1 4 XOR\n"
    "1 1 4 5 INV\n"
    "2 1 0 1 6 AND\n";

TEST(CCircuit, DescribeAndGatesOfTheOptimizedCircuit) {
  const size_t c = Parse(kSmall);
  size_t ni = 0, no = 0, ng = 0, before = 0, boot = 0, depth = 0;
  ASSERT_EQ(zelkfhe_circuit_describe(c, &ni, &no, &ng, &before, &boot, &depth), 0);
  EXPECT_EQ(ni, 2u);
  EXPECT_EQ(no, 1u);
  EXPECT_EQ(before, 3u);  // two ANDs and the XOR
  EXPECT_EQ(boot, 2u);    // the dead AND dropped, NOT free
  // The XOR and the remaining AND both read input wires directly, so they sit on the same level.
  // The NOT behind the XOR needs no bootstrap and adds no level.
  EXPECT_EQ(depth, 1u);
  // The XOR, the NOT and the AND on wire 6 remain. The EQ constant fed nothing but the dead AND,
  // so it goes as well.
  EXPECT_EQ(ng, 3u);
  EXPECT_EQ(zelkfhe_circuit_describe(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  size_t nw = 0, nib = 0, nob = 0;
  ASSERT_EQ(zelkfhe_circuit_wires(c, &nw, &nib, &nob), 0);
  // Wires keep the numbering of the text: the count is still 7, although wires 2 and 3 no longer
  // have a gate.
  EXPECT_EQ(nw, 7u);
  EXPECT_EQ(nib, 2u);
  EXPECT_EQ(nob, 2u);
  uint32_t w = 0;
  EXPECT_EQ(zelkfhe_circuit_input_width(c, 1, &w), 0);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(zelkfhe_circuit_output_width(c, 0, &w), 0);
  EXPECT_EQ(w, 2u);
  // A marker for the three refused calls that follow. Value index 2 is one past the two inputs,
  // and index 1 is one past the single output.
  w = 9;
  EXPECT_EQ(zelkfhe_circuit_input_width(c, 2, &w), ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(zelkfhe_circuit_output_width(c, 1, &w), ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(zelkfhe_circuit_input_width(c, 0, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(w, 9u);

  // Gates by output wire: (op, inputs, cost).
  struct G {
    // One gate as the accessor reports it. Input slots that the gate does not use hold UINT32_MAX,
    // and cost is 1 for the two gates that bootstrap and 0 for the NOT.
    int op;
    uint32_t in[3];
    uint32_t cost;
  };
  std::map<uint32_t, G> byWire;
  std::map<uint32_t, size_t> position;
  for (size_t i = 0; i < ng; i++) {
    G g{};
    uint32_t out = 0;
    ASSERT_EQ(zelkfhe_circuit_gate(c, i, &g.op, g.in, &out, &g.cost), 0);
    // Gates are looked up by output wire because their order is not fully fixed: wires 4 and 6 do
    // not depend on each other and may come either way round. The position is kept to check the
    // one order that matters.
    byWire[out] = g;
    position[out] = i;
  }
  // Three gates went in, so three keys mean that no two gates reported the same output wire.
  ASSERT_EQ(byWire.size(), 3u);
  const uint32_t none = UINT32_MAX;
  struct Want {
    uint32_t wire;
    int op;
    uint32_t a, b;
    uint32_t cost;
  };
  for (const Want& x : {Want{4, ZELKFHE_GATE_XOR, 0, 1, 1}, Want{5, ZELKFHE_GATE_NOT, 4, none, 0},
                        Want{6, ZELKFHE_GATE_AND, 0, 1, 1}}) {
    SCOPED_TRACE(x.wire);
    ASSERT_EQ(byWire.count(x.wire), 1u);
    const G& g = byWire[x.wire];
    EXPECT_EQ(g.op, x.op);
    EXPECT_EQ(g.in[0], x.a);
    EXPECT_EQ(g.in[1], x.b);
    EXPECT_EQ(g.in[2], none);
    EXPECT_EQ(g.cost, x.cost);
  }
  EXPECT_LT(position[4], position[5]);  // topological order
  int op = -1;
  // Valid indexes run from 0 to ng - 1, so ng itself is the first one out of range. op keeps its
  // -1 because a refused call writes nothing.
  EXPECT_EQ(zelkfhe_circuit_gate(c, ng, &op, nullptr, nullptr, nullptr), ZELKFHE_ERR_OUT_OF_RANGE);
  EXPECT_EQ(op, -1);
  EXPECT_EQ(zelkfhe_circuit_gate(c, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(zelkfhe_circuit_gate(K().sk, 0, &op, nullptr, nullptr, nullptr), ZELKFHE_ERR_INVALID_PARAMETER);
  zelkfhe_circuit_free(c);
  // After the free the same handle number counts as dead and gives the null-pointer code, as a
  // zero handle would.
  EXPECT_EQ(zelkfhe_circuit_describe(c, &ni, nullptr, nullptr, nullptr, nullptr, nullptr), ZELKFHE_ERR_NULL_POINTER);
}

TEST(CCircuit, MalformedTextGivesMinus7WithTheLine) {
  const std::string head = "2 5\n2 1 1\n1 1\n\n";
  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
  };
  const Case cases[] = {
      {"read before written", head + "2 1 0 3 2 AND\n2 1 0 2 4 XOR\n", "circuit line 5: "},
      {"wire out of range", head + "2 1 0 1 2 AND\n2 1 0 99 4 XOR\n", "circuit line 6: "},
      {"unknown op", head + "2 1 0 1 2 FOO\n2 1 0 2 4 XOR\n", "circuit line 5: "},
      {"wrong arity", head + "3 1 0 1 2 AND\n2 1 0 2 4 XOR\n", "circuit line 5: "},
      {"written twice", head + "2 1 0 1 2 AND\n2 1 0 1 2 XOR\n", "circuit line 6: "},
      {"garbage after the gates", head + "2 1 0 1 2 AND\n2 1 0 2 4 XOR\nhello\n", "circuit line 7: "},
      {"huge counts", "4000000000 4000000000\n2 1 1\n1 1\n", "circuit line 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An arbitrary value, to show that a failed parse does not touch the output handle.
    size_t h = 12345;
    EXPECT_EQ(zelkfhe_circuit_parse(c.text.data(), c.text.size(), &h), ZELKFHE_ERR_DESERIALIZATION);
    EXPECT_EQ(h, 12345u);
    const std::string msg = zelkfhe_last_error_message();
    // rfind with start position 0 can match at the beginning only, so this tests for a prefix. The
    // rest of the message is left free to change.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
  }
  size_t h = 0;
  // A null pointer with length 0 counts as an empty text, which is malformed but not a pointer
  // error. With length 4 the same pointer would have to be read, so the next call gets the
  // null-pointer code.
  EXPECT_EQ(zelkfhe_circuit_parse(nullptr, 0, &h), ZELKFHE_ERR_DESERIALIZATION);
  EXPECT_EQ(zelkfhe_circuit_parse(nullptr, 4, &h), ZELKFHE_ERR_NULL_POINTER);
  // This text is malformed as well, yet the missing output pointer is what gets reported.
  EXPECT_EQ(zelkfhe_circuit_parse("1 1", 3, nullptr), ZELKFHE_ERR_NULL_POINTER);
}

// A random circuit over every op of the text format (fixed seed), and its
// plain evaluation done here, independently of the library.
struct Random {
  std::string text;
  std::vector<uint32_t> inWidths{4, 4}, outWidths{4, 3};
  uint32_t nWires = 0;
  // One gate line. It is kept next to the text so that Plain can work from the same data without
  // parsing anything.
  struct Line {
    std::string op;
    std::vector<uint32_t> in, out;
  };
  std::vector<Line> lines;

  // Builds the gates, then writes them out as text. At least 7 gates are needed, because the 7
  // output bits are the last 7 wires and each must be written by a gate. The same seed gives the
  // same circuit, since the mt19937 sequence is fixed by the standard and braced lists are
  // evaluated left to right.
  explicit Random(unsigned seed, int nGates) {
    std::mt19937 rng(seed);
    // Wires 0 to 7 are the two 4-bit inputs, so the first gate writes wire 8.
    uint32_t next = 8;
    // Picks a wire below next, that is, an input or the output of an earlier gate. No line can
    // therefore read a wire before it is written, which the parser would refuse.
    auto pick = [&] { return static_cast<uint32_t>(rng() % next); };
    const char* ops[] = {"XOR", "AND", "INV", "EQ", "EQW", "MAND", "OR", "NAND", "NOR", "XNOR", "MUX", "MAJ", "AND3", "OR3"};
    for (int g = 0; g < nGates; g++) {
      Line l;
      // 14 is the length of ops; the two must change together.
      l.op = ops[rng() % 14];
      // The last 7 gates write the output wires: single-output ops only.
      if (g >= nGates - 7 && l.op == "MAND") l.op = "AND";
      if (l.op == "EQ") {
        // The operand of EQ is the constant 0 or 1 itself and not a wire number, so pick is not
        // used here.
        l.in = {static_cast<uint32_t>(rng() % 2)};
      } else if (l.op == "INV" || l.op == "EQW") {
        l.in = {pick()};
      } else if (l.op == "MAND") {
        l.in = {pick(), pick(), pick(), pick()};
      } else if (l.op == "MUX" || l.op == "MAJ" || l.op == "AND3" || l.op == "OR3") {
        l.in = {pick(), pick(), pick()};
      } else {
        l.in = {pick(), pick()};
      }
      const int nOut = l.op == "MAND" ? 2 : 1;
      // Outputs are numbered in the order of the gates without gaps. With one output for each of
      // the last 7 gates, those gates write exactly the last 7 wires.
      for (int k = 0; k < nOut; k++) l.out.push_back(next++);
      lines.push_back(l);
    }
    nWires = next;
    std::ostringstream s;
    s << lines.size() << " " << nWires << "\n2 4 4\n2 4 3\n\n";
    for (const Line& l : lines) {
      // The form of a line is the two counts, the input wires, the output wires and the op, for
      // example "2 1 0 1 8 AND".
      s << l.in.size() << " " << l.out.size();
      for (uint32_t w : l.in) s << " " << w;
      for (uint32_t w : l.out) s << " " << w;
      s << " " << l.op << "\n";
    }
    text = s.str();
  }

  // Evaluates the lines in the order of the text. One pass is enough, as each line reads inputs or
  // earlier results only. Returns the 7 output bits, lowest wire first.
  std::vector<bool> Plain(const std::vector<bool>& inputs) const {
    std::vector<bool> v(nWires);
    for (size_t i = 0; i < inputs.size(); i++) v[i] = inputs[i];
    for (const Line& l : lines) {
      // Value of the k-th input wire of this line. EQ must not use it, since its operand is a
      // constant.
      auto x = [&](size_t k) { return static_cast<bool>(v[l.in[k]]); };
      bool r = false;
      if (l.op == "MAND") {
        // MAND is two ANDs in one line, with the inputs listed as both left operands and then both
        // right ones: inputs 0 and 2 make the first output, 1 and 3 the second. Having two
        // results, it skips the single store at the end of the loop.
        v[l.out[0]] = x(0) && x(2);
        v[l.out[1]] = x(1) && x(3);
        continue;
      }
      if (l.op == "XOR") r = x(0) != x(1);
      if (l.op == "AND") r = x(0) && x(1);
      if (l.op == "INV") r = !x(0);
      if (l.op == "EQ") r = l.in[0] == 1;
      if (l.op == "EQW") r = x(0);
      if (l.op == "OR") r = x(0) || x(1);
      if (l.op == "NAND") r = !(x(0) && x(1));
      if (l.op == "NOR") r = !(x(0) || x(1));
      if (l.op == "XNOR") r = x(0) == x(1);
      if (l.op == "MUX") r = x(0) ? x(1) : x(2);
      if (l.op == "MAJ") r = (int(x(0)) + int(x(1)) + int(x(2))) >= 2;
      if (l.op == "AND3") r = x(0) && x(1) && x(2);
      if (l.op == "OR3") r = x(0) || x(1) || x(2);
      v[l.out[0]] = r;
    }
    return std::vector<bool>(v.end() - 7, v.end());
  }
};

// Makes one ciphertext per bit, in order. The caller owns the handles and has to free them.
std::vector<size_t> EncryptBits(const std::vector<bool>& bits) {
  std::vector<size_t> hs;
  for (bool b : bits) {
    size_t h = 0;
    EXPECT_EQ(zelkfhe_encrypt_bool(K().enc, b, &h), 0);
    hs.push_back(h);
  }
  return hs;
}

// Reads the bits in order and leaves the handles alive. A handle that fails to decrypt gives false
// and a recorded failure, so the result keeps its length.
std::vector<bool> DecryptBits(const std::vector<size_t>& hs) {
  std::vector<bool> bits;
  for (size_t h : hs) {
    bool b = false;
    EXPECT_EQ(zelkfhe_decrypt_bool(K().dec, h, &b), 0);
    bits.push_back(b);
  }
  return bits;
}

// Lowest bit first, so bit i of x goes to input wire i. Bits(0x3a, 8) gives 0, 1, 0, 1, 1, 1, 0,
// 0.
std::vector<bool> Bits(unsigned x, int n) {
  std::vector<bool> v;
  for (int i = 0; i < n; i++) v.push_back(((x >> i) & 1) != 0);
  return v;
}

struct Counter {
  std::atomic<int> calls{0};
  // Plain fields, unlike the counter: the tests look at them after the evaluation has returned.
  uint64_t lastDone = 0, lastTotal = 0;
  // The call number at which to cancel. Calls are counted from 1, so -1 is not reached and the run
  // goes on to its end.
  int cancelAt = -1;
};

// Progress callback: a nonzero return asks the library to cancel. With cancelAt = 1 the first
// report already does so.
int count(void* user, uint64_t done, uint64_t total) {
  auto* c = static_cast<Counter*>(user);
  const int n = ++c->calls;
  c->lastDone = done;
  c->lastTotal = total;
  return n == c->cancelAt ? 1 : 0;
}

TEST(CCircuit, EvaluationOfPublicKeyInputsMatchesPlainEvaluation) {
  const Random r(11, 40);
  const size_t c = Parse(r.text);
  size_t boot = 0;
  ASSERT_EQ(zelkfhe_circuit_describe(c, nullptr, nullptr, nullptr, nullptr, &boot, nullptr), 0);
  ASSERT_GE(boot, 10u);  // enough real gates left after optimisation
  // The two values are bitwise complements, so every input wire is tried with both 0 and 1.
  for (unsigned x : {0x3au, 0xc5u}) {
    SCOPED_TRACE(x);
    const std::vector<bool> in = Bits(x, 8);
    const std::vector<size_t> cts = EncryptBits(in);
    std::vector<size_t> out(7, 0);
    Counter progress;
    ASSERT_EQ(zelkfhe_circuit_eval(K().bsk, c, cts.data(), cts.size(), out.data(), out.size(), 3, count, &progress), 0)
        << zelkfhe_last_error_message();
    EXPECT_EQ(DecryptBits(out), r.Plain(in));
    // The outputs (NOTs and constants among them) travel as a vector and
    // read back as valid ciphertexts, as the command-line tool passes them.
    uint8_t* bytes = nullptr;
    size_t n = 0;
    // The widths split the 7 bits into the circuit's two output values, and their sum has to match
    // the number of handles passed.
    const uint32_t widths[2] = {4, 3};
    ASSERT_EQ(zelkfhe_vector_serialize(out.data(), 7, widths, 2, &bytes, &n), 0) << zelkfhe_last_error_message();
    std::vector<size_t> back(7, 0);
    uint32_t w[2] = {0, 0};
    EXPECT_EQ(zelkfhe_vector_deserialize(K().ctx, bytes, n, back.data(), 7, w, 2), 0) << zelkfhe_last_error_message();
    zelkfhe_bytes_free(bytes);
    EXPECT_EQ(DecryptBits(back), r.Plain(in));
    for (size_t h : back) zelkfhe_ciphertext_free(h);
    EXPECT_GT(progress.calls.load(), 0);
    // Progress counts bootstraps and not gates: the last report has done equal to total, and both
    // equal the number that describe gave. NOTs and copies are not in it.
    EXPECT_EQ(progress.lastDone, boot);
    EXPECT_EQ(progress.lastTotal, boot);
    for (size_t h : cts) zelkfhe_ciphertext_free(h);
    for (size_t h : out) zelkfhe_ciphertext_free(h);
  }
  zelkfhe_circuit_free(c);
}

TEST(CCircuit, LinearOutputsAreValidCiphertexts) {
  // 128 NOTs and 128 copies of fresh public-key encryptions: no bootstrap,
  // but each result must still be a canonical ciphertext that the readers
  // accept (a negated zero coefficient must not stay the modulus; over
  // 128 x 1024 coefficients some are zero nearly surely).
  std::ostringstream t;
  // 256 gates and 384 wires: one input value of 128 bits on wires 0 to 127, and one output value
  // of 256 bits on the rest.
  t << "256 384\n1 128\n1 256\n\n";
  // The NOT of input i goes to wire 128 + i and its copy to wire 256 + i, so the outputs are all
  // the negations followed by all the copies.
  for (int i = 0; i < 128; i++) t << "1 1 " << i << " " << 128 + i << " INV\n";
  for (int i = 0; i < 128; i++) t << "1 1 " << i << " " << 256 + i << " EQW\n";
  const size_t c = Parse(t.str());
  std::vector<bool> in;
  // A fixed but uneven pattern, so that mixed-up wires are likely to show. For i = 1, 37 >> 3 is 4
  // and the bit is false; for i = 2, 74 >> 3 is 9 and the bit is true.
  for (int i = 0; i < 128; i++) in.push_back(((i * 37) >> 3) % 2 == 1);
  const std::vector<size_t> cts = EncryptBits(in);
  std::vector<size_t> out(256, 0);
  ASSERT_EQ(zelkfhe_circuit_eval(K().bsk, c, cts.data(), 128, out.data(), 256, 2, nullptr, nullptr), 0)
      << zelkfhe_last_error_message();
  uint8_t* bytes = nullptr;
  size_t n = 0;
  const uint32_t width = 256;
  ASSERT_EQ(zelkfhe_vector_serialize(out.data(), 256, &width, 1, &bytes, &n), 0);
  std::vector<size_t> back(256, 0);
  uint32_t w = 0;
  // This is the call the test exists for. Decryption could still give the right bit for a
  // coefficient that is not reduced, while the reader refuses it.
  EXPECT_EQ(zelkfhe_vector_deserialize(K().ctx, bytes, n, back.data(), 256, &w, 1), 0) << zelkfhe_last_error_message();
  zelkfhe_bytes_free(bytes);
  std::vector<bool> want;
  // Expected bits in output order: the 128 negated inputs first, then the inputs unchanged.
  for (bool b : in) want.push_back(!b);
  want.insert(want.end(), in.begin(), in.end());
  EXPECT_EQ(DecryptBits(out), want);
  for (size_t h : back) zelkfhe_ciphertext_free(h);
  for (size_t h : out) zelkfhe_ciphertext_free(h);
  for (size_t h : cts) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(c);
}

TEST(CCircuit, CancelledRunGivesMinus11AndNoOutputs) {
  const Random r(5, 40);
  const size_t c = Parse(r.text);
  const std::vector<size_t> cts = EncryptBits(Bits(0x96, 8));
  // 42 marks slots that have not been written. The vector is reused for all calls below, and none
  // of them may change it.
  std::vector<size_t> out(7, 42);
  Counter progress;
  // Cancels on the first progress report, while the run still has work left.
  progress.cancelAt = 1;
  EXPECT_EQ(zelkfhe_circuit_eval(K().bsk, c, cts.data(), 8, out.data(), 7, 2, count, &progress), ZELKFHE_ERR_CANCELLED);
  EXPECT_STREQ(zelkfhe_last_error_message(), "cancelled");
  EXPECT_EQ(out, std::vector<size_t>(7, 42));

  // Counts, kinds and handles are checked before anything runs.
  EXPECT_EQ(zelkfhe_circuit_eval(K().bsk, c, cts.data(), 7, out.data(), 7, 2, nullptr, nullptr),
            ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_STREQ(zelkfhe_last_error_message(), "the circuit has 8 input bits, 7 given");
  // One output slot too few for the 7 output bits. The length is checked up front, so nothing is
  // written to the six slots that would fit.
  EXPECT_EQ(zelkfhe_circuit_eval(K().bsk, c, cts.data(), 8, out.data(), 6, 2, nullptr, nullptr),
            ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_circuit_eval(K().pk, c, cts.data(), 8, out.data(), 7, 2, nullptr, nullptr),
            ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(zelkfhe_circuit_eval(K().bsk, K().bsk, cts.data(), 8, out.data(), 7, 2, nullptr, nullptr),
            ZELKFHE_ERR_INVALID_PARAMETER);
  // This copies handle numbers and not ciphertexts, so bad owns nothing and is not freed at the
  // end.
  std::vector<size_t> bad = cts;
  bad[3] = K().sk;
  EXPECT_EQ(zelkfhe_circuit_eval(K().bsk, c, bad.data(), 8, out.data(), 7, 2, nullptr, nullptr),
            ZELKFHE_ERR_INVALID_PARAMETER);
  // The same slot with a null handle gives the null-pointer code, where the live secret key before
  // it gave the invalid-parameter one.
  bad[3] = 0;
  EXPECT_EQ(zelkfhe_circuit_eval(K().bsk, c, bad.data(), 8, out.data(), 7, 2, nullptr, nullptr),
            ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_circuit_eval(K().bsk, c, cts.data(), 8, out.data(), 7, -1, nullptr, nullptr),
            ZELKFHE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(out, std::vector<size_t>(7, 42));
  for (size_t h : cts) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(c);
}

// Two partial runs in one process, each exporting to the other through a
// queue the test thread drains into zelkfhe_run_supply.
struct Mailbox {
  // Guards items, which the callback fills and the test thread empties. A queued ciphertext
  // belongs to the mailbox until the test thread has supplied and freed it.
  std::mutex mu;
  std::vector<std::pair<uint32_t, size_t>> items;
};

// Export callback: it queues the wire and its ciphertext and returns at once. Supplying the other
// run is left to the test thread.
void post(void* user, uint32_t wire, size_t ct) {
  auto* m = static_cast<Mailbox*>(user);
  std::lock_guard lock(m->mu);
  m->items.emplace_back(wire, ct);
}

TEST(CCircuit, TwoPartialRunsTogetherMatchPlainEvaluation) {
  const Random r(23, 40);
  const size_t c = Parse(r.text);
  size_t ng = 0, nw = 0;
  ASSERT_EQ(zelkfhe_circuit_describe(c, nullptr, nullptr, &ng, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(zelkfhe_circuit_wires(c, &nw, nullptr, nullptr), 0);
  std::vector<uint32_t> owner(ng);
  // Ownership changes every three gates: 0 to 2 go to part 0, 3 to 5 to part 1, 6 to 8 to part 0
  // again. Values therefore have to cross in both directions many times. The index is the gate's
  // place in the optimised circuit, which is why ng comes from describe.
  for (size_t g = 0; g < ng; g++) owner[g] = static_cast<uint32_t>((g / 3) % 2);
  const std::vector<bool> in = Bits(0x5c, 8);
  const std::vector<size_t> cts = EncryptBits(in);
  // The run of owner 0 has the first input value, that of owner 1 the second.
  std::vector<size_t> in0(8, 0), in1(8, 0);
  // A slot left at 0 means that this part does not have the bit and expects it as an import.
  for (size_t i = 0; i < 4; i++) in0[i] = cts[i];
  for (size_t i = 4; i < 8; i++) in1[i] = cts[i];
  Mailbox box[2];
  size_t run[2] = {0, 0};
  ASSERT_EQ(zelkfhe_run_start(K().bsk, c, owner.data(), ng, 0, in0.data(), 8, 2, post, &box[0], &run[0]), 0)
      << zelkfhe_last_error_message();
  ASSERT_EQ(zelkfhe_run_start(K().bsk, c, owner.data(), ng, 1, in1.data(), 8, 2, post, &box[1], &run[1]), 0)
      << zelkfhe_last_error_message();
  // Input bits a part lacks are imports too.
  for (size_t i = 0; i < 8; i++) {
    // Wires 0 to 3 go to run 1 and wires 4 to 7 to run 0, the part that started without them. A
    // refusal is accepted as well, because a part that reads no gate input from the wire does not
    // import it.
    const int rc = zelkfhe_run_supply(run[i < 4 ? 1 : 0], static_cast<uint32_t>(i), cts[i]);
    EXPECT_TRUE(rc == 0 || rc == ZELKFHE_ERR_INVALID_PARAMETER) << rc;
  }
  // Compares finished work with total work for one run. It does not block, so the loop can keep
  // moving exports while either part still waits for them.
  auto finished = [&](size_t h) {
    uint64_t done = 0, total = 0;
    EXPECT_EQ(zelkfhe_run_progress(h, &done, &total), 0);
    return done == total;
  };
  // If an export were lost, both parts would wait for good; the limit turns such a hang into a
  // test failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    bool moved = false;
    for (int p = 0; p < 2; p++) {
      std::vector<std::pair<uint32_t, size_t>> items;
      {
        std::lock_guard lock(box[p].mu);
        // The items are taken out under the lock and supplied after it is released, so a callback
        // that wants to post is not held up by the supply calls.
        items.swap(box[p].items);
      }
      for (auto [wire, h] : items) {
        const int rc = zelkfhe_run_supply(run[1 - p], wire, h);
        // Output wires nobody else reads are exported too.
        EXPECT_TRUE(rc == 0 || (rc == ZELKFHE_ERR_INVALID_PARAMETER && wire >= nw - 7)) << wire;
        // Freed straight after the supply, perhaps before the gate that needs it has run. The
        // receiving run must not depend on this handle staying alive.
        zelkfhe_ciphertext_free(h);
        moved = true;
      }
    }
    // Both runs being finished is not enough, since an export may have been posted after its box
    // was emptied above. The boxes are looked at once more under their locks, and the loop ends
    // only if both are empty.
    if (!moved && finished(run[0]) && finished(run[1])) {
      std::lock_guard l0(box[0].mu), l1(box[1].mu);
      if (box[0].items.empty() && box[1].items.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<size_t> out0(7, 0), out1(7, 0), out(7, 0);
  ASSERT_EQ(zelkfhe_run_wait(run[0], out0.data(), 7), 0) << zelkfhe_last_error_message();
  ASSERT_EQ(zelkfhe_run_wait(run[1], out1.data(), 7), 0) << zelkfhe_last_error_message();
  // A run can be waited for once. A second wait is refused and does not hand out the outputs
  // again.
  EXPECT_EQ(zelkfhe_run_wait(run[1], out1.data(), 7), ZELKFHE_ERR_INVALID_PARAMETER);
  for (size_t k = 0; k < 7; k++) {
    // A part leaves 0 for an output bit whose gate it does not own. The two vectors must fill each
    // other's gaps without overlap, and the line below merges them.
    EXPECT_TRUE((out0[k] == 0) != (out1[k] == 0)) << "output bit " << k << " from exactly one part";
    out[k] = out0[k] != 0 ? out0[k] : out1[k];
  }
  EXPECT_EQ(DecryptBits(out), r.Plain(in));
  for (size_t h : out) zelkfhe_ciphertext_free(h);
  zelkfhe_run_free(run[0]);
  zelkfhe_run_free(run[1]);

  // A run that cannot finish (its imports never come) is cancelled.
  size_t stuck = 0;
  // Started without a callback, which is allowed. This part lacks input bits 0 to 3 and the
  // results of part 0, and nobody supplies them.
  ASSERT_EQ(zelkfhe_run_start(K().bsk, c, owner.data(), ng, 1, in1.data(), 8, 1, nullptr, nullptr, &stuck), 0);
  // The wait below blocks the test thread, so the cancel has to come from another one. It is
  // joined before the run is freed, which keeps the handle valid for the cancel call.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(zelkfhe_run_cancel(stuck), 0);
  });
  EXPECT_EQ(zelkfhe_run_wait(stuck, out.data(), 7), ZELKFHE_ERR_CANCELLED);
  canceller.join();
  zelkfhe_run_free(stuck);
  // Owners that do not fit the circuit.
  EXPECT_EQ(zelkfhe_run_start(K().bsk, c, owner.data(), ng - 1, 0, in0.data(), 8, 1, nullptr, nullptr, &stuck),
            ZELKFHE_ERR_INVALID_PARAMETER);
  for (size_t h : cts) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(c);
}

// A callback that tries to wait for and to free the run it serves: both are
// refused there (-2 with a text) and the run goes on to its end.
struct Reentry {
  // Atomic because the test stores it after the start call has returned, while the callback reads
  // it from inside the run.
  std::atomic<size_t> run{0};
  std::mutex mu;
  std::vector<int> codes;
  std::vector<std::string> texts;
};

void reenter(void* user, uint32_t, size_t ct) {
  auto* r = static_cast<Reentry*>(user);
  size_t outs[2] = {0, 0};
  const int waited = zelkfhe_run_wait(r->run.load(), outs, 2);
  // Copied at once, as the next failing call replaces the message.
  const std::string waitText = zelkfhe_last_error_message();
  const int freed = zelkfhe_run_free(r->run.load());
  const std::string freeText = zelkfhe_last_error_message();
  uint64_t done = 0;
  const int progressed = zelkfhe_run_progress(r->run.load(), &done, nullptr);
  zelkfhe_ciphertext_free(ct);
  std::lock_guard lock(r->mu);
  // Each export adds three codes and two texts in this fixed order, and the test walks the vectors
  // in steps of 3 and 2. The lock keeps the groups whole if two exports arrive together.
  r->codes.insert(r->codes.end(), {waited, freed, progressed});
  r->texts.insert(r->texts.end(), {waitText, freeText});
}

// Starts a run of kSmall with both input bits left as imports, so that
// nothing runs before the test hands them in.
size_t StartWithImports(size_t c, zelkfhe_export_fn fn, void* user) {
  // Zeros mark both input bits as imports. The null owner list with length 0 leaves the whole
  // circuit to this single run.
  const size_t none[2] = {0, 0};
  size_t run = 0;
  EXPECT_EQ(zelkfhe_run_start(K().bsk, c, nullptr, 0, 0, none, 2, 2, fn, user, &run), 0)
      << zelkfhe_last_error_message();
  return run;
}

TEST(CCircuit, ExportCallbackCannotWaitForOrFreeItsRun) {
  const size_t c = Parse(kSmall);
  const std::vector<size_t> in = EncryptBits({true, false});
  Reentry r;
  // The handle has to be stored before the first supply. With both inputs missing no gate can run
  // and no export can happen earlier, so the callback does not see the initial 0.
  r.run = StartWithImports(c, reenter, &r);
  ASSERT_EQ(zelkfhe_run_supply(r.run, 0, in[0]), 0);
  ASSERT_EQ(zelkfhe_run_supply(r.run, 1, in[1]), 0);
  size_t out[2] = {0, 0};
  ASSERT_EQ(zelkfhe_run_wait(r.run, out, 2), 0) << zelkfhe_last_error_message();
  EXPECT_EQ(DecryptBits({out[0], out[1]}), (std::vector<bool>{false, false}));  // NOT(1 XOR 0), 1 AND 0
  {
    std::lock_guard lock(r.mu);
    // Two exports with three codes each. Fewer would mean that the callback was skipped for an
    // output and its refusals were not tested.
    ASSERT_EQ(r.codes.size(), 6u);  // both output bits were exported
    for (size_t i = 0; i < r.codes.size(); i += 3) {
      EXPECT_EQ(r.codes[i], ZELKFHE_ERR_INVALID_PARAMETER) << "zelkfhe_run_wait";
      EXPECT_EQ(r.codes[i + 1], ZELKFHE_ERR_INVALID_PARAMETER) << "zelkfhe_run_free";
      EXPECT_EQ(r.codes[i + 2], 0) << "zelkfhe_run_progress is allowed";
    }
    for (size_t i = 0; i < r.texts.size(); i += 2) {
      EXPECT_EQ(r.texts[i].rfind("zelkfhe_run_wait called from inside an export callback", 0), 0u) << r.texts[i];
      EXPECT_EQ(r.texts[i + 1].rfind("zelkfhe_run_free called from inside an export callback", 0), 0u)
          << r.texts[i + 1];
    }
  }
  EXPECT_EQ(zelkfhe_run_free(r.run), 0);  // outside the callback it frees
  uint64_t done = 0;
  // Shows that the free outside the callback really released the run; the two refused frees inside
  // it did not.
  EXPECT_EQ(zelkfhe_run_progress(r.run, &done, nullptr), ZELKFHE_ERR_NULL_POINTER);
  EXPECT_EQ(zelkfhe_run_free(r.run), 0);  // a dead handle is ignored
  for (size_t h : in) zelkfhe_ciphertext_free(h);
  for (size_t h : out) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(c);
}

TEST(CCircuit, SupplyingAWireTwiceIsRefusedAlsoAfterTheRunEnded) {
  const size_t c = Parse(kSmall);
  const std::vector<size_t> in = EncryptBits({true, true});
  // A finished run: both wires were supplied before it ended.
  const size_t done = StartWithImports(c, nullptr, nullptr);
  ASSERT_EQ(zelkfhe_run_supply(done, 0, in[0]), 0);
  ASSERT_EQ(zelkfhe_run_supply(done, 1, in[1]), 0);
  size_t out[2] = {0, 0};
  ASSERT_EQ(zelkfhe_run_wait(done, out, 2), 0) << zelkfhe_last_error_message();
  // A cancelled run: wire 0 came before the end, wire 1 comes after it.
  const size_t cancelled = StartWithImports(c, nullptr, nullptr);
  // One supply is not enough: both gates that read inputs need wire 1 as well, so the run is still
  // waiting when it is cancelled.
  ASSERT_EQ(zelkfhe_run_supply(cancelled, 0, in[0]), 0);
  ASSERT_EQ(zelkfhe_run_cancel(cancelled), 0);
  size_t none[2] = {0, 0};
  // Waiting first makes sure that the run has ended, so the supply of wire 1 below is a late one.
  ASSERT_EQ(zelkfhe_run_wait(cancelled, none, 2), ZELKFHE_ERR_CANCELLED);
  EXPECT_EQ(zelkfhe_run_supply(cancelled, 1, in[1]), 0) << "a first supply after the end is dropped";
  struct Case {
    const char* name;
    size_t run;
    uint32_t wire;
  };
  for (const Case& k : {Case{"finished, wire 0", done, 0}, Case{"finished, wire 1", done, 1},
                        Case{"cancelled, supplied before the end", cancelled, 0},
                        Case{"cancelled, supplied after the end", cancelled, 1}}) {
    // The ciphertext passed does not matter here, since the wire number alone decides. The late
    // supply that was dropped counts too: wire 1 of the cancelled run is refused the second time.
    EXPECT_EQ(zelkfhe_run_supply(k.run, k.wire, in[0]), ZELKFHE_ERR_INVALID_PARAMETER) << k.name;
    EXPECT_EQ(std::string(zelkfhe_last_error_message()), "wire " + std::to_string(k.wire) + " supplied twice")
        << k.name;
  }
  // Wire 5 is the output of the NOT, which this run computes itself, so it is refused although it
  // was not supplied before.
  EXPECT_EQ(zelkfhe_run_supply(done, 5, in[0]), ZELKFHE_ERR_INVALID_PARAMETER) << "not an import";
  zelkfhe_run_free(done);
  zelkfhe_run_free(cancelled);
  for (size_t h : in) zelkfhe_ciphertext_free(h);
  for (size_t h : out) zelkfhe_ciphertext_free(h);
  zelkfhe_circuit_free(c);
}

}  // namespace
