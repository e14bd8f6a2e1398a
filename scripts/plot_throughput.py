#!/usr/bin/env python3
"""Draws gates per second against threads for each parameter set, from the
JSON output of bench_gates' throughput curve, with Debian's gnuplot:

    ./build/bench_gates --benchmark_filter='AND/ThroughputCurve' \\
        --benchmark_format=json > curve.json
    scripts/plot_throughput.py curve.json docs/throughput.png

Each set gets its measured all-thread rate (points and line) and, dashed, the
single-thread rate of the same runs times the thread count (perfect scaling).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(sys.argv) != 2 else sys.stdout)
        sys.exit(0 if len(sys.argv) == 2 else 2)
    src, dst = sys.argv[1], sys.argv[2]
    if shutil.which("gnuplot") is None:
        sys.exit("plot_throughput: gnuplot not found (apt-get install gnuplot-nox)")
    with open(src) as f:
        doc = json.load(f)
    curves = {}
    for b in doc.get("benchmarks", []):
        m = re.match(r"([^/]+)/AND/ThroughputCurve/(\d+)", b.get("name", ""))
        if not m or "allT_gates_per_s" not in b:
            continue
        curves.setdefault(m.group(1), []).append(
            (int(b["threads"]), float(b["allT_gates_per_s"]), float(b["1T_gates_per_s"])))
    if not curves:
        sys.exit("plot_throughput: no AND/ThroughputCurve results in " + src)
    with tempfile.TemporaryDirectory() as tmp:
        plots = []
        for i, (name, pts) in enumerate(sorted(curves.items())):
            pts.sort()
            data = os.path.join(tmp, "%d.dat" % i)
            with open(data, "w") as f:
                for t, allr, one in pts:
                    f.write("%d %.3f %.3f\n" % (t, allr, one * t))
            plots.append("'%s' using 1:2 with linespoints lw 2 pt 7 title '%s'" % (data, name))
            plots.append("'%s' using 1:3 with lines dt 2 lc %d notitle" % (data, i + 1))
        script = "\n".join([
            "set terminal pngcairo size 800,500 enhanced font ',11'" if _has_cairo() else
            "set terminal png size 800,500",
            "set output '%s'" % dst.replace("'", ""),
            "set xlabel 'threads'", "set ylabel 'bootstrapped ANDs per second'",
            "set key left top", "set grid", "set xrange [0:*]", "set yrange [0:*]",
            "set title 'AND throughput, one bootstrap key shared by all threads (dashed: threads x single-thread rate)'",
            "plot " + ", ".join(plots), ""])
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print("wrote " + dst)


def _has_cairo():
    out = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
    return "pngcairo" in (out.stdout + out.stderr)


if __name__ == "__main__":
    main()
