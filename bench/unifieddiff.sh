#!/usr/bin/env bash
# The line diff and patch writer of skill overlays next to GNU diff, in one
# run on a warm cache: 1,000 pairs of 2,000-line files with up to 50 changed
# lines each (replaced, inserted or deleted), then, round by round in
# alternating order,
#   - zv: UnifiedDiff over every pair (read both files, diff, write the patch);
#   - GNU diff -ru over the same two folders (one process, every pair);
# and prints both medians and the ratio (target at most 2x). Exits 1 when it
# is missed. Measured on the shared build machine: zv 317 ms, diff 265 ms,
# 1.2x (the text check of both sides runs eight bytes at a time; it was
# 2.4x while it decoded every character).
# Usage: bench/unifieddiff.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_unifieddiff_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-9}"
driver="$build/bench/zv_unifieddiff_bench"
bench_driver unifieddiff "$driver"
bench_peer diff
bench_tmp
tmp_pairs=$(bench_n 1000 20)
mkdir -p "$tmp/a" "$tmp/b"
"$driver" gen "$tmp" "$tmp_pairs" 2000 50
echo "pairs: $tmp_pairs of 2000-line files, $(du -sb "$tmp/a" | cut -f1) + $(du -sb "$tmp/b" | cut -f1) bytes"
cat "$tmp"/a/* "$tmp"/b/* > /dev/null
repo=$PWD
# diff exits 1 when the files differ, which every pair does.
python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 1 \
  "" "$driver diff $tmp $tmp_pairs" \
  "" "sh -c 'diff -ru $tmp/a $tmp/b; [ \$? -le 1 ]'" || bench_die "a timed run failed"
bench_ratio 2 "zv UnifiedDiff" "diff -ru"
