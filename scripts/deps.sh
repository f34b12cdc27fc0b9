# Sourced by scripts/run and scripts/test: the one list of Debian packages the
# studio needs to build, run and test, and the installer for what is missing.

QELVO_DEBIAN_PACKAGES=(
  build-essential cmake ccache pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev
  libvips-dev libfreetype-dev libzip-dev libicu-dev libbrotli-dev libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  dbus gnome-keyring libsecret-tools
  ffmpeg fonts-noto-cjk openssl minisign desktop-file-utils libglib2.0-bin x11-utils dbus-daemon curl
  # The window plays the composed MP4 (H.264 and AAC) and the narration's MP3
  # through GStreamer: the MP4 demuxer and MP3 in -good, H.264 and AAC in
  # -libav, and the sinks that reach the desktop's sound.
  gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-alsa gstreamer1.0-pulseaudio
  nodejs chromium xvfb webkit2gtk-driver
  sqlite3 libvips-tools imagemagick time python3
  clang-format
)

qelvo_install_debian_packages() {
  local missing=()
  for p in "${QELVO_DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # Node.js may come from elsewhere than Debian; any node with npm will do.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local keep=()
    for p in "${missing[@]}"; do [ "$p" = nodejs ] || keep+=("$p"); done
    missing=("${keep[@]}")
  elif ! command -v npm >/dev/null; then
    missing+=(npm)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# The web interface's build tools (Vite 7) need Node.js 20.19 or later.
qelvo_check_node() {
  local v
  v=$(node -p 'process.versions.node' 2>/dev/null || echo 0)
  if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null; then
    echo "Node.js $v is too old for the web interface's build: install Node.js 20.19 or later." >&2
    return 1
  fi
}

qelvo_build() {
  qelvo_check_node
  local build_dir="$1"; shift
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$QELVO_ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >&2
  cmake --build "$build_dir" -j "$jobs" >&2
}
