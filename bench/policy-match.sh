#!/usr/bin/env bash
# Policy path matching against glibc's fnmatch: one million MatchPath calls
# over 20 patterns without "**" and fnmatch(FNM_PATHNAME) on the same
# pattern and path pairs, side by side in one run (the driver alternates
# the order round by round and first checks that both agree on every
# pair). Target: MatchPath at most 1.5x fnmatch's median.
# Exits 1 when the target is missed or the two disagree, 2 when the driver
# is not built.
# Usage: bench/policy-match.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_policymatch_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-9}"
driver="$build/bench/zv_policymatch_bench"
bench_driver policy-match "$driver"
calls=$(bench_n 1000000 1000)
[ "$bench_smoke" = 1 ] && rounds=1
out=$("$driver" "$calls" "$rounds")
echo "$out"
ratio=$(echo "$out" | awk '/^ratio/ {print $2}')
[ "$bench_smoke" = 1 ] && exit 0
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }' || { echo "policy-match: ratio $ratio above the 1.5x target" >&2; exit 1; }
