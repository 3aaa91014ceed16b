#!/usr/bin/env bash
# `zv skills self-improve nudge` over a 5,000-event store next to jq
# selecting the same store's non-observation events, side by side in one
# run on a warm cache:
#   - zv: the session-start hook's command, which reads the payload, the
#     consent, every event of the store, screens them and rewrites
#     review.json under the store lock;
#   - jq -c 'select(.signal.strength!="observation")' over events.jsonl.
# Both run through sh, which feeds zv its payload on standard input. The
# store is seeded by bench/selfimprove_seed.py. Wall time round by round,
# the order alternating (bench/sidebyside.py; medians). Prints both and the
# ratio against the goal of at most 1.0x. Exits 1 when the goal is missed
# or a run fails, 2 when a tool is missing.
# Usage: bench/self-improve-nudge.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup self-improve-nudge "${1:-build}" "${2:-20}" jq
n=$(bench_n 5000 50)

events=$(python3 "$repo/bench/selfimprove_seed.py" "$ZOLVANE_HOME" "$n")
mkdir -p "$run/project"
printf '{"session_id":"s1","cwd":"%s","hook_event_name":"SessionStart"}' "$run/project" > "$tmp/payload.json"
"$zv" skills self-improve nudge --json < "$tmp/payload.json" > "$tmp/nudge.json" 2> "$tmp/nudge.err" ||
  bench_die "the nudge failed" "$tmp/nudge.err"
python3 - "$tmp/nudge.json" <<'PY' || bench_die "the nudge named no skill of the seeded store" "$tmp/nudge.json"
import json, sys
data = json.load(open(sys.argv[1]))["data"]
sys.exit(0 if data["due"] > 0 and len(data["skills"]) == 3 and not data.get("skipped") else 1)
PY
cat "$events" > /dev/null

bench_sidebyside "$runs" 3 "" "sh -c '$zv skills self-improve nudge --json < $tmp/payload.json'" \
  "" "sh -c 'jq -c '\''select(.signal.strength!=\"observation\")'\'' $events'"
bench_ratio 1.0 "skills self-improve nudge ($n events)" "jq select (the same events)"
