#!/usr/bin/env bash
# The comic strip (single column of 40 panels of 2048 x 2048, scaled to 800
# wide, 12 px gaps) against the same work done by public tools:
#   vips      each panel shrunk with `vips resize --kernel lanczos3`, then
#             `vips arrayjoin` of the results into one PNG;
#   arrayjoin `vips arrayjoin` alone, of panels scaled beforehand (untimed);
#   magick    ImageMagick's `convert … -resize 800x -append`.
# Runs alternate (A B A B ...) so a drifting machine hits both alike; quote
# the median of the pairwise ratios. Peak memory is /usr/bin/time's maximum
# resident set size of the largest process.
#
# usage: bench/strip.sh [build-dir] [pairs] [panel-dir]
#        bench/strip.sh prepare <panel-dir>        (make the panels only)
#        bench/strip.sh vips|arrayjoin|magick <panel-dir> <out.png>
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SCALE=0.390625  # 800 / 2048

prepare() {  # 40 panels of smooth colour fields with fine grain, made once
    local dir=$1 n t
    mkdir -p "$dir"
    for n in $(seq -w 1 40); do
        [ -f "$dir/panel$n.png" ] && continue
        t=$(mktemp -d)
        for c in 0 1 2; do
            vips gaussnoise "$t/$c.v" 256 256 --sigma 70 --mean 128 --seed $((10#$n * 3 + c))
        done
        vips bandjoin "$t/0.v $t/1.v $t/2.v" "$t/c.v"
        vips resize "$t/c.v" "$t/big.v" 8 --kernel cubic
        vips gaussnoise "$t/grain.v" 2048 2048 --sigma 1.2 --mean 0 --seed $((10#$n + 1000))
        vips add "$t/big.v" "$t/grain.v" "$t/sum.v"
        vips cast "$t/sum.v" "$t/u.v" uchar
        vips copy "$t/u.v" "$t/rgb.v" --interpretation srgb
        vips pngsave "$t/rgb.v" "$dir/panel$n.png" --filter all
        rm -rf "$t"
    done
    mkdir -p "$dir/scaled"
    for n in $(seq -w 1 40); do
        [ -f "$dir/scaled/panel$n.png" ] ||
            vips resize "$dir/panel$n.png" "$dir/scaled/panel$n.png" $SCALE --kernel lanczos3
    done
}

vips_ref() {  # scale each panel, then join them
    local dir=$1 out=$2 t p
    t=$(mktemp -d)
    for p in "$dir"/panel*.png; do
        # Uncompressed TIFF between the steps: arrayjoin of .v files crashes
        # in libvips 8.14.
        vips resize "$p" "$t/$(basename "$p" .png).tif" $SCALE --kernel lanczos3
    done
    vips arrayjoin "$(ls "$t"/*.tif | tr '\n' ' ')" "$out" --across 1 --shim 12 \
        --background "255 255 255"
    rm -rf "$t"
}

arrayjoin_ref() {
    local dir=$1 out=$2
    vips arrayjoin "$(ls "$dir"/scaled/panel*.png | tr '\n' ' ')" "$out" --across 1 --shim 12 \
        --background "255 255 255"
}

magick_ref() {
    local dir=$1 out=$2 convert policy
    convert=$(command -v convert-im6.q16 || command -v convert)
    # Debian's policy caps the pixel cache at 256 MiB and 16K rows, which
    # this strip exceeds; a policy of our own lifts the caps for this run.
    policy=$(mktemp -d)
    cat >"$policy/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
XML
    MAGICK_CONFIGURE_PATH=$policy "$convert" "$dir"/panel*.png -resize 800x -append "$out"
    rm -rf "$policy"
}

case "${1:-}" in
    prepare) prepare "$2"; exit 0 ;;
    vips) vips_ref "$2" "$3"; exit 0 ;;
    arrayjoin) arrayjoin_ref "$2" "$3"; exit 0 ;;
    magick) magick_ref "$2" "$3"; exit 0 ;;
esac

BUILD=${1:-$ROOT/build}
PAIRS=${2:-3}
PANELS=${3:-${TMPDIR:-/tmp}/qelvo-bench-strip-panels}
cmake --build "$BUILD" --target qelvo_bench_strip >/dev/null
prepare "$PANELS"
OUT=$(mktemp -d "${TMPDIR:-/tmp}/qelvo-bench-strip.XXXXXX")
trap 'rm -rf "$OUT"' EXIT

run() {  # prints "seconds peak-kB" of one command
    /usr/bin/time -f "%e %M" -o "$OUT/time" "$@" </dev/null >/dev/null 2>&1
    cat "$OUT/time"
}
ours() { run "$BUILD/qelvo_bench_strip" strip "$OUT/ours.png" "$PANELS"/panel*.png; }
ref() { run "$0" "$1" "$PANELS" "$OUT/ref.png"; }

for name in vips arrayjoin magick; do
    ours >/dev/null
    ref "$name" >/dev/null
    a=() b=()
    for ((i = 0; i < PAIRS; i++)); do
        a+=("$(ours)")
        b+=("$(ref "$name")")
    done
    python3 - "$name" "$(printf '%s,' "${a[@]}")" "$(printf '%s,' "${b[@]}")" <<'PY'
import statistics, sys
name = sys.argv[1]
ours = [tuple(map(float, x.split())) for x in sys.argv[2].split(",") if x]
ref = [tuple(map(float, x.split())) for x in sys.argv[3].split(",") if x]
ratio = [a[0] / b[0] for a, b in zip(ours, ref)]
med = lambda xs: statistics.median(xs)
print(f"{name:9}  ours {med([a[0] for a in ours]):6.2f} s {med([a[1] for a in ours]) / 1024:6.0f} MB"
      f"   ref {med([b[0] for b in ref]):6.2f} s {med([b[1] for b in ref]) / 1024:6.0f} MB"
      f"   time ratio median {med(ratio):.2f} ({min(ratio):.2f} .. {max(ratio):.2f})")
PY
done
