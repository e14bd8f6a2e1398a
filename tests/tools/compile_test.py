#!/usr/bin/env python3
"""zelkfhe compile against Icarus Verilog, and BLIF netlists through zelkfhe eval.

  compile_test.py <zelkfhe binary> <scratch dir>

Each design under verilog/ is compiled; its circuit is evaluated in plain (an
evaluator of the Bristol Fashion text written here) on random inputs and
encrypted (zelkfhe encrypt, eval, decrypt) on a few of them, and every result
must equal the design simulated by iverilog/vvp. The BLIF netlist yosys's
stock mapping writes for each design runs through zelkfhe eval directly.
Refusals: sequential designs, a yosys syntax error, a missing yosys, unsafe
file names, a BLIF .latch. Exits 77 (skipped) when yosys or iverilog is absent.
"""
import os
import random
import re
import shutil
import subprocess
import sys

tool, scratch = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
vdir = os.path.join(here, "verilog")
for prog in ("yosys", "iverilog", "vvp"):
    if shutil.which(prog) is None:
        print("skipped: %s is not installed" % prog)
        sys.exit(77)
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch)
rng = random.Random(20270103)
failures = []


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    failures.append(msg)


def run(args, want=0):
    p = subprocess.run(args, capture_output=True, text=True)
    if p.returncode != want:
        fail("exit %d (want %d): %s\n%s" % (p.returncode, want, " ".join(args), p.stderr))
    return p


# (file, top, defines, encrypted vectors, also as a LUT netlist)
DESIGNS = [
    ("add8.v", "add8", [], 2, False),
    ("mul5.v", "mul5", [], 1, True),
    ("cmp8.v", "cmp8", [], 2, False),
    ("prio8.v", "prio8", [], 2, True),
    ("decode.v", "decode", [], 1, True),
    ("shift8.v", "shift8", [], 1, False),
    ("hier.v", "hier", ["LANES=2"], 1, False),
]
PLAIN_VECTORS = 48


def port_map(text):
    """[(kind, name, width)] from the port-map lines of compile or info."""
    ports = []
    for m in re.finditer(r"^(input|output) \d+: ([A-Za-z_$][\w$]*)(?:\[(\d+):0\])?", text, re.M):
        ports.append((m.group(1), m.group(2), int(m.group(3)) + 1 if m.group(3) else 1))
    return ports


def bristol_eval(text, inputs):
    """Plain evaluation of Bristol Fashion text: input values -> output values."""
    lines = [l.split() for l in text.splitlines() if l.strip() and not l.lstrip().startswith("#")]
    ngates, nwires = map(int, lines[0])
    inw = list(map(int, lines[1][1:]))
    outw = list(map(int, lines[2][1:]))
    w = [None] * nwires
    pos = 0
    for width, v in zip(inw, inputs):
        for i in range(width):
            w[pos] = (v >> i) & 1
            pos += 1
    ops = {"XOR": lambda a, b: a ^ b, "AND": lambda a, b: a & b, "OR": lambda a, b: a | b,
           "NAND": lambda a, b: 1 - (a & b), "NOR": lambda a, b: 1 - (a | b), "XNOR": lambda a, b: 1 - (a ^ b),
           "MUX": lambda s, t, f: t if s else f, "MAJ": lambda a, b, c: int(a + b + c >= 2),
           "AND3": lambda a, b, c: a & b & c, "OR3": lambda a, b, c: a | b | c}
    for g in lines[3:3 + ngates]:
        nin, nout, op = int(g[0]), int(g[1]), g[-1]
        args = list(map(int, g[2:-1]))
        if op == "EQ":
            w[args[1]] = args[0]
        elif op == "EQW":
            w[args[1]] = w[args[0]]
        elif op == "INV":
            w[args[1]] = 1 - w[args[0]]
        elif op == "MAND":
            n = nout
            for i in range(n):
                w[args[2 * n + i]] = w[args[i]] & w[args[n + i]]
        else:
            w[args[nin]] = ops[op](*(w[a] for a in args[:nin]))
    outs, pos = [], nwires - sum(outw)
    for width in outw:
        outs.append(sum(w[pos + i] << i for i in range(width)))
        pos += width
    return outs


