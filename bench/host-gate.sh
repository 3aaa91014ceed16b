#!/usr/bin/env bash
# `zv host gate --max-wait 0 -- true` with a fresh watcher snapshot against
# `nice -n 10 ionice -c 3 true`, the same low-priority start done by the
# system's own tools, and `zv --version`, zv's own start, side by side in
# one run, round by round in alternating order (bench/sidebyside.py;
# medians). The snapshot is rewritten before every gate run, untimed, so
# the gate never samples. Target: the gate at most 2x the tools plus zv's
# own start. Exits 1 when the target is missed or a run fails, 2 when a
# tool or the build is missing.
# Usage: bench/host-gate.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-30}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
zv="$build/zv"
bench_driver host-gate "$zv"
bench_peer ionice || exit 2
bench_tmp
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane"
mkdir -p "$ZOLVANE_HOME/host"
snap="$ZOLVANE_HOME/host/status.json"
prep="printf '{\"schema_version\":1,\"kind\":\"host.status\",\"data\":{\"verdict\":\"go\",\"reasons\":[],\"sampled_at\":\"%s\",\"source\":\"watcher\",\"os\":\"linux\",\"cpu\":null,\"memory\":null,\"disk\":null,\"space\":[],\"top_io\":null}}\n' \"\$(date -u +%Y-%m-%dT%H:%M:%SZ)\" > '$snap'"
sh -c "$prep"
"$zv" host gate --max-wait 0 -- true || bench_die "the gate failed"
python3 bench/sidebyside.py "$tmp/g.json" "$rounds" 3 \
  "$prep" "$zv host gate --max-wait 0 -- true" \
  "" "nice -n 10 ionice -c 3 true" \
  "" "$zv --version" || bench_die "a timed run failed"
python3 - "$tmp/g.json" <<'PY'
import json, os, sys
res = json.load(open(sys.argv[1]))["results"]
gate, tools, start = res[0], res[1], res[2]
budget = 2 * tools["median"] + start["median"]
print("zv host gate --max-wait 0 -- true:  median %.2f ms (%d rounds)" % (gate["median"] * 1e3, len(gate["times"])))
print("nice -n 10 ionice -c 3 true:        median %.2f ms" % (tools["median"] * 1e3))
print("zv --version (zv's own start):      median %.2f ms" % (start["median"] * 1e3))
print("gate %.2f ms against the target %.2f ms (2x the tools + zv's start)" % (gate["median"] * 1e3, budget * 1e3))
sys.exit(0 if gate["median"] <= budget or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
