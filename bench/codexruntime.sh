#!/usr/bin/env bash
# Start-up of the Codex agent runtime next to `git --version`, side by side
# in one run on a warm cache:
#   - zv: `zv codex-agent-runtime serve` with 200 agents in the Codex home,
#     fed an initialize and a tools/list request on standard input; the run
#     ends once the answers are written and the input is over, so its time
#     is the start-up to the tools/list answer (discovery of the 200 agent
#     files, their policies, the tool list);
#   - git: `git --version`.
# Both go through `sh -c` so the shell's cost falls on both alike. Wall time
# round by round, the order alternating (bench/sidebyside.py; medians).
# Prints both and the ratio against the goal (zv at most 5x of git's time).
# Exits 1 when the goal is missed or a run fails, 2 when a tool is missing.
# Every home the programs look at points into a temporary folder.
# Usage: bench/codexruntime.sh [build-dir] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup codexruntime "${1:-build}" "${2:-20}" git

# 200 agents, each with instructions and a tool policy to read.
agents=$(bench_n 200 5)
python3 - "$CODEX_HOME/agents" "$agents" <<'PY'
import os, sys
root = sys.argv[1]
os.makedirs(root, exist_ok=True)
for i in range(int(sys.argv[2])):
    with open(os.path.join(root, "agent-%03d.toml" % i), "w") as f:
        f.write('model = "gpt-5"\nmodel_reasoning_effort = "medium"\n'
                'developer_instructions = """\n---\ntools: [Read, Grep, Edit]\n'
                'disallowedTools: [Bash]\n---\nYou are agent %d. %s\n"""\n' % (i, "x" * 1500))
PY
printf '%s\n%s\n%s\n' \
  '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' > "$tmp/requests"

zv_cmd="sh -c '$zv codex-agent-runtime serve < $tmp/requests 2>/dev/null'"
git_cmd="sh -c 'git --version'"

# One checked run before anything is timed: all 200 tools are listed.
sh -c "cd $tmp && $zv codex-agent-runtime serve < $tmp/requests > $tmp/answers 2> $tmp/err" ||
  { echo "codexruntime: serve failed:" >&2; cat "$tmp/err" >&2; exit 1; }
n=$(grep -o '"name":"agent_agent-[0-9]*"' "$tmp/answers" | wc -l)
[ "$n" -eq "$agents" ] || { echo "codexruntime: tools/list named $n of the $agents agents" >&2; exit 1; }

(cd "$tmp" && python3 "$repo/bench/sidebyside.py" "$tmp/s.json" "$runs" 3 "" "$zv_cmd" "" "$git_cmd") ||
  { echo "codexruntime: a timed run failed" >&2; exit 1; }

python3 - "$tmp/s.json" <<'PY'
import json, sys, os
res = json.load(open(sys.argv[1]))["results"]
zv = next(r for r in res if "codex-agent-runtime" in r["command"])
git = next(r for r in res if "git --version" in r["command"])
ratio = zv["median"] / git["median"]
print("zv codex-agent-runtime serve (200 agents, to tools/list): median %.2f ms" % (zv["median"] * 1000))
print("git --version:                                            median %.2f ms" % (git["median"] * 1000))
print("time %.2fx of git --version (goal at most 5x)" % ratio)
sys.exit(0 if ratio <= 5 or os.environ.get("ZV_BENCH_SMOKE") == "1" else 1)
PY