def simulate(path, top, defines, ports, vectors):
    """The design under iverilog: one list of output values per input vector."""
    ins = [p for p in ports if p[0] == "input"]
    outs = [p for p in ports if p[0] == "output"]
    tb = ["module tb;"]
    for _, n, wd in ins:
        tb.append("  reg [%d:0] i_%s;" % (wd - 1, n))
    for _, n, wd in outs:
        tb.append("  wire [%d:0] o_%s;" % (wd - 1, n))
    conns = ", ".join(".%s(%s_%s)" % (n, "i" if k == "input" else "o", n) for k, n, _ in ports)
    tb.append("  %s uut (%s);" % (top, conns))
    tb.append("  initial begin")
    for vec in vectors:
        for (_, n, wd), v in zip(ins, vec):
            tb.append("    i_%s = %d'h%x;" % (n, wd, v))
        tb.append('    #1 $display("%s", %s);' % (" ".join(["%h"] * len(outs)),
                                                    ", ".join("o_" + n for _, n, _ in outs)))
    tb.append("  end\nendmodule")
    tbpath = os.path.join(scratch, top + "_tb.v")
    with open(tbpath, "w") as f:
        f.write("\n".join(tb) + "\n")
    exe = os.path.join(scratch, top + ".vvp")
    run(["iverilog", "-g2012", "-o", exe] + ["-D" + d for d in defines] + [tbpath, path])
    p = run(["vvp", "-n", exe])
    return [[int(x, 16) for x in line.split()] for line in p.stdout.splitlines() if line.strip()]


def encrypted(circuit, widths, vec, keys, tag):
    ins = []
    for i, (wd, v) in enumerate(zip(widths, vec)):
        f = os.path.join(scratch, "%s_in%d.ct" % (tag, i))
        run([tool, "encrypt", "--key", os.path.join(keys, "public.key"), "--bits", str(wd), "--hex", "%x" % v,
             "--out", f])
        ins += ["--in", f]
    out = os.path.join(scratch, tag + "_out.ct")
    run([tool, "eval", "--key", os.path.join(keys, "bootstrap.key"), "--circuit", circuit] + ins +
        ["--out", out, "--threads", "3", "--quiet"])
    p = run([tool, "decrypt", "--key", os.path.join(keys, "secret.key"), "--in", out])
    return [int(x, 16) for x in p.stdout.split()]


keys = os.path.join(scratch, "keys")
run([tool, "keygen", "--set", "0", "--out", keys])

