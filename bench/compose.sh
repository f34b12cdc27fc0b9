#!/usr/bin/env bash
# Video composition against the bare ffmpeg run it makes: the compose_video
# job's whole time (command, checks, frames, lists, subtitles, font, ffmpeg,
# storing the clip) on a 12-shot, 48 s project with 1920 x 1080 images,
# against ffmpeg alone with the same arguments on a prepared work folder.
# Runs alternate (A B A B ...) so a drifting machine hits both alike; the
# figure to quote is the median of the pairwise ratios. Target: <= 1.10.
#
# usage: bench/compose.sh [build-dir] [pairs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
PAIRS=${2:-5}
cmake --build "$BUILD" --target qelvo_bench_compose qelvo >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qelvo-bench-compose.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$BUILD/qelvo_bench_compose" prepare "$WORK"
mapfile -t ARGS <"$WORK/bare/args.txt"

seconds() {  # wall time of a command, in seconds
    local start end
    start=$(date +%s.%N)
    "$@" </dev/null >/dev/null 2>&1
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

# One warm-up of each, not counted.
seconds "$BUILD/qelvo_bench_compose" compose "$WORK" >/dev/null
seconds "$BUILD/ffmpeg" "${ARGS[@]}" >/dev/null

job=() bare=()
for ((i = 0; i < PAIRS; i++)); do
    job+=("$(seconds "$BUILD/qelvo_bench_compose" compose "$WORK")")
    bare+=("$(seconds "$BUILD/ffmpeg" "${ARGS[@]}")")
done

python3 - "${job[*]}" "${bare[*]}" <<'PY'
import statistics, sys
job = [float(x) for x in sys.argv[1].split()]
bare = [float(x) for x in sys.argv[2].split()]
ratios = [a / b for a, b in zip(job, bare)]
print(f"compose job  median {statistics.median(job):.2f} s  ({min(job):.2f} .. {max(job):.2f})")
print(f"bare ffmpeg  median {statistics.median(bare):.2f} s  ({min(bare):.2f} .. {max(bare):.2f})")
print(f"ratio        median {statistics.median(ratios):.3f}  ({min(ratios):.3f} .. {max(ratios):.3f})  target <= 1.10")
PY
