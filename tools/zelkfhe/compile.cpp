// zelkfhe compile: a combinational Verilog design into a Bristol Fashion
// circuit, through yosys (a subprocess) and the library's BLIF reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tool.h"

namespace zktool {

// Turns Verilog sources into one circuit by running yosys first as a front end and then five times
// side by side as a mapper, keeping the cheapest result. Compile checks the arguments, writes each
// yosys script as plain text into a TempDir, and runs it through start and finish. The flattened
// design passes from the front end to the mappings in front.il, so the sources are read in one run
// only. When the front end stops or its ports are unsuitable, small line scanners turn yosys's
// dump, log or RTLIL into the refusal text. PortMap stands apart from this path and works on any
// parsed circuit.
static const char* kHelp =
    "usage: zelkfhe compile DESIGN.v [DESIGN.v ...] [--top MODULE] [--out FILE]\n"
    "                       [--define NAME=VALUE ...] [--yosys PATH] [--force]\n"
    "\n"
    "Synthesises a combinational Verilog design with yosys into a Bristol\n"
    "Fashion circuit for zelkfhe eval, mapped for the fewest bootstraps (NOT\n"
    "and constants free; two-input gates and MAJ 1; AND3, OR3 and MUX 2).\n"
    "The top module's input ports become the circuit's input values in\n"
    "declaration order, least significant bit first; its output ports the\n"
    "output values. The port map, bootstraps and depth are printed (to\n"
    "standard error when the circuit goes to standard output, without --out);\n"
    "zelkfhe info shows the port map of the written circuit again.\n"
    "\n"
    "Flip-flops, latches, memories, tri-states and undriven outputs are\n"
    "refused, and so are top-module ports not declared [N-1:0]. --top names\n"
    "the top module (default: the one yosys finds),\n"
    "--define sets a Verilog macro, --yosys the yosys binary (default: yosys\n"
    "on PATH; Debian: apt-get install yosys). File names, macros and the top\n"
    "name are limited to letters, digits and . _ / + - (and ' in values).\n"
    "--out never replaces a key file unless --force is given.\n";

namespace {

// Cells whose area is their bootstrap count; NOT and BUF are free.
const char* kLiberty = R"lib(library(zelkfhe) {
  cell(BUF) { area: 0; pin(A) { direction: input; } pin(Y) { direction: output; function: "A"; } }
  cell(NOT) { area: 0; pin(A) { direction: input; } pin(Y) { direction: output; function: "A'"; } }
  cell(AND) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A*B)"; } }
  cell(NAND) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A*B)'"; } }
  cell(OR) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A+B)"; } }
  cell(NOR) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A+B)'"; } }
  cell(XOR) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A^B)"; } }
  cell(XNOR) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A^B)'"; } }
  cell(ANDNOT) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A*B')"; } }
  cell(ORNOT) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "(A+B')"; } }
  cell(MAJ) { area: 1; pin(A) { direction: input; } pin(B) { direction: input; } pin(C) { direction: input; }
    pin(Y) { direction: output; function: "((A*B)+(A*C)+(B*C))"; } }
  cell(AND3) { area: 2; pin(A) { direction: input; } pin(B) { direction: input; } pin(C) { direction: input; }
    pin(Y) { direction: output; function: "(A*B*C)"; } }
  cell(OR3) { area: 2; pin(A) { direction: input; } pin(B) { direction: input; } pin(C) { direction: input; }
    pin(Y) { direction: output; function: "(A+B+C)"; } }
  cell(MUX) { area: 2; pin(S) { direction: input; } pin(A) { direction: input; } pin(B) { direction: input; }
    pin(Y) { direction: output; function: "((S*B)+(S'*A))"; } }
}
)lib";

// Carry chains as ripples: each carry G | P & c is one MAJ of the operand
// bits and the carry in, where the default lookahead tree costs about twice
// the bootstraps. (Named to sort before the default map, which it replaces.)
const char* kRippleMap = R"map((* techmap_celltype = "$lcu" *)
module _80_zelkfhe_lcu (P, G, CI, CO);
  parameter WIDTH = 2;
  (* force_downto *) input [WIDTH-1:0] P, G;
  input CI;
  (* force_downto *) output [WIDTH-1:0] CO;
  wire [WIDTH:0] c;
  assign c[0] = CI;
  genvar i;
  generate for (i = 0; i < WIDTH; i = i + 1) begin : ripple
    assign c[i+1] = G[i] | (P[i] & c[i]);
  end endgenerate
  assign CO = c[WIDTH:1];
