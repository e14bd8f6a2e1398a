#!/usr/bin/env python3
"""Encrypted salaries: the total, mean and maximum of a list, and how many
earn more than a threshold, computed by a server that never sees a salary.

    salaries.py [--count N] [--width BITS] [--threshold T] [--threads T] [--set 0|1] [--seed S]

The client encrypts each salary as a Uint; the server's whole computation is
written as ordinary expressions, recorded, and run as one circuit on all
cores when the client decrypts. Prints the bootstraps, the depth and the wall
time of that run, and checks the results against plain Python. From a build
tree: PYTHONPATH=python ZELKFHE_LIBRARY=build/libzelkfhe.so examples/salaries.py
"""
import argparse
import random
import sys
import time

import zelkfhe


def parse(argv):
    p = argparse.ArgumentParser(prog="salaries.py", description=__doc__.split("\n\n")[0])
    p.add_argument("--count", type=int, default=8, help="number of salaries (default 8)")
    p.add_argument("--width", type=int, default=20, help="bits per salary (default 20: up to 1048575)")
    p.add_argument("--threshold", type=int, default=None, help="plaintext threshold (default: half the range)")
    p.add_argument("--threads", type=int, default=0, help="threads of the run (default 0: all)")
    p.add_argument("--set", type=int, default=0, choices=(0, 1), help="parameter set (default 0)")
    p.add_argument("--seed", type=int, default=1, help="seed of the made-up salaries")
    a = p.parse_args(argv)
    if a.count < 1 or not 2 <= a.width <= 64 or a.threads < 0:
        p.error("--count must be at least 1, --width 2..64, --threads at least 0")
    if a.threshold is None:
        a.threshold = 1 << (a.width - 1)
    if not 0 <= a.threshold < 1 << a.width:
        p.error("--threshold must fit in --width bits")
    return a


def server(salaries, threshold):
    """The server's computation on encrypted salaries (no key needed)."""
    width = salaries[0].width
    wide = width + max(1, (len(salaries) - 1).bit_length())  # the total cannot wrap
    total = zelkfhe.sum_words([s.resize(wide) for s in salaries])
    mean = total // len(salaries)  # a plaintext divisor, folded into the circuit
    level = list(salaries)  # the maximum as a balanced tree: log2(count) comparisons deep
    while len(level) > 1:
        level = [level[i].max(level[i + 1]) if i + 1 < len(level) else level[i] for i in range(0, len(level), 2)]
    top = level[0]
    above = zelkfhe.sum_words([(s > threshold).resize(wide) for s in salaries])
    return total, mean, top, above


def main(argv):
    args = parse(argv)
    rng = random.Random(args.seed)
    plain = [rng.randrange(1 << args.width) for _ in range(args.count)]

    t0 = time.perf_counter()
    ctx = zelkfhe.Context(args.set)
    sk, pk, bsk = ctx.keygen()
    encrypted = [pk.encrypt_uint(v, args.width) for v in plain]
    t_setup = time.perf_counter() - t0

    results = server(encrypted, args.threshold)  # recorded only
    info = zelkfhe.evaluate(*results, threads=args.threads, key=bsk)
    total, mean, top, above = (sk.decrypt(r) for r in results)

    want = (sum(plain), sum(plain) // len(plain), max(plain), sum(v > args.threshold for v in plain))
    print("salaries:  %d of %d bits (parameter set %d; keys and encryption %.2f s)"
          % (args.count, args.width, args.set, t_setup))
    print("total %d, mean %d, maximum %d, above %d: %d" % (total, mean, top, args.threshold, above))
    print("run:       %d bootstraps, depth %d, %.2f s wall on %s threads"
          % (info.bootstraps, info.depth, info.seconds, args.threads or "all"))
    ok = (total, mean, top, above) == want
    print("check against plain Python:", "ok" if ok else "MISMATCH (expected %r)" % (want,))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
