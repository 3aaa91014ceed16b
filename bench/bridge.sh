#!/usr/bin/env bash
# The bridge's cost per call: 10,000 HealthAPI.GetHealth calls through the
# dispatcher (decode the call, find the method, run it, encode the reply)
# against 10,000 JSON decode+encode round trips of the same reply, the floor
# any bridge call pays; round by round, the order alternating
# (bench/sidebyside.py; medians, target <= 2x).
# Exits 1 when the target is missed or a run fails, 2 when a tool is missing.
# Usage: bench/bridge.sh [build-dir] [rounds]   (the driver: scripts/build.sh
# --target=zv_bridge_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-15}"
driver="$build/bench/zv_bridge_bench"
bench_driver bridge "$driver"
bench_needs python3
n=$(bench_n 10000 100)

bench_tmp
# One checked run of each: both end on the same reply.
a=$("$driver" dispatch "$n") && b=$("$driver" json "$n") ||
  { echo "bridge: the driver failed" >&2; exit 1; }
[ "$a" = '{"result":{"status":"ok","version":"1.0.0"}}' ] && [ "$a" = "$b" ] ||
  { echo "bridge: unexpected replies: $a / $b" >&2; exit 1; }

python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 3 "" "$driver dispatch $n" "" "$driver json $n" ||
  { echo "bridge: a timed run failed" >&2; exit 1; }

python3 - "$tmp/h.json" "$n" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1]))
res = doc["results"]
d = next(r for r in res if " dispatch " in r["command"])
j = next(r for r in res if " json " in r["command"])
ratio = d["median"] / j["median"]
print("dispatcher, %s GetHealth calls:   median %.1f ms (%d runs)" % (sys.argv[2], d["median"] * 1e3, len(d["times"])))
print("JSON round trips of the reply:     median %.1f ms (%d runs)" % (j["median"] * 1e3, len(j["times"])))
print("time ratio %.3fx (goal <= 2x)" % ratio)
sys.exit(0 if ratio <= 2 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
