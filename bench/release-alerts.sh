#!/usr/bin/env bash
# One release alerts watcher poll over a secrets ledger of 200,000 rows,
# beside the same query in the sqlite3 shell, side by side in one run
# (medians, the two taking turns round by round):
#   - the poll: the operational store opened under its lease, the ledger's
#     chain checked from its sealed checkpoint, the released rows of the
#     last ten seconds read newest first, one past the page of 500, and the
#     notices made;
#   - sqlite3: that SELECT ... LIMIT 501 on the same database file.
# The poll runs in the driver's process, as the window runs it; the shell
# is a process of its own each round, as a person would run it. Goal: the
# poll at most 1.5x the shell.
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Usage: bench/release-alerts.sh [build-dir] [rows] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
bench="$build/bench/releasealerts/zv_releasealerts_bench"
rows="${2:-$(bench_n 200000 2000)}"
runs="${3:-30}"
bench_driver release-alerts "$bench"
command -v sqlite3 >/dev/null || { echo "release-alerts: the sqlite3 shell is needed (apt-get install sqlite3)" >&2; exit 2; }
bench_tmp
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane"
mkdir -p "$HOME"
chmod 700 "$HOME"
home="$ZOLVANE_HOME"
now=$(( $(date +%s) * 1000 ))
"$bench" fill "$home" "$rows" "$now"
db="$home/operational/operational.db"
[ -f "$db" ] || { echo "release-alerts: no ledger at $db" >&2; exit 1; }
since=$(( now - 10000 ))
sql="SELECT id, created_at_ms, ref, project, agent_fingerprint, agent_label, purpose, decision, source, session_id, error_code, context FROM secrets_audit WHERE decision = 'allow' AND created_at_ms >= $since AND NOT (purpose = 'compare' AND agent_fingerprint = '') ORDER BY created_at_ms DESC, id DESC LIMIT 501"
# One checked run of each before anything is timed.
"$bench" poll "$home" "$now" > "$tmp/poll.out" || { echo "release-alerts: the poll failed" >&2; exit 1; }
got=$(sqlite3 -readonly "$db" "$sql" | wc -l)
echo "ledger: $rows rows; one read: $got rows; poll: $(cat "$tmp/poll.out")"
"$bench" side "$home" "$now" "$db" "$sql" "$(bench_n "$runs" 1)"
