#!/usr/bin/env bash
# Opening the operational store for reading next to SQLite's own quick check,
# side by side in one run on a warm cache. Fills a store of 200 MiB, then
# times
#   - zv's read open (path checks, shared lease, connection settings,
#     application id and schema version, quick check, the 38 tables, the
#     migration ledger) and close;
#   - sqlite3 <db> 'pragma quick_check';
# and prints the ratio (target: at most 1.2x).
# Usage: bench/operationalstore.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/operationalstore/zv_operationalstore_bench"
bench_driver_home operationalstore "$bench"
peer=1
bench_peer sqlite3 || peer=0
db=$("$bench" gen "$home" "$(bench_n 200 5)")
echo "store: $(stat -c %s "$db") bytes"
if [ "$peer" = 0 ]; then
  "$bench" open "$home" > /dev/null
  exit 0
fi
[ "$(sqlite3 "$db" 'pragma quick_check')" = ok ] || { echo "operationalstore: the store fails its check" >&2; exit 1; }
cat "$db" > /dev/null  # warm the page cache

hyperfine -N $(bench_runs 2 10) --export-json "$tmp/h.json" \
  "$bench open $home" \
  "sqlite3 $db 'pragma quick_check'" >/dev/null 2>&1

python3 - "$tmp/h.json" <<'PY'
import json, sys
r = [x["median"] for x in json.load(open(sys.argv[1]))["results"]]
for name, t in zip(["zv read open", "sqlite3 quick_check"], r):
    print(f"{name:20s} median {t*1e3:8.1f} ms")
print(f"ratio zv / sqlite3: {r[0]/r[1]:.2f}x (target <= 1.2x)")
PY
