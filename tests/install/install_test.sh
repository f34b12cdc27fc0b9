#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the program with its FFmpeg
# side-car and imaging module, the link on the PATH, a valid desktop entry and
# the icons; the installed program starts and finds its side-car and module.
#   install_test.sh <build dir>
set -euo pipefail
BUILD=$1
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
entry="$PREFIX/share/applications/com.qelvo.studio.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
program=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$program" ] || fail "Exec=$program is not the installed program"
[ "$(dirname "$program")" = "$(dirname "$(readlink -f "$PREFIX/bin/qelvo")")" ] ||
  fail "bin/qelvo does not lead to the installed program"
[ -x "$(dirname "$program")/ffmpeg" ] || fail "no FFmpeg side-car beside the program"
"$(dirname "$program")/ffmpeg" -version >/dev/null || fail "the side-car does not run"
# The installed module, opened as the program opens it (the probe program
# reports the module it drew with).
module="$(dirname "$program")/qelvo-imaging.so"
[ -f "$module" ] || fail "no imaging module beside the program"
cp "$BUILD/qelvo_imaging_probe" "$(dirname "$program")/"
probe=$("$(dirname "$program")/qelvo_imaging_probe")
rm "$(dirname "$program")/qelvo_imaging_probe"
grep -qx 'round trip: ok' <<<"$probe" || fail "the installed module does not draw: $probe"
grep -qx "module: $module" <<<"$probe" || fail "another module was opened: $probe"
for size in 32 128 256; do
  icon="$PREFIX/share/icons/hicolor/${size}x${size}/apps/com.qelvo.studio.png"
  [ -f "$icon" ] || fail "no ${size}px icon"
  [ "$(vipsheader -f width "$icon")x$(vipsheader -f height "$icon")" = "${size}x${size}" ] ||
    fail "the ${size}px icon has another size"
done
grep -qx 'Icon=com.qelvo.studio' "$entry" || fail "the entry names another icon"

[ "$("$PREFIX/bin/qelvo" --version)" = "qelvo 1.0.0" ] || fail "the installed program's version"
reply=$("$PREFIX/bin/qelvo" invoke ping_db --data-dir "$PREFIX/data")
[ "$reply" = 1 ] || fail "the installed program does not start: $reply"
echo "install test passed"
