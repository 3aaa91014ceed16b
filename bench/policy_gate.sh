#!/usr/bin/env bash
# The synced policy gate's Evaluate of one release over a sync state of
# 1,000 items (read-only open of sync.db, the mapping lookup, every head
# record parsed and decrypted on the gate's workers, the policy decision),
# against the sqlite3 program selecting the same 1,000 head records from the
# same sync.db, side by side in one run. Prints both times and their ratio;
# the goal is a ratio of at most 4.
# Usage: bench/policy_gate.sh [build-dir] [items]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build}/bench/policygate/zv_policygate_bench"
items="${2:-$(bench_n 1000 20)}"
rounds="$(bench_n 7 1)"
bench_driver policy_gate "$bench"
peer=1
bench_peer sqlite3 || peer=0
bench_tmp
"$bench" setup "$tmp/sync" "$items"
python3 - "$bench" "$tmp/sync" "$rounds" "$items" "$peer" <<'PY'
import subprocess, sys, time
bench, sync, rounds, items, peer = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
query = "SELECT item_id, head_record_json FROM items ORDER BY item_id;"
# The two sides take turns and the best time of each stands, so a passing
# load on a shared machine blurs them alike.
zv_best, ref_best = 1e9, 1e9
for _ in range(rounds):
    out = subprocess.run([bench, "run", sync, "5"], capture_output=True, text=True, check=True).stdout
    zv_best = min(zv_best, min(float(l.split()[1]) for l in out.splitlines() if l.startswith("evaluate_s ")))
    if peer:
        t0 = time.perf_counter()
        rows = subprocess.run(["sqlite3", "-readonly", sync + "/sync.db", query],
                              capture_output=True, text=True, check=True).stdout.count("\n")
        ref_best = min(ref_best, time.perf_counter() - t0)
        if rows != int(items):
            sys.exit("policy_gate: sqlite3 read %d rows, not %s" % (rows, items))
print("items %s" % items)
print("zv_evaluate_s %.4f" % zv_best)
if peer:
    print("sqlite3_select_s %.4f" % ref_best)
    print("ratio %.2f (zv policy gate evaluate / sqlite3 select of the head records; goal <= 4)" % (zv_best / ref_best))
PY
