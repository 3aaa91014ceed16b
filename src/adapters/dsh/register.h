// DSH in the process-wide adapter registry: the agent runner, the
// emitter and the setup installable, all under "dsh". What DSH shares with
// Grok Build as a member of the write family is in
// writefamily/layoutmember.h. Its global install also merges the kit's rules
// into DSH's AGENTS.md as one marked block (globalrules.h), a file the user
// edits too: the user's bytes around the block never change, and the file is
// read again right before the write, so an edit made meanwhile stops the
// install instead of being lost.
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
