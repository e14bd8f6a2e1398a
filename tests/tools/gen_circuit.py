#!/usr/bin/env python3
"""Generated circuits for the distributed-evaluation test, with their plain results.

  gen_circuit.py NAME circuit   the Bristol Fashion text (with our extension ops)
  gen_circuit.py NAME inputs    one line per input value: "WIDTH HEX"
  gen_circuit.py NAME expect    one line per output value: the plain result in hex
  gen_circuit.py check EXPECTED DECRYPTED   exit 1 unless the two hex listings agree

NAME is adder (16-bit ripple-carry, extension MAJ for the carry), mul (8x8
array multiplier, low 8 bits, MAND rows) or wide (a random layered DAG over
every op, 32 wide; wideWxD: W wide, D deep).
"""
import random
import sys

OPS = {  # name: (arity, function)
    "XOR": (2, lambda a, b: a ^ b), "AND": (2, lambda a, b: a & b), "OR": (2, lambda a, b: a | b),
    "NAND": (2, lambda a, b: 1 - (a & b)), "NOR": (2, lambda a, b: 1 - (a | b)),
    "XNOR": (2, lambda a, b: 1 - (a ^ b)), "INV": (1, lambda a: 1 - a), "EQW": (1, lambda a: a),
    "MUX": (3, lambda s, t, f: t if s else f), "MAJ": (3, lambda a, b, c: 1 if a + b + c >= 2 else 0),
    "AND3": (3, lambda a, b, c: a & b & c), "OR3": (3, lambda a, b, c: a | b | c),
}


class Circuit:
    def __init__(self, in_widths):
        self.in_widths = in_widths
        self.n_in = sum(in_widths)
        self.gates = []  # (op, [inputs], out) over symbolic wires; constants as ("EQ", [c], out)
        self.next = self.n_in
        self.outputs = []  # lists of wires per output value

    def inputs(self, v):
        start = sum(self.in_widths[:v])
        return list(range(start, start + self.in_widths[v]))

    def gate(self, op, *ins):
        w = self.next
        self.next += 1
        self.gates.append((op, list(ins), w))
        return w

    def const(self, c):
        w = self.next
        self.next += 1
        self.gates.append(("EQ", [c], w))
        return w

    def mand(self, pairs):
        outs = list(range(self.next, self.next + len(pairs)))
        self.next += len(pairs)
        self.gates.append(("MAND", [a for a, _ in pairs] + [b for _, b in pairs], outs))
        return outs

    def text(self):
        # Outputs become the last wires through copies (EQW costs nothing).
        gates = list(self.gates)
        w = self.next
        for value in self.outputs:
            for src in value:
                gates.append(("EQW", [src], w))
                w += 1
        lines = []
        for op, ins, out in gates:
            if op == "EQ":
                lines.append("1 1 %d %d EQ" % (ins[0], out))
            elif op == "MAND":
                lines.append("%d %d %s %s MAND" % (len(ins), len(out), " ".join(map(str, ins)),
                                                  " ".join(map(str, out))))
            else:
                lines.append("%d 1 %s %d %s" % (len(ins), " ".join(map(str, ins)), out, op))
        head = ["%d %d" % (len(gates), w),
                " ".join(map(str, [len(self.in_widths)] + self.in_widths)),
                " ".join(map(str, [len(self.outputs)] + [len(v) for v in self.outputs])), ""]
        return "\n".join(head + lines) + "\n"

    def evaluate(self, values):
        wire = {}
        for v, width in enumerate(self.in_widths):
            for i, w in enumerate(self.inputs(v)):
                wire[w] = (values[v] >> i) & 1
        for op, ins, out in self.gates:
            if op == "EQ":
                wire[out] = ins[0]
            elif op == "MAND":
                n = len(out)
                for k in range(n):
                    wire[out[k]] = wire[ins[k]] & wire[ins[n + k]]
            else:
                wire[out] = OPS[op][1](*[wire[i] for i in ins])
        return [sum(wire[w] << i for i, w in enumerate(value)) for value in self.outputs]


