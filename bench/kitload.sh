#!/usr/bin/env bash
# Kit loading next to cat, measured in one run on a warm cache.
#   - a 16-deep extends chain of small kits: zv's load (read, parse, check
#     and fold every document) against cat of the same 16 files, both as whole
#     processes with hyperfine, and in process (target: at most 5x);
#   - validating (loading) 10, 25 and 50 kit folders in chains of 4: the
#     time per kit must stay flat (linear scaling, target within 1.5x).
# Exits 1 when a target is missed.
# Usage: bench/kitload.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/kitload/zv_kitload_bench"
bench_driver kitload "$bench"
bench_needs hyperfine

bench_tmp
mkdir "$tmp/chain"
"$bench" gen-chain "$tmp/chain" 16
files=$(for i in $(seq 1 16); do printf '%s ' "$tmp/chain/k$i/kit.yaml"; done)
bytes=$(cat $files | wc -c)
echo "chain: 16 kits, $bytes bytes of kit.yaml"
cat $files > /dev/null

hyperfine -N $(bench_runs 5 100) --export-json "$tmp/h.json" \
  "$bench load $tmp/chain k16" "cat $files" >/dev/null 2>&1
read -r depth load_us read_us < <("$bench" time-load "$tmp/chain" k16 "$(bench_n 500 5)")

for n in 10 25 50; do
  mkdir "$tmp/flat$n"
  "$bench" gen-flat "$tmp/flat$n" "$n"
done
reps=$(bench_n 30 2)
v10=$("$bench" validate "$tmp/flat10" "$reps")
v25=$("$bench" validate "$tmp/flat25" "$reps")
v50=$("$bench" validate "$tmp/flat50" "$reps")

python3 - "$tmp/h.json" "$load_us" "$read_us" "$v10" "$v25" "$v50" <<'PY'
import json, sys, os
r = {x["command"].split()[0].split("/")[-1]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
load, cat = r["zv_kitload_bench"], r["cat"]
ok = True
print(f"process: zv load of the 16-deep chain median {load*1e3:.2f} ms, cat of its files {cat*1e3:.2f} ms,"
      f" ratio {load/cat:.2f}x (target <= 5x)")
ok &= load / cat <= 5
lin, rd = float(sys.argv[2]), float(sys.argv[3])
print(f"in process: load {lin:.0f} us, reading the same 16 files {rd:.0f} us, ratio {lin/rd:.1f}x")
per = []
for arg in sys.argv[4:]:
    kits, us = arg.split()
    per.append(float(us) / int(kits))
    print(f"validate {int(kits):3d} kit folders: {float(us)/1e3:7.2f} ms, {per[-1]:6.1f} us per kit")
spread = max(per) / min(per)
print(f"per-kit cost spread {spread:.2f}x (target <= 1.5x: linear)")
ok &= spread <= 1.5
sys.exit(0 if ok or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
