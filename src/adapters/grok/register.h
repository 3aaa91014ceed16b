// Grok Build in the process-wide adapter registry: the agent runner, the
// emitter and the setup installable, all under "grok". What Grok Build shares
// with DSH as a member of the write family is in writefamily/layoutmember.h.
#pragma once

#include "adapters/framework/agentrun.h"
#include "adapters/framework/registry.h"
#include "adapters/grok/installable.h"
#include "adapters/grok/runner.h"

namespace zv::grok {

// Grok Build as a setup writer: the user-wide root's targets and kit-content
// mapping (installable.h); setup answers write nothing.
using SetupInstallable = framework::ForwardingInstallable<AgentAdapter, Installable>;

// Files the agent runner, the emitter and the installable, in that order; a
// registration already there is kept, any other failure stops the process.
void Register(framework::Registry& registry);

}  // namespace zv::grok
