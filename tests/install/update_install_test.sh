#!/usr/bin/env bash
# An update in the installed tree, as a user gets it: `cmake --install` into a
# temporary prefix, with the window's bridge standing in for the window
# program (no window can open here); a release archive of the next version
# made and signed as the README says; the local HTTPS update service; the
# studio started through bin/qelvo, and the update's three calls made as the
# window's page makes them.
#   update_install_test.sh <build dir> <installed version> <next version>
set -euo pipefail
BUILD=$1
OLD=$2
NEW=$3
WORK=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/stderr" ] && sed 's/^/  studio: /' "$WORK/stderr" >&2
  exit 1
}

# --- the installed tree, kept pristine; each case works on a copy -------------
# (Stripped, as a release is installed: the programs are a fifth the size.)
cmake --install "$BUILD" --prefix "$WORK/pristine" --strip >/dev/null
pristine_folder=$(dirname "$(readlink -f "$WORK/pristine/bin/qelvo")")
[ "$(basename "$pristine_folder")" = "qelvo-$OLD" ] || fail "bin/qelvo does not lead into qelvo-$OLD"
strip -o "$pristine_folder/qelvo-window" "$BUILD/qelvo_window_bridge"
libdir_rel=${pristine_folder#"$WORK/pristine/"}
libdir_rel=$(dirname "$libdir_rel")

# --- the release: the next version's programs, the module, the side-car link --
release="$WORK/release"
mkdir "$release"
for program in qelvo qelvo-window; do strip -o "$release/$program" "$BUILD/next-release/$program"; done
cp "$pristine_folder/qelvo-imaging.so" "$release/"
[ -L "$pristine_folder/ffmpeg" ] && ln -s "$(readlink "$pristine_folder/ffmpeg")" "$release/ffmpeg"
minisign -G -W -p "$WORK/release.pub" -s "$WORK/release.key" >/dev/null
KEY=$(base64 -w0 "$WORK/release.pub")
# archive <folder> <archive> [tar options…]: made and signed as a release is.
archive() {
  local folder=$1 out=$2
  shift 2
  tar -C "$folder" --owner=0 --group=0 --numeric-owner -czf "$out" "$@" .
  minisign -S -s "$WORK/release.key" -m "$out" -t "qelvo $NEW" >/dev/null
}
archive "$release" "$WORK/good.tar.gz"

# --- the update service -------------------------------------------------------
mkdir "$WORK/update"
"$BUILD/qelvo_fake_update" --dir "$WORK/update" >"$WORK/fake.out" &
pids+=($!)
for _ in $(seq 200); do grep -q '^FAKE_UPDATE_READY ' "$WORK/fake.out" && break; sleep 0.05; done
read -r _ ENDPOINT CA <"$WORK/fake.out" || fail "the update service did not start"
ORIGIN=${ENDPOINT%/api/v1/app/latest}
# offer <archive> [signature file]: the manifest offers it as version $NEW.
offer() {
  cp "$1" "$WORK/update/artifact"
  printf '{"version":"%s","notes":"","platforms":{"linux-%s":{"archive":"%s/files/qelvo","signature":"%s"}}}' \
    "$NEW" "$(uname -m)" "$ORIGIN" "$(base64 -w0 "${2:-$1.minisig}")" >"$WORK/update/manifest.json"
}

# --- the studio ----------------------------------------------------------------
# start_studio <prefix>: bin/qelvo, which starts the window program; its
# output goes to $WORK/out, and STUDIO is its pid (a restart keeps it).
start_studio() {
  : >"$WORK/out"
  : >"$WORK/stderr"
  QELVO_UPDATE_URL=$ENDPOINT QELVO_TEST_UPDATE_CA=$CA QELVO_TEST_UPDATE_KEY=$KEY \
    "$1/bin/qelvo" --data-dir "$WORK/data" >"$WORK/out" 2>"$WORK/stderr" &
  STUDIO=$!
  pids+=("$STUDIO")
}
# await <word> <nth>: the nth line of the studio's output starting with <word>.
await() {
  local line
  for _ in $(seq 400); do
    line=$(grep "^$1 " "$WORK/out" | sed -n "${2}p" || true)
    [ -n "$line" ] && { echo "${line#"$1 "}"; return 0; }
    kill -0 "$STUDIO" 2>/dev/null || break
    sleep 0.05
  done
  fail "the studio printed no $1 line ($2)"
}
# connect <window address>: the calls go where the window's page sends them.
connect() {
  BASE=${1%%/\?*}
  local token=${1#*token=} shell=${1#*shell=}
  COOKIE="qelvo_token=${token%%&*}; qelvo_shell=${shell%%&*}"
}
# call <command, percent-encoded> <json>: prints the status and the body.
call() {
  curl -sS -o "$WORK/body" -w '%{http_code}' -H "Cookie: $COOKIE" -H 'Content-Type: application/json' \
    --data "$2" "$BASE/ipc/$1" || true
  echo " $(cat "$WORK/body" 2>/dev/null)"
}
check_update() {
  local reply
  reply=$(call 'plugin%3Aupdater%7Ccheck' '{}')
  RID=$(grep -o '"rid":[0-9]*' <<<"$reply" | cut -d: -f2 || true)
  [ -n "$RID" ] || fail "no update offered: $reply"
}
download_and_install() { call 'plugin%3Aupdater%7Cdownload_and_install' "{\"rid\":$RID,\"onEvent\":\"__CHANNEL__:1\"}"; }
stop_studio() {
  kill "$STUDIO" 2>/dev/null || true
  wait "$STUDIO" 2>/dev/null || true
}
# expect_whole <prefix> <version>: bin/qelvo tells the version, the link
# names its folder and nothing else lies beside it, and the studio starts
# and answers with that version.
expect_whole() {
  local prefix=$1 version=$2 libdir="$1/$libdir_rel"
  [ "$("$prefix/bin/qelvo" --version)" = "qelvo $version" ] || fail "bin/qelvo is not version $version"
  start_studio "$prefix"
  connect "$(await QELVO_READY 1)"
  [ "$(call 'plugin%3Aapp%7Cversion' '{}')" = "200 \"$version\"" ] || fail "the window program is not version $version"
  stop_studio
  [ "$(readlink "$libdir/qelvo")" = "qelvo-$version" ] || fail "the link does not name qelvo-$version"
  [ "$(ls -A "$libdir")" = "$(printf 'qelvo\nqelvo-%s' "$version")" ] ||
    fail "beside the program folder: $(ls -A "$libdir" | tr '\n' ' ')"
}
# listing <folder>: every entry with its kind, link target, mode and digest.
listing() {
  (cd "$1" && find . -printf '%p %y %l %m\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
# A copy of the pristine tree, its files hard links (an install never writes
# into a file it did not make).
fresh_prefix() {
  rm -rf "$WORK/prefix" "$WORK/data"
  cp -al "$WORK/pristine" "$WORK/prefix"
}

# --- a good release: installed, restarted, every program the new one ------------
fresh_prefix
offer "$WORK/good.tar.gz"
start_studio "$WORK/prefix"
connect "$(await QELVO_READY 1)"
check_update
[ "$(download_and_install)" = "200 null" ] || fail "the install failed: $(cat "$WORK/body")"
call 'plugin%3Aprocess%7Crestart' '{}' >/dev/null
connect "$(await QELVO_READY 2)"
[ "$(call 'plugin%3Aapp%7Cversion' '{}')" = "200 \"$NEW\"" ] || fail "the restarted window program is not $NEW"
libdir="$WORK/prefix/$libdir_rel"
[ "$(readlink -f "/proc/$STUDIO/exe")" = "$libdir/qelvo-$NEW/qelvo-window" ] ||
  fail "the restarted studio runs $(readlink -f "/proc/$STUDIO/exe")"
for program in qelvo qelvo-window qelvo-imaging.so; do
  cmp -s "$release/$program" "$libdir/qelvo/$program" || fail "$program is not the release's"
done
[ "$(readlink "$libdir/qelvo/ffmpeg")" = "$(readlink "$pristine_folder/ffmpeg")" ] || fail "the side-car link changed"
stop_studio
expect_whole "$WORK/prefix" "$NEW"
echo "a release installs and restarts: ok"

# --- bad releases leave the old studio whole and starting -----------------------
cut_size=$(($(stat -c %s "$WORK/good.tar.gz") / 2))
head -c "$cut_size" "$WORK/good.tar.gz" >"$WORK/truncated.tar.gz"
minisign -S -s "$WORK/release.key" -m "$WORK/truncated.tar.gz" -t "qelvo $NEW" >/dev/null
echo "other bytes" >"$WORK/other"
minisign -S -s "$WORK/release.key" -m "$WORK/other" >/dev/null
echo payload >"$release/escaped"
archive "$release" "$WORK/dotdot.tar.gz" --transform 's,^\./escaped$,../escaped,'
rm "$release/escaped"
cases=(
  "bad signature|$WORK/good.tar.gz|$WORK/other.minisig|signature"
  "truncated archive|$WORK/truncated.tar.gz||cut short"
  "entry with ../|$WORK/dotdot.tar.gz||leads out"
)
# One studio takes the three in turn: after each the installed tree is
# exactly as installed; then it starts afresh as before.
fresh_prefix
before=$(listing "$WORK/prefix")
start_studio "$WORK/prefix"
connect "$(await QELVO_READY 1)"
for entry in "${cases[@]}"; do
  IFS='|' read -r what file signature reason <<<"$entry"
  offer "$file" "$signature"
  check_update
  reply=$(download_and_install)
  [[ $reply == "400 "*"$reason"* ]] || fail "$what: $reply"
  [ "$(listing "$WORK/prefix")" = "$before" ] || fail "$what changed the installed tree"
  echo "$what: refused, the installed tree unchanged: ok"
done
stop_studio
expect_whole "$WORK/prefix" "$OLD"

# --- killed at each step of an install: the old or the new studio, whole -------
# Half-way through the unpacking (a hidden fresh folder), with the new folder
# named but the link not yet switched, and with the link switched but the old
# folder still there.
offer "$WORK/good.tar.gz"
for entry in unpacking:$OLD named:$OLD switched:$NEW; do
  step=${entry%%:*} version=${entry#*:}
  fresh_prefix
  QELVO_TEST_UPDATE_PAUSE_AT=$step start_studio "$WORK/prefix"
  connect "$(await QELVO_READY 1)"
  check_update
  download_and_install >/dev/null &
  installing=$!
  pids+=("$installing")
  await QELVO_PAUSED 1 >/dev/null
  kill -9 "$STUDIO"
  wait "$STUDIO" 2>/dev/null || true
  wait "$installing" 2>/dev/null || true
  expect_whole "$WORK/prefix" "$version"
  echo "killed at $step: version $version whole, the next start cleared the rest: ok"
done
echo "update install test passed"
