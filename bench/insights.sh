#!/usr/bin/env bash
# An insights query over a full effectiveness store next to SQLite grouping
# the same rows, side by side in one run on a warm cache. Records 50,000
# executions and 50,000 evaluations through the effectiveness service, then
# times
#   - the service's query: a read open, the snapshot of every record
#     (decoding each JSON body), the analysis into report rows, and close;
#   - sqlite3 grouping the executions joined with their evaluations by
#     skill and model, reading the same JSON bodies;
# and prints the ratio (target: at most 2x).
# Usage: bench/insights.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/insights/zv_insights_bench"
[ -x "$bench" ] || { echo "insights: build first (scripts/build.sh)" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "insights: hyperfine is needed (scripts/setup-deps.sh)" >&2; exit 2; }
bench_name=insights
peer=1
bench_peer sqlite3 || peer=0

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
home="$tmp/home/.zolvane"
export HOME="$tmp/home" ZOLVANE_HOME="$home"
mkdir -p "$HOME"
chmod 700 "$HOME"
n=$(bench_n 50000 2000)
"$bench" gen "$home" "$n"
db="$home/operational/operational.db"
"$bench" query "$home"
if [ "$peer" = 0 ]; then
  exit 0
fi
sql="SELECT json_extract(e.body, '\$.skills[0].id') AS skill, json_extract(e.body, '\$.model') AS model,
  count(*), sum(json_extract(v.body, '\$.accepted')), avg(json_extract(v.body, '\$.quality')),
  sum(json_extract(e.body, '\$.cost.micros')), sum(json_extract(e.body, '\$.endedAt') - e.started_at_ms)
  FROM effectiveness_executions e LEFT JOIN effectiveness_evaluations v ON v.execution_id = e.id
  GROUP BY skill, model"
[ "$(sqlite3 "$db" "$sql" | wc -l)" -gt 0 ] || { echo "insights: sqlite3 found no rows" >&2; exit 1; }
cat "$db" > /dev/null  # warm the page cache
printf '%s\n' "$sql" > "$tmp/group.sql"

hyperfine -N $(bench_runs 2 10) --export-json "$tmp/h.json" \
  "$bench query $home" \
  "sqlite3 -init $tmp/group.sql $db .quit" >/dev/null 2>&1

python3 - "$tmp/h.json" <<'PY'
import json, sys
r = [x["median"] for x in json.load(open(sys.argv[1]))["results"]]
for name, t in zip(["zv insights query", "sqlite3 group by"], r):
    print(f"{name:20s} median {t*1e3:8.1f} ms")
print(f"ratio zv / sqlite3: {r[0]/r[1]:.2f}x (target <= 2x)")
PY