endmodule
)map";

// Sequential and tri-state cells (yosys cell types).
const char* kSequential =
    "t:$*dff* t:$ff t:$_FF_ t:$*latch* t:$*DLATCH* t:$sr t:$_SR_* t:$mem* t:$tribuf t:$_TBUF_ t:$fsm";

// Accepts a non-empty string made only of ASCII letters, digits and the characters in extra. The
// ranges are spelled out, so the locale has no influence.
bool safeChars(const std::string& s, const char* extra) {
  if (s.empty()) return false;
  for (char c : s) {
    // strchr also matches the terminator of extra, so an embedded NUL would count as allowed here;
    // the next test turns it away.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr(extra, c);
    if (!ok || c == '\0') return false;
  }
  return true;
}

// safeChars refuses the empty string first, which is what makes reading s[0] valid. So "a$1"
// passes, while "1a" and "$a" do not.
bool isIdentifier(const std::string& s) { return safeChars(s, "_$") && !(s[0] >= '0' && s[0] <= '9') && s[0] != '$'; }

// The yosys binary: --yosys, else the first executable yosys on PATH.
std::string findYosys(const Args& a) {
  const char* install = "install it with 'apt-get install yosys' (Debian, Ubuntu) or give --yosys PATH";
  if (a.Has("yosys")) {
    const std::string& p = a.Required("yosys");
    if (access(p.c_str(), X_OK) != 0) Fail("yosys not found at " + p + " (" + std::strerror(errno) + "); " + install);
    return p;
  }
  // start uses execv, which does no PATH search of its own, so the search happens here and yields
  // a path that can be run directly.
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t pos = 0;
  // The bound is <= so that an empty last entry still gets its turn: with "/bin:" the second round
  // starts at pos 5, equal to the size, and looks in the current directory. An empty PATH gives
  // one such round.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    // An empty PATH entry means the current directory, as in the shell: "/a::/b" tries /a/yosys,
    // ./yosys and /b/yosys.
    std::string cand = end > pos ? dirs.substr(pos, end - pos) : std::string(".");
    cand.append("/yosys");
    struct stat st {};
    // X_OK also succeeds on a directory that can be searched, so a directory called yosys has to
    // be ruled out by the regular file test.
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
    pos = end + 1;
  }
  Fail(std::string("yosys is not on PATH; ") + install);
}

// Creates a new file readable by its owner only and writes the whole text. O_EXCL makes an
// existing path, even a symbolic link, an error instead of overwriting it.
void writeText(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) Fail("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the data, so done advances by what was accepted and the loop
    // offers the rest. An interrupted call is repeated with done unchanged.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      Fail("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string readText(const std::string& path) {
  const Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// A private directory removed with everything in it on scope exit.
struct TempDir {
  std::string path;
  // Paths handed out by File, in order; the destructor deletes exactly these.
  std::vector<std::string> files;
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made in the file system
    // root.
    std::string tmpl = std::string(t != nullptr && *t ? t : "/tmp") + "/zelkfhe-compile.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer; the
    // finished name is read back from it afterwards.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
      Fail(std::string("cannot create a temporary directory: ") + std::strerror(errno));
    path = buf.data();
  }
  // Reserves a name and creates nothing. Each file put in the directory has to get its name here,
  // including those yosys writes, because rmdir fails on a directory that still holds something.
  std::string File(const std::string& name) {
    files.push_back(path + "/" + name);
    return files.back();
  }
  ~TempDir() {
    // A reserved file may never have been written, for instance when yosys stops early; unlink
    // then fails and the result is ignored.
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(path.c_str());
  }
};

// Starts argv (no shell) with standard output and error into logPath; the
// process id.
pid_t start(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until execv has run.
  // execv does not modify them, so the cast only satisfies its signature.
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  // Opened before the fork so that a failure is reported by the parent; the child has no way to
  // report except its exit status.
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (log < 0) Fail("cannot create " + logPath);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(log);
    Fail(std::string("cannot start yosys: ") + std::strerror(errno));
  }
  if (pid == 0) {
    dup2(log, 1);
    dup2(log, 2);
    // Standard input becomes /dev/null so that yosys cannot wait for, or consume, the input of the
    // calling terminal or pipe.
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The tool blocks SIGINT, SIGTERM and SIGHUP for its cleanup thread; yosys
    // must stop on them as usual.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited from
    // the parent, and Compile reads 127 as yosys not having run.
    _exit(127);
  }
  close(log);
  return pid;
}

