#!/usr/bin/env bash
# File contents through the bridge: a 20 MiB upload as a JSON array of byte
# values (compact, as JSON.stringify writes it, and as Python's json.dumps
# does: with ", " between elements, and with indent=2) and as a multipart file, the download of a 50 MiB clip as JSON (to
# its last byte, and with node's JSON.parse) and as raw bytes, and the comic
# strip export of 40 panels of 2048 x 2048. Throughput is MB/s of file data,
# timed by curl (see bench/transfer.mjs), also as a ratio to the same client
# against a trivial server in the same run; memory is the server's peak
# resident set during the call over its resident set just before, as a
# multiple of the file's size. Each figure is the median of the runs, with
# the best beside it. For the two cores of a CI machine, pin server and
# client alike: `taskset -c 0,1 bench/transfer.sh`. With
# QELVO_BENCH_UPLOADS_ONLY=1 only the uploads are measured.
#
# usage: bench/transfer.sh [build-dir] [runs] [panel-dir]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
RUNS=${2:-3}
PANELS=${3:-${TMPDIR:-/tmp}/qelvo-bench-strip-panels}
cmake --build "$BUILD" --target qelvo >/dev/null
"$ROOT/bench/strip.sh" prepare "$PANELS"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qelvo-bench-transfer.XXXXXX")
SERVER=
cleanup() {
    [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

TOKEN=bench-transfer
"$BUILD/qelvo" serve --data-dir "$WORK/data" --port 0 --token "$TOKEN" >"$WORK/out" 2>"$WORK/err" &
SERVER=$!
for _ in $(seq 1 300); do
    grep -q QELVO_READY "$WORK/out" 2>/dev/null && break
    sleep 0.1
done
URL=$(sed -n 's/^QELVO_READY \(http:\/\/[^/]*\)\/.*/\1/p' "$WORK/out")
[ -n "$URL" ] || { cat "$WORK/err" >&2; exit 1; }

# The clip: 50 MiB of random bytes under a storage key, and its row.
PROJECT=$(curl -sf -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" \
    -d '{"body":{"name":"片"}}' "$URL/ipc/create_project" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
CLIP_KEY=$(python3 -c 'import uuid; print(uuid.uuid4().hex + ".mp4")')
head -c $((50 * 1024 * 1024)) /dev/urandom >"$WORK/data/storage/$CLIP_KEY"
python3 - "$WORK/data/qelvo.db" "$PROJECT" "$CLIP_KEY" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO video_clips (id, project_id, storage_key, duration, format) "
           "VALUES ('bench-clip', ?, ?, 60.0, 'mp4')", (sys.argv[2], sys.argv[3]))
db.commit()
PY

node "$ROOT/bench/transfer.mjs" "$URL" "$TOKEN" "$SERVER" bench-clip \
    "$WORK/data/storage/$CLIP_KEY" "$PANELS" "$RUNS"
