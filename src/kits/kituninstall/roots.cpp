// Which lifecycle roots a run visits in each scope, and how the paths of
// the finished report are shown: as the user configured them, sorted.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "adapters/framework/behaviour.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "install/installtxn/anchor.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kituninstall {

namespace fs = std::filesystem;

namespace {

// Appends only when the value is absent, so the first occurrence fixes its place: adding a, b, a
// leaves a, b.
void AddUnique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// Absolute, then with its links resolved.
Result<std::string> CanonicalProject(const std::string& dir) {
  auto abs = installtxn::AbsClean(dir);
  if (!abs.ok()) return Errorf("kit uninstall: resolve project path: {}", abs.error());
  std::error_code ec;
  // Unlike the lexical step before it, canonical needs the path to exist, so a mistyped or deleted
  // project folder ends the run here with an error and yields no roots.
  fs::path resolved = fs::canonical(*abs, ec);
  if (ec) {
    return Errorf("kit uninstall: resolve canonical project path: {}",
                  Error::New(fmt::format("{}: {}", *abs, ec.message())));
  }
  return pathx::Clean(resolved.string());
}

// An empty Error means the run may go on. When the service supplies no such check, nothing is
// refused.
Error Refuse(const Services& svc, const std::string& dir, const std::string& kit,
             const std::vector<std::string>& targets) {
  if (!svc.refuse_project_uninstall) return {};
  if (Error e = svc.refuse_project_uninstall(dir, kit, targets)) return Errorf("kit uninstall: {}", e);
  return {};
}

// A purely lexical test that touches no disk. The folder itself counts as inside, and so does a
// child named `..x`, since only `..` alone or a leading `../` means outside. A path with no
// relative form counts as outside.
bool Contains(const std::string& dir, const std::string& path) {
  auto rel = pathx::Rel(dir, pathx::Clean(path));
  return rel.ok() && *rel != ".." && !strutil::HasPrefix(*rel, "../");
}

}  // namespace

// Every runtime with a project install: the one the table checks first,
// then those with a lifecycle folder in the project in their root order,
// then those installed elsewhere in the project (Pi's extension) in table
// order.
std::vector<std::string> UninstallGuardTargets(const Services& svc) {
  std::vector<std::string> out;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table())
    if (d.route_guard_first) AddUnique(out, std::string(d.id));
  for (const std::string& t : svc.project_native_targets) AddUnique(out, t);
  // A runtime with the kit-folder layout, or with a lifecycle folder in the project, is passed
  // over here; it can enter only through the two steps above.
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (d.project != runtimeinfo::ProjectLayout::kKitFolder &&
        !runtimeinfo::ProjectLifecycleFolder(d))
      AddUnique(out, std::string(d.id));
  }
  return out;
}

// The order of the cases decides between flags. Outside plugin mode a project path wins even when
// global is set, while in plugin mode global wins over a project path. What remains is the user
// level: the lifecycle folders alone with global, or the plugin folders followed by them without
// it. The first failed lookup ends the whole call, so a caller never gets a partial list.
Result<std::vector<std::string>> ResolveKitUninstallRootsForMode(const Services& svc,
                                                                 const std::string& kit,
                                                                 bool global, bool plugin_mode,
                                                                 const std::string& project) {
  const bool blank = strutil::TrimSpace(project).empty();
  std::vector<std::string> roots;
  if (!plugin_mode && !blank) {
    auto dir = CanonicalProject(project);
    if (!dir.ok()) return dir.error();
    // Asked before any root is built and with links already resolved, so a link to a refused
    // folder is judged by the folder it leads to.
    if (Error e = Refuse(svc, *dir, kit, UninstallGuardTargets(svc))) return e;
    for (const std::string& t : svc.project_native_targets)
      roots.push_back(pathx::Join({*dir, ".zolvane", "adapters", t, kit}));
    // Runtimes that keep lifecycle folders of their own name the path themselves; it does not
    // follow the `.zolvane/adapters` pattern used just above.
    for (const framework::BehaviourEntry& e : framework::BehaviourEntries())
      if (const auto* own = framework::BehaviourOf(e.id).own_lifecycle_folders)
        roots.push_back(own->ProjectLifecycleFolder(*dir, kit));
    return roots;
  }
  if (plugin_mode && global) {
    auto dir = svc.canonical_user_plugin_dir(kit);
    if (!dir.ok()) return dir.error();
    return std::vector<std::string>{*dir};
  }
  if (plugin_mode) {
    std::string base = project;
    // In plugin mode a blank project means the current directory, which then passes through the
    // same canonical step as a given path.
    if (blank) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec)
        return Errorf("kit uninstall: resolve current project: {}", Error::New(ec.message()));
      base = cwd.string();
    }
    auto dir = CanonicalProject(base);
    if (!dir.ok()) return dir.error();
    // A project plugin's routes are those of the rows that take plugins,
    // and its folders each such row's.
    std::vector<std::string> placed;
    for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery))
      placed.emplace_back(row.Id);
    if (Error e = Refuse(svc, *dir, kit, placed)) return e;
    for (const std::string& row : placed) {
      auto plugin = svc.project_plugin_dir(kit, *dir, row);
      if (!plugin.ok()) return plugin.error();
      // Two rows may resolve to one folder, which must be visited once.
      AddUnique(roots, *plugin);
    }
    return roots;
  }
  if (!global) {
    auto plugin = svc.canonical_user_plugin_dir(kit);
    if (!plugin.ok()) return plugin.error();
    roots.push_back(*plugin);
    // The default scope also visits the folder beside the plugin folder that carries the bare kit
    // name. With a plugin folder `/u/plugins/x-demo` and kit `demo` that is `/u/plugins/demo`; if
    // the plugin folder already has that name, AddUnique drops the repeat.
    AddUnique(roots, pathx::Join({pathx::Dir(*plugin), kit}));
  }
  for (const std::string& t : svc.global_lifecycle_targets) {
    auto dir = svc.global_lifecycle_dir(kit, t);
    if (!dir.ok()) return dir.error();
    AddUnique(roots, *dir);
  }
  return roots;
}

