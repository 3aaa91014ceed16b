/*
 * Works out, from the routes of an install, the set of paths that its transaction has to capture
 * before the first write, and opens the transaction over them. Three path sets are built
 * separately: shared provider files, native managed files and folders; the rules that pick a
 * route's branch are its runtime's journal rule and its destination. What depends on a runtime is
 * asked of EmitPathServices, and a failing service ends the computation with its error.
 * BeginEmitTransactionForRoutes ties the steps together: it builds the three sets, checks the
 * shared files on disk, and only then begins. The functions keep no state between calls.
 */
#include "install/installtxn/routepaths.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/walk.h"
#include "install/installtxn/anchor.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {
namespace {

using runtimeinfo::Delivery;
using runtimeinfo::InstallJournal;
using runtimeinfo::Scope;

// The journal capture rule of the route's runtime; a target the table does
// not know is journaled as one whose emitter announces its global paths.
InstallJournal JournalOf(const InstallTargetRoute& r) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(r.Target);
  return d == nullptr ? InstallJournal::kAnnounced : d->journal;
}

// The route of a runtime whose files the destination places, to that
// delivery in that scope.
bool RoutedTo(const InstallTargetRoute& r, Delivery delivery, Scope scope) {
  // Both halves are needed: a runtime that is not placed by its destination never matches here,
  // whatever its route's Destination says, so callers handle it through JournalOf instead.
  return r.Destination == runtimeinfo::Destination{delivery, scope} &&
         runtimeinfo::ChosenByDestination(r.Target);
}

// The first match in route order, or null when there is none. The pointer goes into routes, so it
// is good only while that vector lives unchanged.
const InstallTargetRoute* FindRoutedTo(const std::vector<InstallTargetRoute>& routes,
                                       Delivery delivery, Scope scope) {
  for (const auto& r : routes)
    if (RoutedTo(r, delivery, scope)) return &r;
  return nullptr;
}

// For a service the path set cannot be built without. Services that merely add paths, such as
// takeover_paths or the global emitter functions, are skipped when unset rather than reported
// here.
Error Missing(const char* what) {
  return Error::New(fmt::format("install paths: no {} service", what));
}

// Those of the row's user-level plugin of kit below plugins_root.
Result<UserPluginMutationPaths> UserPluginPaths(const EmitPathServices& svc,
                                                const std::string& row,
                                                const std::string& plugins_root,
                                                const std::string& kit) {
  if (!svc.user_plugin_paths) return Missing("plugin paths");
  return svc.user_plugin_paths(row, plugins_root, runtimeinfo::PluginFolderName(row, kit),
                               kLocalMarketplace);
}

// Keeps the roots that lie within at least one of the given folders. Roots are cleaned here, but
// within is compared as given, so callers clean it first. The break lists a root once even if two
// folders hold it: /h/a/s against /h and /h/a gives one entry.
void AddInside(std::vector<std::string>* out, const std::vector<std::string>& roots,
               const std::vector<std::string>& within) {
  for (const std::string& r : roots) {
    std::string c = pathx::Clean(r);
    for (const std::string& w : within) {
      if (PathWithinRoot(c, w)) {
        out->push_back(c);
        break;
      }
    }
  }
}

// As AddInside, with a root that is a folder (a Codex skill folder standing
// from an earlier install) listed as the files below it: the exact journal
// captures files, and the emitter replaces the folder's files.
Status AddInsideWalked(std::vector<std::string>* out, const std::vector<std::string>& roots,
                       const std::vector<std::string>& within) {
  std::vector<std::string> inside;
  AddInside(&inside, roots, within);
  for (const std::string& c : inside) {
    auto info = fsutil::Lstat(c);
    // A root that cannot be inspected, for instance because it does not exist yet, is still listed
    // under its own path instead of failing. Lstat does not follow links, so a link to a folder is
    // listed as itself and not walked.
    if (!info.ok() || !info->IsDir()) {
      out->push_back(c);
      continue;
    }
    auto walked = fsutil::Walk(c);
    if (!walked.ok())
      return Errorf("walk native output {}: {}", c,
                    fsutil::NewPathError("walk", c, fsutil::Errno(fsutil::ErrnoOf(walked.error()))));
    // Folders are dropped, so an empty folder adds no path at all.
    for (const fsutil::WalkEntry& e : *walked)
      if (!e.IsDir()) out->push_back(e.path);
  }
  return {};
}

