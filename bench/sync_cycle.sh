#!/usr/bin/env bash
# One sync cycle that finds nothing changed, over a home with 1,000 synced
# secrets (the local change check of every secret, the conditional pulls,
# the membership and checkpoint reads, every sync.db step), against curl
# making the same GET requests to the same stand-in vault over loopback
# HTTP, side by side in one run. Prints both times and their ratio; the goal
# is a ratio of at most 2, at idle and again with every core kept busy by the
# bench's own background load.
# Usage: bench/sync_cycle.sh [build-dir] [secrets] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build}/bench/sync_cycle/zv_sync_cycle_bench"
secrets="${2:-$(bench_n 1000 20)}"
rounds="${3:-$(bench_n 15 1)}"
bench_driver sync_cycle "$bench"
curl=""
if bench_peer curl; then curl=curl; fi
echo "== idle"
"$bench" "$secrets" "$rounds" $curl
echo "== under load ($(nproc) busy loops)"
bench_load_start
trap bench_load_stop EXIT
"$bench" "$secrets" "$rounds" $curl