def adder():
    c = Circuit([16, 16])
    a, b = c.inputs(0), c.inputs(1)
    carry, s = None, []
    for i in range(16):
        t = c.gate("XOR", a[i], b[i])
        if carry is None:
            s.append(t)
            carry = c.gate("AND", a[i], b[i])
        else:
            s.append(c.gate("XOR", t, carry))
            carry = c.gate("MAJ", a[i], b[i], carry)
    c.outputs = [s + [carry]]
    return c, [0xB00F, 0x7FF3]


def mul():
    n = 8
    c = Circuit([n, n])
    a, b = c.inputs(0), c.inputs(1)
    acc = None
    for j in range(n):
        row = c.mand([(a[i], b[j]) for i in range(n - j)])  # bits of weight 2^(i+j) below 2^n
        if acc is None:
            acc = list(row)
            continue
        carry = None
        for i, p in enumerate(row):
            k = i + j
            if carry is None:
                nxt = c.gate("AND", acc[k], p) if k + 1 < n else None
                acc[k] = c.gate("XOR", acc[k], p)
            else:
                t = c.gate("XOR", acc[k], p)
                nxt = c.gate("MAJ", acc[k], p, carry) if k + 1 < n else None
                acc[k] = c.gate("XOR", t, carry)
            carry = nxt
    c.outputs = [acc]
    return c, [0xB7, 0x5D]


def wide(width=32, depth=5):
    rng = random.Random(13)
    c = Circuit([width, width])
    layer = c.inputs(0) + c.inputs(1)
    names = sorted(OPS)
    one = c.const(1)
    for _ in range(depth):
        nxt = []
        for j in range(width):
            op = rng.choice(names)
            ins = [rng.choice(layer) for _ in range(OPS[op][0])]
            if op == "AND" and j % 11 == 0:
                ins[1] = one  # AND with a constant: the optimizer turns it into a copy
            nxt.append(c.gate(op, *ins))
        layer = nxt + layer[:width // 2]
    c.outputs = [layer[:width // 2], layer[width // 2:width]]
    return c, [0x89ABCDEF0F1E2D3C4B5A69788796A5B4 % (1 << width), 0x13579BDF2468ACE0 * 77 % (1 << width)]


def usage(status):
    print(__doc__.strip(), file=sys.stdout if status == 0 else sys.stderr)
    sys.exit(status)


def main():
    args = sys.argv[1:]
    if any(a in ("-h", "--help") for a in args):
        usage(0)
    if not args:
        usage(2)
    if args[0] == "check":
        if len(args) != 3:
            usage(2)
        want = [int(x, 16) for x in open(args[1]).read().split()]
        got = [int(x, 16) for x in open(args[2]).read().split()]
        if want != got:
            print("want %s, got %s" % ([hex(x) for x in want], [hex(x) for x in got]), file=sys.stderr)
            sys.exit(1)
        return
    name = args[0]
    if len(args) != 2 or args[1] not in ("circuit", "inputs", "expect"):
        usage(2)
    if name.startswith("wide") and "x" in name:  # wideWIDTHxDEPTH, for measurements
        w, d = name[4:].split("x")
        if not (w.isdigit() and d.isdigit()):
            usage(2)
        c, values = wide(int(w), int(d))
    elif name in ("adder", "mul", "wide"):
        c, values = {"adder": adder, "mul": mul, "wide": wide}[name]()
    else:
        print("gen_circuit.py: unknown circuit %r" % name, file=sys.stderr)
        usage(2)
    what = args[1]
    if what == "circuit":
        sys.stdout.write(c.text())
    elif what == "inputs":
        for w, v in zip(c.in_widths, values):
            print("%d %x" % (w, v))
    elif what == "expect":
        for v in c.evaluate(values):
            print("%x" % v)


if __name__ == "__main__":
    main()
