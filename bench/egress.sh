#!/usr/bin/env bash
# A 64 MiB download through the egress proxy next to the same download
# through a socat relay on loopback, round by round in alternating order in
# one run (bench/egress/egress_driver.cpp): the proxy side includes the
# CONNECT head, the allowlist and address checks, the dial and the success
# line. Prints both medians and the throughput ratio against the goal of at
# least 0.7x socat. Exits 1 when the goal is missed, 2 when a tool is
# missing.
# Usage: bench/egress.sh [build-dir] [rounds] [mib]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-$(bench_n 15 1)}"
mib="${3:-$(bench_n 64 1)}"
bench_driver egress "$build/bench/egress/zv_egress_bench"
bench_needs socat
"$build/bench/egress/zv_egress_bench" "$mib" "$rounds"
