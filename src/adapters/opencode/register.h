// OpenCode in the process-wide adapter registry: the agent adapter, the
// emitter and the setup installable, all under "opencode".
#pragma once

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/runner.h"

namespace zv::opencode {

// OpenCode as a setup writer: the configuration root's targets and
// kit-content mapping (installable.h); setup answers write nothing.
using SetupInstallable = framework::ForwardingInstallable<Adapter, Installable>;

// Files the adapter, the emitter and the installable, in that order; a
// registration already there is kept, any other failure stops the process.
void Register(framework::Registry& registry);

}  // namespace zv::opencode
