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

// The install services' homes, by row, from each row's own rule: its
// user-level home (Behaviour::runtime_home), and the user-level skills root
// of the rows writing beyond their output folder (OutsideOutputsCapability).
installtxn::RowHomes RuntimeHomesOfRows();
installtxn::RowHomes UserSkillsRootsOfRows();

installtxn::InstallModeParams InstallModeParamsOf(const InstallRequest& p);

}  // namespace zv::kitengine
