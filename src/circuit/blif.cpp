/*
 * Turns BLIF text into a combinational Circuit. Statements cuts the text into tokens, and
 * Reader::Run works in a fixed order: parse records nets and their definitions, groups gathers the
 * port bits, the inputs take the first wires, and evaluate walks back from each output and emits
 * gates for what it reaches. Covers become gates through a truth table or a sum of products,
 * chosen by estimated bootstrap count. Negation travels as a flag in Lit and becomes a NOT gate
 * only where a real wire is needed. Names and cubes are views, so the text must outlive the
 * Reader.
 */
#include "circuit/blif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "circuit/bristol.h"
#include "utils/errors.h"

namespace zelkfhe::circuit {

namespace {

// Stands for "no net, wire or definition yet", and for the constant in a Lit, so no real index may
// reach it.
constexpr uint32_t kNone = UINT32_MAX;

// Statements: physical lines joined at a trailing '\', `#` comments dropped,
// split into whitespace-separated tokens that view the text itself.
class Statements {
 public:
  explicit Statements(std::string_view t) : text_(t) {}

  // Gathers tokens over as many physical lines as one statement spans and returns false once the
  // text holds no more. The previous statement's tokens are discarded, so a reference from
  // Tokens() shows new content after this call.
  bool Next() {
    tokens_.clear();
    bool continued = false;
    while (pos_ < text_.size()) {
      size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      lineNo_++;
      // Messages name the first physical line of a statement, so continuation lines leave start_
      // alone.
      if (!continued) start_ = lineNo_;
      // The comment is cut before the backslash test, so a '\' inside a comment does not join
      // lines. Trailing blanks go as well, so a '\' followed by a carriage return still does.
      const size_t hash = line.find('#');
      if (hash != std::string_view::npos) line = line.substr(0, hash);
      while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
      continued = !line.empty() && line.back() == '\\';
      if (continued) line.remove_suffix(1);
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) i++;
        size_t j = i;
        while (j < line.size() && !isSpace(line[j])) j++;
        if (j > i) tokens_.push_back(line.substr(i, j - i));
        i = j;
      }
      // Blank and comment-only lines yield no tokens and are passed over here, which is why
      // callers may read Tokens()[0] after a true result.
      if (!continued && !tokens_.empty()) return true;
    }
    // Reached with tokens when the text ends in a continued line; that last statement still
    // counts.
    return !tokens_.empty();
  }

  size_t Line() const { return start_; }
  const std::vector<std::string_view>& Tokens() const { return tokens_; }
  [[noreturn]] void Fail(const std::string& msg) const { throw Error(Sprintf("line %zu: ", start_) + msg); }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
  std::string_view text_;
  size_t pos_ = 0, lineNo_ = 0, start_ = 0;
  std::vector<std::string_view> tokens_;
};

// A name quoted for a message (at most 64 bytes of it, printable).
std::string shown(std::string_view s) { return QuotedText(s, 64); }

// The .subckt gate library: the pins in operand order.
struct LibGate {
  const char* name;
  // A pin's position is its operand number: in "SAB", S is operand 0, A is 1 and B is 2. The
  // output pin Y is handled separately in addGate.
  const char* pins;
};
constexpr LibGate kLibrary[] = {
    {"BUF", "A"},   {"NOT", "A"},     {"AND", "AB"},   {"NAND", "AB"}, {"OR", "AB"},    {"NOR", "AB"},  {"XOR", "AB"},
    {"XNOR", "AB"}, {"ANDNOT", "AB"}, {"ORNOT", "AB"}, {"MAJ", "ABC"}, {"AND3", "ABC"}, {"OR3", "ABC"}, {"MUX", "SAB"},
};

// ---- three-input functions --------------------------------------------
//
// A recipe computes a truth table over variables x0 x1 x2 (bit x0 + 2 x1 +
// 4 x2 of the table) with at most three gates; operands are variables 0-2 or
// earlier steps 3-5, each possibly negated (free).

struct Step {
  Op op;
  uint8_t src[3];
  uint8_t neg;  // bit k: operand k negated
};
struct Recipe {
  // The start cost marks a table entry that has no recipe yet; any real recipe is cheaper and
  // replaces it.
  int cost = 1 << 20, depth = 0;
  uint8_t nSteps = 0;
  Step steps[3]{};
  uint8_t out = 0;  // 0-2 variable, 3+ step, 7 constant 0
  bool outNeg = false;
};

// Bit m of entry v is bit v of m. For x1 the rows m = 2, 3, 6 and 7 are set, which gives 0xCC.
constexpr uint8_t kVarTT[3] = {0xAA, 0xCC, 0xF0};

// Applies op to all eight rows at once, one bit per row, so operands may be variables or the
// tables of earlier steps. Two-input callers pass 0 for c.
uint8_t evalOp(Op op, uint8_t a, uint8_t b, uint8_t c) {
  uint8_t r = 0;
  for (int m = 0; m < 8; m++) {
    if (EvalOp(op, (a >> m) & 1, (b >> m) & 1, (c >> m) & 1)) r = static_cast<uint8_t>(r | (1 << m));
  }
  return r;
}

