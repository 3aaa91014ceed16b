/*
 * Compares the plugin version in Claude Code's installed-plugin registry with the version in the
 * plugin.json that zv emitted. Each inspector builds a record with the reference and paths of its
 * scope and then calls Fill, which reads those fields, so they must be set first. Fill sets the
 * two versions together at its end; until then both are empty, and Drifted is false for an empty
 * version. Problems inside Fill are not errors to the caller, who just gets a record without
 * versions.
 */
#include "adapters/claude_code/plugindrift.h"

#include <fmt/format.h>

#include <cstdlib>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/installmodes.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/claude_code/pluginstate.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/links.h"

namespace zv::claude_code {

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The reference names the user's marketplace; the project inspectors replace it with the project's
// own. The kit name is trimmed here because the manifest paths are built from it later.
PluginVersionDrift Base(const std::string& kit, std::string scope) {
  PluginVersionDrift d;
  d.KitName = Trim(kit);
  d.PluginRef = "zv-" + d.KitName + "@" + kLocalMarketplace;
  d.Scope = std::move(scope);
  return d;
}

std::string ManifestUnder(const std::string& root, const std::string& kit_name) {
  return pathx::Join({root, "zv-" + kit_name, ".claude-plugin", "plugin.json"});
}

// Any problem on the way means there is nothing to report.
void Fill(PluginVersionDrift& d, const std::string& settings_dir, const std::string& project_dir,
          bool project) {
  auto enabled = EffectivePluginEnabled(settings_dir, d.PluginRef, project);
  // A plugin that is not enabled is not compared, even if the registry still records an old
  // version of it.
  if (!enabled.ok() || !enabled->IsEnabled()) return;
  auto record = InspectOptionalInstalledPluginRegistry(d.RegistryPath, d.PluginRef, d.Scope,
                                                       project_dir);
  if (!record.ok() || !record->has_value()) return;
  auto manifest = ReadStrictJSONFile(d.ManifestPath);
  if (!manifest.ok() || !manifest->is_object()) return;
  const json::Value* v = manifest->as_object().Find("version");
  if (v == nullptr || !v->is_string()) return;
  d.RecordedVersion = Trim((*record)->Version);
  d.EmittedVersion = Trim(v->as_string());
}

// A blank path, or one that cannot be made absolute, is handed back unchanged.
std::string AbsOrAsIs(const std::string& p) {
  auto abs = AbsoluteUserMutationPath(p);
  return abs.ok() && !Trim(p).empty() ? *abs : p;
}

}  // namespace

bool PluginVersionDrift::Drifted() const {
  // A plain text comparison without any ordering: recorded "1.3.0" against emitted "1.2.0" is
  // drift just as the reverse is.
  return !RecordedVersion.empty() && !EmittedVersion.empty() && RecordedVersion != EmittedVersion;
}

std::string PluginVersionDrift::String() const {
  std::string where = Scope;
  if (!ProjectDir.empty()) where += " " + ProjectDir;
  return fmt::format("{} [{}]: Claude Code records {}, Zolvane emitted {}", PluginRef, where,
                     RecordedVersion, EmittedVersion);
}

std::string PluginVersionDrift::UpdateCommand() const {
  return "claude plugin update " + PluginRef + " --scope " + Scope;
}

Result<PluginVersionDrift> InspectUserPluginVersionDrift(const std::string& claude_home,
                                                         const std::string& kit) {
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveClaudeHome(claude_home));
  PluginVersionDrift d = Base(kit, "user");
  d.RegistryPath = pathx::Join({home, "plugins", "installed_plugins.json"});
  // The registry is looked for under the Claude home, but the emitted plugins may lie in a
  // configured root elsewhere. If that root cannot be resolved, the home's own plugins folder is
  // used.
  auto root = framework::ResolvePluginsRoot(home);
  d.ManifestPath = ManifestUnder(root.ok() ? *root : pathx::Join({home, "plugins"}), d.KitName);
  d.ConfigDir = RemedyConfigDir(home);
  Fill(d, home, "", false);
  return d;
}

Result<PluginVersionDrift> InspectProjectPluginVersionDriftInHome(const std::string& claude_home,
                                                                  const std::string& project_dir,
                                                                  const std::string& kit) {
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveClaudeHome(claude_home));
  PluginVersionDrift d = Base(kit, "project");
  // Fill looks up both the settings and the registry by this reference, so the project's
  // marketplace name must be in place before it runs.
  d.PluginRef = "zv-" + d.KitName + "@" + ProjectMarketplaceNameAt(project_dir);
  d.RegistryPath = pathx::Join({home, "plugins", "installed_plugins.json"});
  d.ManifestPath = ManifestUnder(project_dir, d.KitName);
  d.ProjectDir = project_dir;
  d.ConfigDir = RemedyConfigDir(home);
  Fill(d, pathx::Join({project_dir, ".claude"}), project_dir, true);
  return d;
}

PluginVersionDrift InspectProjectPluginVersionDrift(const std::string& project_dir,
                                                    const std::string& kit) {
  // Made absolute first, so that the paths in the record do not depend on the working directory
  // when they can be resolved.
  const std::string dir = AbsOrAsIs(project_dir);
  PluginVersionDrift d = Base(kit, "project");
  d.PluginRef = "zv-" + d.KitName + "@" + ProjectMarketplaceNameAt(dir);
  d.RegistryPath = pathx::Join({dir, ".claude", "plugins", "installed_plugins.json"});
  d.ManifestPath = ManifestUnder(dir, d.KitName);
  d.ProjectDir = dir;
  d.ConfigDir = pathx::Join({dir, ".claude"});
  Fill(d, d.ConfigDir, dir, true);
  return d;
}

// With CLAUDE_CONFIG_DIR set, only that folder needs no mention. If it is /a and the home is /b,
// the result is /b even when /b is the default folder, because Claude Code would otherwise use /a.
std::string RemedyConfigDir(const std::string& claude_home) {
  const std::string home = AbsOrAsIs(claude_home);
  // A blank CLAUDE_CONFIG_DIR leaves Claude Code on its default folder.
  if (const std::string dir = env::Get("CLAUDE_CONFIG_DIR"); !Trim(dir).empty())
    return fsutil::SamePath(dir, home) ? std::string() : home;
  return IsDefaultClaudeHome(home) ? std::string() : home;
}

bool IsDefaultClaudeHome(const std::string& dir) {
  auto user = framework::UserHome();
  // An unknown user home gives false, and RemedyConfigDir then names the folder explicitly.
  if (!user.ok()) return false;
  return fsutil::SamePath(dir, pathx::Join({*user, ".claude"}));
}

}  // namespace zv::claude_code
