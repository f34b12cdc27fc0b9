#!/usr/bin/env bash
# Load on a served studio's bridge, with the fake outside services:
#   get_job latency (p50/p99/max) from one client on an idle server (the
#   reference), then while 200 clients make mixed calls and 4 batch jobs run,
#   then while 100 model tests wait on a slow service and 4 jobs run; and the
#   server's resident memory before, during and after a burst of strip exports.
# Targets: quick commands within 50 ms at p99 under both loads; memory back
# within 50 MB of idle after the mixed and slow-call phases and after the
# exports. CI machines have two cores: to see the server there, pin it with
#   QELVO_PIN="0,1" bench/load.sh       (the server runs under taskset -c 0,1)
#
# usage: bench/load.sh [build-dir] [exports] [seconds per window]
#        QELVO_BINARY=/path/to/qelvo bench/load.sh ...   (another build's server)
#
# The pool under many callers, this build against a reference build of
# `qelvo` in the same run (see `pool` in bench/load_bench.cpp): list_shots
# throughput from 1 to 300 clients, and a 30-shot placeholder batch alone and
# beside 50 clients. Run once on all processors, then with the bench and
# both servers pinned to two of them (taskset -c 0,1), as on a CI machine.
# Targets: calls/s at 50 clients at least those at 1 client; the batch
# beside the clients ends in about its own time.
#
# usage: bench/load.sh --pool <reference qelvo> [build-dir] [seconds per row]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--pool" ]; then
  REFERENCE=${2:?usage: bench/load.sh --pool <reference qelvo> [build-dir] [seconds per row]}
  BUILD=${3:-$ROOT/build}
  ROW_SECONDS=${4:-5}
  cmake --build "$BUILD" --target qelvo qelvo_bench_load >/dev/null
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "== all processors"
  "$BUILD/qelvo_bench_load" pool "$ROW_SECONDS" "reference=$REFERENCE" "this=$BUILD/qelvo"
  echo
  echo "== pinned to processors 0,1 (bench and servers)"
  taskset -c 0,1 "$BUILD/qelvo_bench_load" pool "$ROW_SECONDS" \
      "reference=$REFERENCE" "this=$BUILD/qelvo"
  exit 0
fi
BUILD=${1:-$ROOT/build}
EXPORTS=${2:-1000}
SECONDS_PER_WINDOW=${3:-8}
cmake --build "$BUILD" --target qelvo qelvo_fake_services qelvo_bench_load >/dev/null
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
SERVER=${QELVO_BINARY:-$BUILD/qelvo}
if [ -n "${QELVO_PIN:-}" ]; then
  # taskset execs the server in place, so the benchmark still watches its pid.
  PINNED=$(mktemp)
  trap 'rm -f "$PINNED"' EXIT
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$QELVO_PIN" "$SERVER" > "$PINNED"
  chmod +x "$PINNED"
  SERVER=$PINNED
  echo "server pinned to processors $QELVO_PIN"
fi
"$BUILD/qelvo_bench_load" "$SERVER" "$BUILD/qelvo_fake_services" \
    "$EXPORTS" "$SECONDS_PER_WINDOW"
