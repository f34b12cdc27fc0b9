#!/usr/bin/env bash
# The desktop window under Xvfb with its own D-Bus session: one window "main"
# titled "QELVO 创作工坊", 800 x 600, carrying the 32 x 32 icon; a second
# start while it is open leaves that one window and exits 0.
#   window_test.sh <qelvo binary>
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  status=0
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inside "$@" 2>&1 |
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2 || status=$?
  exit "$status"
fi
QELVO=$2
DATA=$(mktemp -d)
trap 'kill "$FIRST" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$DATA"' EXIT
TITLE='"QELVO 创作工坊"'

windows() { xwininfo -root -tree | grep -F "$TITLE" || true; }
fail() { echo "FAIL: $*" >&2; exit 1; }

"$QELVO" --data-dir "$DATA" --port 0 &
FIRST=$!
for _ in $(seq 1 150); do [ -n "$(windows)" ] && break; sleep 0.2; done
[ "$(windows | wc -l)" -eq 1 ] || fail "expected one window, got: $(windows)"
id=$(windows | awk '{print $1}')
xwininfo -id "$id" | grep -q 'Width: 800' || fail "width is not 800"
xwininfo -id "$id" | grep -q 'Height: 600' || fail "height is not 600"
xprop -id "$id" _NET_WM_ICON | grep -q 'Icon (32 x 32)' || fail "the window has no 32 x 32 icon"

second_status=0
timeout 60 "$QELVO" --data-dir "$DATA" --port 0 2>"$DATA/second.err" || second_status=$?
[ "$second_status" -eq 0 ] || fail "the second start exited $second_status: $(cat "$DATA/second.err")"
sleep 0.5
[ "$(windows | wc -l)" -eq 1 ] || fail "expected still one window, got: $(windows)"
kill -0 "$FIRST" || fail "the first instance ended"
echo "window test passed"
