/*
 * Works out the folders from which Claude Code loads kit hooks and describes each as a surface
 * with its manifest, settings and log paths. DiscoverHookSurfaces first settles the Claude home,
 * project and plugins root, since the kit lists depend on them, then asks the install-mode
 * detection about each kit and adds a surface for every active delivery. DedupeHookSurfaces
 * finally folds kits that share a folder into one surface and fixes the order. The merge helpers
 * rely on ordered sets, so their output does not depend on input order.
 */
#include "adapters/claude_code/doctor_surfaces.h"

#include <algorithm>
#include <map>
#include <set>

#include "adapters/claude_code/installmodes.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::claude_code {

HookSurface NewHookSurface(const std::string& kit, const std::string& scope,
                           const std::string& mode, const std::string& runtime_root,
                           bool project_native) {
  HookSurface s;
  s.Kit = kit;
  s.Scope = scope;
  s.Mode = mode;
  s.RuntimeRoot = runtime_root;
  // The paths are only composed, not looked up, and both modes get all of them. A caller has to
  // expect that a file is absent.
  s.ManifestPath = pathx::Join({runtime_root, "hooks", "hooks.json"});
  s.SettingsPath = pathx::Join({runtime_root, "settings.json"});
  s.LogPath = pathx::Join({runtime_root, "hooks", ".logs", "hook-log.jsonl"});
  s.ProjectNative = project_native;
  return s;
}

std::vector<std::string> MergeKitNames(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> out;
  for (const auto& list : lists)
    for (const std::string& n : list)
      if (!strutil::TrimSpace(n).empty()) out.insert(n);
  return {out.begin(), out.end()};
}

std::string MergeSurfaceKitNames(const std::string& a, const std::string& b) {
  // "b,a" merged with "a" gives "a,b". An empty side adds nothing, because MergeKitNames drops
  // blank pieces.
  return strutil::Join(MergeKitNames({strutil::Split(a, ","), strutil::Split(b, ",")}), ",");
}

std::vector<std::string> MergePaths(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> out;
  for (const auto& list : lists)
    for (const std::string& p : list)
      if (!strutil::TrimSpace(p).empty()) out.insert(pathx::Clean(p));
  return {out.begin(), out.end()};
}

