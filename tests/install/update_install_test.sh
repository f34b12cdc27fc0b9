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
for _ in $(seq 2400); do grep -q '^FAKE_UPDATE_READY ' "$WORK/fake.out" && break; sleep 0.05; done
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
  for _ in $(seq 2400); do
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
# names its folder and nothing else lies beside it but the lock and (for the
# version an update made) the update's mark of it, and the studio starts and
# answers with that version.
expect_whole() {
  local prefix=$1 version=$2 libdir="$1/$libdir_rel"
  [ "$("$prefix/bin/qelvo" --version)" = "qelvo $version" ] || fail "bin/qelvo is not version $version"
  start_studio "$prefix"
  connect "$(await QELVO_READY 1)"
  [ "$(call 'plugin%3Aapp%7Cversion' '{}')" = "200 \"$version\"" ] || fail "the window program is not version $version"
  stop_studio
  [ "$(readlink "$libdir/qelvo")" = "qelvo-$version" ] || fail "the link does not name qelvo-$version"
  local beside=".qelvo-lock "
  [ "$version" = "$NEW" ] && beside+=".qelvo-made-$NEW "
  [ "$(ls -A "$libdir" | tr '\n' ' ')" = "${beside}qelvo qelvo-$version " ] ||
    fail "beside the program folder: $(ls -A "$libdir" | tr '\n' ' ')"
}
# lock_state <file>: "free" when a write lock on the whole file can be taken
# as an update takes it (an open file description's lock, F_OFD_SETLK: 37 on
# Linux), "held" when another holds one.
lock_state() {
  python3 - "$1" <<'PY'
import errno, fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
whole = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
try:
    fcntl.fcntl(fd, getattr(fcntl, "F_OFD_SETLK", 37), whole)
    print("free")
except OSError as e:
    print("held" if e.errno in (errno.EAGAIN, errno.EACCES) else "cannot tell: " + e.strerror)
PY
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
# Half-way through the unpacking (a hidden fresh folder), with both folders
# marked as the update's but the new one not yet named, with the new folder
# named but the link not yet switched, and with the link switched but the old
# folder still there.
offer "$WORK/good.tar.gz"
for entry in unpacking:$OLD marked:$OLD named:$OLD switched:$NEW; do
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

# --- studios on the old folder keep it until they end --------------------------
# A `qelvo serve` started from the old folder before the update, which has
# neither opened its imaging module nor run its FFmpeg side-car yet (and has
# no ffmpeg on its PATH), composes a video after the switch. The old folder
# stays while it or the window that installed runs, and goes at the first
# start after both ended.
# serve_call <command> <json>: a call to the serve at $SERVE_BASE; prints the body.
serve_call() {
  curl -sS -H "Authorization: Bearer $SERVE_TOKEN" -H 'Content-Type: application/json' \
    --data "$2" "$SERVE_BASE/ipc/$1" || true
}
# start_serve <out file> [env…]: `bin/qelvo serve` on $WORK/data; SERVE is its pid.
start_serve() {
  local out=$1
  shift
  : >"$out"
  env "$@" "$WORK/prefix/bin/qelvo" serve --data-dir "$WORK/data" --token "$SERVE_TOKEN" >"$out" 2>"$out.err" &
  SERVE=$!
  pids+=("$SERVE")
  for _ in $(seq 2400); do
    grep -q '^QELVO_READY ' "$out" && break
    kill -0 "$SERVE" 2>/dev/null || break
    sleep 0.05
  done
  local line
  line=$(grep '^QELVO_READY ' "$out") || fail "the serve did not start: $(cat "$out.err")"
  SERVE_BASE=${line#QELVO_READY }
  SERVE_BASE=${SERVE_BASE%%/\?*}
}
# await_job <job reply>: waits until the job is done; fails when it failed.
await_job() {
  local id reply
  id=$(grep -o '"id":"[^"]*"' <<<"$1" | head -1 | cut -d'"' -f4)
  [ -n "$id" ] || fail "no job started: $1"
  for _ in $(seq 6000); do
    reply=$(serve_call get_job "{\"jobId\":\"$id\"}")
    grep -q '"status":"done"' <<<"$reply" && return 0
    grep -q '"status":"failed"' <<<"$reply" && fail "the job failed: $reply"
    sleep 0.05
  done
  fail "the job did not end: $reply"
}
stop_serve() {
  kill "$SERVE" 2>/dev/null || true
  wait "$SERVE" 2>/dev/null || true
}
fresh_prefix
libdir="$WORK/prefix/$libdir_rel"
SERVE_TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
# A narrated video project with a picture on every shot, made by a serve
# that then ends.
start_serve "$WORK/serve-prep.out"
project=$(serve_call create_project '{"body":{"name":"旧文件夹","type":"video"}}' | grep -o '"id":"[^"]*"' | head -1 | cut -d'"' -f4)
[ -n "$project" ] || fail "no project made"
serve_call update_project "{\"projectId\":\"$project\",\"body\":{\"script\":\"第一句。第二句。\"}}" >/dev/null
await_job "$(serve_call generate_audio "{\"projectId\":\"$project\",\"body\":{},\"apiKey\":null}")"
await_job "$(serve_call regenerate_shots_from_audio "{\"projectId\":\"$project\",\"apiKey\":null,\"modelId\":null}")"
convert -size 64x36 xc:teal "$WORK/shot.png"
png_bytes=$(od -An -v -tu1 "$WORK/shot.png" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
shots=$(serve_call list_shots "{\"projectId\":\"$project\"}" | grep -o '"id":"[^"]*","project_id"' | cut -d'"' -f4)
[ -n "$shots" ] || fail "no shots made"
for shot in $shots; do
  reply=$(serve_call upload_shot_image "{\"shotId\":\"$shot\",\"bytes\":[$png_bytes],\"filename\":\"shot.png\"}")
  grep -q '"id"' <<<"$reply" || fail "the picture was not taken: $reply"
done
stop_serve
# The serve under test: nothing of its folder used yet.
mkdir "$WORK/no-ffmpeg"
start_serve "$WORK/serve.out" -u QELVO_FFMPEG PATH="$WORK/no-ffmpeg"
grep -q 'qelvo-imaging\.so' "/proc/$SERVE/maps" && fail "the serve opened its imaging module at start"
offer "$WORK/good.tar.gz"
start_studio "$WORK/prefix"
connect "$(await QELVO_READY 1)"
check_update
[ "$(download_and_install)" = "200 null" ] || fail "the install failed: $(cat "$WORK/body")"
[ "$(readlink "$libdir/qelvo")" = "qelvo-$NEW" ] || fail "the link was not switched"
[ -d "$libdir/qelvo-$OLD" ] || fail "the old folder went while studios run from it"
await_job "$(serve_call compose_video "{\"projectId\":\"$project\",\"body\":{}}")"
grep -q '"storage_key"' <<<"$(serve_call list_video_clips "{\"projectId\":\"$project\"}")" ||
  fail "no clip stored"
grep -qF "$libdir/qelvo-$OLD/qelvo-imaging.so" "/proc/$SERVE/maps" ||
  fail "the serve did not open the old folder's imaging module"
echo "a serve on the old folder composes after the switch: ok"
# The serve ends; the window that installed still runs from the old folder:
# a start (of the new version) leaves it.
stop_serve
"$WORK/prefix/bin/qelvo" invoke ping_db --data-dir "$WORK/data" >/dev/null || fail "a start after the switch failed"
[ -d "$libdir/qelvo-$OLD" ] || fail "the old folder went while the window runs from it"
# The window restarts into the new version: nothing runs from the old folder
# any more, and that start removes it.
call 'plugin%3Aprocess%7Crestart' '{}' >/dev/null
connect "$(await QELVO_READY 2)"
[ ! -e "$libdir/qelvo-$OLD" ] || fail "the old folder stays after its last studio ended"
stop_studio
expect_whole "$WORK/prefix" "$NEW"
echo "the old folder goes at the first start after its last studio: ok"

# --- an installer's folder is never taken by a start ---------------------------
# `cmake --install` of the first version over the tree the update brought to
# the next one, where an update to the first version left its marks and a
# half-written folder (as one killed once it had named its folder). The
# install is stopped as it begins the second file of that folder, for starts
# that surely come during the copy (the first file is in place by then), and
# from then on the studio starts again and again until the install ends. It
# completes, its folder is whole and no mark names it.
cmake --install "$BUILD" --prefix "$WORK/reference" --strip >/dev/null
touch "$libdir/.qelvo-retired-$OLD" "$libdir/.qelvo-made-$OLD"
mkdir "$libdir/qelvo-$OLD"
echo partial >"$libdir/qelvo-$OLD/qelvo"
mkfifo "$WORK/cmake.fifo"
cmake --install "$BUILD" --prefix "$WORK/prefix" --strip >"$WORK/cmake.fifo" 2>&1 &
installer=$!
pids+=("$installer")
: >"$WORK/starts"
during=0
copying=0
while IFS= read -r line; do
  echo "$line" >>"$WORK/cmake.out"
  [[ $line == *": $libdir/qelvo-$OLD/"* ]] && copying=$((copying + 1))
  if [ "$during" = 0 ] && [ "$copying" = 2 ]; then
    kill -STOP "$installer"
    # Stopped before it switched the link: these starts come during the copy.
    for _ in $(seq 600); do
      [ "$(cut -d' ' -f3 "/proc/$installer/stat")" = T ] && break
      sleep 0.1
    done
    [ "$(cut -d' ' -f3 "/proc/$installer/stat")" = T ] || fail "cmake --install did not stop"
    [ "$(readlink "$libdir/qelvo")" = "qelvo-$NEW" ] ||
      fail "cmake --install switched the link before the starts: $(tr '\n' ' ' <"$WORK/cmake.out")"
    # It holds the lock on lib all the while: no update can take it.
    state=$(lock_state "$libdir/.qelvo-lock")
    [ "$state" = held ] || fail "while cmake --install copies, the lock on lib is $state"
    for _ in 1 2 3; do
      reply=$("$WORK/prefix/bin/qelvo" invoke ping_db --data-dir "$WORK/data" 2>&1) ||
        fail "a start during the copy failed: $reply"
      during=$((during + 1))
    done
    (
      while [ ! -e "$WORK/installed" ]; do
        "$WORK/prefix/bin/qelvo" invoke ping_db --data-dir "$WORK/data" >/dev/null 2>&1 || true
        echo start >>"$WORK/starts"
      done
    ) &
    starter=$!
    pids+=("$starter")
    kill -CONT "$installer"
  fi
done <"$WORK/cmake.fifo"
status=0
wait "$installer" || status=$?
touch "$WORK/installed"
[ "$during" = 0 ] || wait "$starter" || true
[ "$during" -gt 0 ] || fail "no start ran during the copy: $(tr '\n' ' ' <"$WORK/cmake.out")"
[ "$status" = 0 ] || fail "cmake --install failed while the studio started: $(tail -3 "$WORK/cmake.out")"
state=$(lock_state "$libdir/.qelvo-lock")
[ "$state" = free ] || fail "once cmake --install ended, the lock on lib is $state"
[ "$(readlink "$libdir/qelvo")" = "qelvo-$OLD" ] || fail "the link does not name qelvo-$OLD"
[ "$(listing "$libdir/qelvo-$OLD")" = "$(listing "$WORK/reference/$libdir_rel/qelvo-$OLD")" ] ||
  fail "the installed folder is not whole"
[ ! -e "$libdir/.qelvo-retired-$OLD" ] && [ ! -e "$libdir/.qelvo-made-$OLD" ] ||
  fail "a mark still names the installed folder"
echo "cmake --install while the studio starts $((during + $(wc -l <"$WORK/starts"))) times, $during while it was stopped: ok"

# --- after that downgrade, the version the update made installs again ----------
# The next start removes the folder the update made, and the installer's stays.
"$WORK/prefix/bin/qelvo" invoke ping_db --data-dir "$WORK/data" >/dev/null || fail "a start after the downgrade failed"
[ "$(ls -A "$libdir" | tr '\n' ' ')" = ".qelvo-lock qelvo qelvo-$OLD " ] ||
  fail "after the downgrade, beside the program folder: $(ls -A "$libdir" | tr '\n' ' ')"
# (The window's bridge again in the window program's place.)
strip -o "$libdir/qelvo-$OLD/qelvo-window" "$BUILD/qelvo_window_bridge"
offer "$WORK/good.tar.gz"
start_studio "$WORK/prefix"
connect "$(await QELVO_READY 1)"
check_update
[ "$(download_and_install)" = "200 null" ] || fail "the update after the downgrade failed: $(cat "$WORK/body")"
stop_studio
expect_whole "$WORK/prefix" "$NEW"
echo "update, downgrade with cmake --install, update again: ok"

echo "update install test passed"