// Shared by the path and the anchor lookups; what only words the error. An unset function gives an
// empty list, and an id whose answer holds no list is passed over, while one failing id fails the
// whole call.
Result<std::vector<std::string>> EmitterPaths(
    const std::vector<std::string>& ids,
    const std::function<Result<std::optional<std::vector<std::string>>>(const std::string&)>& f,
    const char* what) {
  std::vector<std::string> all;
  if (!f) return all;
  for (const std::string& id : ids) {
    auto paths = f(id);
    if (!paths.ok()) return Errorf("init: resolve {} global mutation {}: {}", id, what, paths.error());
    if (!paths->has_value()) continue;
    all.insert(all.end(), (*paths)->begin(), (*paths)->end());
  }
  return MinimalEmitPaths(all);
}

}  // namespace

Result<TransitionPaths> ResolveUserPluginTransitionPaths(const std::string& row,
                                                         const std::string& runtime_home,
                                                         const std::string& kit,
                                                         const PluginTransitionTarget& target,
                                                         const EmitPathServices& svc) {
  // A PluginDir recorded in the target wins; a blank one, spaces included, falls back to the
  // plugin's folder under the plugins root of runtime_home. That home is therefore used only for a
  // blank PluginDir.
  std::string dir(strutil::TrimSpace(target.PluginDir));
  if (dir.empty()) {
    if (!svc.plugins_root) return Missing("plugins root");
    auto root = svc.plugins_root(row, runtime_home);
    if (!root.ok()) return root.error();
    dir = pathx::Join({*root, runtimeinfo::PluginFolderName(row, kit)});
  }
  dir = pathx::Clean(dir);
  // The parent of the plugin folder serves as the plugins root: for /h/plugins/x it is /h/plugins.
  // The plugin name is made again from row and kit, not read from the last part of dir.
  auto paths = UserPluginPaths(svc, row, pathx::Dir(dir), kit);
  if (!paths.ok()) return paths.error();
  return TransitionPaths{dir, std::move(paths).value()};
}

Result<std::vector<std::string>> SharedProviderFileMutationPathsForRoutes(
    const std::vector<InstallTargetRoute>& routes, const InstallParams& params,
    const PendingInstallModeTransition* transition, const EmitPathServices& svc) {
  // A build-only install lists no shared provider files, so neither the routes nor the transition
  // are looked at.
  if (params.build_only) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (const auto& r : routes) {
    if (RoutedTo(r, Delivery::kNative, Scope::kUser)) {
      out.push_back(pathx::Join({r.RuntimeDir, "settings.json"}));
    } else if (RoutedTo(r, Delivery::kPlugin, Scope::kUser)) {
      // For a user-level plugin route EmitOutDir is the plugins root, the folder that holds the
      // plugin's own. Only the five shared files are taken here; the plugin cache is a folder and
      // is added in EmitMutationPathsForRoutes.
      auto paths = UserPluginPaths(svc, r.Target, r.EmitOutDir, params.kit);
      if (!paths.ok()) return paths.error();
      for (const std::string& p : paths->SharedFiles()) out.push_back(p);
    }
  }
  // Going from plugin to native also touches the files the old plugin was registered in, which the
  // native route alone would not name. Without a user-level native route among the routes, the
  // transition adds nothing.
  if (transition && transition->Kind == "plugin-to-native" &&
      FindRoutedTo(routes, Delivery::kNative, Scope::kUser) != nullptr) {
    const std::string& row = FindRoutedTo(routes, Delivery::kNative, Scope::kUser)->Target;
    auto home = svc.runtime_homes.Of(row);
    if (!home.ok()) return home.error();
    for (const auto& t : transition->PluginTargets) {
      // Targets of a project scope are left out: the paths resolved here are those of a user-level
      // plugin.
      if (t.Scope != "user") continue;
      auto tp = ResolveUserPluginTransitionPaths(row, *home, params.kit, t, svc);
      if (!tp.ok()) return tp.error();
      for (const std::string& p : tp->paths.SharedFiles()) out.push_back(p);
    }
  }
  // The same file can come from a route and from the transition, for instance the settings file,
  // so repeats are removed before the list is returned.
  return UniqueEmitPaths(out);
}

