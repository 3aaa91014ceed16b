#!/usr/bin/env bash
# A run snapshot of a 1,000-file stored tree (the store entry verified, every
# file copied and hashed while copied, the copy walked again and sealed, and
# all of it removed) next to `cp -a` of the same tree followed by
# `sha256sum` of the copy, side by side in one run on a warm cache
# (bench/sidebyside.py; medians). Prints both and the ratio against the goal
# of at most 1.5x. Exits 1 when the goal is missed or a run fails, 2 when a
# tool is missing.
# Usage: bench/runsnapshot.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_args runsnapshot "${1:-build}" "${2:-20}"
driver="$build/bench/runsnapshot/zv_runsnapshot_bench"
bench_driver runsnapshot "$driver"
bench_needs python3 sha256sum

n=$(bench_n 1000 20)

tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
"$driver" seed "$tmp/home" "$n" > "$tmp/seed"
digest=$(sed -n 1p "$tmp/seed")
tree=$(sed -n 2p "$tmp/seed")

zv_cmd="$driver snap $tmp/home $digest"
# A snapshot is removed again when its run ends, so the copy is too, inside
# the timed command: both sides create, hash and remove the same tree.
cp_prep=""
cp_cmd="sh -c 'cp -a $tree $tmp/copy && cd $tmp/copy && find . -type f -print0 | xargs -0 sha256sum > /dev/null && cd / && chmod -R u+w $tmp/copy && rm -rf $tmp/copy'"
python3 bench/sidebyside.py "$tmp/h.json" "$runs" 3 "" "$zv_cmd" "$cp_prep" "$cp_cmd" ||
  { echo "runsnapshot: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" "$n" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
res = doc["results"]
zv = next(r for r in res if " snap " in r["command"])
cp = next(r for r in res if "cp -a" in r["command"])
ratio = zv["median"] / cp["median"]
print("run snapshot (%s files):         median %.1f ms (%d runs)" % (sys.argv[2], zv["median"] * 1e3, len(zv["times"])))
print("cp -a + sha256sum (the same tree): median %.1f ms (%d runs)" % (cp["median"] * 1e3, len(cp["times"])))
print("time ratio %.3fx (goal <= 1.5x)" % ratio)
sys.exit(0 if ratio <= 1.5 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
