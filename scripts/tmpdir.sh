# Sourced by the scripts that run tests (scripts/test, scripts/sanitize,
# scripts/fuzz): a temporary folder of the run's own.

# Points TMPDIR at a fresh folder, removed when the calling script exits,
# whether it passes, fails or is interrupted. The tests, the studios they
# start and the programs those start (FFmpeg, the browser, Xvfb's helpers)
# inherit it, so that nothing they write piles up in the system's temporary
# folder. The path is absolute: the tests run in other folders.
#   qelvo_private_tmpdir <name>
qelvo_private_tmpdir() {
  local dir
  dir=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/qelvo-$1.XXXXXX")")
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$dir'" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  export TMPDIR=$dir
}

# Fails when a test left something of ours in the run's folder: each test
# removes what it wrote, or it would pile up in the system's temporary folder
# whenever the tests run without these scripts.
qelvo_check_tmpdir_left_clean() {
  local left
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -name 'qelvo*')
  [ -z "$left" ] && return 0
  echo "The tests left these in the temporary folder:" >&2
  echo "$left" >&2
  return 1
}
