#!/usr/bin/env bash
# One secrets ledger write into a ledger of 100,000 rows beside one into a
# ledger of 10 rows, side by side in one run (bench/secrets's ledger driver;
# medians, the two taking turns): a write checks the chain from its sealed
# checkpoint and folds only its own row, so its cost must not grow with the
# ledger. Goal: at most 1.5x, at idle and again with every core kept busy by
# the bench's own background load. Also prints one full verification of the
# long ledger, what `zv secrets audit --verify` does.
# Exits 1 when the goal is missed or a run fails, 2 when the driver is missing.
# Usage: bench/secrets-ledger.sh [build-dir] [rows] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build}/bench/secrets/zv_secrets_ledger_bench"
rows="${2:-$(bench_n 100000 200)}"
rounds="${3:-$(bench_n 40 2)}"
bench_driver secrets-ledger "$bench"
bench_tmp
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/zh"
mkdir -p "$HOME" "$ZOLVANE_HOME"
rc=0
echo "== idle"
"$bench" "$tmp/idle" "$rows" "$rounds" || rc=1
echo "== under load ($(nproc) busy loops)"
bench_load_start
"$bench" "$tmp/load" "$rows" "$rounds" || rc=1
bench_load_stop
exit $rc
