/*
 * Tells by which route a kit reaches Claude Code, from three kinds of trace: enabledPlugins in
 * settings.json, folders named zv-<kit>, and metadata folders under .zolvane. The detect functions
 * answer for one kit and note a line of evidence per finding; the discover functions gather kit
 * names from the same traces and merge them. Project detection runs the user-wide detection,
 * clears its plugin findings and refills them from the project. Both project functions consult
 * ProjectScopeIsUserScope before reading project files, so the user's own files are not reported
 * as a project's. A settings load error is passed on, while an unreadable folder counts as empty.
 */
#include "adapters/claude_code/installmodes.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "adapters/claude_code/context.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/install/install.h"
#include "platform/env/env.h"
#include "platform/fsutil/links.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::claude_code {

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Only entries whose value is the boolean true count; false, or a string such as "true", leaves
// the reference out. A missing or non-object enabledPlugins gives an empty set, not an error.
Result<std::set<std::string>> EnabledPluginRefs(const std::string& settings_path) {
  ZV_ASSIGN_OR_RETURN(SettingsObject s, LoadClaudeSettingsRaw(settings_path));
  std::set<std::string> out;
  const json::Value* ep = s.Find("enabledPlugins");
  if (!ep || !ep->is_object()) return out;
  for (const auto& [k, v] : ep->as_object())
    if (v.is_bool() && v.as_bool()) out.insert(k);
  return out;
}

// A folder "zv-docs" gives "docs". The length test drops a folder named just "zv-", which would
// give an empty kit name. Only the name is looked at, not what the folder holds.
std::vector<std::string> KitNamesFromPluginTrees(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = framework::ReadDirSorted(dir);
  if (!entries.ok()) return out;
  for (const auto& e : *entries)
    if (e.is_dir && e.name.size() > 3 && e.name.rfind("zv-", 0) == 0)
      out.push_back(e.name.substr(3));
  return out;
}

// Here the folder name is the kit name as it stands, without a prefix to strip. Callers that need
// proof of an install check for it themselves.
std::vector<std::string> KitNamesFromMetadata(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = framework::ReadDirSorted(dir);
  if (!entries.ok()) return out;
  for (const auto& e : *entries)
    if (e.is_dir && !Trim(e.name).empty()) out.push_back(e.name);
  return out;
}

// One match is enough: the project's .claude is the Claude home, or its .zolvane is the Zolvane
// home, as when the project folder is the user's home folder. A home that cannot be resolved
// counts as no match.
bool ProjectScopeIsUserScope(const std::string& project, const std::string& claude_override,
                             const std::string& product_override) {
  if (Trim(project).empty()) return false;
  auto claude = framework::ResolveClaudeHome(claude_override);
  if (claude.ok() && fsutil::SamePath(pathx::Join({project, ".claude"}), *claude)) return true;
  auto product = framework::ResolveZolvaneHome(product_override);
  if (!product.ok()) return false;
  return fsutil::SamePath(pathx::Join({project, ".zolvane"}), *product);
}

std::vector<std::string> SortedUnique(std::vector<std::string> v) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::string KitNameFromPluginRef(const std::string& ref, bool project) {
  // The split is at the first '@': "zv-docs@zolvane-local" gives "docs", while in
  // "zv-a@b@zolvane-local" the marketplace reads "b@zolvane-local" and the result is empty.
  size_t at = ref.find('@');
  if (at == std::string::npos) return "";
  const std::string market = ref.substr(at + 1);
  if (market != kLocalMarketplace && !(project && market == kProjectMarketplace)) return "";
  std::string left = ref.substr(0, at);
  if (left.size() <= 3 || left.rfind("zv-", 0) != 0) return "";
  return left.substr(3);
}

std::string PluginFolderName(const std::string& kit) {
  return runtimeinfo::PluginFolderName(runtimeinfo::kClaudeCode, kit);
}

