#!/usr/bin/env bash
# The dashboard page's settle time in headless Chromium: the kits screen
# with 500 kits and the sessions list with 10,000 sessions beside the same
# screens over 5 rows (bench/dashboard_page.mjs). Exits 1 when a big screen
# takes over 200 ms, 2 when zv, Node or Chromium is missing.
# Usage: bench/dashboard-page.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_setup dashboard-page "${1:-build}" "${2:-9}" node
[ -x /usr/bin/chromium ] || [ -x /usr/bin/chromium-browser ] ||
  { echo "dashboard-page: chromium is needed (scripts/setup-deps.sh)" >&2; exit 2; }
[ -d web/dashboard/node_modules/playwright-core ] ||
  { echo "dashboard-page: build the page first (scripts/build-dashboard.sh)" >&2; exit 2; }
ZV_BIN="$zv" node bench/dashboard_page.mjs "$runs"
