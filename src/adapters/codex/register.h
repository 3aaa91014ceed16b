// Files Codex in the runtime registry under "codex": its kit emitter, its
// agent runner (agentadapter.h) and its setup writer (setupwriter.h).
#pragma once

#include "adapters/framework/registry.h"

namespace zv::codex {

// A registration the registry already holds is kept; any other failure
// stops the process ("codex emitter: registration failed: ...").
void Register(framework::Registry& registry);

}  // namespace zv::codex
