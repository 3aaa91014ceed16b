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
. "$(dirname "$0")/lib.sh"
bench_args kits-bridge "${1:-build}" "${2:-20}"
driver="$build/bench/kitsbridge/zv_kitsbridge_bench"
bench_driver kits-bridge "$driver"

n=$(bench_n 200 10)

bench_tmp
"$driver" seed "$tmp" "$n" | tr '\n' '\0' > "$tmp/files"
"$driver" list "$tmp" | grep -q "^$n skills, $n with a summary$" ||
  bench_die "the listing did not find $n skills with their summaries"
xargs -0 -a "$tmp/files" cat > /dev/null

zv_cmd="$driver list $tmp"
cat_cmd="xargs -0 -a $tmp/files cat"
bench_sidebyside "$runs" 3 "" "$zv_cmd" "" "$cat_cmd"
bench_ratio 2 "kits page skill listing ($n skills)" "cat (the same files)"
