#!/usr/bin/env bash
# Whole-process start-up of the front-ends that never open a window, against
# the window program running the same command line (it links GTK and
# WebKitGTK, as every front-end did before they were split). Measured in the
# same run, alternating A B A B: `invoke ping` to its exit, `--version`, and
# `serve` until it prints QELVO_READY. Prints the median wall time of each and
# the median of the pairwise ratios. Target: invoke ping <= 60 ms.
# A reference program (an earlier build of `qelvo`, copied aside) joins the
# rotation when given, A B C A B C, with its own column and ratio. Pinned to
# one core: `taskset -c 3 bench/startup.sh ...`.
#
# usage: bench/startup.sh [build-dir] [runs] [reference-program]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
RUNS=${2:-10}
REFERENCE=${3:-}
cmake --build "$BUILD" --target qelvo qelvo_window >/dev/null

DATA=$(mktemp -d "${TMPDIR:-/tmp}/qelvo-bench-startup.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
"$BUILD/qelvo" invoke ping --data-dir "$DATA" >/dev/null  # migrations and seed, once

python3 - "$BUILD" "$DATA" "$RUNS" "$REFERENCE" <<'PY'
import statistics, subprocess, sys, time
build, data, runs, reference = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def to_exit(program, args):
    start = time.perf_counter()
    subprocess.run([program, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start

def to_ready(program, args):
    start = time.perf_counter()
    p = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline()
    elapsed = time.perf_counter() - start
    p.terminate()
    p.wait()
    if not line.startswith(b"QELVO_READY "):
        sys.exit("serve did not report ready")
    return elapsed

cases = [
    ("invoke ping", to_exit, ["invoke", "ping", "--data-dir", data]),
    ("--version", to_exit, ["--version"]),
    ("serve ready", to_ready, ["serve", "--port", "0", "--data-dir", data]),
]
programs = [f"{build}/qelvo", f"{build}/qelvo-window"] + ([reference] if reference else [])
header = f"{'command':<12} {'qelvo ms':>9} {'with GTK ms':>12} {'ratio':>6}"
if reference:
    header += f" {'reference ms':>13} {'ratio':>6}"
print(header)
for name, measure, args in cases:
    times = [[] for _ in programs]
    for p in programs:
        measure(p, args)  # warm-up
    for _ in range(runs):
        for t, p in zip(times, programs):
            t.append(measure(p, args))
    median = lambda xs: statistics.median(xs) * 1000
    ratio = lambda i: statistics.median(x / y for x, y in zip(times[0], times[i]))
    line = f"{name:<12} {median(times[0]):9.1f} {median(times[1]):12.1f} {ratio(1):6.2f}"
    if reference:
        line += f" {median(times[2]):13.1f} {ratio(2):6.2f}"
    print(line)
PY
