// Files Codex in the runtime registry under "codex": its kit emitter and its
// agent runner, which so far only declares the MCP config path `mcp link`
// writes (agentadapter.h). The setup writer joins them once it is built.
#pragma once

#include "adapters/adapter/registry.h"

namespace zv::codex {

// A registration the registry already holds is kept; any other failure
// stops the process ("codex emitter: registration failed: ...").
void Register(adapter::Registry& registry);

}  // namespace zv::codex