Result<std::vector<std::string>> NativeManagedFileMutationPathsForRoutes(
    const std::vector<InstallTargetRoute>& routes, const std::vector<std::string>& output_roots,
    const EmitPathServices& svc) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    if (RoutedTo(r, Delivery::kNative, Scope::kUser)) {
      // The settings file is the user's, journalled as a shared file
      // (SharedProviderFileMutationPathsForRoutes); a second, native entry
      // for it would put zv's bytes back over the user's on a rollback.
      const std::string settings = pathx::Join({r.RuntimeDir, "settings.json"});
      // Takeover paths come from the service in whatever form it gives, so each is cleaned for the
      // comparison with settings but listed as it came. With no service set, the route simply has
      // no takeover files.
      if (svc.takeover_paths) {
        auto takeover = svc.takeover_paths(r.Target, r.RuntimeDir);
        if (!takeover.ok()) return takeover.error();
        for (const std::string& p : *takeover)
          if (pathx::Clean(p) != settings) out.push_back(p);
      }
      std::vector<std::string> inside;
      AddInside(&inside, output_roots, {pathx::Clean(r.RuntimeDir)});
      // AddInside has already cleaned these, so they are compared directly.
      for (std::string& p : inside)
        if (p != settings) out.push_back(std::move(p));
      // Listed without looking at the disk, whether or not the file exists yet.
      out.push_back(pathx::Join({r.RuntimeDir, ".zolvane-managed"}));
    } else if (JournalOf(r) == InstallJournal::kNativeRoots && r.ProjectDir.empty()) {
      // Such a user-level install writes in two places, the skills root and the runtime's home.
      // Both are resolved first, since an output root counts if it lies in either; output roots
      // elsewhere are not listed here.
      auto skills = svc.user_skills_roots.Of(r.Target, "skills root");
      if (!skills.ok()) return Errorf("resolve {} native skills root: {}", r.Target, skills.error());
      auto home = svc.runtime_homes.Of(r.Target);
      if (!home.ok()) return Errorf("resolve {} home: {}", r.Target, home.error());
      ZV_TRY_STATUS(AddInsideWalked(&out, output_roots, {pathx::Clean(*skills), pathx::Clean(*home)}));
    }
    // In a project the runtime folder and .agents are whole folder targets
    // (EmitMutationPathsForRoutes): what the install declares there is
    // captured with them, never as a file of its own inside one.
  }
  return UniqueEmitPaths(out);
}

Result<std::vector<std::string>> GlobalEmitterMutationPaths(const std::vector<std::string>& ids,
                                                            const EmitPathServices& svc) {
  return EmitterPaths(ids, svc.global_mutation_paths, "paths");
}

Result<std::vector<std::string>> GlobalEmitterMutationAnchors(const std::vector<std::string>& ids,
                                                              const EmitPathServices& svc) {
  return EmitterPaths(ids, svc.global_mutation_anchors, "anchors");
}

