#!/usr/bin/env bash
# The agent model listing of 500 recorded Codex agents next to sha256sum of
# the same 500 role files, side by side in one run on a warm cache:
#   - zv: the agent model service's listing (the config layers, the state
#     document, and every agent file read and its model fields decoded),
#     through bench/agentmodels' driver;
#   - sha256sum over the same files.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 1.5x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/agentmodels.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
repo=$(pwd)
build="${1:-build}"
runs="${2:-20}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
driver="$build/bench/agentmodels/zv_agentmodels_bench"
[ -x "$driver" ] || { echo "agentmodels: build the bench first (scripts/build.sh --target=zv_agentmodels_bench)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "agentmodels: python3 is needed" >&2; exit 2; }
command -v sha256sum >/dev/null || { echo "agentmodels: sha256sum is needed (coreutils)" >&2; exit 2; }

[ "$bench_smoke" = 1 ] && runs=1
n=$(bench_n 500 10)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$driver" seed "$tmp/home" "$n" | tr '\n' '\0' > "$tmp/files"
"$driver" list "$tmp/home" | grep -q "^$n agents, $n in sync$" ||
  { echo "agentmodels: the listing did not find $n agents in sync" >&2; exit 1; }
xargs -0 -a "$tmp/files" cat > /dev/null

zv_cmd="$driver list $tmp/home"
sha_cmd="xargs -0 -a $tmp/files sha256sum"
python3 bench/sidebyside.py "$tmp/h.json" "$runs" 3 "" "$zv_cmd" "" "$sha_cmd" ||
  { echo "agentmodels: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
res = doc["results"]
zv = next(r for r in res if " list " in r["command"])
sh = next(r for r in res if "sha256sum" in r["command"])
ratio = zv["median"] / sh["median"]
print("agent model listing (500 agents): median %.1f ms (%d runs)" % (zv["median"] * 1e3, len(zv["times"])))
print("sha256sum (the same files):       median %.1f ms (%d runs)" % (sh["median"] * 1e3, len(sh["times"])))
print("time ratio %.3fx (goal <= 1.5x)" % ratio)
sys.exit(0 if ratio <= 1.5 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
