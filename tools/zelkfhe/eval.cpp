// zelkfhe eval: a circuit (Bristol Fashion or BLIF) on encrypted values.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tool.h"

namespace zktool {

static const char* kHelp =
    "usage: zelkfhe eval --key bootstrap.key --circuit CIRCUIT.txt --in FILE [--in FILE ...]\n"
    "                    --out FILE [--threads N] [--quiet] [--force]\n"
    "\n"
    "Evaluates a circuit (Bristol Fashion or BLIF text) on encrypted values. Give one --in per\n"
    "input value of the circuit, in order; each file is a ciphertext vector\n"
    "holding one value of exactly that input's width (as zelkfhe encrypt\n"
    "writes). The output file holds all output values of the circuit in order,\n"
    "with their widths. --threads N uses N threads (0, the default: one per\n"
    "CPU this process may run on, as taskset or a batch system allows).\n"
    "The temporary output file is created before the evaluation, so an\n"
    "unwritable --out fails at once; --force lets the output replace a key\n"
    "file (never done otherwise).\n"
    "Progress goes to standard error: a bar on a terminal, plain lines\n"
    "otherwise, nothing with --quiet; a summary follows the run.\n";

namespace {

// Formats a duration as m:ss, or h:mm:ss from one hour on. The negated comparison catches NaN as
// well as negative values, such as the -1 that Show uses for an unknown time. The upper limit,
// 359999 seconds, is 99:59:59.
std::string clock(double seconds) {
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  // Rounding happens before the units are split, so 59.6 seconds becomes 1:00 and not 0:60. 3725
  // seconds gives 1:02:05.
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// Progress on standard error: a redrawn bar on a terminal, otherwise a line
// every 10% or 10 seconds.
struct Progress {
  bool quiet = false, tty = false;
  // last has a meaning only once drew is set, so Show tests drew before it reads last.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), last;
  uint64_t lastTenth = 0;
  bool drew = false;

  // Expects done to be at most total: the remaining count is an unsigned difference, and the
  // unfilled part of the bar must not become negative. The rate is the average since start, not
  // the current speed.
  void Show(uint64_t done, uint64_t total) {
    if (quiet || total == 0) return;
    const auto now = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(now - start).count();
    const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : -1;
    if (tty) {
      // Limits redrawing to once per 100 ms. The last call is exempt, so the bar ends full and
      // gets its closing newline.
      if (done != total && drew && now - last < std::chrono::milliseconds(100)) return;
      const int width = 30;
      // Multiplying before dividing keeps the fraction: 45 of 200 gives 30 * 45 / 200 = 6 marks,
      // where 45 / 200 alone would be 0.
      const int fill = static_cast<int>(width * done / total);
      std::string bar(static_cast<size_t>(fill), '#');
      bar.append(static_cast<size_t>(width - fill), '-');
      std::fprintf(stderr, "\r[%s] %llu/%llu bootstraps  %.1f/s  %s left ", bar.c_str(),
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), rate,
                   clock(left).c_str());
      if (done == total) std::fputc('\n', stderr);
    } else {
      const uint64_t tenth = done * 10 / total;
      // A line goes out when the tenth changes: with 1000 bootstraps, 99 is still tenth 0 and 100
      // is tenth 1. Once a line has been printed, ten seconds without another also let one
      // through, and the final call is printed in any case.
      if (done != total && tenth == lastTenth && (!drew || now - last < std::chrono::seconds(10))) return;
      lastTenth = tenth;
      std::fprintf(stderr, "eval: %llu/%llu bootstraps (%d%%), %.1f/s, %s left\n",
                   static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                   static_cast<int>(100 * done / total), rate, clock(left).c_str());
    }
    std::fflush(stderr);
    last = now;
    drew = true;
  }
};

// Adapter between the library's C callback and Progress: user is the address of the Progress
// object that Eval hands to zelkfhe_circuit_eval.
int onProgress(void* user, uint64_t done, uint64_t total) {
  static_cast<Progress*>(user)->Show(done, total);
  return 0;
}

}  // namespace

// The circuit is parsed first, since its counts are needed to check the number of --in files
// before a key or ciphertext is loaded. The input files are then flattened into one list of
// handles, which the library evaluates into an equally flat list of outputs. The circuit's output
// widths split that list into values again when it is saved.
int Eval(int argc, char** argv) {
  const Args a = Parse(argc, argv, {"key", "circuit", "in", "out", "threads"}, {"quiet", "force"}, {"in"});
  if (a.Flag("help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!a.positional.empty()) Usage("unexpected argument '" + a.positional[0] + "'");
  const std::string keyPath = a.Required("key"), circPath = a.Required("circuit"), out = a.Required("out");
  const std::vector<std::string>& ins = a.All("in");
  if (ins.empty()) Usage("missing --in");
  int threads = a.Has("threads") ? static_cast<int>(ParseNumber("threads", a.Required("threads"), 0, 4096)) : 0;
  // Resolved here and not left to the library, so that the messages below show the number of
  // threads asked for.
  if (threads == 0) threads = UsableCpus();

  const Bytes text = ReadFile(circPath);
  Handle circ;
  Check(zelkfhe_circuit_parse(reinterpret_cast<const char*>(text.data()), text.size(), circ.out()), circPath);
  size_t nInputs = 0, nOutputs = 0, nGates = 0, before = 0, bootstraps = 0, depth = 0;
  size_t nWires = 0, nInputBits = 0, nOutputBits = 0;
  Check(zelkfhe_circuit_describe(circ.get(), &nInputs, &nOutputs, &nGates, &before, &bootstraps, &depth), circPath);
  Check(zelkfhe_circuit_wires(circ.get(), &nWires, &nInputBits, &nOutputBits), circPath);
  if (ins.size() != nInputs) {
    Usage(circPath + " has " + std::to_string(nInputs) + " input value" + (nInputs == 1 ? "" : "s") + ", " +
          std::to_string(ins.size()) + " --in given");
  }

  // The output's temporary file before any work: a key file at --out or an
  // unwritable directory fails now, not after the evaluation.
  OutputFile output(out, false, a.Flag("force"));
  Key key = LoadKey(keyPath, {KeyKind::Bootstrap});
  std::vector<Vector> values;
  std::vector<size_t> inputs;
  // The key set every input must belong to: the key's, else that of the
  // first input that names one (files of the earlier release name none).
  KeySet ref = key.keySet;
  std::string refName = keyPath;
  inputs.reserve(nInputBits);
  for (size_t v = 0; v < nInputs; v++) {
    uint32_t w = 0;
    Check(zelkfhe_circuit_input_width(circ.get(), v, &w), circPath);
    // values keeps the ciphertexts alive until the evaluation is over, since inputs holds only
    // their raw handles. The reference taken next is good for this iteration only, because a later
    // push_back may move the elements.
    values.push_back(LoadVector(ins[v], key.ctx.get(), key.set, keyPath));
    const Vector& in = values.back();
    CheckSameKeySet(ins[v], in.keySet, refName, ref);
    // If neither the key nor the first file names a key set but the second file does, the third is
    // compared with the second, and an error can name that file as the reference.
    if (!ref.known && in.keySet.known) {
      ref = in.keySet;
      refName = ins[v];
    }
    size_t bits = in.bits.size();
    // Exactly one value of the right width is required because the bits are simply appended: with
    // inputs of 8 and 4 bits, the second one must start at index 8. A wrong width would shift
    // every later input.
    if (in.widths.size() != 1 || bits != w) {
      Fail(ins[v] + ": input value " + std::to_string(v) + " of the circuit is " + std::to_string(w) +
           " bits wide, the file holds " +
           (in.widths.size() == 1 ? "a value of " + std::to_string(bits) + " bits"
                                  : std::to_string(in.widths.size()) + " values"));
    }
    for (const Handle& h : in.bits) inputs.push_back(h.get());
  }

  Progress progress;
  progress.quiet = a.Flag("quiet");
  progress.tty = isatty(STDERR_FILENO) != 0;
  if (!progress.quiet) {
    std::fprintf(stderr, "eval: %zu gates, %zu bootstraps (%zu before optimization), depth %zu, %d threads\n",
                 nGates, bootstraps, before, depth, threads);
  }
  std::vector<size_t> outputs(nOutputBits, 0);
  // Restarted here so that loading the key and the inputs does not count towards the rate, the
  // time left or the summary.
  progress.start = std::chrono::steady_clock::now();
  // With --quiet no callback is passed, so Show is not called at all.
  Check(zelkfhe_circuit_eval(key.key.get(), circ.get(), inputs.data(), inputs.size(), outputs.data(),
                             outputs.size(), threads, progress.quiet ? nullptr : onProgress, &progress),
        "evaluation");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.start).count();
  std::vector<Handle> owned;
  owned.reserve(outputs.size());
  // The evaluation returns bare handles. owned takes them over, while outputs keeps the same
  // numbers for SaveVector, so owned has to outlive the save.
  for (size_t h : outputs) owned.emplace_back(h);

  std::vector<uint32_t> widths(nOutputs);
  for (size_t v = 0; v < nOutputs; v++) Check(zelkfhe_circuit_output_width(circ.get(), v, &widths[v]), circPath);
  SaveVector(output, outputs, widths);
  if (!progress.quiet) {
    // A circuit without bootstraps reports 0.00 ms per bootstrap instead of dividing by zero.
    std::fprintf(stderr, "eval: %zu gates, %zu bootstraps in %.3f s wall, %.2f ms per bootstrap, %d threads; wrote %s\n",
                 nGates, bootstraps, wall, bootstraps ? 1000.0 * wall / static_cast<double>(bootstraps) : 0.0, threads,
                 out.c_str());
  }
  return 0;
}

}  // namespace zktool
