#!/usr/bin/env bash
# The kits page's skill listing of one kit with 200 skills (an 8 KiB
# SKILL.md each) next to cat of the same 200 files, side by side in one run
# on a warm cache:
#   - zv: the local kit loader's ListSkills (kit.yaml loaded, every SKILL.md
#     read, cut to its preview and its front matter decoded), through
#     bench/kitsbridge's driver;
#   - cat over the same files.
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal of at most 2x.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/kits-bridge.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
repo=$(pwd)
build="${1:-build}"
runs="${2:-20}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
driver="$build/bench/kitsbridge/zv_kitsbridge_bench"
[ -x "$driver" ] || { echo "kits-bridge: build the bench first (scripts/build.sh --target=zv_kitsbridge_bench)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "kits-bridge: python3 is needed" >&2; exit 2; }

[ "$bench_smoke" = 1 ] && runs=1
n=$(bench_n 200 10)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$driver" seed "$tmp" "$n" | tr '\n' '\0' > "$tmp/files"
"$driver" list "$tmp" | grep -q "^$n skills, $n with a summary$" ||
  { echo "kits-bridge: the listing did not find $n skills with their summaries" >&2; exit 1; }
xargs -0 -a "$tmp/files" cat > /dev/null

zv_cmd="$driver list $tmp"
cat_cmd="xargs -0 -a $tmp/files cat"
python3 bench/sidebyside.py "$tmp/h.json" "$runs" 3 "" "$zv_cmd" "" "$cat_cmd" ||
  { echo "kits-bridge: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" "$n" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
n = sys.argv[2]
res = doc["results"]
zv = next(r for r in res if " list " in r["command"])
ct = next(r for r in res if "xargs" in r["command"])
ratio = zv["median"] / ct["median"]
print("kits page skill listing (%s skills): median %.1f ms (%d runs)" % (n, zv["median"] * 1e3, len(zv["times"])))
print("cat (the same files):                median %.1f ms (%d runs)" % (ct["median"] * 1e3, len(ct["times"])))
print("time ratio %.3fx (goal <= 2x)" % ratio)
sys.exit(0 if ratio <= 2 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
