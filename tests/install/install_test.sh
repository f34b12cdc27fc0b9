#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the programs with their FFmpeg
# side-car and imaging module in a versioned folder, the program folder's link
# naming it (also over a real folder that an install from before versioned
# folders left there), the link on the PATH, a valid desktop entry and the
# icons; the installed program starts and finds its side-car and module; a
# launcher copied over the window program is refused at once. The prefix holds
# what a desktop entry must quote (a space, CJK, ", `, $ and '), and GLib
# runs the installed program from the entry by its exact path; so it does
# under a prefix with a %, staged with DESTDIR as a package is.
#   install_test.sh <build dir>
set -euo pipefail
BUILD=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
PREFIX="$WORK/My Apps/创作 工坊 \"q\" \`x\` \$HOME it's"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")

# check_entry <prefix>: the desktop entry validates without a word; GLib
# loads it and runs the program through the program folder's link, by
# exactly that path and with no arguments (a stand-in in the program's place
# tells how it was run).
check_entry() {
  local entry="$1/share/applications/com.qelvo.studio.desktop" program="$1/$libdir/qelvo/qelvo" said
  said=$(desktop-file-validate "$entry" 2>&1) && [ -z "$said" ] ||
    fail "the desktop entry under $1 does not validate: $said"
  local real
  real=$(readlink -f "$program")
  mv "$real" "$WORK/program"
  cat >"$real" <<'SH'
#!/bin/sh
printf '%s\n%s\n' "$0" "$#" >"$RAN.part" && mv "$RAN.part" "$RAN"
SH
  chmod 755 "$real"
  rm -f "$WORK/ran"
  RAN="$WORK/ran" gio launch "$entry" || fail "GLib does not load the desktop entry: $(grep '^Exec=' "$entry")"
  for _ in $(seq 600); do
    [ -e "$WORK/ran" ] && break
    sleep 0.1
  done
  mv "$WORK/program" "$real"
  [ -e "$WORK/ran" ] || fail "GLib did not run the program: $(grep '^Exec=' "$entry")"
  [ "$(cat "$WORK/ran")" = "$program"$'\n'0 ] ||
    fail "GLib ran $(cat "$WORK/ran") from $(grep '^Exec=' "$entry")"
}

# What an install from before versioned folders left: the programs in a real
# folder where the link goes.
mkdir -p "$PREFIX/$libdir/qelvo" && echo "old program" >"$PREFIX/$libdir/qelvo/qelvo"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
entry="$PREFIX/share/applications/com.qelvo.studio.desktop"
check_entry "$PREFIX"
program="$PREFIX/$libdir/qelvo/qelvo"
[ -x "$program" ] || fail "$program is not the installed program"
[ "$(readlink -f "$program")" = "$(readlink -f "$PREFIX/bin/qelvo")" ] ||
  fail "bin/qelvo does not lead to the installed program"
# Both go through the program folder's link, which names the versioned folder.
link=$(dirname "$program")
[ -L "$link" ] || fail "$link is not a link"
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
grep -qxF "module: $module" <<<"$probe" || fail "another module was opened: $probe"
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

# A prefix with a %, staged with DESTDIR and then moved into place: the entry
# names the prefix, never the staging folder.
staged="$WORK/50% off/%f %% it's \$x \"q\" \`y\`"
DESTDIR="$WORK/stage" cmake --install "$BUILD" --prefix "$staged" >/dev/null
mkdir -p "$(dirname "$staged")"
mv "$WORK/stage$staged" "$staged"
! grep -qF "$WORK/stage" "$staged/share/applications/com.qelvo.studio.desktop" ||
  fail "the desktop entry names the staging folder: $(grep '^Exec=' "$staged/share/applications/com.qelvo.studio.desktop")"
check_entry "$staged"
echo "install test passed"