// Returns one entry per root at the same index, which the path rewrite below relies on to pair
// them. Substitution happens only where the user's plugin folder is among the roots, in global
// plugin mode and in the default scope; elsewhere the roots come back as given.
Result<std::vector<std::string>> ResolveKitUninstallDisplayRoots(
    const Services& svc, const std::string& kit, bool global, bool plugin_mode,
    const std::string& project, const std::vector<std::string>& roots) {
  std::vector<std::string> out = roots;
  const bool blank = strutil::TrimSpace(project).empty();
  const bool user_plugin = plugin_mode && global;
  const bool default_scope = !global && !plugin_mode && blank;
  if (!user_plugin && !default_scope) return out;
  auto configured = svc.user_plugin_dir(kit);
  if (!configured.ok()) return configured.error();
  auto canonical = svc.canonical_user_plugin_dir(kit);
  if (!canonical.ok()) return canonical.error();
  // Both folders that the default scope takes from the plugin location are mapped. When they are
  // the same folder the keys coincide, and the map keeps the first pair.
  std::map<std::string, std::string> mapping = {
      {pathx::Clean(*canonical), pathx::Clean(*configured)},
      {pathx::Join({pathx::Dir(*canonical), kit}), pathx::Join({pathx::Dir(*configured), kit})}};
  for (std::string& r : out) {
    auto hit = mapping.find(pathx::Clean(r));
    if (hit != mapping.end()) r = hit->second;
  }
  return out;
}

void RewriteKitUninstallResultPathsForDisplay(UninstallReport& r,
                                              const std::vector<std::string>& roots,
                                              const std::vector<std::string>& display) {
  // Pairs are made by index, so lists of different length cannot be matched and the report stays
  // as it is.
  if (roots.size() != display.size()) return;
  std::vector<std::pair<std::string, std::string>> mappings;
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string a = pathx::Clean(roots[i]), b = pathx::Clean(display[i]);
    // The mapping is between parent folders, so a pair that differs only in its last part adds
    // nothing. For example `/real/plugins/demo` shown as `/home/u/plugins/demo` maps
    // `/real/plugins` to `/home/u/plugins`, and `/real/plugins/demo/a.txt` is then reported as
    // `/home/u/plugins/demo/a.txt`.
    if (a == b || pathx::Dir(a) == pathx::Dir(b)) continue;
    mappings.emplace_back(pathx::Dir(a), pathx::Dir(b));
  }
  if (mappings.empty()) return;
  auto rewrite = [&](std::vector<std::string>& list) {
    for (std::string& p : list) {
      for (const auto& [canonical, lexical] : mappings) {
        if (!Contains(canonical, p)) continue;
        auto rel = pathx::Rel(canonical, pathx::Clean(p));
        p = pathx::Join({lexical, *rel});
        // The first matching folder settles a path, so a path already rewritten is not fed through
        // a later mapping.
        break;
      }
    }
  };
  rewrite(r.RemovedPaths);
  rewrite(r.PreservedPaths);
  rewrite(r.SkippedPaths);
  rewrite(r.ConfigPaths);
}

// Makes the report independent of the order in which roots were visited. It belongs after the
// rewrite for display, because changing a path's leading folders can change where it sorts.
void SortKitUninstallResult(UninstallReport& r) {
  for (auto* list : {&r.RemovedPaths, &r.RemovedDiagnosticPaths, &r.PreservedPaths,
                     &r.SkippedPaths, &r.ConfigPaths, &r.PluginDirs})
    std::sort(list->begin(), list->end());
}

}  // namespace zv::kituninstall
