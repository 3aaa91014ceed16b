// DSH in the process-wide adapter registry: the agent runner, the
// emitter and the setup installable, all under "dsh".
#pragma once

#include "adapters/dsh/installable.h"
#include "adapters/dsh/runner.h"
#include "adapters/framework/agentrun.h"
#include "adapters/framework/registry.h"

namespace zv::dsh {

// DSH as a setup writer: the user-wide root's targets and kit-content
// mapping (installable.h); setup answers write nothing.
using SetupInstallable = framework::ForwardingInstallable<AgentAdapter, Installable>;

// Files the emitter, the agent runner and the installable, in that order; a
// registration already there is kept, any other failure stops the process.
void Register(framework::Registry& registry);

}  // namespace zv::dsh
