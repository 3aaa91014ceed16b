// What the publisher commands (publish, visibility, unpublish, restore)
// share beyond kits/skilltransition's release API: its opener bound to the
// running command, the exit-code rows and the effects tail of their help.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "commands/skillscmd/vendra_run.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

// The feature check, the opener called with cmd (classified), then the
// release API of the source it opened.
Result<skilltransition::ReleaseAPIPtr> OpenReleaseApi(cmdtree::Command& cmd, const VendraOpener& open);

// The exit-code rows and the shared effects tail of the four commands.
std::vector<help::ExitCode> PublisherExitCodes();
std::string PublisherEffects(std::string_view first);

}  // namespace zv::skillscmd
