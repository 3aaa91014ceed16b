// The install-mode transaction as the kit commands run it: its services
// from the Claude Code adapter and the kit paths, and its view of an install
// request.
#pragma once

#include "kits/kitengine/run.h"
#include "install/installtxn/modetxn.h"

namespace zv::kitengine {

// Each call resolves afresh from the environment (ZOLVANE_HOME,
// ZOLVANE_CLAUDE_HOME, HOME).
installtxn::InstallModeServices InstallModeServicesFromAdapters();

installtxn::InstallModeParams InstallModeParamsOf(const InstallRequest& p);

}  // namespace zv::kitengine
