#!/usr/bin/env bash
# Start-up to the first screen painted: `zv gui` under a virtual X server
# on a private session bus beside the dashboard in headless Chromium
# (bench/window_startup.mjs prints both and their ratio). Exits 2 when zv,
# zv-gui, Node, Xvfb or Chromium is missing.
# Usage: bench/window-startup.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_setup window-startup "${1:-build}" "${2:-7}" node xvfb-run dbus-run-session
[ -x "$(dirname "$zv")/zv-gui" ] || { echo "window-startup: zv-gui is not built (WebKitGTK is needed)" >&2; exit 2; }
[ -x /usr/bin/chromium ] || [ -x /usr/bin/chromium-browser ] ||
  { echo "window-startup: chromium is needed (scripts/setup-deps.sh)" >&2; exit 2; }
[ -d web/dashboard/node_modules/playwright-core ] ||
  { echo "window-startup: build the page first (scripts/build-dashboard.sh)" >&2; exit 2; }
ZV_BIN="$zv" xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/window_startup.mjs "$runs"
