#!/usr/bin/env bash
# Installs the real MCP server that the verify tests and bench/mcpverify.sh
# start over stdio (@modelcontextprotocol/server-everything, at the version
# pinned in tools/mcp/package-lock.json) into tools/mcp/node_modules.
# Idempotent: a matching install is kept. Install scripts are not run.
# Prints nothing on success; on failure it warns, and the tests that need the
# server skip, unless ZV_REQUIRE_RUNTIMES=1 makes it an error.
set -euo pipefail
cd "$(dirname "$0")/../tools/mcp"

fail() {
  echo "setup-mcp-servers: $*" >&2
  if [ "${ZV_REQUIRE_RUNTIMES:-}" = "1" ]; then exit 1; fi
  echo "setup-mcp-servers: the tests against the real MCP server will be skipped" >&2
  exit 0
}

command -v npm >/dev/null 2>&1 || fail "npm is not installed"
stamp=node_modules/.zv-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x node_modules/.bin/mcp-server-everything ]; then
  exit 0
fi
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null || fail "npm ci failed"
echo "$want" > "$stamp"
