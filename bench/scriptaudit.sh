#!/usr/bin/env bash
# The advisory script audit over a tree of 2,000 skill scripts (shell,
# Python, JavaScript and TypeScript, a few kilobytes each) next to ripgrep
# searching the same files for the same twenty rule patterns, side by side
# in one run on a warm cache (bench/sidebyside.py; medians):
#   - zv: `zv audit scripts TREE --json`, which masks every script into its
#     views, runs the twenty rules over them and describes each script;
#   - rg -n -f PATTERNS TREE, the bare pattern search.
# Prints both and the ratio against the goal of at most 3x ripgrep.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/scriptaudit.sh [build-dir] [runs] [scripts]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup scriptaudit "${1:-build}" "${2:-20}"
peer=1
bench_peer rg || peer=0
n="${3:-$(bench_n 2000 40)}"
python3 "$repo/bench/scriptaudit.py" "$tmp/tree" "$tmp/patterns" "$n"
find "$tmp/tree" -type f -exec cat {} + > /dev/null

zv_cmd="$zv audit scripts $tmp/tree --json"
rg_cmd="rg --no-config -n -f $tmp/patterns $tmp/tree"
# One checked run of each before anything is timed.
$zv_cmd > "$tmp/zv.json" 2> "$tmp/zv.err" || bench_die "zv audit scripts failed:" "$tmp/zv.err"
python3 - "$tmp/zv.json" "$n" <<'PY' || bench_die "zv audit scripts did not audit every script"
import json, sys
doc = json.load(open(sys.argv[1]))
report = doc.get("data", doc)
assert report["summary"]["total"] == int(sys.argv[2]), report["summary"]
print("audited %d scripts, %d findings" % (report["summary"]["total"], report["summary"]["findings"]))
PY
[ "$peer" = 1 ] || exit 0  # smoke mode without ripgrep: zv's side ran
$rg_cmd > /dev/null || bench_die "rg failed"

bench_sidebyside "$runs" 3 "" "$zv_cmd" "" "$rg_cmd"
bench_ratio 3 "zv audit scripts ($n scripts)" "rg, the same 20 patterns"
