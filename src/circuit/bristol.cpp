/*
 * Turns gate-list text into a Circuit and a Circuit back into such text. Parsing pulls one
 * tokenised line at a time from a cursor that also supplies the line number for errors. The header
 * counts are checked against the text before any per-wire storage is allocated. Each gate line is
 * then matched against a name table, while one byte per wire records which wires already hold a
 * value. The finished gate list goes to Circuit::Make for the final validation. Writing is a
 * single pass over the circuit's gates, one line each.
 */
#include "circuit/bristol.h"

#include <cstring>
#include <vector>

#include "utils/errors.h"

namespace zelkfhe::circuit {

// maxBytes limits the bytes taken from t, not the result: an escaped byte grows to four
// characters, so 32 bytes can yield 128 characters plus the dots.
std::string PrintableText(std::string_view t, size_t maxBytes) {
  std::string q;
  for (char ch : t.substr(0, maxBytes)) {
    // Plain char may be signed; without the cast, byte 0xe9 would widen to a negative int and
    // print as ffffffe9.
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u < 0x7f) {
      q += ch;
    } else {
      q += Sprintf("\\x%02x", u);
    }
  }
  if (t.size() > maxBytes) q.append("...");
  return q;
}

std::string QuotedText(std::string_view t, size_t maxBytes) {
  std::string q(1, '\'');
  q.append(PrintableText(t, maxBytes));
  q.push_back('\'');
  return q;
}

namespace {

std::string Printable(std::string_view t) { return PrintableText(t, 32); }
std::string Quote(std::string_view t) { return QuotedText(t, 32); }

// Number of whitespace-separated tokens in the text (one pass, no memory).
uint64_t CountTokens(std::string_view t) {
  uint64_t n = 0;
  bool in = false;
  for (char ch : t) {
    // Newline is in this set because the whole text is scanned at once; the other characters must
    // match Lines::isSpace, or the count would differ from the tokens the parser sees.
    const bool space = ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f' || ch == '\n';
    if (!space && !in) n++;
    in = !space;
  }
  return n;
}

// Splits the text into lines and each line into whitespace-separated tokens,
// one line at a time (nothing is held for the lines already read).
class Lines {
 public:
  // Keeps only a view, and the tokens are views into the same text, so the caller's text must
  // outlive this object.
  explicit Lines(std::string_view t) : text_(t) {}

  // Moves to the next non-blank line; false at the end of the text.
  bool Next() {
    while (pos_ < text_.size()) {
      size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      // On a last line without a newline this lands one past the end, which the loop condition
      // treats as finished.
      pos_ = end + 1;
      // Blank and comment lines are counted too, so error messages give the line's real position
      // in the text.
      lineNo_++;
      tokens_.clear();
      size_t i = 0;
      // Once a CR is seen it stays set for the rest of the line: "1 2\r" passes because no token
      // follows, "1 2\r3" fails at the 3. Comment lines go through this check too, so a leading
      // comment in CR-only text cannot swallow everything after it.
      bool afterCR = false;
      while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) afterCR |= line[i++] == '\r';
        size_t j = i;
        while (j < line.size() && !isSpace(line[j])) j++;
        if (j > i) {
          // A CR is whitespace at the end of a CRLF line; text after one
          // means lines ended by CR alone, which this reader does not take.
          if (afterCR) Fail("a carriage return ends a line without a line feed: lines must end in \\n or \\r\\n");
          tokens_.push_back(line.substr(i, j - i));
        }
        i = j;
      }
      // Only a '#' opening the first token makes a comment; later in a line it is part of an
      // ordinary token.
      if (!tokens_.empty() && tokens_[0][0] != '#') return true;  // '#' lines are comments
    }
    return false;
  }

  size_t LineNo() const { return lineNo_; }
  // The next call of Next() overwrites this list, and after Next() returns false it may hold a
  // stale or a comment line.
  const std::vector<std::string_view>& Tokens() const { return tokens_; }

  [[noreturn]] void Fail(const std::string& msg) const {
    throw Error(Sprintf("line %zu: ", lineNo_) + msg);
  }

  // Token i must exist; the index is not checked here. Only digits are accepted, so "-1" and "+1"
  // are refused while "007" reads as 7.
  uint64_t Number(size_t i, uint64_t max) const {
    std::string_view t = tokens_[i];
    uint64_t v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') Fail("expected a number, got " + Quote(t));
      // Tested before multiplying, so v * 10 + 9 still fits in 64 bits and the sum cannot wrap.
      if (v > (UINT64_MAX - 9) / 10) Fail("number " + Printable(t) + " out of range");
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (v > max) Fail(Sprintf("number %llu out of range", (unsigned long long)v));
    return v;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
  std::string_view text_;
  size_t pos_ = 0;
  size_t lineNo_ = 0;
  std::vector<std::string_view> tokens_;
};

