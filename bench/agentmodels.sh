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
. "$(dirname "$0")/lib.sh"
bench_args agentmodels "${1:-build}" "${2:-20}"
driver="$build/bench/agentmodels/zv_agentmodels_bench"
bench_driver agentmodels "$driver"
bench_needs sha256sum

n=$(bench_n 500 10)

bench_tmp
"$driver" seed "$tmp/home" "$n" | tr '\n' '\0' > "$tmp/files"
"$driver" list "$tmp/home" | grep -q "^$n agents, $n in sync$" ||
  bench_die "the listing did not find $n agents in sync"
xargs -0 -a "$tmp/files" cat > /dev/null

zv_cmd="$driver list $tmp/home"
sha_cmd="xargs -0 -a $tmp/files sha256sum"
bench_sidebyside "$runs" 3 "" "$zv_cmd" "" "$sha_cmd"
bench_ratio 1.5 "agent model listing ($n agents)" "sha256sum (the same files)"
