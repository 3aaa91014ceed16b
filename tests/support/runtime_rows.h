// The session harness's rows for Codex and Claude Code beside OpenCode's
// (tests/support/runtime_session.h), so one test runs the same kit through
// every pinned program against a loopback stand-in of its model API and
// reads from the program's own requests what it offers the model: the main
// session's tools and an agent's, once the agent runs.
//
// ResponsesApi reads the Responses API requests of the pinned Codex: its
// tools come in the "additional_tools" input item, grouped in namespaces
// ("collaboration.spawn_agent"), and the tools its code-mode `exec` tool
// runs are listed in that tool's description (`exec_command`,
// `apply_patch`). A reply calling a namespaced tool is a function call in
// that namespace; a reply calling a plain name runs that tool through a
// one-line `exec` script, as a model in code mode would.
//
// CodexRow runs `codex exec` in its own sandbox (workspace-write, as a user
// runs it) with the stand-in given as a provider on the command line, so
// only the test's config.toml (project trust) and zv's writes are read.
// ClaudeRow runs `claude -p` with ANTHROPIC_BASE_URL at the stand-in, PiRow
// `pi --mode json -p` with the stand-in in the profile's models.json.
#pragma once

#include <string>

#include "support/runtime_session.h"

namespace zv::testing {

const ModelApiShape& ResponsesApi();

// Codex: tools.agent is "collaboration.spawn_agent" (agent_type the
// agent's role), wait is "collaboration.wait_agent": Codex runs a spawned
// agent only while its parent waits.
const RuntimeRow& CodexRow();
inline constexpr const char* kCodexWaitTool = "collaboration.wait_agent";

// Claude Code: tools.agent is "Agent" (subagent_type the agent's name).
const RuntimeRow& ClaudeRow();

// Pi: `pi --mode json -p` with the stand-in as the provider "standin" of
// the profile's models.json (written when the arguments are made); tools.agent
// is the Agent tool of zv's agent runner, which runs the agent as a child Pi.
const RuntimeRow& PiRow();

}  // namespace zv::testing
