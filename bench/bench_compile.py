#!/usr/bin/env python3
"""Bootstraps and depth of zelkfhe compile against yosys's stock gate mapping.

  bench/bench_compile.py <zelkfhe binary> [--markdown]

For each design below, the stock mapping is `synth -flatten; abc -g
AND,NAND,OR,NOR,XOR,XNOR,ANDNOT,ORNOT,MUX` with each gate one bootstrap, MUX
two and NOT free (its depth as zelkfhe info measures the netlist); ours is
zelkfhe compile's circuit. Prints one table row per design.
"""
import os
import re
import subprocess
import sys
import tempfile

DESIGNS = [
    # (name, kind, top, Verilog)
    ("add32", "arith", "add", "module add(input [31:0] a, b, output [31:0] s); assign s = a + b; endmodule"),
    ("add128", "arith", "add", "module add(input [127:0] a, b, output [127:0] s); assign s = a + b; endmodule"),
    ("sub32", "arith", "sub", "module sub(input [31:0] a, b, output [31:0] d); assign d = a - b; endmodule"),
    ("mul8", "arith", "mul", "module mul(input [7:0] a, b, output [15:0] p); assign p = a * b; endmodule"),
    ("mul16", "arith", "mul", "module mul(input [15:0] a, b, output [31:0] p); assign p = a * b; endmodule"),
    ("mul32lo", "arith", "mul", "module mul(input [31:0] a, b, output [31:0] p); assign p = a * b; endmodule"),
    ("square16", "arith", "sq", "module sq(input [15:0] a, output [31:0] p); assign p = a * a; endmodule"),
    ("lt32", "arith", "cmp", "module cmp(input [31:0] a, b, output lt); assign lt = a < b; endmodule"),
    ("cmp32", "arith", "cmp",
     "module cmp(input [31:0] a, b, output lt, eq, ge); assign lt = a < b; assign eq = a == b; "
     "assign ge = $signed(a) >= $signed(b); endmodule"),
    ("max16", "arith", "mx", "module mx(input [15:0] a, b, output [15:0] m); assign m = a < b ? b : a; endmodule"),
    ("shl32", "arith", "sh", "module sh(input [31:0] x, input [4:0] n, output [31:0] y); assign y = x << n; endmodule"),
    ("rot32", "arith", "sh",
     "module sh(input [31:0] x, input [4:0] n, output [31:0] y); assign y = (x << n) | (x >> (6'd32 - n)); endmodule"),
    ("sra32", "arith", "sh",
     "module sh(input signed [31:0] x, input [4:0] n, output [31:0] y); assign y = x >>> n; endmodule"),
    ("mac8", "arith", "mac",
     "module mac(input [7:0] a, b, input [15:0] c, output [16:0] y); assign y = a * b + c; endmodule"),
    ("prio16", "control", "prio",
     "module prio(input [15:0] r, output reg [3:0] i, output reg v); integer k; always @* begin i = 0; v = 0; "
     "for (k = 0; k < 16; k = k + 1) if (r[k]) begin i = k; v = 1; end end endmodule"),
    ("dec4to16", "control", "dec",
     "module dec(input [3:0] s, input en, output [15:0] y); assign y = en ? (16'd1 << s) : 16'd0; endmodule"),
    ("seg7", "control", "seg",
     "module seg(input [3:0] d, output reg [6:0] s); always @* case (d) 0: s = 7'h3f; 1: s = 7'h06; 2: s = 7'h5b; "
     "3: s = 7'h4f; 4: s = 7'h66; 5: s = 7'h6d; 6: s = 7'h7d; 7: s = 7'h07; 8: s = 7'h7f; 9: s = 7'h6f; "
     "10: s = 7'h77; 11: s = 7'h7c; 12: s = 7'h39; 13: s = 7'h5e; 14: s = 7'h79; default: s = 7'h71; endcase "
     "endmodule"),
    ("alu8", "control", "alu",
     "module alu(input [2:0] op, input [7:0] a, b, output reg [7:0] y); always @* case (op) 0: y = a + b; "
     "1: y = a - b; 2: y = a & b; 3: y = a | b; 4: y = a ^ b; 5: y = ~a; 6: y = {a[6:0], 1'b0}; "
     "default: y = {7'd0, a < b}; endcase endmodule"),
    ("mux8x8", "control", "m",
     "module m(input [63:0] d, input [2:0] s, output [7:0] y); assign y = d[s*8 +: 8]; endmodule"),
    ("parity32", "control", "p", "module p(input [31:0] x, output y); assign y = ^x; endmodule"),
    ("popcnt16", "control", "pc",
     "module pc(input [15:0] x, output reg [4:0] n); integer k; always @* begin n = 0; "
     "for (k = 0; k < 16; k = k + 1) n = n + x[k]; end endmodule"),
]

STOCK = "abc -g AND,NAND,OR,NOR,XOR,XNOR,ANDNOT,ORNOT,MUX"


def stock(path, top, tmp):
    blif = os.path.join(tmp, top + "_stock.blif")
    out = subprocess.run(["yosys", "-p", "read_verilog -sv %s; synth -flatten -top %s; %s; opt_clean; stat; "
                          "write_blif %s" % (path, top, STOCK, blif)], capture_output=True, text=True, check=True)
    stat = out.stdout[out.stdout.rfind("Number of cells"):]
    cost = 0
    for cell, n in re.findall(r"^\s+\$_(\w+)_\s+(\d+)$", stat, re.M):
        cost += 0 if cell in ("NOT", "BUF") else 2 * int(n) if cell == "MUX" else int(n)
    return cost, blif


def depth_of(tool, circuit):
    out = subprocess.run([tool, "info", circuit], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"depth (\d+)", out).group(1))


def main():
    tool = sys.argv[1]
    md = "--markdown" in sys.argv
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, kind, top, src in DESIGNS:
            path = os.path.join(tmp, name + ".v")
            with open(path, "w") as f:
                f.write(src + "\n")
            s_cost, s_blif = stock(path, top, tmp)
            s_depth = depth_of(tool, s_blif)
            circuit = os.path.join(tmp, name + ".txt")
            out = subprocess.run([tool, "compile", path, "--top", top, "--out", circuit], capture_output=True,
                                 text=True, check=True).stdout
            m = re.search(r"(\d+) bootstraps, depth (\d+)", out)
            cost, depth = int(m.group(1)), int(m.group(2))
            rows.append((name, kind, s_cost, s_depth, cost, depth, cost / s_cost if s_cost else 1.0))
    head = ("design", "kind", "stock bootstraps", "stock depth", "zelkfhe bootstraps", "zelkfhe depth", "ratio")
    if md:
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for r in rows:
            print("| %s | %s | %d | %d | %d | %d | %.2f |" % r)
    else:
        print("%-10s %-8s %8s %6s %8s %6s %6s" % ("design", "kind", "stock", "depth", "zelkfhe", "depth", "ratio"))
        for r in rows:
            print("%-10s %-8s %8d %6d %8d %6d %6.2f" % r)


if __name__ == "__main__":
    main()
