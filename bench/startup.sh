#!/usr/bin/env bash
# Whole-process start-up of the front-ends that never open a window, against
# the window program running the same command line (it links GTK and
# WebKitGTK, as every front-end did before they were split). Measured in the
# same run, alternating A B A B: `invoke ping` to its exit, `--version`, and
# `serve` until it prints QELVO_READY. Prints the median wall time of each and
# the median of the pairwise ratios. Target: invoke ping <= 60 ms.
#
# usage: bench/startup.sh [build-dir] [runs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
RUNS=${2:-10}
cmake --build "$BUILD" --target qelvo qelvo_window >/dev/null

DATA=$(mktemp -d "${TMPDIR:-/tmp}/qelvo-bench-startup.XXXXXX")
trap 'rm -rf "$DATA"' EXIT
"$BUILD/qelvo" invoke ping --data-dir "$DATA" >/dev/null  # migrations and seed, once

python3 - "$BUILD" "$DATA" "$RUNS" <<'PY'
import statistics, subprocess, sys, time
build, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])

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
print(f"{'command':<12} {'qelvo ms':>9} {'with GTK ms':>12} {'ratio':>6}")
for name, measure, args in cases:
    a, b, ratios = [], [], []
    measure(f"{build}/qelvo", args)  # warm-up
    measure(f"{build}/qelvo-window", args)
    for _ in range(runs):
        x = measure(f"{build}/qelvo", args)
        y = measure(f"{build}/qelvo-window", args)
        a.append(x); b.append(y); ratios.append(x / y)
    print(f"{name:<12} {statistics.median(a)*1000:9.1f} {statistics.median(b)*1000:12.1f} "
          f"{statistics.median(ratios):6.2f}")
PY