std::vector<std::string> PluginKitNames(const std::string& plugins_root) {
  std::vector<std::string> out;
  auto entries = framework::ReadDirSorted(plugins_root);
  if (!entries.ok()) return out;
  for (const framework::DirEntry& e : *entries) {
    // The length test drops a folder called just "zv-", which would yield an empty kit name;
    // "zv-demo" yields "demo".
    if (!strutil::HasPrefix(e.name, "zv-") || e.name.size() == 3) continue;
    // A link to a folder counts as the folder, a file named like one does not.
    if (!framework::DirExists(pathx::Join({plugins_root, e.name}))) continue;
    out.push_back(e.name.substr(3));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<HookSurface> DedupeHookSurfaces(const std::vector<HookSurface>& surfaces) {
  std::vector<HookSurface> out;
  // Holds positions in out, not pointers, because push_back may move the elements. The positions
  // stay valid until the sort, which comes after the last lookup.
  std::map<std::string, size_t> at;
  for (const HookSurface& s : surfaces) {
    // The zero bytes keep the three parts apart, as a path cannot contain one. The root is cleaned
    // only for the key, so two spellings of one folder meet.
    std::string key = s.Scope;
    key += '\0';
    key += s.Mode;
    key += '\0';
    key += pathx::Clean(s.RuntimeRoot);
    auto it = at.find(key);
    if (it == at.end()) {
      at.emplace(key, out.size());
      out.push_back(s);
      continue;
    }
    HookSurface& first = out[it->second];
    // Only the kit names and record folders are merged; the other fields stay those of the first
    // surface. Native kits a and b in one home become "a,b" with both record folders.
    first.Kit = MergeSurfaceKitNames(first.Kit, s.Kit);
    first.LifecycleRoots = MergePaths({first.LifecycleRoots, s.LifecycleRoots});
  }
  std::stable_sort(out.begin(), out.end(), [](const HookSurface& a, const HookSurface& b) {
    const bool au = a.Scope == "user", bu = b.Scope == "user";
    if (au != bu) return au;
    // Modes compare as text, so native comes before plugin within the user group and again within
    // the rest.
    if (a.Mode != b.Mode) return a.Mode < b.Mode;
    return a.RuntimeRoot < b.RuntimeRoot;
  });
  return out;
}

Result<std::vector<HookSurface>> DiscoverHookSurfaces(const std::string& claude_home_in,
                                                      const std::string& product_home,
                                                      const std::string& plugin_root_in,
                                                      const std::string& project_dir_in) {
  const std::string given_root(strutil::TrimSpace(plugin_root_in));
  std::string claude_in = claude_home_in;
  // A Claude home that was passed in wins. Otherwise an explicit root /x/plugins/ is cleaned and
  // its parent /x becomes the home, so both belong together.
  if (strutil::TrimSpace(claude_in).empty() && !given_root.empty())
    claude_in = pathx::Dir(pathx::Clean(given_root));
  ZV_ASSIGN_OR_RETURN(std::string claude, framework::ResolveClaudeHome(claude_in));

  std::string project(strutil::TrimSpace(project_dir_in));
  if (project.empty()) {
    auto wd = pathx::Abs(".");
    if (!wd.ok()) return Errorf("resolve project directory: {}", wd.error());
    project = *wd;
  }
  std::string plugins = given_root;
  if (plugins.empty()) {
    ZV_ASSIGN_OR_RETURN(plugins, framework::ResolvePluginsRoot(claude));
  }

  ZV_ASSIGN_OR_RETURN(std::vector<std::string> user_kits,
                      DiscoverInstallModeKitNames(claude, product_home));
  // With an explicit root, kits are also found by their folders there, which covers plugins the
  // install-mode detection does not list.
  if (!given_root.empty()) user_kits = MergeKitNames({user_kits, PluginKitNames(plugins)});
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> project_kits,
                      DiscoverProjectInstallModeKitNames(project, claude, product_home));
  std::sort(user_kits.begin(), user_kits.end());
  std::sort(project_kits.begin(), project_kits.end());

  std::vector<HookSurface> found;
  for (const std::string& kit : user_kits) {
    ZV_ASSIGN_OR_RETURN(InstallModes m, DetectInstallModes(claude, product_home, kit));
    const std::string dir = pathx::Join({plugins, PluginFolderName(kit)});
    // Under an explicit root the folder alone is enough; under the default root the plugin must be
    // enabled. A kit that is also active natively adds a second surface below.
    if (m.PluginEnabled || (!given_root.empty() && framework::DirExists(dir)))
      found.push_back(NewHookSurface(kit, "user", "plugin", dir, false));
    if (m.NativeActive) {
      HookSurface s = NewHookSurface(kit, "user", "native", claude, false);
      s.LifecycleRoots = {m.NativeMetadataDir};
      found.push_back(std::move(s));
    }
  }
  for (const std::string& kit : project_kits) {
    ZV_ASSIGN_OR_RETURN(InstallModes m,
                        DetectProjectInstallModes(project, claude, product_home, kit));
    if (m.PluginEnabled) found.push_back(NewHookSurface(kit, "project", "plugin", m.PluginDir, false));
    if (m.ProjectNativeActive) {
      // The hooks load from the project's .claude folder, but the kit's records lie in its
      // metadata folder, so the two roots are set separately.
      HookSurface s =
          NewHookSurface(kit, "project", "native", pathx::Join({project, ".claude"}), true);
      s.LifecycleRoots = {m.NativeMetadataDir};
      found.push_back(std::move(s));
    }
  }
  return DedupeHookSurfaces(found);
}

}  // namespace zv::claude_code
