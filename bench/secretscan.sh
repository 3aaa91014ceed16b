#!/usr/bin/env bash
# What the exec broker does with a run's output when it released secrets,
# next to grep, in one run on a warm cache: 64 MiB of captured log text
# (the same bytes as a file in the run's output folder) and 16 released
# secrets, then, round by round in alternating order,
#   - zv: the forms of the 16 values (about sixty each), the strike of every
#     form from the captured text and the scan of the output folder before
#     it would be copied;
#   - grep -F -c -f FORMS over the same file: every form, one search.
# Prints both medians and the ratio (goal at most 2x); exits 1 when it is
# missed or a run fails, 2 when a tool is missing.
# Usage: bench/secretscan.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_secretscan_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-9}"
driver="$build/bench/zv_secretscan_bench"
bench_driver secretscan "$driver"
bench_peer grep
bench_tmp
repo=$PWD
mib=$(bench_n 64 1)
mkdir -p "$tmp/out"
"$driver" gen "$tmp" "$mib"
echo "capture: $(stat -c %s "$tmp/out/capture.txt") bytes, forms: $(wc -l < "$tmp/forms")"
"$driver" scan "$tmp" || bench_die "the zv side failed"
cat "$tmp/out/capture.txt" > /dev/null
# grep exits 1 when nothing matches; only a status above 1 is a failure.
python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 1 \
  "" "$driver scan $tmp" \
  "" "sh -c 'LC_ALL=C grep -F -c -f $tmp/forms $tmp/out/capture.txt; [ \$? -le 1 ]'" || bench_die "a timed run failed"
bench_ratio 2 "zv strike + output scan (16 secrets)" "grep -F -f (the same forms)"
