// The three homes the Claude Code adapter works in (the product home, the
// Claude home and the plugins root) and the read-only detection of how a
// kit reaches Claude Code: natively, as a plugin of the local marketplace,
// or both (a mixed install), for the user and for one project.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::claude_code {

inline constexpr const char* kLocalMarketplace = "zolvane-local";
// A project install's marketplace (plugin_marketplace.h says why its own).
inline constexpr const char* kProjectMarketplace = "zolvane-project";
// The Claude home's folder name, below the user's home or a project.
inline constexpr const char* kHomeFolder = ".claude";
// Where a build of a kit's plugin goes, below the working folder.
inline constexpr const char* kPluginBuildFolder = ".claude-plugin-build";

// A kit's plugin folder, and its plugin's name: "zv-<kit>".
std::string PluginFolderName(const std::string& kit);
// <user home>/.claude/plugins: the plugins root of a kit install when no
// plugin folder is set.
std::string UserPluginsRoot(const std::string& user_home);

struct InstallModes {
  std::string KitName;
  std::string PluginRef;  // "zv-<kit>@zolvane-local"
  std::string PluginDir;
  std::string NativeMetadataDir;
  bool PluginEnabled = false;
  bool PluginTreePresent = false;
  bool NativeActive = false;
  bool GlobalNativeActive = false;
  bool ProjectNativeActive = false;
  std::vector<std::string> Evidence;  // sorted in byte order
};

Result<std::string> ResolveZolvaneHome(const std::string& override_home);
Result<std::string> ResolveClaudeHome(const std::string& override_home);
Result<std::string> ResolvePluginsRoot(const std::string& claude_home_override);
// <product home>/adapters/claude-code/<kit>
Result<std::string> NativeMetadataDir(const std::string& product_home_override,
                                      const std::string& kit);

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
