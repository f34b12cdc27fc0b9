#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the programs with their FFmpeg
# side-car and imaging module in a versioned folder, the program folder's link
# naming it (also over a real folder that an install from before versioned
# folders left there), the link on the PATH, a valid desktop entry and the
# icons; the installed program starts and finds its side-car and module; a
# launcher copied over the window program is refused at once.
#   install_test.sh <build dir>
set -euo pipefail
BUILD=$1
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What an install from before versioned folders left: the programs in a real
# folder where the link goes.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
mkdir -p "$PREFIX/$libdir/qelvo" && echo "old program" >"$PREFIX/$libdir/qelvo/qelvo"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
entry="$PREFIX/share/applications/com.qelvo.studio.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
program=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$program" ] || fail "Exec=$program is not the installed program"
[ "$(readlink -f "$program")" = "$(readlink -f "$PREFIX/bin/qelvo")" ] ||
  fail "bin/qelvo does not lead to the installed program"
# Both go through the program folder's link, which names the versioned folder.
link=$(dirname "$program")
[ -L "$link" ] && [ "$(basename "$link")" = qelvo ] || fail "Exec=$program does not go through the link"
version=$("$program" --version | cut -d' ' -f2)
[ "$(readlink "$link")" = "qelvo-$version" ] || fail "the link names $(readlink "$link")"
[ "$(readlink "$PREFIX/bin/qelvo")" = "../${link#"$PREFIX/"}/qelvo" ] ||
  fail "bin/qelvo is $(readlink "$PREFIX/bin/qelvo")"
[ "$(ls -A "$(dirname "$link")" | tr '\n' ' ')" = ".qelvo-lock qelvo qelvo-$version " ] ||
  fail "beside the program folder: $(ls -A "$(dirname "$link")")"
[ -x "$(dirname "$program")/ffmpeg" ] || fail "no FFmpeg side-car beside the program"
"$(dirname "$program")/ffmpeg" -version >/dev/null || fail "the side-car does not run"
# The installed module, opened as the program opens it (the probe program
# reports the module it drew with).
module="$(readlink -f "$(dirname "$program")")/qelvo-imaging.so"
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

# The launcher copied over the window program: it would start itself without
# end. It names the file and stops.
cp "$link/qelvo" "$link/qelvo-window"
status=0
said=$(timeout 60 "$PREFIX/bin/qelvo" --data-dir "$PREFIX/data" 2>&1 >/dev/null) || status=$?
[ "$status" = 1 ] || fail "a launcher in the window program's place: exit $status"
grep -qF "$(readlink -f "$link")/qelvo-window is the launcher" <<<"$said" ||
  fail "the refusal does not name the file: $said"
echo "install test passed"