// The exit status of process pid, or -1 when it ended on a signal.
int finish(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal arriving during the wait is no reason to give up on the child; other errors mean
    // its status can't be obtained.
    if (errno != EINTR) Fail("lost the yosys process");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a sequential cell is, for the refusal.
std::string cellKind(const std::string& type) {
  auto has = [&](const char* s) { return type.find(s) != std::string::npos; };
  // The tests run from specific to general, and what matches none is called a flip-flop:
  // "$_DLATCH_P_" gives latch, "$mem_v2" memory, and "$adff" falls through to the last line.
  if (has("mem")) return "memory";
  if (has("latch") || has("DLATCH") || has("$sr") || has("_SR_")) return "latch";
  if (has("tribuf") || has("TBUF")) return "tri-state buffer";
  if (has("fsm")) return "state machine";
  return "flip-flop";
}

// The refusal for the cells of an RTLIL dump: one line per cell (its kind,
// type, the signal it drives and where it comes from).
std::string sequentialCells(const std::string& dump) {
  // src, type, name and q describe the cell being read; a non-empty type means one is open. n
  // counts all cells, also those past the eight that are listed.
  std::string out, src, type, name, q;
  size_t n = 0;
  // Closes the open cell, adding its line to out while fewer than eight are listed, and resets the
  // fields. With no open cell it does nothing, so calling it at each "end", each new cell and once
  // after the loop counts no cell twice.
  auto flush = [&] {
    if (type.empty()) return;
    if (n < 8) {
      out += "\n  " + cellKind(type) + " (" + type + ")";
      if (!q.empty()) out += " driving " + q;
      if (!name.empty() && q.empty()) out += " " + name;
      if (!src.empty()) out += " at " + src;
    }
    n++;
    type.clear();
    q.clear();
    name.clear();
    src.clear();
  };
  size_t pos = 0;
  // In RTLIL the attributes stand before the object they belong to, so a source position is held
  // here until the cell line that follows takes it.
  std::string pendingSrc;
  while (pos < dump.size()) {
    size_t end = dump.find('\n', pos);
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line.rfind("attribute \\src \"", 0) == 0) {
      // The prefix is 16 characters long and the closing quote is dropped too: for attribute \src
      // "f.v:3", 22 characters, this takes 5 from position 16, giving f.v:3.
      pendingSrc = line.substr(16, line.size() > 17 ? line.size() - 17 : 0);
    } else if (line.rfind("cell ", 0) == 0) {
      flush();
      const size_t sp = line.find(' ', 5);
      // The type is the word after "cell ", up to the next space: "cell $dff $procdff$5" gives
      // "$dff".
      type = line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5);
      src = pendingSrc;
      pendingSrc.clear();
    } else if (!type.empty() && (line.rfind("connect \\Q ", 0) == 0 || line.rfind("connect \\Y ", 0) == 0)) {
      q = line.substr(11);
      // Public names carry a leading backslash in RTLIL, so "\state" is shown as "state"; other
      // signals are shown as they stand.
      if (!q.empty() && q[0] == '\\') q = q.substr(1);
    } else if (!type.empty() && line.rfind("parameter \\MEMID ", 0) == 0) {
      // Memories are identified by their MEMID parameter, a quoted string; quotes and backslashes
      // are peeled off to leave the plain name. flush prints it only if no driven signal was
      // found.
      name = line.substr(17);
      while (!name.empty() && (name[0] == '"' || name[0] == '\\')) name.erase(0, 1);
      if (!name.empty() && name.back() == '"') name.pop_back();
    } else if (line == "end") {
      flush();
    } else if (line.rfind("wire", 0) == 0 || line.rfind("module", 0) == 0) {
      // The position belonged to this wire or module and must not be passed on to the next cell.
      pendingSrc.clear();
    }
  }
  flush();
  if (n > 8) out += "\n  ... and " + std::to_string(n - 8) + " more";
  return out;
}

// The lines of a yosys log worth showing on failure: its errors (with their
// file and line) and the warnings before them.
std::string yosysErrors(const std::string& log) {
  std::string out;
  size_t pos = 0, shown = 0;
  // Stops after twelve matching lines, which are the earliest in the log.
  while (pos < log.size() && shown < 12) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("ERROR") != std::string::npos || line.find("Warning") != std::string::npos ||
        line.find("error") != std::string::npos) {
      out += "\n  " + line;
      shown++;
    }
  }
  if (out.empty()) {
    // With no matching line the last 2000 bytes are shown, or the whole log if it is shorter, so
    // the message has some content even then.
    out = "\n  " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
  return out;
}