struct NamedOp {
  const char* name;
  Op op;
  int nin;  // 0 = special (EQ, MAND)
};
// The op column is read only for rows with a non-zero nin; ParseBristol picks the op for EQ and
// MAND in their own branches.
constexpr NamedOp kNames[] = {
    {"XOR", Op::XOR, 2},   {"AND", Op::AND, 2},   {"INV", Op::NOT, 1},  {"EQW", Op::COPY, 1},
    {"OR", Op::OR, 2},     {"NAND", Op::NAND, 2}, {"NOR", Op::NOR, 2},  {"XNOR", Op::XNOR, 2},
    {"MUX", Op::MUX, 3},   {"MAJ", Op::MAJ, 3},   {"AND3", Op::AND3, 3}, {"OR3", Op::OR3, 3},
    {"EQ", Op::CONST0, 0}, {"MAND", Op::AND, 0},
};

// Reads a count followed by that many widths: "2 8 8" gives {8, 8}. A count of 0 is accepted for
// inputs but not for outputs.
std::vector<uint32_t> widthsLine(Lines& in, const char* what, uint32_t nWires) {
  if (!in.Next()) throw Error(Sprintf("line %zu: missing the %s line", in.LineNo(), what));
  const auto& t = in.Tokens();
  uint64_t n = in.Number(0, UINT32_MAX);
  if (t.size() != n + 1) {
    if (t.size() > n + 1) in.Fail("trailing garbage after the " + std::string(what) + " widths");
    in.Fail(Sprintf("%llu %s values announced, %zu widths given", (unsigned long long)n, what, t.size() - 1));
  }
  if (n == 0 && std::strcmp(what, "output") == 0) in.Fail("no output values: a circuit needs at least one output");
  std::vector<uint32_t> w;
  uint64_t sum = 0;
  for (size_t i = 1; i < t.size(); i++) {
    // Capping each width at nWires, itself 32 bits, makes the narrowing cast lossless.
    w.push_back(static_cast<uint32_t>(in.Number(i, nWires)));
    if (w.back() == 0) in.Fail(Sprintf("%s value %zu has width 0", what, i - 1));
    sum += w.back();
  }
  if (sum > nWires) in.Fail(Sprintf("%llu %s bits but only %u wires", (unsigned long long)sum, what, nWires));
  return w;
}

}  // namespace

