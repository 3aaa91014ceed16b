// Test fixtures shared by the Codex config.toml tests.
#pragma once

namespace zv::harnessconfig::testdata {

// A hand-edited config with most of what users write: comments everywhere,
// a multi-line string holding a header-like line, profiles, a dotted key,
// an inline table, arrays of tables, a managed block between fences, a
// multi-line array with inner comments, an env sub-table.
inline constexpr const char* kRealistic = R"(# Codex configuration, edited by hand.
model = "o3"          # default model
approval_policy = 'on-request'
notify = ["notify-send", "Codex"]

instructions = """
Be brief.
[not.a.table]
"""

# Profiles
[profiles.fast]
model = "o4-mini"
model_reasoning_effort = "low"

[profiles.deep]
model    =   "o3"
tools.web_search = true

[shell_environment_policy]
inherit = "core"
set = { PATH = "/usr/bin", EDITOR = "vim" }

[[notes]]
name = "one"

[[notes]]
name = "two"   # second

# --- zv-managed-mcp-runtime-start ---
[mcp_servers.zv]
command = "zv"
args = ["mcp", "serve"]
# --- zv-managed-mcp-runtime-end ---

# Documentation server
[mcp_servers.docs]
command = "npx"
args = [
  "-y",          # yes to prompts
  "@acme/docs",
]
env = { DOCS_TOKEN = "tok-123456" }
startup_timeout_sec = 20

[mcp_servers.remote]
url = "https://mcp.example.com/v1"
bearer_token_env_var = "REMOTE_TOKEN"

[mcp_servers.withsub]
command = "uvx"

[mcp_servers.withsub.env]
A = "1"

# trailing comment of the file
)";

}  // namespace zv::harnessconfig::testdata
