#!/usr/bin/env bash
# Video composition against the bare ffmpeg run it makes: the compose_video
# job's whole time (command, checks, frames, lists, subtitles, font, ffmpeg,
# storing the clip) on a 12-shot, 48 s project with 1920 x 1080 images,
# against ffmpeg alone with the same arguments on a prepared work folder.
# Runs alternate (A B A B ...) so a drifting machine hits both alike; quote
# the medians of the pairwise ratios. Target: wall ratio <= 1.10. On a busy
# machine the CPU ratio (user + system) is the steadier of the two.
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

measure() {  # prints "wall cpu" in seconds for one run of the command
    /usr/bin/time -f "%e %U %S" -o "$WORK/time" "$@" </dev/null >/dev/null 2>&1
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$WORK/time"
}
job() { measure "$BUILD/qelvo_bench_compose" compose "$WORK"; }
bare() { measure "$BUILD/ffmpeg" "${ARGS[@]}"; }

job >/dev/null  # warm-up runs, not counted
bare >/dev/null
for ((i = 0; i < PAIRS; i++)); do
    echo "$(job) $(bare)"
done | awk '
    function median(a, n,   i, j, t) {
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n++; jw[n] = $1; jc[n] = $2; bw[n] = $3; bc[n] = $4; rw[n] = $1 / $3; rc[n] = $2 / $4 }
    END {
        printf "compose job  wall %.2f s  cpu %.2f s  (medians of %d)\n", median(jw, n), median(jc, n), n
        printf "bare ffmpeg  wall %.2f s  cpu %.2f s\n", median(bw, n), median(bc, n)
        printf "ratio        wall %.3f  cpu %.3f  (medians of the pairwise ratios; target wall <= 1.10)\n", median(rw, n), median(rc, n)
    }'