Circuit ParseBristol(std::string_view text) {
  Lines in(text);
  // The message has a fixed line number because LineNo() is still 0 for an empty text.
  if (!in.Next()) throw Error("line 1: empty circuit text");
  if (in.Tokens().size() != 2) {
    if (in.Tokens().size() > 2) in.Fail("trailing garbage after 'ngates nwires'");
    in.Fail("expected 'ngates nwires'");
  }
  // Every gate line has at least 9 characters with its newline. Every wire
  // beyond the first kFreeWires is named by a token of a gate line (an input
  // bit by a gate reading it, any other wire by the gate writing it), so the
  // wires cannot outnumber those tokens by more: memory follows the tokens
  // present, whatever counts the text announces or whitespace pads it.
  constexpr uint64_t kFreeWires = 65536;
  const uint64_t tokens = CountTokens(text);
  // Saved now because the wire count can only be judged after the width lines are read, when
  // LineNo() has moved on.
  const size_t countsLine = in.LineNo();
  uint64_t nGates = in.Number(0, UINT32_MAX);
  // The cap keeps every wire id below kNoWire.
  uint64_t nWires = in.Number(1, UINT32_MAX - 1);
  // A cheap ceiling that rejects absurd counts at once: 80 bytes of text allow at most 80 / 8 + 1
  // = 11 gates.
  if (nGates > text.size() / 8 + 1) in.Fail(Sprintf("%llu gates cannot fit in %zu bytes", (unsigned long long)nGates, text.size()));
  auto tooManyWires = [&](uint64_t named) {
    if (nWires <= named + kFreeWires) return;
    throw Error(Sprintf("line %zu: %llu wires, but the gate lines name at most %llu", countsLine,
                        (unsigned long long)nWires, (unsigned long long)(named + kFreeWires)));
  };
  auto nw = static_cast<uint32_t>(nWires);

  std::vector<uint32_t> inW = widthsLine(in, "input", nw);
  std::vector<uint32_t> outW = widthsLine(in, "output", nw);
  // The 4 stands for the two header numbers and the two width-line counts, all included in tokens,
  // so the subtraction cannot wrap. Comment words are counted as well, which only loosens the
  // limit. This must run before written is allocated.
  tooManyWires(tokens - 4 - inW.size() - outW.size());
  uint64_t nIn = 0, nOut = 0;
  for (uint32_t w : inW) nIn += w;
  for (uint32_t w : outW) nOut += w;
  // Inputs take the first wires and outputs the last, so passing an input straight through needs
  // an EQW gate. The check also keeps nWires - nOut below from wrapping.
  if (nIn + nOut > nWires) in.Fail("input and output wires overlap");

  // 1 means the wire holds a value, as an input or from an earlier gate. This enforces both
  // read-after-write order and single writes.
  std::vector<uint8_t> written(nw, 0);
  for (uint64_t w = 0; w < nIn; w++) written[w] = 1;
  std::vector<Gate> gates;
  auto readWire = [&](size_t tok) {
    // No cap is passed to Number, so an id that is too large gets the wire-specific message below.
    uint64_t w = in.Number(tok, UINT64_MAX);
    if (w >= nWires) in.Fail(Sprintf("wire %llu out of range (%u wires)", (unsigned long long)w, nw));
    if (!written[w]) in.Fail(Sprintf("wire %llu read before it is written", (unsigned long long)w));
    return static_cast<uint32_t>(w);
  };
  auto writeWire = [&](size_t tok) {
    uint64_t w = in.Number(tok, UINT64_MAX);
    if (w >= nWires) in.Fail(Sprintf("wire %llu out of range (%u wires)", (unsigned long long)w, nw));
    if (written[w]) in.Fail(Sprintf("wire %llu written twice", (unsigned long long)w));
    // Takes effect immediately, so a gate's operands must be read before its output is marked;
    // otherwise a gate could read its own output.
    written[w] = 1;
    return static_cast<uint32_t>(w);
  };

  for (uint64_t g = 0; g < nGates; g++) {
    if (!in.Next()) throw Error(Sprintf("line %zu: %llu gates announced, %llu found", in.LineNo(),
                                        (unsigned long long)nGates, (unsigned long long)g));
    const auto& t = in.Tokens();
    if (t.size() < 3) in.Fail("expected 'nin nout wires... OP'");
    // Capping both counts at the token count keeps nin + nout + 3 and 2 * nout from overflowing.
    uint64_t nin = in.Number(0, t.size()), nout = in.Number(1, t.size());
    auto lookUp = [](std::string_view name) -> const NamedOp* {
      for (const NamedOp& o : kNames) {
        if (name == o.name) return &o;
      }
      return nullptr;
    };
    std::string_view name = t.back();
    const NamedOp* op = lookUp(name);
    if (op == nullptr) {
      // A gate name before the end: an operand is missing or misplaced.
      for (size_t k = 2; k + 1 < t.size(); k++) {
        // For "2 1 0 AND 5" the last token is no gate name, but AND is found at k = 3, so the
        // message reports 1 wire before it and 3 expected.
        if (const NamedOp* early = lookUp(t[k])) {
          in.Fail(Sprintf("%s must end the line, but %s follows it (%zu wire%s before it, %llu expected)",
                          early->name, Quote(t[k + 1]).c_str(), k - 2, k == 3 ? "" : "s",
                          (unsigned long long)(nin + nout)));
        }
      }
      in.Fail("unknown gate " + Quote(name));
    }
    bool okArity = false;
    if (op->nin > 0) {
      okArity = nin == static_cast<uint64_t>(op->nin) && nout == 1;
    } else if (std::strcmp(op->name, "EQ") == 0) {
      okArity = nin == 1 && nout == 1;
    } else {  // MAND
      // Without nout >= 1, a "0 0 MAND" line would satisfy nin == 2 * nout.
      okArity = nout >= 1 && nin == 2 * nout;
    }
    if (!okArity) {
      const char* want = op->nin == 1 ? "1 input and 1 output"
                         : op->nin == 2 ? "2 inputs and 1 output"
                         : op->nin == 3 ? "3 inputs and 1 output"
                         : std::strcmp(op->name, "EQ") == 0 ? "1 constant and 1 output"
                                                           : "2n inputs and n outputs";
      in.Fail(Sprintf("%s takes %s, got %llu and %llu", op->name, want, (unsigned long long)nin,
                      (unsigned long long)nout));
    }
    // Two counts, the wires and the name: "2 1 0 1 2 XOR" has 2 + 1 + 3 = 6 tokens. Past this
    // check the token indices used below are in range.
    if (t.size() != nin + nout + 3) {
      if (t.size() > nin + nout + 3) in.Fail("trailing garbage after the gate");
      in.Fail(Sprintf("%s gate lists %zu wires, expected %llu", op->name, t.size() - 3,
                      (unsigned long long)(nin + nout)));
    }
    if (std::strcmp(op->name, "EQ") == 0) {
      // Token 2 is a literal bit here, not a wire, so it bypasses readWire.
      uint64_t c = in.Number(2, UINT64_MAX);
      if (c > 1) in.Fail(Sprintf("EQ constant must be 0 or 1, got %llu", (unsigned long long)c));
      Gate gt;
      gt.op = c ? Op::CONST1 : Op::CONST0;
      gt.out = writeWire(3);
      gates.push_back(gt);
    } else if (std::strcmp(op->name, "MAND") == 0) {
      // One line expands to n AND gates, so gates can outgrow nGates. "4 2 0 1 2 3 4 5 MAND" gives
      // 4 = 0 AND 2 and 5 = 1 AND 3.
      size_t n = static_cast<size_t>(nout);
      for (size_t i = 0; i < n; i++) {
        Gate gt;
        gt.op = Op::AND;
        gt.in[0] = readWire(2 + i);
        gt.in[1] = readWire(2 + n + i);
        gates.push_back(gt);
      }
      // Outputs are filled in only after all operands are read, so no AND can use a result from
      // its own line.
      for (size_t i = 0; i < n; i++) gates[gates.size() - n + i].out = writeWire(2 + 2 * n + i);
    } else {
      Gate gt;
      gt.op = op->op;
      for (size_t k = 0; k < nin; k++) gt.in[k] = readWire(2 + k);
      gt.out = writeWire(2 + nin);
      gates.push_back(gt);
    }
  }
  // Taken before the next call, which may advance over trailing blank or comment lines.
  size_t lastLine = in.LineNo();
  if (in.Next()) in.Fail(Sprintf("trailing garbage after the last of %llu gates", (unsigned long long)nGates));
  for (uint64_t w = nWires - nOut; w < nWires; w++) {
    if (!written[w])
      throw Error(Sprintf("line %zu: output wire %llu is never written", lastLine, (unsigned long long)w));
  }
  try {
    // Errors from Make carry no text position, so they are prefixed with the last gate line;
    // FatalError passes through unchanged.
    return Circuit::Make(nw, std::move(inW), std::move(outW), std::move(gates));
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::Wrap(Sprintf("line %zu: ", lastLine), e);
  }
}

