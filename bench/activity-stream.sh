#!/usr/bin/env bash
# The dashboard's live activity stream beside `tail -F` of the same feed:
# with GET /api/activity/stream open on `config start` and tail following
# the feed file, 200 events are appended at 20 a second and each is timed
# from its write to its frame on the stream and to its line on tail
# (bench/activity_stream.py). Prints p50/p99/max of both sides and holds
# the goal p99(zv) <= p99(tail) + 300 ms with no event missed. Exits 1 when
# the goal is missed, 2 when a tool is missing.
# Usage: bench/activity-stream.sh [build-dir] [events] [rate]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_setup activity-stream "${1:-build}" 1 tail
events="${2:-$(bench_n 200 10)}"
rate="${3:-20}"

"$zv" config start --json --port 0 --no-open > "$tmp/zv.out" 2> "$tmp/zv.err" &
zv_pid=$!
trap 'kill "$zv_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 200); do [ -s "$tmp/zv.out" ] && break; sleep 0.05; done
[ -s "$tmp/zv.out" ] || bench_die "config start did not report its address" "$tmp/zv.err"
addr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["bind_addr"])' "$tmp/zv.out")

python3 bench/activity_stream.py "$addr" "$ZOLVANE_HOME/activity/events.ndjson" "$events" "$rate" \
  > "$tmp/result.json" || bench_die "the timed run failed" "$tmp/zv.err"
python3 - "$tmp/result.json" "$bench_smoke" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
smoke = sys.argv[2] == "1"
zv, tail = r["zv"], r["tail"]
def ms(v):
    return "n/a" if v is None else f"{v:.1f} ms"
print(f"activity-stream: {r['events']} events at {r['rate']:g}/s")
for name, s in (("zv stream", zv), ("tail -F", tail)):
    print(f"  {name:9}  p50 {ms(s['p50_ms'])}  p99 {ms(s['p99_ms'])}  max {ms(s['max_ms'])}  missed {s['missed']}")
ok = zv["missed"] == 0 and tail["missed"] == 0 and zv["p99_ms"] is not None \
    and zv["p99_ms"] <= tail["p99_ms"] + 300.0
if ok:
    print(f"activity-stream: p99 {zv['p99_ms']:.1f} ms <= tail {tail['p99_ms']:.1f} ms + 300 ms: goal met")
else:
    print("activity-stream: goal missed (p99 <= tail p99 + 300 ms, nothing missed)")
sys.exit(0 if ok or smoke else 1)
PY
