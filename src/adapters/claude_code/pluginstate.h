// Whether a kit's plugin zv-<kit> is really live in Claude Code: the
// enablement in the settings, Claude Code's registries and cache, our own
// marketplace and manifest, and what `claude plugin list --json` reports.
// Everything here only reads; the readers refuse links, non-regular files
// and any shape of Claude Code's files they do not understand.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

struct PluginActivity {
  std::string State;  // "absent", "invalid" or "valid"
  std::string PluginRef;
  std::string SettingsPath;
  std::string RegistryPath;
  std::string CachePath;
  std::string InstallPath;
  std::string MarketplacePath;
  std::string ManifestPath;
  std::string Detail;
};

struct InstalledPluginRecord {
  std::string Scope;
  std::string ProjectPath;
  std::string InstallPath;
  std::string Version;
};

struct EffectivePluginStatus {
  std::string ID;
  std::string Scope;
  bool Enabled = false;
  std::string InstallPath;
  std::string Version;
  std::string ProjectPath;
  size_t ErrorCount = 0;
};

// The program's standard output for the Claude folder and project (empty
// for the user scope).
using PluginListRunner = std::function<Result<std::string>(
    const ctx::Context&, const std::string& claude_dir, const std::string& project_dir)>;

PluginActivity InspectZolvanePluginActivityWithRunner(const ctx::Context& ctx,
                                                      const std::string& claude_dir,
                                                      const std::string& kit, bool project,
                                                      const PluginListRunner& runner);

struct PluginEnablement {
  std::optional<bool> value;  // absent when no file has an entry
  std::string settings_path;  // the file that decided
  // Formerly `enabled`.
  bool IsEnabled() const { return value.value_or(false); }
};
Result<PluginEnablement> EffectivePluginEnabled(const std::string& claude_dir,
                                                const std::string& plugin_ref, bool project);
Result<std::optional<bool>> PluginSettingValueIfPresent(const json::Object& settings,
                                                        const std::string& plugin_ref);

// A regular file (not a link) decoded as JSON; look failures unchanged.
Result<json::Value> ReadStrictJSONFile(const std::string& path);

// The marketplace document names marketplace and lists plugin_name at "./<name>".
Error InspectZolvaneMarketplace(const std::string& path, const std::string& plugin_name,
                                const std::string& marketplace = "zolvane-local");
Error InspectZolvanePluginManifest(const std::string& path, const std::string& plugin_name);

struct EffectiveMatch {
  bool enabled = false;
  std::optional<EffectivePluginStatus> status;
};
Result<EffectiveMatch> InspectEffectivePluginStatus(const ctx::Context& ctx,
                                                    const PluginListRunner& runner,
                                                    const std::string& claude_dir,
                                                    const std::string& project_dir,
                                                    const std::string& plugin_ref,
                                                    const std::string& scope);
Error ValidateEffectivePluginStatus(const std::string& plugin_ref,
                                    const EffectivePluginStatus& status,
                                    const InstalledPluginRecord& record);
Result<std::string> RunClaudePluginList(const ctx::Context& ctx, const std::string& claude_dir,
                                        const std::string& project_dir);

Result<std::optional<InstalledPluginRecord>> InspectOptionalInstalledPluginRegistry(
    const std::string& path, const std::string& plugin_ref, const std::string& scope,
    const std::string& project_dir);
Error ValidateInstalledPluginRecordShape(const std::string& plugin_ref,
                                         const InstalledPluginRecord& record);
Result<bool> InspectOptionalKnownMarketplaceRegistry(const std::string& path,
                                                     const std::string& marketplace);
Error InspectInstalledPluginCache(const std::string& cache_root, const std::string& plugin_name,
                                  const InstalledPluginRecord& record);
bool SameCanonicalPath(const std::string& a, const std::string& b);

}  // namespace zv::claude_code