// Ports of the top module of an RTLIL text that are not declared [N-1:0]
// (an offset or an ascending range), as "a[8:1] at f.v:1.22-1.23"; their bits
// would not number from 0 as the circuit's values do.
std::string oddPorts(const std::string& rtlil) {
  std::string out, src;
  // top remembers a top attribute until the module line it precedes; inTop then holds up to that
  // module's "end". Wires of other modules are ignored.
  bool top = false, inTop = false;
  size_t pos = 0;
  while (pos < rtlil.size()) {
    size_t end = rtlil.find('\n', pos);
    if (end == std::string::npos) end = rtlil.size();
    std::string line = rtlil.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line == "attribute \\top 1") top = true;
    if (line.rfind("attribute \\src \"", 0) == 0) src = line.substr(16, line.size() > 17 ? line.size() - 17 : 0);
    if (line.rfind("module ", 0) == 0) {
      inTop = top;
      top = false;
    }
    if (line == "end") inTop = false;
    if (!inTop || line.rfind("wire ", 0) != 0) continue;
    // The spaces on both sides match the keywords of the wire line and not a port that happens to
    // be named input or output, since the name comes last with nothing after it.
    if (line.find(" input ") == std::string::npos && line.find(" output ") == std::string::npos) continue;
    // RTLIL writes these words only for unusual ranges: [8:1] becomes "wire width 8 offset 1 input
    // 1 \a", while [7:0] has neither. A range such as [1:8] has both and is reported as ascending.
    const bool upto = line.find(" upto ") != std::string::npos, offset = line.find(" offset ") != std::string::npos;
    if (!upto && !offset) continue;
    const size_t sl = line.rfind('\\');
    out += "\n  port " + (sl == std::string::npos ? line : line.substr(sl + 1)) +
           (upto ? " has an ascending range" : " does not start at bit 0") + (src.empty() ? "" : " at " + src);
  }
  return out;
}

// The value's name; empty when the circuit text named none.
std::string portName(size_t circ, int output, size_t i) {
  size_t len = 0;
  // A capacity of 0 only asks for the length (-10 unless the name is empty).
  zelkfhe_circuit_port_name(circ, output, i, nullptr, 0, &len);
  if (len == 0) return "";
  // One byte more than the name, for the terminator the library writes; the resize below removes
  // it again.
  std::string s(len + 1, '\0');
  if (zelkfhe_circuit_port_name(circ, output, i, s.data(), s.size(), &len) != 0) return "";
  s.resize(len);
  return s;
}

}  // namespace

// The port map lines of a circuit ("input 0: a[7:0]"), for compile and info.
std::string PortMap(size_t circ) {
  size_t nIn = 0, nOut = 0;
  Check(zelkfhe_circuit_describe(circ, &nIn, &nOut, nullptr, nullptr, nullptr, nullptr), "circuit");
  std::string s;
  // out is 0 for the inputs and 1 for the outputs, and is also passed to portName to select the
  // side. Numbering starts again at 0 for the outputs.
  for (int out = 0; out < 2; out++) {
    const size_t n = out ? nOut : nIn;
    for (size_t i = 0; i < n; i++) {
      uint32_t w = 0;
      Check(out ? zelkfhe_circuit_output_width(circ, i, &w) : zelkfhe_circuit_input_width(circ, i, &w), "circuit");
      std::string name = portName(circ, out, i);
      if (name.empty()) name = "(unnamed)";
      s += std::string(out ? "output " : "input ") + std::to_string(i) + ": " + name + "  (" + std::to_string(w) +
           (w == 1 ? " bit)\n" : " bits)\n");
    }
  }
  return s;
}

