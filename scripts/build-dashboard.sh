#!/usr/bin/env bash
# Builds the dashboard page (web/dashboard, a Vite app) into OUT with the
# pinned Node from the committed lockfile: `npm ci` (from npm's cache when
# it holds the packages), then `vite build`. Usage:
#   scripts/build-dashboard.sh OUT [--require]
# Without npm it exits 3 and builds nothing, so scripts/build.sh embeds the
# committed no-toolchain page; with --require (CI) a missing pinned Node or
# npm fails like a failed build. OUT is emptied and refilled on success.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="${1:?usage: build-dashboard.sh OUT [--require]}"
require=0
[ "${2:-}" = "--require" ] && require=1
case "$out" in /*) ;; *) out="$root/$out" ;; esac

. scripts/pinned-node.sh
zv_pinned_node "$root"
if [ -z "${ZV_TEST_NODE:-}" ] && [ "$require" = 1 ]; then
  echo "build-dashboard: the pinned Node is missing (scripts/setup-runtimes.sh)" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1 || ! command -v node >/dev/null 2>&1; then
  [ "$require" = 1 ] && { echo "build-dashboard: npm is missing (scripts/setup-deps.sh)" >&2; exit 1; }
  exit 3
fi

app="$root/web/dashboard"
# npm ci again only when the lockfile changed since the last install.
stamp="$app/node_modules/.zv-lock"
if [ ! -f "$stamp" ] || ! cmp -s "$app/package-lock.json" "$stamp"; then
  (cd "$app" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) >&2
  cp "$app/package-lock.json" "$stamp"
fi
(cd "$app" && ZV_DASHBOARD_OUT="$out" npm run --silent build -- --logLevel warn) >&2
# A build that wrote no entry page naming its script is not a page.
grep -q 'src="/assets/index-[^"]*\.js"' "$out/index.html" || {
  echo "build-dashboard: $out/index.html names no /assets/index-<hash>.js" >&2
  exit 1
}