std::string WriteBristol(const Circuit& c) {
  // NumGates() equals the number of gate lines because every gate is written on its own line; a
  // MAND that was read comes back as separate ANDs.
  std::string s = Sprintf("%zu %u\n%zu", c.NumGates(), c.NumWires(), c.NumInputs());
  for (uint32_t w : c.InputWidths()) s += Sprintf(" %u", w);
  s += Sprintf("\n%zu", c.NumOutputs());
  for (uint32_t w : c.OutputWidths()) s += Sprintf(" %u", w);
  s += "\n\n";
  for (const Gate& g : c.Gates()) {
    switch (g.op) {
      case Op::CONST0:
      case Op::CONST1: s += Sprintf("1 1 %d %u EQ\n", g.op == Op::CONST1 ? 1 : 0, g.out); break;
      case Op::COPY: s += Sprintf("1 1 %u %u EQW\n", g.in[0], g.out); break;
      case Op::NOT: s += Sprintf("1 1 %u %u INV\n", g.in[0], g.out); break;
      default: {
        int ar = Arity(g.op);
        s += Sprintf("%d 1", ar);
        for (int k = 0; k < ar; k++) s += Sprintf(" %u", g.in[static_cast<size_t>(k)]);
        // OpName's spelling must match kNames for ParseBristol to accept the line; an XOR of wires
        // 0 and 1 into 2 is written "2 1 0 1 2 XOR".
        s += Sprintf(" %u %s\n", g.out, OpName(g.op));
      }
    }
  }
  return s;
}

}  // namespace zelkfhe::circuit
