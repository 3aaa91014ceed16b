// How a kit reaches Claude Code, detected read-only: natively, as a plugin
// of the local marketplace, or both (a mixed install), for the user and for
// one project; with the names of the kit's plugin and its marketplaces. The
// homes it looks in are the framework's (adapters/framework/homes.h).
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/installmodes.h"
#include "base/errors/result.h"

namespace zv::claude_code {

inline constexpr const char* kLocalMarketplace = "zolvane-local";
// A project install's marketplace (plugin_marketplace.h says why its own).
inline constexpr const char* kProjectMarketplace = "zolvane-project";
// Where a build of a kit's plugin goes, below the working folder.
inline constexpr const char* kPluginBuildFolder = ".claude-plugin-build";

// A kit's plugin folder, and its plugin's name: "zv-<kit>".
std::string PluginFolderName(const std::string& kit);

using InstallModes = framework::InstallModes;

Result<InstallModes> DetectInstallModes(const std::string& claude_home_override,
                                        const std::string& product_home_override,
                                        const std::string& kit);
Result<InstallModes> DetectProjectInstallModes(const std::string& project_dir,
                                               const std::string& claude_home_override,
                                               const std::string& product_home_override,
                                               const std::string& kit);
Result<std::vector<std::string>> DiscoverInstallModeKitNames(
    const std::string& claude_home_override, const std::string& product_home_override);
Result<std::vector<std::string>> DiscoverProjectInstallModeKitNames(
    const std::string& project_dir, const std::string& claude_home_override,
    const std::string& product_home_override);
Result<bool> ZolvanePluginEnabled(const std::string& settings_path, const std::string& kit);

// The kit of a "zv-<kit>@zolvane-local" reference, or with project set also
// of a "zv-<kit>@zolvane-project" one; empty for any other.
std::string KitNameFromPluginRef(const std::string& ref, bool project);
inline std::string KitNameFromPluginRef(const std::string& ref) {
  return KitNameFromPluginRef(ref, false);
}

}  // namespace zv::claude_code
