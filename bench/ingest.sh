#!/usr/bin/env bash
# `zv data ingest` of a generated corpus of many small transcripts next to
# sqlite3 loading the same rows into the same schema from one SQL file in
# one transaction, side by side in one run. Both start from an empty store
# of the same schema (copied in before each run, untimed); zv reads every
# transcript, fingerprints and projects it and writes the sources read
# whole in groups, one transaction per group, sqlite3 only replays the
# finished rows. Prints the ratio (target: at most 3x).
# Usage: bench/ingest.sh [build-dir] [claude-files] [codex-files]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
claude_files="${2:-$(bench_n 2000 10)}"
codex_files="${3:-$(bench_n 1000 5)}"
zv="$build/zv"
bench_name=ingest
bench_driver ingest "$zv"
peer=1
bench_peer sqlite3 || peer=0
zv=$(cd "$(dirname "$zv")" && pwd)/zv

bench_tmp
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane"
export ZOLVANE_CLAUDE_HOME="$tmp/corpus/claude" CODEX_SESSIONS_DIR="$tmp/corpus/codex"
mkdir -p "$HOME" && chmod 700 "$HOME"

python3 - "$tmp/corpus" "$claude_files" "$codex_files" <<'PY'
import json, os, sys
root, nc, nx = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(nc):
    d = os.path.join(root, "claude", "projects", f"-work-p{i % 40}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"s{i:05d}.jsonl"), "w") as f:
        for j in range(12):
            ts = f"2026-01-{1 + i % 28:02d}T10:{j:02d}:00Z"
            if j % 3 == 0:
                f.write(json.dumps({"type": "user", "timestamp": ts, "message": {"role": "user", "content": "do the thing"}}) + "\n")
            elif j % 3 == 1:
                f.write(json.dumps({"type": "assistant", "requestId": f"r{i}-{j}", "timestamp": ts, "message": {
                    "id": f"m{i}-{j}", "role": "assistant", "usage": {"input_tokens": 100 + j, "output_tokens": 20,
                    "cache_read_input_tokens": 500}, "content": [{"type": "tool_use", "id": f"t{i}-{j}", "name": "Skill",
                    "input": {"skill": "docs:write"}}]}}) + "\n")
            else:
                f.write(json.dumps({"type": "user", "timestamp": ts, "message": {"role": "user", "content": [
                    {"type": "tool_result", "tool_use_id": f"t{i}-{j-1}", "content": "ok"}]}}) + "\n")
for i in range(nx):
    d = os.path.join(root, "codex", "2026", "01", f"{1 + i % 28:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"rollout-{i:05d}.jsonl"), "w") as f:
        f.write(json.dumps({"type": "session_meta", "timestamp": "2026-01-01T00:00:00Z", "payload": {"cwd": "/work/x"}}) + "\n")
        total = 0
        for j in range(10):
            turn = 300 + j
            total += turn
            f.write(json.dumps({"type": "event_msg", "timestamp": f"2026-01-01T00:{j:02d}:00Z", "payload": {
                "type": "token_count", "info": {"total_token_usage": {"input_tokens": total, "output_tokens": 10 * (j + 1)},
                "last_token_usage": {"input_tokens": turn, "output_tokens": 10}}}}) + "\n")
            f.write(json.dumps({"type": "response_item", "timestamp": f"2026-01-01T00:{j:02d}:30Z", "payload": {
                "type": "function_call", "name": "shell", "call_id": f"c{i}-{j}", "arguments": "{}"}}) + "\n")
PY

if [ "$peer" = 0 ]; then
  "$zv" data ingest >/dev/null
  exit 0
fi

# The empty store both sides start from: zv's own, made over no transcripts.
ZOLVANE_CLAUDE_HOME="$tmp/none" CODEX_SESSIONS_DIR="$tmp/none" "$zv" data ingest >/dev/null
store="$ZOLVANE_HOME/operational/operational.db"
cp -p "$store" "$tmp/empty.db"

# One ingest gives the rows; sqlite3 loads exactly these.
"$zv" data ingest >/dev/null
rows=$(sqlite3 "$store" "select count(*) from sessions")
echo "corpus: $claude_files Claude Code and $codex_files Codex transcripts, $rows sessions"
tables="runtime_sources source_checkpoints local_locators sessions session_metrics skill_invocations"
{
  echo "BEGIN;"
  for t in $tables; do
    sqlite3 "$store" ".mode insert $t" "select * from $t"
  done
  echo "COMMIT;"
} > "$tmp/rows.sql"

reset_zv="rm -f $store-wal $store-shm && cp -p $tmp/empty.db $store"
reset_sql="rm -f $tmp/load.db $tmp/load.db-wal $tmp/load.db-shm && cp -p $tmp/empty.db $tmp/load.db"
echo "machine load: $(uptime | sed 's/.*load average/load average/')"
python3 bench/sidebyside.py "$tmp/t.json" 5 1 \
  "$reset_zv" "$zv data ingest" \
  "$reset_sql" "sqlite3 $tmp/load.db -cmd '.read $tmp/rows.sql' .quit"
[ "$(sqlite3 "$tmp/load.db" 'select count(*) from sessions')" = "$rows" ] || { echo "ingest: sqlite3 loaded other rows" >&2; exit 1; }

python3 - "$tmp/t.json" <<'PY'
import json, statistics, sys
d = json.load(open(sys.argv[1]))
r = [x["median"] for x in d["results"]]
for name, t in zip(["zv data ingest", "sqlite3 load"], r):
    print(f"{name:16s} median {t*1e3:8.1f} ms")
print(f"ratio zv / sqlite3: {statistics.median(d['paired_ratios'][0]):.2f}x (target <= 3x)")
PY
