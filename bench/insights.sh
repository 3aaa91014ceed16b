#!/usr/bin/env bash
# An insights query over a full effectiveness store next to SQLite grouping
# the same rows, side by side in one run on a warm cache. Records 50,000
# executions and 50,000 evaluations through the effectiveness service, then
# times
#   - the service's query: a read open, the snapshot of every record
#     (decoding each JSON body), the analysis into report rows, and close;
#   - sqlite3 grouping the executions joined with their evaluations by
#     skill and model, reading the same JSON bodies;
# and prints the ratio (target: at most 2x). Then, in the same run, native
# collection of a 100,000-line Claude Code transcript (a prompt, a skill
# call with its usage and its result every 50 lines, text between),
#   - zv insights collect --file t.jsonl --runtime claude-code (every line
#     parsed, its tool calls and usage projected, the batch recorded);
#   - jq -c '.type' t.jsonl > /dev/null (every line decoded once);
# side by side, and its ratio (target: at most 1x). Exits 1 when the
# collection target is missed.
# Usage: bench/insights.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/insights/zv_insights_bench"
bench_driver_home insights "$bench"
peer=1
bench_peer sqlite3 || peer=0
n=$(bench_n 50000 2000)
"$bench" gen "$home" "$n"
db="$home/operational/operational.db"
"$bench" query "$home"
status=0
if [ "$peer" = 1 ]; then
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
fi

# Native collection of one transcript against jq reading the same lines.
zv="$(cd "$build" && pwd)/zv"
[ -x "$zv" ] || { echo "insights: build zv first (scripts/build.sh)" >&2; exit 2; }
bench_name=insights
bench_peer jq || exit "$status"
lines=$(bench_n 100000 2000)
chome="$tmp/collect/.zolvane"
mkdir -p "$tmp/collect"
ZOLVANE_HOME="$chome" "$zv" insights consent --collection=true >/dev/null
python3 - "$tmp/t.jsonl" "$lines" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(n):
        ts = "2026-03-01T10:%02d:%02d.%03dZ" % (i // 60000 % 60, i // 1000 % 60, i % 1000)
        k = i % 50
        if k == 0:
            line = {"type": "user", "uuid": "u%d" % i, "timestamp": ts, "message": {"role": "user", "content": "step %d" % i}}
        elif k == 1:
            line = {"type": "assistant", "uuid": "u%d" % i, "timestamp": ts, "message": {"id": "m%d" % i, "model": "claude-sonnet-4", "content": [{"type": "tool_use", "id": "t%d" % i, "name": "Skill", "input": {"skill": "zv:review"}}], "usage": {"input_tokens": 100, "output_tokens": 20, "cache_read_input_tokens": 5, "cache_creation_input_tokens": 1}}}
        elif k == 2:
            line = {"type": "user", "uuid": "u%d" % i, "timestamp": ts, "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t%d" % (i - 1), "content": "done"}]}}
        else:
            line = {"type": "assistant", "uuid": "u%d" % i, "timestamp": ts, "message": {"role": "assistant", "content": [{"type": "text", "text": "working on step %d of the task at hand" % i}]}}
        f.write(json.dumps(line, separators=(",", ":")) + "\n")
PY
cd "$tmp"
ZOLVANE_HOME="$chome" "$zv" insights collect --file t.jsonl --runtime claude-code --json |
  grep -q "\"parsed\": $lines," || { echo "insights: collect did not parse $lines lines" >&2; exit 1; }
cat t.jsonl > /dev/null
hyperfine -N $(bench_runs 2 10) --export-json "$tmp/c.json" \
  "env ZOLVANE_HOME=$chome $zv insights collect --file t.jsonl --runtime claude-code" \
  "sh -c 'jq -c .type t.jsonl > /dev/null'" >/dev/null 2>&1
if python3 - "$tmp/c.json" "$lines" <<'PY'
import json, os, sys
r = [x["median"] for x in json.load(open(sys.argv[1]))["results"]]
print(f"zv insights collect ({sys.argv[2]} lines) median {r[0]*1e3:8.1f} ms")
print(f"jq -c .type (same file)      median {r[1]*1e3:8.1f} ms")
print(f"ratio zv / jq: {r[0]/r[1]:.2f}x (target <= 1x)")
sys.exit(0 if r[0] / r[1] <= 1 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
then :; else status=1; fi
exit "$status"