Result<std::vector<std::string>> EmitMutationPathsForRoutes(
    const ctx::Context& ctx, const std::vector<InstallTargetRoute>& routes,
    const InstallParams& params, const PendingInstallModeTransition* transition,
    const EmitPathServices& svc) {
  // A cancelled context stops the work before any service is asked. The list then grows in steps:
  // the routes' effective folders, what each route adds by its branch, the global emitters' paths,
  // and last the uninstall plan of a native-to-plugin change.
  if (Error e = ctx.Err()) return e;
  std::vector<std::string> out = EffectiveDirsForRoutes(routes);
  // Blank when there is no transition, which is also what guards the use of transition further
  // down: it is dereferenced only where kind equals a non-blank name.
  const std::string kind = transition ? transition->Kind : "";
  for (const auto& r : routes) {
    const bool build = params.build_only || r.Destination.Delivery == Delivery::kBuild;
    const InstallJournal journal = JournalOf(r);
    // The journal rule is tested before the destination, and the branches exclude each other. A
    // runtime with one of the first two rules never reaches the RoutedTo cases below, so moving
    // these tests down could change what is captured for it.
    if (journal == InstallJournal::kNativeRoots) {
      if (build) continue;
      out.push_back(r.LifecycleDir);
      // This file sits beside the lifecycle folder, not in it: for a LifecycleDir of /h/a/life it
      // is /h/a/codex-hooks-origin.json, which capturing the folder would miss.
      out.push_back(pathx::Join({pathx::Dir(r.LifecycleDir), "codex-hooks-origin.json"}));
      if (!r.ProjectDir.empty()) {
        out.push_back(r.RuntimeDir);
        out.push_back(pathx::Join({r.ProjectDir, ".agents"}));
        // The override is read only for a project route. An unset getenv and a blank value both
        // mean there is no extra root.
        std::string root(strutil::TrimSpace(svc.getenv ? svc.getenv("ZOLVANE_CODEX_SKILLS_ROOT") : ""));
        if (!root.empty()) out.push_back(root);
      }
    } else if (journal == InstallJournal::kLifecycleFolder) {
      out.push_back(r.LifecycleDir);
    } else if (RoutedTo(r, Delivery::kNative, Scope::kUser)) {
      out.push_back(r.LifecycleDir);
      if (kind == "plugin-to-native") {
        for (const auto& t : transition->PluginTargets) {
          if (t.Scope != "user") continue;
          auto tp = ResolveUserPluginTransitionPaths(r.Target, r.RuntimeDir, params.kit, t, svc);
          if (!tp.ok()) return tp.error();
          // The old plugin's folder and cache are captured whole because they are folders. Its
          // five shared files are listed by SharedProviderFileMutationPathsForRoutes, from the
          // same resolved paths.
          out.push_back(tp->plugin_dir);
          out.push_back(tp->paths.PluginCache);
        }
      }
    } else if (RoutedTo(r, Delivery::kPlugin, Scope::kUser)) {
      out.push_back(r.RuntimeDir);
      auto paths = UserPluginPaths(svc, r.Target, r.EmitOutDir, params.kit);
      if (!paths.ok()) return paths.error();
      out.push_back(paths->PluginCache);
    } else if (RoutedTo(r, Delivery::kNative, Scope::kProject)) {
      out.push_back(r.RuntimeDir);
      out.push_back(r.LifecycleDir);
    } else if (RoutedTo(r, Delivery::kPlugin, Scope::kProject)) {
      out.push_back(r.RuntimeDir);
      out.push_back(pathx::Join({r.ProjectDir, ".claude"}));
      out.push_back(pathx::Join({r.ProjectDir, ".claude-plugin"}));
      if (!svc.project_runtime_ownership_dir) return Missing("project ownership folder");
      auto own = svc.project_runtime_ownership_dir(
          r.ProjectDir, runtimeinfo::PluginFolderName(r.Target, params.kit));
      if (!own.ok()) return own.error();
      // Two levels above the plugin's ownership folder is captured, so that more than the one
      // plugin's entry is covered: /p/a/b/c gives /p/a.
      out.push_back(pathx::Dir(pathx::Dir(*own)));
      // When the project leaves native delivery, the kit's former adapter folder is captured as
      // well.
      if (kind == "native-to-plugin")
        out.push_back(pathx::Join({r.ProjectDir, ".zolvane", "adapters", r.Target, params.kit}));
    }
  }
  // Asks the emitters for paths outside the route folders, for user-level routes only. Routes
  // journaled by lifecycle or route folders are left out. A target the runtime table does not know
  // is asked too, since JournalOf gives it kAnnounced.
  if (params.global && !params.build_only) {
    std::vector<std::string> ids;
    for (const auto& r : routes)
      if (r.ProjectDir.empty() && JournalOf(r) != InstallJournal::kLifecycleFolder &&
          JournalOf(r) != InstallJournal::kRouteFolders)
        ids.push_back(r.Target);
    auto global = GlobalEmitterMutationPaths(ids, svc);
    if (!global.ok()) return global.error();
    out.insert(out.end(), global->begin(), global->end());
  }
  const InstallTargetRoute* plugin_global = FindRoutedTo(routes, Delivery::kPlugin, Scope::kUser);
  // The change removes the earlier global native install, so everything its uninstall plan may
  // delete or edit joins the list, along with the install path itself. Both services are required
  // here: without the plan those paths would go uncaptured.
  if (kind == "native-to-plugin" && plugin_global != nullptr) {
    if (!svc.global_install_path || !svc.plan_plugin_uninstall) return Missing("uninstall plan");
    auto path = svc.global_install_path(params.kit, plugin_global->Target);
    if (!path.ok()) return path.error();
    auto plan = svc.plan_plugin_uninstall(params.kit, params.kits_dir, *path);
    if (!plan.ok()) return Errorf("init: plan global-native transition journal: {}", plan.error());
    out.push_back(*path);
    out.insert(out.end(), plan->removable.begin(), plan->removable.end());
    out.insert(out.end(), plan->config_paths.begin(), plan->config_paths.end());
  }
  return MinimalEmitPaths(out);
}