for fname, top, defines, nEnc, lut in DESIGNS:
    path = os.path.join(vdir, fname)
    circuit = os.path.join(scratch, top + ".txt")
    p = run([tool, "compile", path, "--top", top, "--out", circuit] + sum((["--define", d] for d in defines), []))
    ports = port_map(p.stdout)
    if not ports or not re.search(r"\d+ bootstraps, depth \d+", p.stdout):
        fail("%s: no port map or cost in: %s" % (fname, p.stdout))
        continue
    info = run([tool, "info", circuit]).stdout
    if port_map(info) != ports:
        fail("%s: info shows another port map: %s" % (fname, info))
    widths = [wd for k, _, wd in ports if k == "input"]
    vectors = [[rng.getrandbits(wd) for wd in widths] for _ in range(PLAIN_VECTORS)]
    expect = simulate(path, top, defines, ports, vectors)
    if len(expect) != len(vectors):
        fail("%s: iverilog gave %d results for %d vectors" % (fname, len(expect), len(vectors)))
        continue
    text = open(circuit).read()
    for vec, want in zip(vectors, expect):
        got = bristol_eval(text, vec)
        if got != want:
            fail("%s: plain circuit on %s gives %s, iverilog %s" % (fname, vec, got, want))
            break
    for k in range(nEnc):
        got = encrypted(circuit, widths, vectors[k], keys, top)
        if got != expect[k]:
            fail("%s: encrypted circuit on %s gives %s, iverilog %s" % (fname, vectors[k], got, expect[k]))
    # The stock mapping's BLIF (gates as .names covers), and for some designs
    # a 5-input LUT mapping's (wide covers), straight into zelkfhe eval.
    mappings = [("gates", "abc -g AND,NAND,OR,NOR,XOR,XNOR,ANDNOT,ORNOT,MUX")]
    if lut:
        mappings.append(("lut", "abc -lut 5"))
    for kind, abc in mappings:
        blif = os.path.join(scratch, "%s_%s.blif" % (top, kind))
        run(["yosys", "-q", "-p", "read_verilog -sv %s %s; synth -flatten -top %s; %s; opt_clean; write_blif %s"
             % (" ".join("-D" + d for d in defines), path, top, abc, blif)])
        if port_map(run([tool, "info", blif]).stdout) != ports:
            fail("%s: the %s BLIF netlist's values differ from the compiled circuit's" % (fname, kind))
        got = encrypted(blif, widths, vectors[-1], keys, "%s_%s" % (top, kind))
        if got != expect[-1]:
            fail("%s: %s BLIF netlist on %s gives %s, iverilog %s" % (fname, kind, vectors[-1], got, expect[-1]))

# Refusals.
def refused(args, status, *needles):
    p = run(args, want=status)
    for n in needles:
        if n not in p.stderr:
            fail("%s: '%s' missing from: %s" % (" ".join(args), n, p.stderr))


refused([tool, "compile", os.path.join(vdir, "seq.v")], 1, "not combinational", "flip-flop", "driving q", "seq.v:3")
refused([tool, "compile", os.path.join(vdir, "mem.v")], 1, "memory", "m", "mem.v:7")
refused([tool, "compile", os.path.join(vdir, "tristate.v")], 1, "tri-state", "tristate.v:3")
refused([tool, "compile", os.path.join(vdir, "undriven.v")], 1, "undriven", "y [1]")
refused([tool, "compile", os.path.join(vdir, "offset.v")], 1, "port a does not start at bit 0", "offset.v:2",
        "port b has an ascending range")
refused([tool, "compile", os.path.join(vdir, "latch.v")], 1, "latch", "latch.v:3")
refused([tool, "compile", os.path.join(vdir, "syntax.v")], 1, "syntax.v:2", "syntax error")
refused([tool, "compile", os.path.join(vdir, "add8.v"), "--yosys", "/nonexistent/yosys"], 1, "apt-get install yosys")
p = subprocess.run([tool, "compile", os.path.join(vdir, "add8.v")], capture_output=True, text=True,
                   env={"PATH": scratch})
if p.returncode != 1 or "apt-get install yosys" not in p.stderr:
    fail("compile without yosys on PATH: exit %d: %s" % (p.returncode, p.stderr))
hostile = os.path.join(scratch, "x;write_blif y.v")
shutil.copy(os.path.join(vdir, "add8.v"), hostile)
refused([tool, "compile", hostile], 2, "characters")
refused([tool, "compile", os.path.join(vdir, "add8.v"), "--define", "W=1;shell"], 2, "--define")
refused([tool, "compile", os.path.join(vdir, "add8.v"), "--top", "add8;ls"], 2, "--top")
refused([tool, "compile", os.path.join(vdir, "add8.v"), "--out", os.path.join(keys, "secret.key")], 1, "--force")
latch_blif = os.path.join(scratch, "latch.blif")
with open(latch_blif, "w") as f:
    f.write(".model l\n.inputs d\n.outputs q\n# a register\n.latch d q re clk 0\n.end\n")
refused([tool, "info", latch_blif], 1, "line 5", ".latch")

if failures:
    print("%d failure(s)" % len(failures), file=sys.stderr)
    sys.exit(1)
print("compile and BLIF checks passed")
