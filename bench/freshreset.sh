#!/usr/bin/env bash
# A fresh reset of a target holding 10,000 unrecorded files next to
# `find -type f -exec sha256sum` over the same tree, side by side in one
# run:
#   - zv: `zv kit init demo --fresh --yes` in a project where the kit is
#     installed and its lifecycle folder holds 10,000 files the kit never
#     wrote: the plan inventories and hashes every file, the folder is
#     snapshotted and the snapshot verified, the kit is emitted again and
#     the sweep checks every file once more before removing it;
#   - find -exec sha256sum: every file of the same tree hashed once.
# Before each timed run the 10,000 files are put back (not timed).
# Wall time round by round, the order alternating (bench/sidebyside.py;
# medians). Prints both and the ratio against the goal (zv at most 2x).
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder, made
# under $TMPDIR (default /tmp): `TMPDIR=/dev/shm bench/freshreset.sh` puts
# the tree, the snapshots and the journals in memory, which shows zv's own
# cost against the reference without the disk's flushes and block frees.
# Usage: bench/freshreset.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup freshreset "${1:-build}" "${2:-5}" sha256sum
unset ZOLVANE_KITS_DIR

mkdir -p "$tmp/kits/demo/skills/hello" "$tmp/proj"
printf 'name: demo\nversion: "1.0.0"\ndescription: demo kit\nexports:\n  skills:\n    - {path: skills/hello/, name: hello}\n' \
  > "$tmp/kits/demo/kit.yaml"
printf -- '---\nname: hello\ndescription: hi\n---\nHello.\n' > "$tmp/kits/demo/skills/hello/SKILL.md"
cd "$tmp/proj"
if ! "$zv" kit init demo --local --kits-dir "$tmp/kits" --yes > "$tmp/zv.out" 2> "$tmp/zv.err"; then
  echo "freshreset: zv kit init failed:" >&2
  cat "$tmp/zv.err" >&2
  exit 1
fi
root="$tmp/proj/.zolvane/adapters/claude-code/demo"

# The 10,000 files: 100 folders of 100 files of about 1 KiB each (smoke
# mode: 5 of 5).
side=$(bench_n 100 5)
python3 - "$tmp/seed" "$side" <<'PY'
import os, sys
base, side = sys.argv[1], int(sys.argv[2])
for d in range(side):
    os.makedirs(os.path.join(base, "custom", "d%03d" % d))
    for f in range(side):
        with open(os.path.join(base, "custom", "d%03d" % d, "f%03d.txt" % f), "w") as fh:
            fh.write(("file %d/%d " % (d, f)) * 80)
PY
seed="cp -a $tmp/seed/custom $root/custom"
eval "$seed"
echo "target: $(find "$root" -type f | wc -l) files, $(du -sb "$root" | cut -f1) bytes, work folder on $(stat -f -c %T "$tmp")"

zv_cmd="$zv kit init demo --local --kits-dir $tmp/kits --fresh --yes"
sha_cmd="find $tmp/seed -type f -exec sha256sum {} +"

# One checked run before anything is timed: every seeded file goes.
if ! $zv_cmd > "$tmp/zv.out" 2> "$tmp/zv.err"; then
  echo "freshreset: zv kit init --fresh failed:" >&2
  cat "$tmp/zv.err" >&2
  exit 1
fi
if [ -e "$root/custom" ]; then
  echo "freshreset: the reset left the seeded files in place" >&2
  exit 1
fi
grep -q "removed $((side * side)) custom/unrecorded" "$tmp/zv.out" ||
  { echo "freshreset: the reset did not report $((side * side)) removed files" >&2; cat "$tmp/zv.out" >&2; exit 1; }

python3 "$repo/bench/sidebyside.py" "$tmp/h.json" "$runs" 1 "rm -rf $root/custom && $seed" "$zv_cmd" "" "$sha_cmd" ||
  { echo "freshreset: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" <<'PY'
import json, sys, os
doc = json.load(open(sys.argv[1]))
res = doc["results"]
zv = next(r for r in res if "--fresh" in r["command"])
sh = next(r for r in res if "sha256sum" in r["command"])
ratio = zv["median"] / sh["median"]
print("zv kit init --fresh (10,000 files): median %.1f ms (%d runs)" % (zv["median"] * 1e3, len(zv["times"])))
print("find -exec sha256sum (same tree):   median %.1f ms (%d runs)" % (sh["median"] * 1e3, len(sh["times"])))
print("time ratio %.3fx (goal <= 2x)" % ratio)
sys.exit(0 if ratio <= 2.0 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
