// Files Claude Code in the runtime registry under "claude-code": its agent
// runner, its kit emitter and its setup writer. The package's fixed tables
// (binary extensions, manifest exclusions, provenance patterns, the hook
// events whose matcher is ignored, the legacy hook script names) are built
// by their owners on first use, so registering costs nothing for them.
#pragma once

#include "adapters/framework/registry.h"

namespace zv::claude_code {

// A registration the registry already holds is kept; any other failure
// stops the process ("claude-code adapter|emitter|installable:
// registration failed: ...").
void Register(framework::Registry& registry);

}  // namespace zv::claude_code
