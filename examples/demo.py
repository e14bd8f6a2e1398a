#!/usr/bin/env python3
"""zelkfhe Python demo: add two encrypted bytes and compare them.

    demo.py [A [B [PARAMSET]]]     (defaults: 23 200 2; A, B in 0..255; PARAMSET 0, 1 or 2)

Uses the Python binding (python/zelkfhe): encrypts a and b with the public key,
adds them with a ripple-carry adder built from bootstrapped gates through the
&, |, ^ operators, compares them (a < b by a chain of multiplexers from the
least significant bit up, a == b by ANDing the equal bits), decrypts and
checks all three against plain arithmetic. From a build tree:
PYTHONPATH=python ZELKFHE_LIBRARY=build/libzelkfhe.so examples/demo.py
"""
import sys
import time

import zelkfhe

USAGE = ("usage: demo.py [A [B [PARAMSET]]]  (A, B: integers 0..255; PARAMSET: 2 = S128F64, the default;\n"
         "       0 = PN10QP27 and 1 = PN11QP54 are below 128-bit security, for research only)")


def usage_error(message=None):
    if message:
        print("demo.py: " + message, file=sys.stderr)
    print(USAGE, file=sys.stderr)
    sys.exit(2)


def parse(argv):
    if any(a in ("-h", "--help") for a in argv):
        print(USAGE)
        sys.exit(0)
    if len(argv) > 3:
        usage_error("too many arguments")
    vals = [23, 200, zelkfhe.PARAMS_DEFAULT]
    for i, a in enumerate(argv):
        if not a.isdigit() or not a.isascii():
            usage_error("not a number: %r" % a)
        vals[i] = int(a)
    if vals[0] > 255 or vals[1] > 255:
        usage_error("A and B must be in 0..255")
    if vals[2] not in (0, 1, 2):
        usage_error("unknown parameter set %d (valid: 2 = S128F64, 0 = PN10QP27, 1 = PN11QP54)" % vals[2])
    return vals


def main():
    a, b, pset = parse(sys.argv[1:])
    print("zelkfhe %s Python demo: a = %d, b = %d, parameter set %d" % (zelkfhe.version(), a, b, pset))
    with zelkfhe.Context(pset) as ctx:
        t0 = time.monotonic()
        sk, pk, bsk = ctx.keygen()
        print("  keys in %.2f s" % (time.monotonic() - t0))
        enc, dec, ev = pk.encryptor(), sk.decryptor(), bsk.evaluator()
        xa = ev.attach(*(enc.encrypt(a >> i & 1) for i in range(8)))
        xb = ev.attach(*(enc.encrypt(b >> i & 1) for i in range(8)))
        t1 = time.monotonic()
        # s_i = a_i ^ b_i ^ c; c' = (a_i & b_i) | (c & (a_i ^ b_i)); bit 0 has no carry in.
        # Beside it the comparison: with x_i = a_i ^ b_i, a < b on the bits up to i is
        # b_i where they differ, else what the lower bits say (lt = x_i ? b_i : lt);
        # a == b when no x_i is set (NOT costs no bootstrap).
        x = xa[0] ^ xb[0]
        s = [x]
        carry = xa[0] & xb[0]
        lt = ~xa[0] & xb[0]
        eq = ~x
        bootstraps = 3
        for i in range(1, 8):
            x = xa[i] ^ xb[i]
            s.append(x ^ carry)
            carry = ev.majority(xa[i], xb[i], carry)
            lt = ev.mux(x, xb[i], lt)
            eq = eq & ~x
            bootstraps += 7  # XOR, XOR, MAJ, AND one each, MUX three
        s.append(carry)
        dt = time.monotonic() - t1
        got = sum(int(dec.decrypt(bit)) << i for i, bit in enumerate(s))
        got_lt, got_eq = bool(dec.decrypt(lt)), bool(dec.decrypt(eq))
        results = [("a + b", got, a + b), ("a < b", got_lt, a < b), ("a == b", got_eq, a == b)]
        ok = True
        for name, value, plain in results:
            ok = ok and value == plain
            print("  %-6s = %s (plain %s) %s" % (name, value, plain, "ok" if value == plain else "WRONG"))
        print("  %d bootstraps in %.3f s (%.2f ms per bootstrap)" % (bootstraps, dt, 1e3 * dt / bootstraps))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
