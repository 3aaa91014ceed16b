# Sourced by scripts/test.sh: `zv_test_programs ROOT` names the programs the
# tests hand zv's files to, as installed under ROOT/tools by the setup
# scripts, in the variables the tests read (a variable already set is kept:
# it points at a program of the user's choice). Each test that needs one
# skips when its variable is empty; with ZV_REQUIRE_RUNTIMES=1 (CI) a
# missing program is an error here instead, before anything is built, naming
# the program and the setup script that installs it.
zv_test_programs() {
  local root="$1" missing=() entry var path setup
  # variable|installed path|setup script that installs it
  local programs=(
    "ZV_TEST_CLAUDE_BIN|tools/runtimes/node_modules/.bin/claude|setup-runtimes.sh"
    "ZV_TEST_CODEX|tools/runtimes/node_modules/.bin/codex|setup-runtimes.sh"
    "ZV_TEST_PI|tools/runtimes/node_modules/.bin/pi|setup-runtimes.sh"
    "ZV_TEST_OPENCODE|tools/runtimes/node_modules/opencode-linux-x64/bin/opencode|setup-runtimes.sh"
    "ZV_TEST_CCUSAGE|tools/bench/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage|setup-bench-refs.sh"
    "ZV_TEST_MCP_SERVER|tools/mcp/node_modules/.bin/mcp-server-everything|setup-mcp-servers.sh"
  )
  for entry in "${programs[@]}"; do
    IFS='|' read -r var path setup <<<"$entry"
    if [ -z "${!var:-}" ] && [ -x "$root/$path" ]; then export "$var=$root/$path"; fi
    if [ -z "${!var:-}" ] || [ ! -x "${!var}" ]; then missing+=("$var ($path, scripts/$setup)"); fi
  done
  [ -n "${ZV_TEST_NODE:-}" ] || missing+=("ZV_TEST_NODE (the pinned Node, scripts/setup-runtimes.sh)")
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "${ZV_REQUIRE_RUNTIMES:-}" = "1" ]; then
    printf 'test: a required program is missing: %s\n' "${missing[@]}" >&2
    return 1
  fi
  printf 'test: not installed, its tests will skip: %s\n' "${missing[@]}" >&2
}
