#!/usr/bin/env bash
# `zv mcp verify` of the pinned reference MCP server next to a Python script
# that does the same handshake (start the server, write the initialize line,
# read replies until the one with id 1, kill the server), in one run.
# Prints the median wall time of each and the ratio zv / Python (target <= 1.1).
# Usage: bench/mcpverify.sh [path/to/zv]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
zv="$(realpath "${1:-build/zv}")"
[ -x "$zv" ] || { echo "mcpverify: build zv first (scripts/build.sh)" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "mcpverify: hyperfine is needed (scripts/setup-deps.sh)" >&2; exit 2; }
scripts/setup-mcp-servers.sh
server="$PWD/tools/mcp/node_modules/.bin/mcp-server-everything"
[ -x "$server" ] || { echo "mcpverify: the reference server is not installed (scripts/setup-mcp-servers.sh)" >&2; exit 2; }

bench_tmp
export HOME="$tmp" ZOLVANE_HOME="$tmp/.zolvane" CLAUDE_CONFIG_DIR="$tmp/.claude" CODEX_HOME="$tmp/.codex"
mkdir -p "$tmp/.claude" "$tmp/proj"
printf '{"mcpServers": {"everything": {"command": "%s", "args": ["stdio"]}}}\n' "$server" > "$tmp/.claude/.mcp.json"

cat > "$tmp/handshake.py" <<'PY'
import json, os, signal, subprocess, sys
req = {"id": 1, "jsonrpc": "2.0", "method": "initialize",
       "params": {"capabilities": {}, "clientInfo": {"name": "zolvane", "version": "dev"},
                  "protocolVersion": "2024-11-05"}}
p = subprocess.Popen([sys.argv[1], "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, start_new_session=True)
p.stdin.write((json.dumps(req, separators=(",", ":"), sort_keys=True) + "\n").encode())
p.stdin.flush()
for line in p.stdout:
    msg = json.loads(line)
    if msg.get("id") == 1:
        ok = msg.get("result") is not None and "error" not in msg
        break
else:
    ok = False
os.killpg(p.pid, signal.SIGKILL)
p.wait()
sys.exit(0 if ok else 1)
PY

# Both must pass before they are timed.
(cd "$tmp/proj" && "$zv" mcp verify everything --timeout 30s >/dev/null)
python3 "$tmp/handshake.py" "$server"

(cd "$tmp/proj" && hyperfine -N $(bench_runs 2 15) --export-json "$tmp/h.json" \
  "$zv mcp verify everything --timeout 30s" "python3 $tmp/handshake.py $server" >/dev/null 2>&1)

python3 - "$tmp/h.json" <<'PY'
import json, sys
r = [x["median"] for x in json.load(open(sys.argv[1]))["results"]]
for name, m in zip(["zv mcp verify everything", "python3 handshake.py"], r):
    print(f"{name:28s} median {m*1e3:8.1f} ms")
print(f"ratio zv mcp verify / python handshake: {r[0]/r[1]:.2f}")
PY