// Builds, on first use, the best recipe found for each of the 256 tables. Candidates are offered
// from simple to composite, and the last stage reads entries left by the earlier ones, so the
// order of the stages matters.
const std::array<Recipe, 256>& Recipes() {
  static const std::array<Recipe, 256> table = [] {
    std::array<Recipe, 256> t{};
    // Keeps a recipe if it is cheaper, or equally cheap and shallower. The same steps with outNeg
    // flipped are offered for the complement, since negation costs nothing; offering constant 0
    // thus also fills 0xFF, the constant 1.
    auto offer = [&](uint8_t tt, const Recipe& r) {
      Recipe& cur = t[tt];
      if (r.cost < cur.cost || (r.cost == cur.cost && r.depth < cur.depth)) cur = r;
      Recipe n = r;
      n.outNeg = !n.outNeg;
      Recipe& neg = t[static_cast<uint8_t>(~tt)];
      if (n.cost < neg.cost || (n.cost == neg.cost && n.depth < neg.depth)) neg = n;
    };
    {
      Recipe r;
      r.cost = 0;
      r.out = 7;
      offer(0, r);
      for (uint8_t v = 0; v < 3; v++) {
        r.out = v;
        offer(kVarTT[v], r);
      }
    }
    const Op two[] = {Op::AND, Op::OR, Op::XOR};
    const Op three[] = {Op::MAJ, Op::AND3, Op::OR3};
    auto lit = [](uint8_t tt, bool neg) { return neg ? static_cast<uint8_t>(~tt) : tt; };
    // One gate.
    for (Op op : two) {
      for (uint8_t i = 0; i < 3; i++) {
        for (uint8_t j = i + 1; j < 3; j++) {
          for (uint8_t neg = 0; neg < 4; neg++) {
            Recipe r;
            r.cost = r.depth = BootstrapCost(op);
            r.nSteps = 1;
            r.steps[0] = Step{op, {i, j, 0}, neg};
            r.out = 3;
            offer(evalOp(op, lit(kVarTT[i], neg & 1), lit(kVarTT[j], neg & 2), 0), r);
          }
        }
      }
    }
    for (Op op : three) {
      for (uint8_t neg = 0; neg < 8; neg++) {
        Recipe r;
        r.cost = BootstrapCost(op);
        r.depth = r.cost;
        r.nSteps = 1;
        r.steps[0] = Step{op, {0, 1, 2}, neg};
        r.out = 3;
        offer(evalOp(op, lit(kVarTT[0], neg & 1), lit(kVarTT[1], neg & 2), lit(kVarTT[2], neg & 4)), r);
      }
    }
    for (uint8_t s = 0; s < 3; s++) {
      // a and b are the two variables other than the selector s; the order loop tries both as the
      // value taken when s is 1.
      const uint8_t a = static_cast<uint8_t>((s + 1) % 3), b = static_cast<uint8_t>((s + 2) % 3);
      for (int order = 0; order < 2; order++) {
        const uint8_t tv = order ? a : b, fv = order ? b : a;
        for (uint8_t neg = 0; neg < 8; neg++) {
          Recipe r;
          r.cost = r.depth = BootstrapCost(Op::MUX);
          r.nSteps = 1;
          r.steps[0] = Step{Op::MUX, {s, tv, fv}, neg};
          r.out = 3;
          offer(evalOp(Op::MUX, lit(kVarTT[s], neg & 1), lit(kVarTT[tv], neg & 2), lit(kVarTT[fv], neg & 4)), r);
        }
      }
    }
    // Two two-input gates: g(h(x_i, x_j), x_k).
    for (uint8_t k = 0; k < 3; k++) {
      // Picks the two variables other than k: (1, 2) for k = 0, (0, 2) for k = 1, (0, 1) for k =
      // 2.
      const uint8_t i = k == 0 ? 1 : 0, j = k == 2 ? 1 : 2;
      for (Op h : two) {
        for (uint8_t hn = 0; hn < 4; hn++) {
          const uint8_t htt = evalOp(h, lit(kVarTT[i], hn & 1), lit(kVarTT[j], hn & 2), 0);
          for (Op g : two) {
            for (uint8_t gn = 0; gn < 4; gn++) {
              Recipe r;
              // One bootstrap for each two-input gate. The literal costs here and for the MUX
              // below are compared with BootstrapCost values in offer, so they have to agree with
              // it.
              r.cost = r.depth = 2;
              r.nSteps = 2;
              r.steps[0] = Step{h, {i, j, 0}, hn};
              // Source 3 is the result of step 0, and out = 4 names this second step.
              r.steps[1] = Step{g, {3, k, 0}, gn};
              r.out = 4;
              offer(evalOp(g, lit(htt, gn & 1), lit(kVarTT[k], gn & 2), 0), r);
            }
          }
        }
      }
    }
    // A MUX on x_s of two functions of the other two variables (each at most
    // one gate): completes the table.
    for (uint8_t s = 0; s < 3; s++) {
      for (int f = 0; f < 256; f++) {
        if (t[f].cost >= 1 << 20) continue;
        for (int g = 0; g < 256; g++) {
          if (t[g].cost >= 1 << 20) continue;
          // f and g must not depend on x_s.
          const uint8_t sh = static_cast<uint8_t>(1u << s);
          // Rows m and m ^ sh differ only in x_s, so a function is independent of x_s exactly when
          // all such pairs agree.
          bool indep = true;
          for (int m = 0; m < 8 && indep; m++) {
            if (((f >> m) & 1) != ((f >> (m ^ sh)) & 1) || ((g >> m) & 1) != ((g >> (m ^ sh)) & 1)) indep = false;
          }
          // Two operands of at most one step each plus the MUX itself fit the three slots of
          // Recipe::steps.
          if (!indep || t[f].nSteps > 1 || t[g].nSteps > 1) continue;
          Recipe r;
          r.cost = 2 + t[f].cost + t[g].cost;
          r.depth = 2 + std::max(t[f].depth, t[g].depth);
          r.nSteps = 0;
          // Turns a sub-recipe into a MUX operand: a bare variable is used directly, otherwise its
          // single step is appended to r. The sub-recipe's output negation becomes a negated MUX
          // operand.
          auto operand = [&](const Recipe& sub, uint8_t* src, bool* neg) {
            if (sub.nSteps == 0) {
              *src = sub.out;
            } else {
              // A first step can only read variables 0-2, so it is copied without renumbering its
              // sources.
              r.steps[r.nSteps] = sub.steps[0];
              *src = static_cast<uint8_t>(3 + r.nSteps);
              r.nSteps++;
            }
            *neg = sub.outNeg;
          };
          uint8_t st = 0, sf = 0;
          bool nt = false, nf = false;
          operand(t[f], &st, &nt);
          operand(t[g], &sf, &nf);
          if (st == 7 || sf == 7) continue;  // constants: a single gate already does it
          // Operand 0 is the selector and is never negated here; bit 1 negates the value for x_s =
          // 1 and bit 2 the one for x_s = 0.
          r.steps[r.nSteps] = Step{Op::MUX, {s, st, sf}, static_cast<uint8_t>((nt ? 2 : 0) | (nf ? 4 : 0))};
          r.out = static_cast<uint8_t>(3 + r.nSteps);
          r.nSteps++;
          const uint8_t xs = kVarTT[s];
          offer(static_cast<uint8_t>((xs & f) | (~xs & g)), r);
        }
      }
    }
    return t;
  }();
  return table;
}

