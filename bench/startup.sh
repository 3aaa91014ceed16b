#!/usr/bin/env bash
# Start-up cost of zv next to git, measured in one run.
# Prints the median wall time of `zv version`, `zv --help`, `git --version` and
# /bin/true (the floor), the ratio of each zv command to git (target <= 1.0),
# and the peak resident set size of each zv command (target < 8 MiB).
# Usage: bench/startup.sh [path/to/zv]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
zv="${1:-build/zv}"
[ -x "$zv" ] || { echo "startup: build zv first (scripts/build.sh)" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "startup: hyperfine is needed (scripts/setup-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" ZOLVANE_HOME="$tmp/.zolvane"

hyperfine -N $(bench_runs 20 300) --export-json "$tmp/h.json" \
  "$zv version" "$zv --help" "git --version" "/bin/true" >/dev/null 2>&1

python3 - "$tmp/h.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
cmds = list(r)
git = next(c for c in cmds if c.startswith("git"))
for c in cmds:
    print(f"{c:40s} median {r[c]*1e3:7.3f} ms")
for c in cmds[:2]:
    print(f"ratio {c} / git --version: {r[c]/r[git]:.2f}")
PY
for args in "version" "--help"; do
  kb=$(/usr/bin/time -f '%M' "$zv" $args 2>&1 >/dev/null | tail -1)
  echo "peak RSS zv $args: ${kb} KiB"
done
