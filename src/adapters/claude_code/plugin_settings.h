// Registering the local marketplace and enabling a kit's plugin: the
// plugin's entry in marketplace.json, the marketplace under
// extraKnownMarketplaces and the plugin key (name "@" marketplace) under
// enabledPlugins of a settings.json, and the edits that take them out
// again. Every edit loads the whole document, changes only these members and
// writes it back atomically; through a snapshot a file that changed since it
// was loaded is refused, never overwritten.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/framework/pluginactivation.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

using ActivationScope = std::string;  // "user" or "project"
inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";

using MarketplaceSourceKind = std::string;  // "directory" or "github"

// The activation the commands hand over is the framework's
// (adapters/framework/pluginactivation.h); the claude program is its runner.
using MarketplaceSource = framework::MarketplaceSource;
using ClaudeCLIResult = framework::PluginCLIResult;
using ClaudeCLIRunner = framework::PluginCLIRunner;
using ActivationConfig = framework::PluginActivation;

// The plugin key: plugin "@" marketplace.
std::string PluginKey(const std::string& plugin, const std::string& marketplace);

Status ValidatePluginSettingsOwnedFields(const SettingsObject& settings, const std::string& plugin,
                                         const std::string& marketplace);

// Blank paths are never the same; cleaned text equal (also under Windows
// case folding), or equal once links are resolved.
bool SameMarketplaceDir(const std::string& a, const std::string& b);

// {source: {source: "directory", path: "." or the project folder}} exactly.
bool IsExactOwnedProjectMarketplaceValue(const json::Value& v, const std::string& project_dir);

struct SettingsSource {
  std::string kind, path, repo;
};
SettingsSource SettingsMarketplaceSource(const ActivationConfig& cfg);
void MergeMarketplaceSourceEntry(json::Object& marketplace, const std::string& kind,
                                 const std::string& path, const std::string& repo);

// A project's settings from an install made when the project marketplace
// shared the user's name: every enabled "zv-...@zolvane-local" moves to
// marketplace, with its value, and the old declaration goes when it is the
// exact one such an install wrote (the project itself as the source).
void MoveLegacyProjectMarketplace(SettingsObject& settings, const std::string& marketplace,
                                  const std::string& project_dir);

Status UpsertMarketplaceEntryAt(const std::string& marketplace_root, const std::string& plugin,
                                const std::string& marketplace, ActivationFileSnapshot* snap);
Result<bool> RemoveMarketplaceEntryAt(const std::string& marketplace_root,
                                      const std::string& plugin, ActivationFileSnapshot* snap);
Status UpsertClaudeSettingsAt(const std::string& settings_path, const std::string& plugin,
                              ActivationFileSnapshot* snap, const ActivationConfig& cfg);
Result<std::vector<std::string>> RemoveClaudeSettingsPluginEnablementAt(
    const std::string& settings_path, const std::string& plugin, const std::string& marketplace,
    const std::string& project_dir, ActivationFileSnapshot* snap);
std::vector<std::string> StripClaudeSettingsPluginEnablement(SettingsObject& settings,
                                                             const std::string& plugin,
                                                             const std::string& marketplace,
                                                             const std::string& project_dir);

// A settings document as written: keys sorted at every level, two-space
// indent, final newline.
std::string EncodeClaudeSettings(const SettingsObject& settings);

}  // namespace zv::claude_code
