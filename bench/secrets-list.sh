#!/usr/bin/env bash
# `zv secrets list --json` over an index of 1,000 refs beside `jq -c '.refs[]'`
# reading the same index file, side by side in one run (rounds alternate, so
# machine load falls on both alike). Target: at most 1.5x.
# The refs are stored through the memory backend with a kept index path: the
# values go with each process, the index (all that list reads) stays.
# Usage: bench/secrets-list.sh [path/to/zv]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
zv="${1:-build/zv}"
bench_driver secrets-list "$zv"
command -v jq >/dev/null || { echo "secrets-list: needs jq (scripts/setup-deps.sh)" >&2; exit 2; }
bench_tmp
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane"
mkdir -p "$ZOLVANE_HOME"
index="$tmp/index.json"
refs=$(bench_n 1000 10)
for i in $(seq -w 1 "$refs"); do
  printf 'sk_live_bench_value_%s' "$i" | "$zv" secrets set "BENCH_REF_$i" --backend memory --index-path "$index" \
    --value=- --provider stripe --environment production --tag bench,list >/dev/null
done
n=$("$zv" secrets list --json --backend memory --index-path "$index" | jq '.data | length')
[ "$n" = "$refs" ] || { echo "secrets-list: expected $refs refs, listed $n" >&2; exit 1; }

python3 bench/sidebyside.py "$tmp/t.json" 15 2 \
  "" "$zv secrets list --json --backend memory --index-path $index" \
  "" "jq -c .refs[] $index"

python3 - "$tmp/t.json" <<'PY'
import json, statistics, sys
d = json.load(open(sys.argv[1]))
r = [x["median"] for x in d["results"]]
for name, t in zip(["zv secrets list --json", "jq -c .refs[]"], r):
    print(f"{name:24s} median {t*1e3:8.1f} ms")
print(f"ratio zv / jq: {statistics.median(d['paired_ratios'][0]):.2f}x over 1000 refs (target <= 1.5x)")
PY
