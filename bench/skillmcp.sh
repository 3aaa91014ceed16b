#!/usr/bin/env bash
# The skill tools' round trip next to the pinned reference MCP server, in
# one run with the same client: the pinned @modelcontextprotocol/sdk client
# under the pinned Node (tools/mcp/skills-client.mjs) makes N sequential
# calls to each server over stdio, after one warm-up call:
#   - zv: `skills_diagnose` of `zv skills mcp serve` (the status of the
#     sources and roots, the diagnose envelope, the result shape);
#   - reference: `tools/list` of @modelcontextprotocol/server-everything.
# Prints the calls per second of each and the ratio zv / reference; the goal
# is at least 2x. Exits 1 when the goal is missed or a run fails, 2 when a
# tool is missing. Every home the programs look at points into a temporary
# folder.
# Usage: bench/skillmcp.sh [build-dir] [calls]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bench_setup skillmcp "${1:-build}" 1 node
n="${2:-$(bench_n 1000 20)}"
scripts/setup-mcp-servers.sh
server="$repo/tools/mcp/node_modules/.bin/mcp-server-everything"
client="$repo/tools/mcp/skills-client.mjs"
[ -x "$server" ] || { echo "skillmcp: the reference server is not installed (scripts/setup-mcp-servers.sh)" >&2; exit 2; }
export ZOLVANE_VENDRA=0 ZOLVANE_SKILL_STORE=0 ZOLVANE_SKILL_EXEC_BROKER=0
mkdir -p "$run/proj"
cd "$run/proj"
node "$client" "{\"command\":\"$zv\",\"args\":[\"skills\",\"mcp\",\"serve\"],\"repeat\":{\"n\":$n,\"tool\":\"skills_diagnose\"}}" > "$tmp/zv.json" ||
  bench_die "the zv run failed"
node "$client" "{\"command\":\"$server\",\"args\":[\"stdio\"],\"repeat\":{\"n\":$n,\"list\":true}}" > "$tmp/ref.json" ||
  bench_die "the reference run failed"
python3 - "$tmp/zv.json" "$tmp/ref.json" "$bench_smoke" <<'PY'
import json, sys
zv = json.load(open(sys.argv[1]))["repeat"]
ref = json.load(open(sys.argv[2]))["repeat"]
print(f"zv skills_diagnose               {zv['perSecond']:9.0f} calls/s ({zv['n']} calls, {zv['seconds']:.2f} s)")
print(f"server-everything tools/list     {ref['perSecond']:9.0f} calls/s ({ref['n']} calls, {ref['seconds']:.2f} s)")
ratio = zv["perSecond"] / ref["perSecond"]
print(f"ratio zv / reference: {ratio:.2f} (goal >= 2)")
if sys.argv[3] != "1" and ratio < 2:
    sys.exit(1)
PY
