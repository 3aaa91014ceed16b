// Grok Build in the process-wide adapter registry: the agent runner, the
// emitter and the setup installable, all under "grok".
//
// The Grok Build and DSH packages (adapters/grok, adapters/dsh) each register
// an agent adapter, an emitter and a setup writer (register.h) and write
// through the family's driver and write policy. A global install writes
// GROK_HOME (else ~/.grok) or DSH_HOME (else ~/.dsh), anchored at its parent,
// with the records in the product home; a project install writes .grok or
// .dsh. DSH's global install also merges the kit's rules into DSH's AGENTS.md
// as one marked block (globalrules.h), a file the user edits too: the user's
// bytes around the block never change, and the file is read again right before
// the write, so an edit made meanwhile stops the install instead of being
// lost.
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
