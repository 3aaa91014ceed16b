// OMP in the process-wide adapter registry: the agent adapter, the emitter
// and the setup installable, all under "omp".
//
// The OMP package (adapters/omp) registers its agent adapter, emitter and
// setup writer (register.h). A global install writes the OMP profile folder
// (ZOLVANE_OMP_HOME, OMP_HOME, PI_CODING_AGENT_DIR, else ~/.omp/agent,
// anchored at its parent) with its records in the product home; a project
// install writes .omp and the kit's AGENTS.md section. Every file passes its
// write policy (policy.h), which saves pending claims before a batch of writes
// and settles them after. Because the profile folder may be Pi's too, a global
// install beside Pi's records needs force (guards.h). Its observers reach the
// install transaction as Cursor's do.
#pragma once

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"
#include "adapters/omp/installable.h"
#include "adapters/omp/runner.h"

namespace zv::omp {

// OMP as a setup writer: the profile folder's targets and kit-content
// mapping (installable.h); setup answers write nothing.
using SetupInstallable = framework::ForwardingInstallable<Adapter, Installable>;

// Files the adapter, the emitter and the installable, in that order; a
// registration already there is kept, any other failure stops the process.
void Register(framework::Registry& registry);

}  // namespace zv::omp