Result<InstallModes> DetectInstallModes(const std::string& claude_home_override,
                                        const std::string& product_home_override,
                                        const std::string& kit_in) {
  std::string kit = Trim(kit_in);
  if (kit.empty()) return Error::New("detect install modes: kit name is required");
  ZV_ASSIGN_OR_RETURN(std::string claude, framework::ResolveClaudeHome(claude_home_override));
  ZV_ASSIGN_OR_RETURN(std::string product, framework::ResolveZolvaneHome(product_home_override));
  // The reference and both paths are filled in even when nothing is found, so the result also
  // tells where each trace would be. For kit "docs" the reference is "zv-docs@zolvane-local",
  // which must equal a settings key exactly.
  InstallModes m;
  m.KitName = kit;
  m.PluginRef = "zv-" + kit + "@" + kLocalMarketplace;
  m.PluginDir = pathx::Join({framework::ResolvePluginsRootFor(claude), "zv-" + kit});
  m.NativeMetadataDir = pathx::Join({product, "adapters", "claude-code", kit});
  ZV_ASSIGN_OR_RETURN(auto refs, EnabledPluginRefs(pathx::Join({claude, "settings.json"})));
  if (refs.count(m.PluginRef)) {
    m.PluginEnabled = true;
    m.Evidence.push_back("enabled plugin " + m.PluginRef);
  }
  if (framework::DirExists(m.PluginDir)) {
    m.PluginTreePresent = true;
    m.Evidence.push_back("plugin source tree " + m.PluginDir);
  }
  ZV_ASSIGN_OR_RETURN(auto marker, install::ReadMarker(claude));
  // Native needs two traces: the marker is read for the Claude home without naming a kit, so the
  // kit's own metadata folder must also exist and hold something.
  if (marker) {
    auto entries = framework::ReadDirSorted(m.NativeMetadataDir);
    if (entries.ok() && !entries->empty()) {
      m.NativeActive = m.GlobalNativeActive = true;
      m.Evidence.push_back("Zolvane marker " +
                           pathx::Join({claude, std::string(install::kMarkerName)}));
      m.Evidence.push_back("native metadata " + m.NativeMetadataDir);
    }
  }
  // Sorted, so the order of the evidence does not depend on the order of the checks above.
  std::sort(m.Evidence.begin(), m.Evidence.end());
  return m;
}

Result<InstallModes> DetectProjectInstallModes(const std::string& project_dir,
                                               const std::string& claude_home_override,
                                               const std::string& product_home_override,
                                               const std::string& kit) {
  ZV_ASSIGN_OR_RETURN(InstallModes m,
                      DetectInstallModes(claude_home_override, product_home_override, kit));
  bool user_scope =
      ProjectScopeIsUserScope(project_dir, claude_home_override, product_home_override);
  // In the user scope case the result ends with these fields cleared and PluginRef still naming
  // the user's marketplace.
  m.PluginEnabled = m.PluginTreePresent = false;
  // From here NativeActive speaks of the project alone, and GlobalNativeActive keeps the user-wide
  // finding.
  m.GlobalNativeActive = m.NativeActive;
  m.NativeActive = m.ProjectNativeActive = false;
  m.PluginDir = pathx::Join({project_dir, "zv-" + m.KitName});
  // These prefixes must match the texts DetectInstallModes pushes; if one is reworded alone,
  // user-wide plugin evidence shows up in the project's result. The marker and native metadata
  // lines stay, as they back GlobalNativeActive.
  std::erase_if(m.Evidence, [](const std::string& e) {
    return e.rfind("enabled plugin ", 0) == 0 || e.rfind("plugin source tree ", 0) == 0;
  });
  if (!user_scope) {
    ZV_ASSIGN_OR_RETURN(auto refs,
                        EnabledPluginRefs(pathx::Join({project_dir, ".claude", "settings.json"})));
    // The project's own marketplace name, or the user's for an install made
    // before projects had their own.
    for (const char* market : {kProjectMarketplace, kLocalMarketplace}) {
      const std::string ref = "zv-" + m.KitName + "@" + market;
      if (!refs.count(ref)) continue;
      m.PluginRef = ref;
      m.PluginEnabled = true;
      m.Evidence.push_back("project enabled plugin " + ref);
      // When both references are enabled only the project one is recorded.
      break;
    }
    if (!m.PluginEnabled) m.PluginRef = "zv-" + m.KitName + "@" + kProjectMarketplace;
    if (framework::DirExists(m.PluginDir)) {
      m.PluginTreePresent = true;
      m.Evidence.push_back("project plugin source tree " + m.PluginDir);
    }
    std::string lc = pathx::Join({project_dir, ".zolvane", "adapters", "claude-code", m.KitName});
    // A project has no marker check; the install manifest inside the kit's metadata folder is the
    // proof. Without it NativeMetadataDir keeps the user-wide path.
    if (framework::RegularFileExists(pathx::Join({lc, ".zolvane", "install-manifest.json"}))) {
      m.NativeMetadataDir = lc;
      m.NativeActive = m.ProjectNativeActive = true;
      m.Evidence.push_back("project native metadata " + lc);
    }
  }
  std::sort(m.Evidence.begin(), m.Evidence.end());
  return m;
}

