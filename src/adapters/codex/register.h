// Files Codex in the runtime registry under "codex": its kit emitter. The
// agent runner and the setup writer join it once they are built; until then
// `zv kit install --target codex` is served by the emitter alone.
#pragma once

#include "adapters/adapter/registry.h"

namespace zv::codex {

// A registration the registry already holds is kept; any other failure
// stops the process ("codex emitter: registration failed: ...").
void Register(adapter::Registry& registry);

}  // namespace zv::codex
