#!/usr/bin/env bash
# Installs the Debian packages zv needs to build and test. Idempotent: packages
# already present are skipped, and apt is not touched at all when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold lld git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev libfyaml-dev libtomlplusplus-dev libsqlite3-dev
  libsodium-dev libargon2-dev libssl-dev
  zlib1g-dev libzstd-dev libutf8proc-dev libre2-dev libsimdjson-dev
  libcpp-httplib-dev libidn2-dev libunistring-dev libc-ares-dev
  # libFuzzer and the sanitizers' runtimes for scripts/fuzz.sh.
  clang-16 libclang-rt-16-dev
  # The naming rule's check (scripts/check-naming.py).
  clang-tidy-16
  bsdutils util-linux tmux hyperfine time python3 unzip sqlite3
  # The Secret Service stand-in of the keychain backend's tests: a private
  # session bus, gnome-keyring on it, gdbus to wait for its name.
  dbus-daemon gnome-keyring libglib2.0-bin
  # The age program the age format is checked against, both directions.
  age
  # Independent answers for the vault protocol's known-answer tests.
  python3-cryptography argon2
  # The reference that bench/secrets-list.sh reads the secrets index with.
  jq
  # The baseline bench/refresh.sh times a kit refresh against.
  rsync
  # The Windows code compiled for Windows (scripts/check-windows.py).
  g++-mingw-w64-x86-64-posix
  # Crash tests that kill zv with SIGKILL at an exact system call.
  strace
  # The device relay's WebSocket client (header-only Boost.Beast) and the
  # python loopback relay peer of its tests and bench/relay-write.sh.
  libboost1.74-dev python3-websockets
  # The references of bench/scriptaudit.sh (the same patterns over the same
  # scripts) and bench/egress.sh (a plain loopback relay).
  ripgrep socat
  # The reference download of bench/selfupdate.sh (curl, then sha256sum).
  curl
  # The desktop window (zv-gui, linked dynamically against WebKitGTK and
  # GTK), the virtual X server its tests run it under, and xwininfo, with
  # which a test sees that the window is on the screen.
  libwebkit2gtk-4.1-dev xvfb xauth x11-utils
  # bench/dashboard.sh: the load generator and the static server the
  # dashboard server is measured beside; the headless browser that loads
  # the dashboard page in its tests.
  wrk nginx-light chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another packaging that already carries npm; only ask
# Debian for it when the commands are absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
