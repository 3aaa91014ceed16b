// Files Codex in the runtime registry under "codex": its kit emitter, its
// agent runner (agentadapter.h) and its setup writer (setupwriter.h).
#pragma once

#include "adapters/adapter/registry.h"

namespace zv::codex {

// A registration the registry already holds is kept; any other failure
// stops the process ("codex emitter: registration failed: ...").
void Register(adapter::Registry& registry);

}  // namespace zv::codex
