#!/usr/bin/env bash
# One pass over the machine's process table with every process's storage
# I/O counters (/proc/<pid>/stat and io), as the host status's top I/O
# ranking reads it, next to `ps -e -o pid,ppid,comm,args` on the same
# machine, side by side in one run, round by round in alternating order
# (bench/sidebyside.py; medians). Both start a program and walk /proc; ps
# reads each process's stat, status and command line, the pass its stat and
# io. Prints both and the ratio against the goal of at most 1.0x. Exits 1
# when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/host-proctable.sh [build-dir] [rounds]   (the driver:
# scripts/build.sh --target=zv_hostproc_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
rounds="${2:-30}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
driver="$build/bench/zv_hostproc_bench"
bench_driver host-proctable "$driver"
bench_peer ps || exit 2
bench_tmp
"$driver" | grep -Eq '^[1-9][0-9]* processes, [0-9]+ with I/O counters$' ||
  bench_die "the pass read no process table"
echo "machine: $("$driver"); ps lists $(ps -e -o pid= | wc -l) processes"
python3 bench/sidebyside.py "$tmp/h.json" "$rounds" 3 "" "$driver" "" "ps -e -o pid,ppid,comm,args" ||
  bench_die "a timed run failed"
python3 - "$tmp/h.json" <<'PY'
import json, os, sys
res = json.load(open(sys.argv[1]))["results"]
zv, ps = res[0], res[1]
ratio = zv["median"] / ps["median"]
print("process table pass with I/O counters: median %.2f ms (%d rounds)" % (zv["median"] * 1e3, len(zv["times"])))
print("ps -e -o pid,ppid,comm,args:          median %.2f ms" % (ps["median"] * 1e3))
print("time ratio %.3fx (goal <= 1.0x)" % ratio)
sys.exit(0 if ratio <= 1.0 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