Error CheckSharedProviderFiles(const std::vector<std::string>& paths, const EmitPathServices& svc) {
  for (const std::string& p : paths) {
    auto fi = fsutil::Lstat(p);
    if (!fi.ok()) {
      // Only a missing file passes, as the install may create it. Another failure, such as denied
      // access, stops the install, because the file's kind is then unknown.
      if (fsutil::IsNotExist(fi.error())) continue;
      return Errorf("init: inspect shared provider file {}: {}", p, fi.error());
    }
    // Tested before the regular-file check so that a link gets its own message, the adapter's
    // where it supplies one.
    if (fsutil::IsLink(p, fi->mode)) {
      if (svc.linked_shared_file_error) return svc.linked_shared_file_error(p);
      return Error::New(fmt::format("init: shared provider file {} is a link", p));
    }
    if (!fi->IsRegular())
      return Error::New(fmt::format("init: shared provider path is not a real regular file: {}", p));
  }
  // A second pass over the whole list, missing files included, since a file that does not exist
  // yet can still have a linked parent. It runs only once every file itself has passed.
  if (svc.linked_shared_file_parent_error) {
    for (const std::string& p : paths)
      if (Error e = svc.linked_shared_file_parent_error(p)) return e;
  }
  return {};
}

std::vector<std::string> SharedRuntimeFoldersForRoutes(const std::vector<InstallTargetRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    // User-level and build routes have no folder here that is shared with a project's user.
    if (r.ProjectDir.empty() || r.Destination.Delivery == Delivery::kBuild) continue;
    if (RoutedTo(r, Delivery::kNative, Scope::kProject)) out.push_back(r.RuntimeDir);
    const runtimeinfo::Descriptor* row = runtimeinfo::Find(r.Target);
    // Applies to plugin and native delivery alike. A native project route may thus list the same
    // folder twice, once as its RuntimeDir and once by this name; the list is returned without
    // removing repeats.
    if (r.Destination.IsProject() && row != nullptr && runtimeinfo::ChosenByDestination(r.Target))
      out.push_back(
          pathx::Join({r.ProjectDir, std::string(runtimeinfo::ProjectNativeFolder(*row))}));
    if (JournalOf(r) == InstallJournal::kNativeRoots) {
      out.push_back(r.RuntimeDir);
      out.push_back(pathx::Join({r.ProjectDir, ".agents"}));
    }
  }
  return out;
}

Result<std::unique_ptr<EmitTransaction>> BeginEmitTransactionForRoutes(
    const ctx::Context& ctx, const std::string& home, const std::vector<InstallTargetRoute>& routes,
    const std::vector<std::string>& output_roots, const InstallParams& params,
    const PendingInstallModeTransition* transition, const EmitPathServices& svc,
    std::vector<std::string> announce, std::vector<std::string> unchanged,
    std::map<std::string, FileImage> intents) {
  // The path sets are computed before anything is opened, so an error in one of them returns with
  // no transaction begun. In a build-only install the shared and native lists stay empty and only
  // folders are captured.
  auto shared = SharedProviderFileMutationPathsForRoutes(routes, params, transition, svc);
  if (!shared.ok()) return shared.error();
  std::vector<std::string> native;
  if (!params.build_only) {
    auto n = NativeManagedFileMutationPathsForRoutes(routes, output_roots, svc);
    if (!n.ok()) return n.error();
    native = std::move(n).value();
  }
  auto folders = EmitMutationPathsForRoutes(ctx, routes, params, transition, svc);
  if (!folders.ok()) return folders.error();
  // Has to come before the options are filled, where shared is moved away, and before the begin,
  // so that a linked or irregular shared file is refused rather than captured.
  if (Error e = CheckSharedProviderFiles(*shared, svc)) return e;
  EmitBeginOptions opts;
  opts.home = home;
  opts.folders = std::move(folders).value();
  opts.shared_folders = SharedRuntimeFoldersForRoutes(routes);
  opts.shared_files = std::move(shared).value();
  opts.native_files = std::move(native);
  opts.exact_journals = true;
  opts.announce = std::move(announce);
  opts.intents = std::move(intents);
  opts.unchanged_shared_folders = std::move(unchanged);
  opts.snapshot_copies = params.snapshot_copies;
  opts.known_digests = params.known_digests;
  return BeginEmitTransaction(opts);
}

}  // namespace zv::installtxn
