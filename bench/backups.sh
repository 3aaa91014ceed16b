#!/usr/bin/env bash
# Snapshot capture next to cp -a, measured side by side in one run on a warm
# cache. Generates a tree of 1,000 files holding 100 MiB, then times
#   - zv's capture of the tree into a snapshot (copies, digests, manifest,
#     commit), its copies flushed to disk before the commit as always;
#   - cp -a of the same tree;
#   - cp -a followed by a flush of the copy (sync -f), the like-for-like
#     durable copy;
# checks that the snapshot verifies, and prints the ratios (target: capture
# at most 1.5x cp -a).
# Usage: bench/backups.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/backups/zv_backups_bench"
zv="$build/zv"
bench_driver backups "$bench"
bench_needs hyperfine

bench_tmp
tree="$tmp/tree"
mkdir "$tree"
"$bench" gen "$tree" "$(bench_n 1000 20)" "$(bench_n 104857600 1048576)"
files=$(find "$tree" -type f | wc -l)
bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "tree: $files files, $bytes bytes"
cat $(find "$tree" -type f) > /dev/null  # warm the page cache

export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane"
mkdir -p "$HOME"
id=$("$bench" capture "$tree")
"$zv" backups verify "$id" >/dev/null || { echo "backups: the benchmark snapshot does not verify" >&2; exit 1; }
sync

hyperfine -N $(bench_runs 2 10) --export-json "$tmp/h.json" \
  --prepare "rm -rf $ZOLVANE_HOME/backups $tmp/copy" "$bench capture $tree" \
  --prepare "rm -rf $tmp/copy" "cp -a $tree $tmp/copy" \
  --prepare "rm -rf $tmp/copy" "sh -c 'cp -a $tree $tmp/copy && sync -f $tmp/copy'" >/dev/null 2>&1

python3 - "$tmp/h.json" "$bytes" <<'PY'
import json, sys
r = [x["median"] for x in json.load(open(sys.argv[1]))["results"]]
n = int(sys.argv[2])
for name, t in zip(["zv capture", "cp -a", "cp -a && sync -f"], r):
    print(f"{name:18s} median {t*1e3:8.1f} ms  {n/t/2**20:7.0f} MiB/s")
print(f"ratio capture / cp -a: {r[0]/r[1]:.2f}x (target <= 1.5x)")
print(f"ratio capture / durable cp -a: {r[0]/r[2]:.2f}x")
PY