int Compile(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"top", "out", "define", "yosys"}, {"force"}, {"define"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (a.positional.empty()) Usage("compile: give at least one DESIGN.v");
  std::vector<std::string> files;
  for (const std::string& f : a.positional) {
    // File names go unquoted into the yosys script, where a space or semicolon would split the
    // command.
    if (!safeChars(f, "._/+-"))
      Usage("compile: file name '" + f + "' has characters other than letters, digits, . _ / + -");
    if (access(f.c_str(), R_OK) != 0) Fail("cannot read " + f + ": " + std::strerror(errno));
    // A leading dash would be read as an option by read_verilog, so "-x.v" is passed as "./-x.v".
    files.push_back(f[0] == '-' ? "./" + f : f);
  }
  std::string top;
  if (a.Has("top")) {
    top = a.Required("top");
    if (!isIdentifier(top)) Usage("compile: --top '" + top + "' is not a plain Verilog identifier");
  }
  std::string defines;
  if (a.Has("define")) {
    for (const std::string& d : a.All("define")) {
      const size_t eq = d.find('=');
      // Without "=" eq is npos and substr returns the whole text, so "W", "W=" and "W=8" all have
      // the name W. Only a non-empty value has its characters checked.
      const std::string name = d.substr(0, eq);
      if (!isIdentifier(name)) Usage("compile: --define '" + d + "': the name is not a plain identifier");
      if (eq != std::string::npos && eq + 1 < d.size() && !safeChars(d.substr(eq + 1), "._+-'")) {
        Usage("compile: --define '" + d + "': the value has characters other than letters, digits, . _ + - '");
      }
      // Collected as one string that is repeated on each read_verilog line: "W=8" adds " -DW=8".
      defines += " -D" + d;
    }
  }
  // The output file first (never over a key file without --force): a bad
  // --out fails before yosys runs.
  std::unique_ptr<OutputFile> output;
  if (a.Has("out")) output = std::make_unique<OutputFile>(a.Required("out"), false, a.Flag("force"));
  const std::string yosys = findYosys(a);

  // Declared before the runs so that the directory outlives the yosys processes, which read and
  // write in it.
  TempDir tmp;
  const std::string lib = tmp.File("cells.lib"), map = tmp.File("ripple.v"), script = tmp.File("front.ys"),
                    front = tmp.File("front.il"), seq = tmp.File("sequential.il"), log = tmp.File("front.log");
  writeText(lib, kLiberty);
  writeText(map, kRippleMap);
  // The front end once: read, elaborate, flatten, refuse what is not
  // combinational.
  std::string ys;
  for (const std::string& f : files) ys += "read_verilog -sv" + defines + " " + f + "\n";
  const std::string topArg = top.empty() ? "-auto-top" : "-top " + top;
  ys += "hierarchy -check " + topArg + "\n";
  // The steps build on one another: proc turns always blocks into cells, flatten brings the
  // submodules' cells into the top module, and tribuf makes tri-states into cells that kSequential
  // can select. check -assert then stops the script on problems such as undriven signals.
  ys += "proc -norom\nflatten\ntribuf\nopt_clean\ncheck -assert\n";
  // The dump has to come before the assertion, because yosys stops at the first failing command
  // and the refusal needs the cells' details.
  ys += std::string("tee -q -o ") + seq + " dump " + kSequential + "\n";
  ys += std::string("select -assert-none ") + kSequential + "\n";
  ys += "write_rtlil " + front + "\n";
  writeText(script, ys);
  const int rc = finish(start({yosys, "-q", "-s", script}, log));
  // 127 comes from the child when execv failed, and a negative value means yosys ended on a
  // signal; in both cases the log is not consulted.
  if (rc == 127 || rc < 0) Fail("could not run " + yosys + "; install yosys with 'apt-get install yosys'");
  if (rc != 0) {
    std::string dump;
    // The dump does not exist if yosys stopped before reaching it, as on a syntax error; dump then
    // stays empty and the log decides the message.
    if (access(seq.c_str(), R_OK) == 0) dump = readText(seq);
    // The dump is written for combinational designs too, so its existence proves nothing; only a
    // cell in it does.
    if (dump.find("cell ") != std::string::npos) {
      Fail("the design is not combinational (a circuit has no clocked or stored state and no tri-states):" +
           sequentialCells(dump));
    }
    const std::string text = readText(log);
    if (text.find("no driver") != std::string::npos || text.find("undriven") != std::string::npos) {
      Fail("the design has undriven signals (every output bit needs a value):" + yosysErrors(text));
    }
    Fail("yosys failed:" + yosysErrors(text));
  }

  const std::string odd = oddPorts(readText(front));
  if (!odd.empty()) Fail("declare the top module's ports as [N-1:0] (wrap the module if need be):" + odd);

  // The mappings, side by side; the circuit with the fewest bootstraps (then
  // the least depth) wins. Which one does depends on the design: ripple
  // carries through yosys's arithmetic cells suit sums and products, the
  // comparisons map better without them, and the stock gate mapping keeps
  // the result from ever costing more than it does.
  struct Flow {
    // False adds -noalumacc, which keeps synth from merging arithmetic into yosys's $alu and $macc
    // cells.
    bool alumacc;
    // The abc command that maps to the cells of cells.lib; empty selects the stock gate mapping.
    std::string abc;
  };
  // After the plus sign abc's script is given inline, with commas standing for spaces. map -a
  // optimises area, which in cells.lib is the bootstrap count.
  const std::string area = "abc -liberty " + lib + " -script +strash;dch,-f;map,-a";
  const std::string nf = "abc -liberty " + lib + " -script +strash;&get,-n;&dch;&nf,-p,-R,1000;&put";
  const std::vector<Flow> flows = {{true, area}, {false, area}, {true, nf}, {false, nf}, {true, ""}};
  std::vector<pid_t> pids;
  std::vector<std::string> blifs, logs;
  for (size_t i = 0; i < flows.size(); i++) {
    const std::string n = std::to_string(i);
    const std::string sc = tmp.File("map" + n + ".ys");
    blifs.push_back(tmp.File("map" + n + ".blif"));
    logs.push_back(tmp.File("map" + n + ".log"));
    std::string m = "read_rtlil " + front + "\n";
    if (flows[i].abc.empty()) {
      m += "synth -flatten " + std::string(top.empty() ? "-auto-top" : "-top " + top) + "\n";
      m += "abc -g AND,NAND,OR,NOR,XOR,XNOR,ANDNOT,ORNOT,MUX\n";
    } else {
      // The run ends before synth's "fine" stage, whose work the next lines do by hand so that
      // techmap can be given the ripple carry map along with the standard one.
      m += "synth -flatten " + std::string(top.empty() ? "-auto-top" : "-top " + top) +
           (flows[i].alumacc ? "" : " -noalumacc") + " -run begin:fine\n";
      m += "opt -fast -full\nmemory_map\nopt -full\n";
      m += "techmap -map " + map + " -map +/techmap.v\nopt -fast\n";
      m += flows[i].abc + "\n";
    }
    m += "opt_clean -purge\nwrite_blif " + blifs.back() + "\n";
    writeText(sc, m);
    // start does not wait, so all five mappings run at once; each has its own script, netlist and
    // log, and they share only files they read.
    pids.push_back(start({yosys, "-q", "-s", sc}, logs.back()));
  }
  std::vector<int> status;
  // Every process is waited for before the first netlist is read. The order does not matter, since
  // a child that ends early keeps its status until it is collected.
  for (pid_t p : pids) status.push_back(finish(p));
  Handle c;
  size_t nGates = 0, boot = 0, depth = 0;
  for (size_t i = 0; i < flows.size(); i++) {
    // A failed mapping only drops out of the comparison; one success is enough to go on.
    if (status[i] != 0) continue;
    const std::string netlist = readText(blifs[i]);
    Handle h;
    Check(zelkfhe_circuit_parse(netlist.data(), netlist.size(), h.out()), "the netlist yosys wrote");
    size_t g = 0, b = 0, d = 0;
    Check(zelkfhe_circuit_describe(h.get(), nullptr, nullptr, &g, nullptr, &b, &d), "circuit");
    // A zero handle means nothing is chosen yet. With 40 bootstraps at depth 9 held, 40 at depth 7
    // replaces it and 41 at depth 3 does not; on a full tie the earlier flow stays.
    if (c.get() == 0 || b < boot || (b == boot && d < depth)) {
      c = std::move(h);
      nGates = g;
      boot = b;
      depth = d;
    }
  }
  // No mapping succeeded, so the log of the first stands for all five.
  if (c.get() == 0) Fail("yosys failed:" + yosysErrors(readText(logs[0])));
  uint8_t* text = nullptr;
  size_t length = 0;
  Check(zelkfhe_circuit_write(c.get(), &text, &length), "writing the circuit");
  const Bytes out = Take(text, length);
  FILE* report = stdout;
  if (output) {
    output->Write(out.data(), out.size());
    output->Commit();
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushed before the report goes to standard error, so that the circuit comes first when both
    // streams lead to the same place.
    std::fflush(stdout);
    report = stderr;
  }
  std::fprintf(report, "%s%zu bootstraps, depth %zu, %zu gates\n", PortMap(c.get()).c_str(), boot, depth, nGates);
  return 0;
}

}  // namespace zktool