Result<std::vector<std::string>> DiscoverInstallModeKitNames(
    const std::string& claude_home_override, const std::string& product_home_override) {
  ZV_ASSIGN_OR_RETURN(std::string claude, framework::ResolveClaudeHome(claude_home_override));
  ZV_ASSIGN_OR_RETURN(std::string product, framework::ResolveZolvaneHome(product_home_override));
  ZV_ASSIGN_OR_RETURN(auto refs, EnabledPluginRefs(pathx::Join({claude, "settings.json"})));
  // One trace is enough for a kit to be listed, so a disabled plugin whose folder remains still
  // appears. A kit found in several places is pushed several times and SortedUnique folds it.
  std::vector<std::string> names;
  for (const auto& r : refs)
    if (std::string k = KitNameFromPluginRef(r); !k.empty()) names.push_back(k);
  for (auto& n : KitNamesFromPluginTrees(framework::ResolvePluginsRootFor(claude)))
    names.push_back(n);
  for (auto& n : KitNamesFromMetadata(pathx::Join({product, "adapters", "claude-code"})))
    names.push_back(n);
  return SortedUnique(std::move(names));
}

Result<std::vector<std::string>> DiscoverProjectInstallModeKitNames(
    const std::string& project_dir, const std::string& claude_home_override,
    const std::string& product_home_override) {
  // The empty list is no failure: here the user-wide discovery already covers the same settings or
  // metadata.
  if (ProjectScopeIsUserScope(project_dir, claude_home_override, product_home_override))
    return std::vector<std::string>{};
  ZV_ASSIGN_OR_RETURN(auto refs,
                      EnabledPluginRefs(pathx::Join({project_dir, ".claude", "settings.json"})));
  std::vector<std::string> names;
  for (const auto& r : refs)
    if (std::string k = KitNameFromPluginRef(r, true); !k.empty()) names.push_back(k);
  for (auto& n : KitNamesFromPluginTrees(project_dir)) names.push_back(n);
  std::string meta = pathx::Join({project_dir, ".zolvane", "adapters", "claude-code"});
  // Unlike the user-wide discovery, a metadata folder counts only with its manifest, the same
  // proof DetectProjectInstallModes asks for.
  for (auto& n : KitNamesFromMetadata(meta))
    if (framework::RegularFileExists(pathx::Join({meta, n, ".zolvane", "install-manifest.json"})))
      names.push_back(n);
  return SortedUnique(std::move(names));
}

// Looks at the settings file alone, so a plugin can be enabled here while its source tree is gone.
// Only the zolvane-local reference is tested.
Result<bool> ZolvanePluginEnabled(const std::string& settings_path, const std::string& kit_in) {
  std::string kit = Trim(kit_in);
  if (kit.empty()) return Error::New("detect plugin enablement: kit name is required");
  ZV_ASSIGN_OR_RETURN(auto refs, EnabledPluginRefs(settings_path));
  return refs.count("zv-" + kit + "@" + kLocalMarketplace) > 0;
}

}  // namespace zv::claude_code
