// Claude Code's share of a kit uninstall (its row's
// GenericUninstallCapability::SettingsStrip): the generic plan of a folder
// whose records name Claude Code's files asks it for the settings.json
// rewrite.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/uninstallplan.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// The settings file in claude_dir loses the kit's hook and status line
// registrations (root: the lifecycle folder whose records name them; kept:
// the recorded native paths no sibling kit owns): an exact strip of it is
// planned when stripping them changes it, and a file the install created
// that holds nothing else goes, proven against its bytes. A file that does
// not read as one settings object refuses the plan.
Error PlanSettingsStrip(framework::UninstallPlan& plan, const std::string& root,
                        const std::string& claude_dir, const std::vector<std::string>& kept,
                        bool project);

}  // namespace zv::claude_code
