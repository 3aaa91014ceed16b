#!/usr/bin/env bash
# The self-improve recorder over a 20 MB Claude Code transcript beside
# `jq -c 'select(.type=="assistant")'` reading the same file, side by side
# in one run (rounds alternate, so machine load falls on both alike). The
# recorder parses every line and charges problems to skills; jq only
# filters. Target: at most 1x.
# Usage: bench/selfimprove.sh [build-dir]   (build first: cmake --build build
# --target zv_selfimprove_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
build="${1:-build}"
driver="$build/bench/zv_selfimprove_bench"
bench_driver selfimprove "$driver"
command -v jq >/dev/null || { echo "selfimprove: needs jq (scripts/setup-deps.sh)" >&2; exit 2; }
bench_tmp
repo=$(pwd)
export HOME="$tmp/home" ZOLVANE_HOME="$tmp/home/.zolvane"
mkdir -p "$ZOLVANE_HOME" "$tmp/skills/review-helper"
printf '# review helper\n' > "$tmp/skills/review-helper/SKILL.md"

# A session that invokes one skill and then works: tool calls with inputs,
# results (some failing, some denied), user turns and assistant text, up to
# 20 MB (smoke mode: 200 KB).
python3 - "$tmp/t.jsonl" "$(bench_n 20000000 200000)" <<'PY'
import json, sys
path, size = sys.argv[1], int(sys.argv[2])
out = open(path, "w")
def line(o):
    s = json.dumps(o, separators=(",", ":")) + "\n"
    out.write(s)
    return len(s)
n = line({"type": "assistant", "cwd": "/work/bench", "message": {"role": "assistant", "content": [
    {"type": "tool_use", "id": "skill0", "name": "Skill", "input": {"skill": "review-helper"}}]}})
i = 0
while n < size:
    tid = "toolu_%08d" % i
    n += line({"type": "assistant", "cwd": "/work/bench", "uuid": "u%d" % i, "message": {"role": "assistant",
        "model": "claude-sonnet", "content": [
            {"type": "text", "text": "Running the next step of the plan, number %d, with some words around it." % i},
            {"type": "tool_use", "id": tid, "name": "Bash",
             "input": {"command": "grep -rn pattern%d src/ | head -50" % (i % 97), "description": "search"}}]},
        "usage": {"input_tokens": 1200 + i % 50, "output_tokens": 80}})
    err = i % 11 == 0
    body = ("error: cannot find symbol %d\n" % i if err else "") + ("src/file%d.go:%d: match\n" % (i, i % 300)) * 8
    if i % 37 == 0:
        body = "The user doesn't want to proceed with this tool use."
    n += line({"type": "user", "cwd": "/work/bench", "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": tid, "content": body, "is_error": err or i % 37 == 0}]}})
    if i % 25 == 0:
        n += line({"type": "user", "cwd": "/work/bench", "message": {"role": "user",
                   "content": "please keep going and check the tests for step %d" % i}})
    i += 1
PY
printf 'transcript: %s bytes\n' "$(stat -c %s "$tmp/t.jsonl")"
"$driver" "$ZOLVANE_HOME" "$tmp/t.jsonl" "$tmp/skills"
n=$(jq -c 'select(.type=="assistant")' "$tmp/t.jsonl" | wc -l)
[ "$n" -gt 0 ] || { echo "selfimprove: jq selected nothing" >&2; exit 1; }

python3 bench/sidebyside.py "$tmp/h.json" "$(bench_n 9 1)" 1 \
  "" "$driver $ZOLVANE_HOME $tmp/t.jsonl $tmp/skills" \
  "" "jq -c 'select(.type==\"assistant\")' $tmp/t.jsonl"
python3 bench/ratio.py "$tmp/h.json" 1 "recorder" "jq -c select"
