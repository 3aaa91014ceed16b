// Taking a plugin's status line registration out of a settings.json when the
// plugin is deactivated. Only the exact registration (type "command" and a
// node command running one of the plugin's scripts) is removed on its own; a
// removal ticket may also authorise removing a status line that is all the
// file still holds, and deleting a file left empty. Every change is recorded
// as a post-image on the fresh snapshot and on the caller's, so the
// deactivation's rollback can put it back; a concurrent change to the file
// instead releases that rollback.
#pragma once

#include <string>
#include <vector>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/projectruntime_settings.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// candidates: the script paths under which the plugin's status line may be
// registered. ticket, boundary and caller may each be null.
Status RemovePluginStatuslineRegistrationAt(const std::string& settings_path,
                                            const std::vector<std::string>& candidates,
                                            const ProjectRuntimeSettingsRemovalTicket* ticket,
                                            const ProjectRuntimeBoundary* boundary,
                                            ActivationFileSnapshot* caller);

}  // namespace zv::claude_code
