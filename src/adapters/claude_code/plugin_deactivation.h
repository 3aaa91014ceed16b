// Taking a kit's plugin back out of Claude Code: the claude program
// uninstalls it, the plugin's entry leaves the local marketplace document,
// its enablement (and the marketplace's registration once no other plugin of
// it is enabled) leaves the scope's settings.json, and its status line
// registration goes. In the project scope the marketplace is also removed
// from the project's Claude state, the plugin's cached copy and registry
// records are deleted, and every project file the activation recorded in the
// ownership record is put back.
//
// The two files the deactivation edits itself are snapshotted first and put
// back when a later step fails, but never over somebody else's change; every
// step is fenced by the runtime boundaries. When the program cannot be run
// every other step is still done and the result is
// ManualDeactivationRequired.
#pragma once

#include <string>
#include <vector>

#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_settings.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// None on success; a ManualDeactivationRequired record when only the
// program's uninstall is left to the user; otherwise the failure, after
// rollback of this deactivation's own edits.
Error DeactivatePlugin(const ctx::Context& ctx, const std::string& plugin,
                       const ActivationConfig& cfg);

// <project>/.claude/settings.json for the project scope, else
// <claude_dir>/settings.json.
std::string ActivationSettingsPath(const std::string& claude_dir, const ActivationConfig& cfg);

// Whether the marketplace document below marketplace_dir lists a plugin
// other than plugin; a missing document lists none.
Result<bool> MarketplaceHasOtherPluginsAt(const std::string& marketplace_dir,
                                          const std::string& plugin,
                                          const ActivationFileSnapshot* snap);

// The script paths under which the plugin's status line may be registered:
// in the project scope below the project folder as given and, when it
// differs, below its canonical form, then the portable
// ${CLAUDE_PROJECT_DIR} spelling; in the user scope below the marketplace
// folder.
std::vector<std::string> PluginStatuslineScriptPaths(const std::string& plugin, bool project,
                                                     const std::string& given_dir,
                                                     const std::string& canonical_dir);

}  // namespace zv::claude_code