// ---- the netlist ---------------------------------------------------------

struct Lit {
  // A signal during evaluation. Negating it only flips the flag; Reader::wire makes the gate if
  // one is needed.
  uint32_t wire = kNone;  // kNone: the constant 0 (1 when negated)
  bool neg = false;
};
Lit operator~(Lit l) { return Lit{l.wire, !l.neg}; }

enum class DefKind : uint8_t { Cover, Gate, Copy };
// One driver of a net. Inputs and cube rows lie in the Reader's shared arrays, and a Def holds
// only the start and length of its ranges, so both ranges must stay contiguous.
struct Def {
  size_t line = 0;
  DefKind kind = DefKind::Cover;
  uint8_t gate = 0;  // index into kLibrary
  char outBit = '1';
  uint32_t out = kNone;
  uint32_t firstIn = 0, nIn = 0;     // into ins_
  uint32_t firstRow = 0, nRows = 0;  // into rows_
};

// One circuit port: either a single plain name, or all bits written as base[index].
struct Group {
  std::string_view base;
  size_t line = 0;  // of the first bit
  bool indexed = false;
  uint64_t maxIndex = 0;
  std::vector<std::pair<uint64_t, uint32_t>> bits;  // (index, net)
};

class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  // Inputs must have their wires before any output is evaluated, because evaluate treats an input
  // net as already done. Definitions that no output reaches are parsed but never emitted.
  Circuit Run(PortNames* names) {
    parse();
    std::vector<Group> inGroups = groups(inputs_, "input");
    std::vector<Group> outGroups = groups(outputs_, "output");
    std::vector<uint32_t> inW, outW;
    for (const Group& g : inGroups) {
      inW.push_back(static_cast<uint32_t>(g.bits.size()));
      // Input wires run from 0 in port order, lowest bit first: ports of 4 and 2 bits take wires
      // 0-3 and 4-5.
      for (const auto& b : g.bits) lit_[b.second] = Lit{nextWire_++, false};
    }
    std::vector<Lit> outs;
    for (const Group& g : outGroups) {
      outW.push_back(static_cast<uint32_t>(g.bits.size()));
      for (const auto& b : g.bits) outs.push_back(evaluate(b.second));
    }
    if (inW.empty() && outW.empty()) throw Error(Sprintf("line %zu: the model has no inputs and no outputs", endLine_));
    if (outW.empty()) throw Error(Sprintf("line %zu: the model has no outputs", endLine_));
    // Each output bit gets its own final gate, so the outputs are the last wires, in port order,
    // even when two outputs share a net or an output is an input. With nextWire_ at 10 and two
    // output bits, they are wires 10 and 11 and the circuit has 12 wires.
    const uint32_t first = nextWire_;
    for (size_t k = 0; k < outs.size(); k++) {
      Gate g;
      g.out = first + static_cast<uint32_t>(k);
      if (outs[k].wire == kNone) {
        g.op = outs[k].neg ? Op::CONST1 : Op::CONST0;
      } else {
        g.op = outs[k].neg ? Op::NOT : Op::COPY;
        g.in[0] = outs[k].wire;
      }
      gates_.push_back(g);
    }
    if (names != nullptr) {
      names->inputs.clear();
      names->outputs.clear();
      for (const Group& g : inGroups) names->inputs.push_back(portName(g));
      for (const Group& g : outGroups) names->outputs.push_back(portName(g));
    }
    return Circuit::Make(first + static_cast<uint32_t>(outs.size()), std::move(inW), std::move(outW),
                         std::move(gates_));
  }

 private:
  static std::string portName(const Group& g) {
    if (!g.indexed) return std::string(g.base);
    // groups has checked that the indices run from 0 without gaps, so the count gives the top
    // index: four bits of a become "a[3:0]".
    return std::string(g.base) + Sprintf("[%zu:0]", g.bits.size() - 1);
  }

  // Returns the id of a name, creating the net at first mention. nets_ and lit_ grow together so
  // that one id indexes both; growth can move nets_, so no Net reference may be held across this
  // call.
  uint32_t net(std::string_view name, size_t line) {
    auto [it, added] = netId_.emplace(name, static_cast<uint32_t>(nets_.size()));
    if (added) {
      nets_.push_back(Net{name, kNone, line, false});
      lit_.emplace_back();
    }
    return it->second;
  }

  // Records def as the only driver of net n. Callers pass defs_.size() just before they push the
  // definition, so the index is the one it is about to get.
  void drive(uint32_t n, uint32_t def) {
    Net& x = nets_[n];
    if (x.isInput) in_.Fail("input " + shown(x.name) + " is driven by the netlist");
    if (x.def != kNone)
      in_.Fail(shown(x.name) + " is driven twice (first on line " + std::to_string(defs_[x.def].line) + ")");
    x.def = def;
  }

  // Only records and checks structure; nets may be used before they are driven, so undriven nets
  // and loops are left to evaluate. Text after .end is not read.
  void parse() {
    bool model = false, ended = false;
    Def* cover = nullptr;
    while (!ended && in_.Next()) {
      const auto& t = in_.Tokens();
      const std::string_view cmd = t[0];
      // A line without a leading '.' can only be a cube of the .names statement directly before
      // it.
      if (cmd[0] != '.') {
        if (cover == nullptr) in_.Fail("expected a '.' statement, got " + shown(cmd));
        addCube(*cover);
        continue;
      }
      // Any '.' statement closes the open cover. This also drops the pointer into defs_ before a
      // later push_back could invalidate it.
      cover = nullptr;
      if (cmd == ".model") {
        if (model) in_.Fail("a second .model: only one flattened model is read");
        if (!defs_.empty() || !inputs_.empty() || !outputs_.empty()) in_.Fail(".model after the netlist started");
        model = true;
      } else if (cmd == ".inputs" || cmd == ".outputs") {
        const bool isIn = cmd == ".inputs";
        for (size_t i = 1; i < t.size(); i++) {
          const uint32_t n = net(t[i], in_.Line());
          if (isIn) {
            if (nets_[n].isInput) in_.Fail("input " + shown(t[i]) + " listed twice");
            // Covers a driver that came before this .inputs line; drive covers one that comes
            // after it.
            if (nets_[n].def != kNone) in_.Fail("input " + shown(t[i]) + " is driven by the netlist");
            nets_[n].isInput = true;
            inputs_.push_back({n, in_.Line()});
          } else {
            outputs_.push_back({n, in_.Line()});
          }
        }
      } else if (cmd == ".names") {
        if (t.size() < 2) in_.Fail(".names needs at least an output");
        Def d;
        d.line = in_.Line();
        d.kind = DefKind::Cover;
        d.firstIn = static_cast<uint32_t>(ins_.size());
        // The command and the output are not inputs. A lone output gives nIn = 0, a constant
        // cover.
        d.nIn = static_cast<uint32_t>(t.size() - 2);
        d.firstRow = static_cast<uint32_t>(rows_.size());
        // Zero means no cube has been read yet; the first cube then fixes whether the cover lists
        // ones or zeros.
        d.outBit = 0;
        for (size_t i = 1; i + 1 < t.size(); i++) ins_.push_back(net(t[i], in_.Line()));
        d.out = net(t.back(), in_.Line());
        drive(d.out, static_cast<uint32_t>(defs_.size()));
        defs_.push_back(d);
        cover = &defs_.back();
      } else if (cmd == ".subckt" || cmd == ".gate") {
        addGate();
      } else if (cmd == ".conn") {
        if (t.size() != 3) in_.Fail(".conn takes two nets");
        Def d;
        d.line = in_.Line();
        d.kind = DefKind::Copy;
        d.firstIn = static_cast<uint32_t>(ins_.size());
        d.nIn = 1;
        // The source comes first and the driven net second.
        ins_.push_back(net(t[1], in_.Line()));
        d.out = net(t[2], in_.Line());
        drive(d.out, static_cast<uint32_t>(defs_.size()));
        defs_.push_back(d);
      } else if (cmd == ".end") {
        ended = true;
      } else if (cmd == ".attr" || cmd == ".param" || cmd == ".cname") {
        // Annotations yosys may write: nothing to evaluate.
      } else if (cmd == ".latch") {
        in_.Fail(".latch: sequential netlists are not supported (a circuit is combinational)");
      } else {
        in_.Fail("unsupported BLIF statement " + shown(cmd));
      }
    }
    // Kept for the errors in Run about the model as a whole, which belong to no single statement.
    endLine_ = in_.Line();
    if (!model && inputs_.empty() && outputs_.empty() && defs_.empty()) throw Error("line 1: empty BLIF text");
  }

  // Checks one cube and appends its input part to rows_. Cubes of different covers cannot
  // interleave, which keeps each cover's rows contiguous.
  void addCube(Def& d) {
    const auto& t = in_.Tokens();
    std::string_view plane, outBit;
    if (d.nIn == 0) {
      if (t.size() != 1) in_.Fail("a constant cover's line is one bit");
      outBit = t[0];
    } else {
      if (t.size() != 2) in_.Fail(Sprintf("a cube is %u input characters and an output bit", d.nIn));
      plane = t[0];
      outBit = t[1];
      if (plane.size() != d.nIn)
        in_.Fail(Sprintf("cube %s has %zu input characters, the cover %u inputs", shown(plane).c_str(), plane.size(),
                         d.nIn));
      for (char ch : plane) {
        if (ch != '0' && ch != '1' && ch != '-') in_.Fail("cube " + shown(plane) + ": characters are 0, 1 or -");
      }
    }
    if (outBit != "0" && outBit != "1") in_.Fail("cube output must be 0 or 1, got " + shown(outBit));
    if (d.outBit != 0 && d.outBit != outBit[0]) in_.Fail("a cover mixes on-set (1) and off-set (0) cubes");
    d.outBit = outBit[0];
    // For a constant cover the plane is empty, but the row still counts: it is what tells a
    // constant 1 from a cover without cubes.
    rows_.push_back(plane);
    d.nRows++;
  }

  // Reads PIN=net pairs in any order and stores the nets in the library's operand order, so emit
  // can address them by position.
  void addGate() {
    const auto& t = in_.Tokens();
    if (t.size() < 2) in_.Fail(".subckt needs a gate name");
    const LibGate* g = nullptr;
    for (const LibGate& lg : kLibrary) {
      if (t[1] == lg.name) g = &lg;
    }
    if (g == nullptr) {
      in_.Fail("unknown gate " + shown(t[1]) +
               " (the library: BUF NOT AND NAND OR NOR XOR XNOR ANDNOT ORNOT MAJ AND3 OR3 MUX)");
    }
    const size_t nPins = std::strlen(g->pins);
    // A slot still at kNone after the loop means the pin was not given.
    std::array<uint32_t, 3> pin{kNone, kNone, kNone};
    uint32_t out = kNone;
    for (size_t i = 2; i < t.size(); i++) {
      // Splits at the first '=', so a net name may itself contain one.
      const size_t eq = t[i].find('=');
      if (eq == std::string_view::npos) in_.Fail("expected PIN=net, got " + shown(t[i]));
      const std::string_view p = t[i].substr(0, eq), n = t[i].substr(eq + 1);
      if (n.empty()) in_.Fail("pin " + shown(p) + " has no net");
      if (p == "Y") {
        if (out != kNone) in_.Fail("pin Y given twice");
        out = net(n, in_.Line());
        continue;
      }
      // (strchr finds the terminator for a NUL, hence the check of p[0].)
      const char* at = p.size() == 1 && p[0] != '\0' ? std::strchr(g->pins, p[0]) : nullptr;
      if (at == nullptr) in_.Fail(std::string(g->name) + " has no pin " + shown(p));
      const size_t k = static_cast<size_t>(at - g->pins);
      if (pin[k] != kNone) in_.Fail("pin " + shown(p) + " given twice");
      pin[k] = net(n, in_.Line());
    }
    for (size_t k = 0; k < nPins; k++) {
      if (pin[k] == kNone) in_.Fail(std::string(g->name) + " without pin " + std::string(1, g->pins[k]));
    }
    if (out == kNone) in_.Fail(std::string(g->name) + " without pin Y");
    Def d;
    d.line = in_.Line();
    d.kind = DefKind::Gate;
    d.gate = static_cast<uint8_t>(g - kLibrary);
    d.firstIn = static_cast<uint32_t>(ins_.size());
    d.nIn = static_cast<uint32_t>(nPins);
    for (size_t k = 0; k < nPins; k++) ins_.push_back(pin[k]);
    d.out = out;
    drive(out, static_cast<uint32_t>(defs_.size()));
    defs_.push_back(d);
  }

  // Gathers listed nets into ports, in order of first appearance, with bits sorted by index. The
  // indices of a port may be listed in any order but must cover 0 to n - 1 exactly once.
  std::vector<Group> groups(const std::vector<std::pair<uint32_t, size_t>>& list, const char* what) {
    std::vector<Group> gs;
    std::unordered_map<std::string_view, size_t> byBase;
    for (const auto& [n, line] : list) {
      const std::string_view name = nets_[n].name;
      std::string_view base = name;
      bool indexed = false;
      uint64_t index = 0;
      const size_t open = name.rfind('[');
      // Accepts a non-empty base followed by one to nine characters in brackets; if those are not
      // all digits, or there are more, the whole name is a plain port. Nine digits keep the index
      // below 1,000,000,000, so the sum below cannot overflow.
      if (name.size() >= 3 && name.back() == ']' && open != std::string_view::npos && open > 0 &&
          open + 2 < name.size() && open + 12 > name.size()) {
        const std::string_view digits = name.substr(open + 1, name.size() - open - 2);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          indexed = true;
          base = name.substr(0, open);
          for (char c : digits) index = index * 10 + static_cast<uint64_t>(c - '0');
        }
      }
      // A base may repeat only if both uses are indexed, so "a" next to "a[0]" is rejected, as is
      // "a" twice.
      auto [it, added] = byBase.emplace(base, gs.size());
      if (added) {
        gs.push_back(Group{base, line, indexed, 0, {}});
      } else if (!indexed || !gs[it->second].indexed) {
        throw Error(Sprintf("line %zu: %s %s listed twice", line, what, shown(name).c_str()));
      }
      Group& g = gs[it->second];
      g.maxIndex = std::max(g.maxIndex, index);
      g.bits.emplace_back(index, n);
    }
    for (Group& g : gs) {
      std::sort(g.bits.begin(), g.bits.end());
      for (size_t i = 0; i < g.bits.size(); i++) {
        if (g.bits[i].first != i) {
          // Everything before i matched, so the first mismatch is a repeat or a gap: indices 0, 1,
          // 1 fail at i = 2 as a repeat, and 0, 2 fail at i = 1 with bit 1 missing.
          const bool dup = g.bits[i].first < i || (i > 0 && g.bits[i].first == g.bits[i - 1].first);
          throw Error(Sprintf(
              "line %zu: %s value %s: bit %s", g.line, what, shown(g.base).c_str(),
              dup ? Sprintf("%llu listed twice", (unsigned long long)g.bits[i].first).c_str()
                  : Sprintf("%zu missing (bits up to %llu listed)", i, (unsigned long long)g.maxIndex).c_str()));
        }
      }
    }
    return gs;
  }

  // ---- evaluation in topological order ----

  uint32_t gate(Op op, uint32_t a, uint32_t b = kNone, uint32_t c = kNone) {
    // Operands already have wires when this runs, so appending keeps gates_ in topological order.
    Gate g;
    g.op = op;
    g.in = {a, b, c};
    g.out = nextWire_++;
    gates_.push_back(g);
    return g.out;
  }

  // Gives a literal a real wire. Constants and inverted wires are cached, so each constant, and
  // the NOT of each wire, is built here at most once.
  uint32_t wire(Lit l) {
    if (l.wire == kNone) {
      uint32_t& w = l.neg ? const1_ : const0_;
      if (w == kNone) w = gate(l.neg ? Op::CONST1 : Op::CONST0, kNone);
      return w;
    }
    if (!l.neg) return l.wire;
    auto [it, added] = notOf_.emplace(l.wire, kNone);
    if (added) it->second = gate(Op::NOT, l.wire);
    return it->second;
  }

  Lit op2(Op op, Lit a, Lit b) { return Lit{gate(op, wire(a), wire(b)), false}; }
  Lit op3(Op op, Lit a, Lit b, Lit c) { return Lit{gate(op, wire(a), wire(b), wire(c)), false}; }

  // Depth-first walk with its own stack, so a long chain of nets does not deepen the call stack. A
  // net is seen first to push its unfinished inputs and again, once they are done, to be emitted.
  // Results stay in lit_, so logic shared between outputs is built once.
  Lit evaluate(uint32_t root) {
    if (state_.size() < nets_.size()) state_.resize(nets_.size(), 0);
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
      const uint32_t n = stack.back();
      Net& x = nets_[n];
      // A net may be pushed by several readers before it is expanded; the later copies on the
      // stack end here.
      if (state_[n] == 2 || x.isInput) {
        state_[n] = 2;
        stack.pop_back();
        continue;
      }
      if (x.def == kNone) throw Error(Sprintf("line %zu: %s is read but never driven", x.line, shown(x.name).c_str()));
      const Def& d = defs_[x.def];
      if (state_[n] == 0) {
        // Marked before its inputs are examined, so a net that reads itself is caught as a loop
        // too.
        state_[n] = 1;
        for (uint32_t k = 0; k < d.nIn; k++) {
          const uint32_t m = ins_[d.firstIn + k];
          // State 1 means expanded but not finished, so m is waiting for the very net that now
          // reads it.
          if (state_[m] == 1) {
            throw Error(Sprintf("line %zu: combinational loop through %s", d.line, shown(nets_[m].name).c_str()));
          }
          if (state_[m] == 0) stack.push_back(m);
        }
        continue;
      }
      stack.pop_back();
      if (state_[n] == 2) continue;
      lit_[n] = emit(d);
      state_[n] = 2;
    }
    return lit_[root];
  }

  Lit in(const Def& d, uint32_t k) const { return lit_[ins_[d.firstIn + k]]; }

  // Builds one definition from inputs that evaluate has already finished. Copies, BUF and NOT add
  // no gate; they pass on the input literal, inverted for NOT.
  Lit emit(const Def& d) {
    if (d.kind == DefKind::Copy) return in(d, 0);
    if (d.kind == DefKind::Gate) {
      const std::string_view name = kLibrary[d.gate].name;
      if (name == "BUF") return in(d, 0);
      if (name == "NOT") return ~in(d, 0);
      if (name == "AND") return op2(Op::AND, in(d, 0), in(d, 1));
      if (name == "NAND") return op2(Op::NAND, in(d, 0), in(d, 1));
      if (name == "OR") return op2(Op::OR, in(d, 0), in(d, 1));
      if (name == "NOR") return op2(Op::NOR, in(d, 0), in(d, 1));
      if (name == "XOR") return op2(Op::XOR, in(d, 0), in(d, 1));
      if (name == "XNOR") return op2(Op::XNOR, in(d, 0), in(d, 1));
      // The inversion sits on B only: ANDNOT is A and not B, ORNOT is A or not B.
      if (name == "ANDNOT") return op2(Op::AND, in(d, 0), ~in(d, 1));
      if (name == "ORNOT") return op2(Op::OR, in(d, 0), ~in(d, 1));
      if (name == "MAJ") return op3(Op::MAJ, in(d, 0), in(d, 1), in(d, 2));
      if (name == "AND3") return op3(Op::AND3, in(d, 0), in(d, 1), in(d, 2));
      if (name == "OR3") return op3(Op::OR3, in(d, 0), in(d, 1), in(d, 2));
      // The MUX op takes the value for a selector of 1 before the one for 0, while the library
      // lists A first, hence operand 2 before operand 1.
      return op3(Op::MUX, in(d, 0), in(d, 2), in(d, 1));  // MUX: S ? B : A
    }
    return cover(d);
  }

  // ---- covers ----

  Lit cover(const Def& d) {
    // A cover without cubes is the constant 0. It has to leave here, as the sum of products needs
    // at least one row.
    if (d.nRows == 0) return Lit{};
    const bool onSet = d.outBit == '1';
    // The inputs the cover depends on.
    std::vector<uint32_t> support;
    for (uint32_t k = 0; k < d.nIn; k++) {
      for (uint32_t r = 0; r < d.nRows; r++) {
        if (rows_[d.firstRow + r][k] != '-') {
          support.push_back(k);
          break;
        }
      }
    }
    // Six variables give 64 rows, the most a uint64_t table can hold.
    if (support.size() <= 6) {
      const int s = static_cast<int>(support.size());
      // With six variables the shift would be by 64, which is undefined, so the full mask is
      // written out. For s = 3 it is 0xFF.
      const uint64_t mask = s == 6 ? ~0ull : (1ull << (1u << s)) - 1;
      uint64_t tt = 0;
      for (uint32_t r = 0; r < d.nRows && tt != mask; r++) {
        const std::string_view row = rows_[d.firstRow + r];
        for (uint32_t m = 0; m < (1u << s); m++) {
          bool hit = true;
          for (int j = 0; j < s && hit; j++) {
            const char ch = row[support[static_cast<size_t>(j)]];
            // Bit j of row m is the value of the j-th support input. For cube "1-0" with support
            // {0, 2}, only m = 1 matches, so the cube adds 0b0010.
            hit = ch == '-' || (ch == '1') == (((m >> j) & 1) != 0);
          }
          if (hit) tt |= 1ull << m;
        }
      }
      // Off-set cubes list where the output is 0, so the table is complemented within its 2^s
      // rows: 0b0010 over two variables becomes 0b1101.
      if (!onSet) tt = ~tt & mask;
      std::vector<Lit> vars;
      for (uint32_t k : support) vars.push_back(in(d, k));
      // Up to three variables use a recipe directly. Beyond that the decomposition is taken unless
      // the sum of products is estimated to be strictly cheaper.
      if (s <= 3 || shannonCost(tt, s) <= sopCost(d, support)) return function(tt, vars);
    }
    const Lit sop = sumOfProducts(d, support);
    return onSet ? sop : ~sop;
  }

  // Bootstraps of a sum of products of the cover's cubes.
  int sopCost(const Def& d, const std::vector<uint32_t>& support) const {
    // Joining n terms is counted as n - 1. Three cubes of two literals each cost 2 for the ORs and
    // 3 for the ANDs, 5 in all; the three-input gates that tree may use are not considered.
    int cost = static_cast<int>(d.nRows) - 1;
    for (uint32_t r = 0; r < d.nRows; r++) {
      int lits = 0;
      for (uint32_t k : support) lits += rows_[d.firstRow + r][k] != '-';
      cost += std::max(lits - 1, 0);
    }
    return cost;
  }

  // Joins the terms level by level, which keeps the depth logarithmic. The last three of an odd
  // level share one three-input gate: five terms become a pair and a triple, then one final gate.
  // v must not be empty.
  Lit tree(Op two, Op three, std::vector<Lit> v) {
    while (v.size() > 1) {
      std::vector<Lit> next;
      size_t i = 0;
      for (; i + 1 < v.size(); i += 2) {
        if (v.size() - i == 3) {
          next.push_back(op3(three, v[i], v[i + 1], v[i + 2]));
          i += 3;
          break;
        }
        next.push_back(op2(two, v[i], v[i + 1]));
      }
      for (; i < v.size(); i++) next.push_back(v[i]);
      v.swap(next);
    }
    return v[0];
  }

  // Builds the OR of the cubes as written; for an off-set cover the caller inverts the result.
  Lit sumOfProducts(const Def& d, const std::vector<uint32_t>& support) {
    std::vector<Lit> cubes;
    for (uint32_t r = 0; r < d.nRows; r++) {
      std::vector<Lit> lits;
      for (uint32_t k : support) {
        const char ch = rows_[d.firstRow + r][k];
        if (ch != '-') lits.push_back(ch == '1' ? in(d, k) : ~in(d, k));
      }
      if (lits.empty()) return Lit{kNone, true};  // a cube covering everything
      cubes.push_back(tree(Op::AND, Op::AND3, std::move(lits)));
    }
    return tree(Op::OR, Op::OR3, std::move(cubes));
  }

  // Splits a table of s variables on variable v: (cofactor at 0, at 1).
  static std::pair<uint64_t, uint64_t> split(uint64_t tt, int s, int v) {
    // Rows with v = 0 are visited in rising order and packed by k, so the other variables keep
    // their order. For AND of two variables, table 0b1000, splitting on variable 0 gives f0 = 0
    // and f1 = 0b10.
    uint64_t f0 = 0, f1 = 0;
    int k = 0;
    for (uint32_t m = 0; m < (1u << s); m++) {
      if ((m >> v) & 1) continue;
      f0 |= ((tt >> m) & 1) << k;
      f1 |= ((tt >> (m | (1u << v))) & 1) << k;
      k++;
    }
    return {f0, f1};
  }

  // Cost of a MUX tree down to three-variable recipes, best variable first.
  // How f = x ? f1 : f0 joins its cofactors (tables of s - 1 variables).
  enum class Join { Same, Xor, And, AndNot, Or, OrNot, Mux };
  // Looks for a join that needs only one cofactor. Equality is tested first, so the later cases
  // may assume that the cofactors differ; a pair of 0 and all ones counts as Xor.
  static Join join(uint64_t f0, uint64_t f1, int s) {
    const uint64_t ones = s - 1 == 6 ? ~0ull : (1ull << (1u << (s - 1))) - 1;
    if (f0 == f1) return Join::Same;
    if ((f0 ^ f1) == ones) return Join::Xor;  // x ⊕ f0
    if (f0 == 0) return Join::And;            // x ∧ f1
    if (f1 == 0) return Join::AndNot;         // ¬x ∧ f0
    if (f0 == ones) return Join::OrNot;       // ¬x ∨ f1
    if (f1 == ones) return Join::Or;          // x ∨ f0
    return Join::Mux;
  }

  // Tries every variable at each level and returns the lowest total, so it is exhaustive, not
  // greedy. With s at most 6 it ends in at most 12 * 10 * 8 = 960 recipe lookups. bestVar is set
  // only when s > 3.
  static int shannonCost(uint64_t tt, int s, int* bestVar = nullptr) {
    if (s <= 3) {
      uint8_t t8 = 0;
      // Repeats a smaller table to fill eight rows, which makes the missing variables irrelevant:
      // 0b1000 over two variables becomes 0x88.
      for (int r = 0; r < 8; r++) t8 = static_cast<uint8_t>(t8 | (((tt >> (r % (1 << s))) & 1) << r));
      return Recipes()[t8].cost;
    }
    int best = 1 << 20;
    for (int v = 0; v < s; v++) {
      const auto [f0, f1] = split(tt, s, v);
      const Join j = join(f0, f1, s);
      // Bootstraps of the joining gate alone: none when the variable drops out, two for a MUX, one
      // otherwise. function must emit the same joins for this estimate to hold.
      int c = j == Join::Same ? 0 : j == Join::Mux ? 2 : 1;
      switch (j) {
        case Join::Same:
        case Join::Xor:
        case Join::AndNot:
        case Join::Or:
          c += shannonCost(f0, s - 1);
          break;
        case Join::And:
        case Join::OrNot:
          c += shannonCost(f1, s - 1);
          break;
        case Join::Mux:
          c += shannonCost(f0, s - 1) + shannonCost(f1, s - 1);
          break;
      }
      // Strictly less, so among equally cheap variables the lowest-numbered one is chosen.
      if (c < best) {
        best = c;
        if (bestVar != nullptr) *bestVar = v;
      }
    }
    return best;
  }

  // Emits gates for table tt, where vars[j] supplies bit j of the row number, and follows the
  // choices that shannonCost priced.
  Lit function(uint64_t tt, const std::vector<Lit>& vars) {
    const int s = static_cast<int>(vars.size());
    if (s <= 3) {
      uint8_t t8 = 0;
      for (int r = 0; r < 8; r++) t8 = static_cast<uint8_t>(t8 | (((tt >> (r % (1 << s))) & 1) << r));
      const Recipe& rc = Recipes()[t8];
      Lit vals[7];
      // Slots 0-2 hold variables and slots from 3 on hold step results, as Recipe numbers them.
      // Missing variables become constant 0; any value would do, since the widened table does not
      // depend on them.
      for (int v = 0; v < 3; v++) vals[v] = v < s ? vars[static_cast<size_t>(v)] : Lit{};
      for (uint8_t i = 0; i < rc.nSteps; i++) {
        const Step& st = rc.steps[i];
        Lit a[3];
        for (int k = 0; k < Arity(st.op); k++) {
          a[k] = vals[st.src[k]];
          if ((st.neg >> k) & 1) a[k] = ~a[k];
        }
        vals[3 + i] = Arity(st.op) == 2 ? op2(st.op, a[0], a[1]) : op3(st.op, a[0], a[1], a[2]);
      }
      // Code 7 lies outside vals, so the constant has to be tested before indexing.
      const Lit r = rc.out == 7 ? Lit{} : vals[rc.out];
      return rc.outNeg ? ~r : r;
    }
    int v = 0;
    // Called only for the variable it picks. Each recursion repeats the search on a smaller table.
    shannonCost(tt, s, &v);
    const auto [f0, f1] = split(tt, s, v);
    // Keeps the order of the remaining variables, matching the way split packs the rows.
    std::vector<Lit> rest;
    for (int k = 0; k < s; k++) {
      if (k != v) rest.push_back(vars[static_cast<size_t>(k)]);
    }
    const Lit x = vars[static_cast<size_t>(v)];
    switch (join(f0, f1, s)) {
      case Join::Same:
        return function(f0, rest);
      case Join::Xor:
        return op2(Op::XOR, x, function(f0, rest));
      case Join::And:
        return op2(Op::AND, x, function(f1, rest));
      case Join::AndNot:
        return op2(Op::AND, ~x, function(f0, rest));
      case Join::OrNot:
        return op2(Op::OR, ~x, function(f1, rest));
      case Join::Or:
        return op2(Op::OR, x, function(f0, rest));
      case Join::Mux:
        break;
    }
    const Lit l0 = function(f0, rest);
    const Lit l1 = function(f1, rest);
    // l1 comes first because it is the value for x = 1.
    return op3(Op::MUX, x, l1, l0);
  }

  struct Net {
    std::string_view name;
    uint32_t def;
    size_t line;  // first mention
    bool isInput;
  };

  Statements in_;
  // Keys view the source text, as do the names in nets_ and the cubes in rows_.
  std::unordered_map<std::string_view, uint32_t> netId_;
  std::vector<Net> nets_;
  std::vector<Def> defs_;
  std::vector<uint32_t> ins_;
  std::vector<std::string_view> rows_;
  std::vector<std::pair<uint32_t, size_t>> inputs_, outputs_;  // (net, line)
  size_t endLine_ = 1;

  std::vector<Lit> lit_;
  std::vector<uint8_t> state_;  // 0 unseen, 1 on the stack, 2 done
  std::vector<Gate> gates_;
  // Wire to the wire of its NOT gate, filled by wire().
  std::unordered_map<uint32_t, uint32_t> notOf_;
  uint32_t nextWire_ = 0, const0_ = kNone, const1_ = kNone;
};

}  // namespace

// Tests only the first token, after blank lines and comments; text without any token gives false.
bool LooksLikeBlif(std::string_view text) {
  Statements s(text);
  return s.Next() && s.Tokens()[0][0] == '.';
}

// names may be null. Port names are copied into strings, so the text is not needed for them after
// the call.
Circuit ParseBlif(std::string_view text, PortNames* names) {
  Reader r(text);
  return r.Run(names);
}

}  // namespace zelkfhe::circuit
