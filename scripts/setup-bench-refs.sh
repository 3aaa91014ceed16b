#!/usr/bin/env bash
# Installs the reference tools that bench/ scripts run zv beside, and that a
# few tests compare zv's figures with (ruler, ccusage), from the npm
# registry at the versions pinned in tools/bench/package-lock.json, into
# tools/bench/node_modules. Idempotent: a matching install is kept. No
# install scripts are run; ccusage is pinned as its Linux x64 program
# package, the one its launcher would run.
# Prints nothing on success; on failure it warns, and the comparison tests
# skip, unless ZV_REQUIRE_RUNTIMES=1 makes it an error.
set -euo pipefail
cd "$(dirname "$0")/../tools/bench"

fail() {
  echo "setup-bench-refs: $*" >&2
  if [ "${ZV_REQUIRE_RUNTIMES:-}" = "1" ]; then exit 1; fi
  echo "setup-bench-refs: the comparisons with the reference tools will be skipped" >&2
  exit 0
}

command -v npm >/dev/null 2>&1 || fail "npm is not installed"
stamp=node_modules/.zv-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x node_modules/@ccusage/ccusage-linux-x64/bin/ccusage ] &&
   [ -f node_modules/@intellectronica/ruler/dist/cli/index.js ]; then
  exit 0
fi
npm_config_update_notifier=false npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null ||
  fail "npm ci failed"
# The package ships its program without the execute bit (its launcher,
# not used here, sets it on first run).
chmod +x node_modules/@ccusage/ccusage-linux-x64/bin/ccusage
echo "$want" > "$stamp"
