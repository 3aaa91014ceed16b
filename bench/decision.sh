#!/usr/bin/env bash
# One shadow decision end to end: `zv eval decision req.json` (request file
# read and checked, profile built, policy and credential resolved, the
# request prepared and redacted, one POST to a chat-completions endpoint,
# the answers validated and compared with the legacy decision) against
# `curl -s -X POST --data @payload.json` of the same body to the same
# loopback stand-in (bench/decision_stub.py), side by side in one run
# (bench/sidebyside.py). Prints both times and their ratio; the goal is at
# most 1.5x. Exits 1 when the goal is missed or a run fails, 2 when the
# build or a tool is missing.
# Usage: bench/decision.sh [build-dir] [rounds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup decision "${1:-build}" "${2:-30}" curl

python3 "$repo/bench/decision_stub.py" "$tmp/payload.json" "$(bench_n 600 60)" > "$tmp/port" &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(head -n1 "$tmp/port")
[ -n "$port" ] || bench_die "the loopback stand-in did not start"
url="http://127.0.0.1:$port/v1/chat/completions"

mkdir -p "$ZOLVANE_HOME"
cat > "$ZOLVANE_HOME/config.yaml" <<YAML
semantic_decision:
  enabled: true
  provider: openai-compatible
  model: stub-model
  base_url: http://127.0.0.1:$port/v1
  consumers:
    fix-complexity: true
YAML
export OPENAI_COMPATIBLE_API_KEY=bench-key-0123456789
cat > "$tmp/req.json" <<'JSON'
{"consumer":"fix-complexity","state":{"summary":"The pager skips the last row when the page size divides the total","changed_files":2,"root_cause_confirmed":true,"architecture_decision":false,"security_sensitive":false},"legacy":{"complexity":"simple"}}
JSON

# One untimed run: the decision completes and its body is kept for curl.
(cd "$tmp" && "$zv" eval decision req.json --json) > "$tmp/out.json" 2> "$tmp/zv.err" ||
  bench_die "the decision failed" "$tmp/zv.err"
grep -q '"status": "completed"' "$tmp/out.json" || bench_die "the decision did not complete" "$tmp/out.json"
[ -s "$tmp/payload.json" ] || bench_die "the stand-in kept no request body"
curl --noproxy '*' -s -X POST -H 'Content-Type: application/json' --data @"$tmp/payload.json" "$url" |
  grep -q stub-model || bench_die "the reference request failed"

echo "machine load: $(uptime | sed 's/.*load average/load average/')"
bench_sidebyside "$runs" 3 "" "sh -c \"cd $tmp && $zv eval decision req.json >/dev/null\"" \
  "" "curl --noproxy '*' -s -X POST -H 'Content-Type: application/json' --data @$tmp/payload.json $url"
bench_ratio 1.5 "zv eval decision" "curl -X POST"
