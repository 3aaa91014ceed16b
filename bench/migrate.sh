#!/usr/bin/env bash
# The migration's reconcile and apply next to the plain tools, in one run on
# a warm cache: a source tree of 20,000 files and 200 MiB, then, round by
# round in alternating order,
#   - zv reconcile (walk, every file hashed) against
#     `find | xargs sha256sum` (goal at most 1.3x);
#   - zv apply into a fresh target (reconcile, journal, every source hashed
#     again, copied through a flushed temporary file, checkpoint) against
#     `cp -a` (goal at most 3x);
# and prints the medians and both ratios. Exits 1 when a goal is missed.
# Measured on the shared build machine under other jobs' load: reconcile
# 609 ms against 1386 ms, 0.44x; apply 7.75 s against cp -a 2.75 s, 2.8x
# (per round 2.1x-7.5x: the machine's disk was busy). The apply was 66x with
# a flush per file and 4.9x with a path resolution per file; it waits for its
# bytes to reach the disk, which cp -a does not.
# Usage: bench/migrate.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_migrate_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-5}"
driver="$build/bench/zv_migrate_bench"
bench_driver migrate "$driver"
bench_peer sha256sum
bench_tmp
files=$(bench_n 20000 200)
bytes=$(bench_n $((200 * 1024 * 1024)) $((2 * 1024 * 1024)))
"$driver" gen "$tmp/src" "$files" "$bytes"
echo "source: $files files, $(du -sb "$tmp/src" | cut -f1) bytes"
cat "$tmp"/src/*/* > /dev/null
repo=$PWD
python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 1 \
  "" "$driver reconcile $tmp/src $tmp/dst" \
  "" "sh -c 'cd $tmp/src && find . -type f -print0 | xargs -0 sha256sum > /dev/null'" ||
  bench_die "a timed run failed"
rc=0
bench_ratio 1.3 "zv reconcile" "find | xargs sha256sum" || rc=1
python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 1 \
  "rm -rf $tmp/dst" "$driver apply $tmp/src $tmp/dst" \
  "rm -rf $tmp/dst" "cp -a $tmp/src $tmp/dst" ||
  bench_die "a timed run failed"
bench_ratio 3 "zv apply" "cp -a" || rc=1
exit "$rc"
