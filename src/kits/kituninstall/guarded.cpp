// The confirmed run of a planned uninstall. It runs under the kit
// lifecycle lock, after the plans and the report are ready:
//
//   guard  -> snapshots -> one rollback transaction -> execute each plan ->
//   manifest clean-up -> commit  (any failure: roll back, recovery lines)
//   -> empty-folder and hook-log clean-up (warnings only)
//
// Every file a plan removes or rewrites outside a folder captured whole is
// journalled byte for byte before the first change, so a failure at any
// point puts each file back at its pre-image; a file someone else changed
// meanwhile keeps their bytes and is reported.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>

#include "adapters/framework/behaviour.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/links.h"
#include "install/installtxn/cleanup.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/exact.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::kituninstall {

namespace {

void Merge(std::vector<std::string>& into, const std::string& s) {
  if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
}

Error JoinTwo(Error a, Error b) {
  if (!b) return a;
  if (!a) return b;
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}

bool IsUserPluginPlan(const Plan& plan) {
  return plan.activation.Scope != "project" && !plan.deactivationSteps.empty();
}

bool HasTreeWork(const Plan& plan) {
  return !plan.removable.empty() || (plan.removeHookLogs && !plan.hookLogs.empty());
}

}  // namespace

Error ExecuteConfirmedUninstall(const ctx::Context& ctx, const Params& p, const Services& svc,
                                std::vector<Plan>& plans, UninstallReport& r, bool project_native,
                                const OwnerlessHookLogs& ownerless) {
  const std::string& kit = p.kitName;

  // 1. Skill-store paths whose journal needs recovery are never removed
  // over: nothing is snapshotted or changed yet.
  if (svc.skill_journal_guard) {
    if (Error e = svc.skill_journal_guard(ctx, r.RemovedPaths)) return e;
  }

  // 2. The Claude Code files a user plugin deactivation rewrites.
  std::vector<std::string> recovery_files;
  std::vector<std::string> plugin_caches;
  const framework::PluginDeliveryCapability* plugin_delivery =
      framework::PluginDeliveryOffer().Caps;
  for (const Plan& plan : plans) {
    if (!IsUserPluginPlan(plan) || plugin_delivery == nullptr) continue;
    auto paths = plugin_delivery->UserPluginRecoveryPaths(pathx::Dir(pathx::Clean(plan.pluginDir)), "zv-" + kit);
    if (!paths.ok())
      return Errorf("kit uninstall: resolve durable user plugin recovery paths: {}", paths.error());
    for (const std::string& f : paths->files) Merge(recovery_files, pathx::Clean(f));
    if (!paths->cache.empty()) Merge(plugin_caches, pathx::Clean(paths->cache));
  }

  // 3. External mutation roots: folders whole, regular files in a bundle.
  std::vector<std::string> externals;
  for (const Plan& plan : plans)
    for (const std::string& e : plan.externalRoots) externals.push_back(pathx::Clean(e));
  std::sort(externals.begin(), externals.end());
  externals.erase(std::unique(externals.begin(), externals.end()), externals.end());
  std::vector<std::string> external_files, external_file_roots;
  for (const std::string& e : externals) {
    auto look = fsutil::Lstat(e);
    if (look.ok() && look->IsSymlink()) {
      auto target = fsutil::Stat(e);
      if (!target.ok() || !target->IsDir()) continue;
    }
    if (look.ok() && look->IsRegular()) {
      external_files.push_back(e);
      Merge(external_file_roots, pathx::Dir(e));
      continue;
    }
    // A folder outside the restore scope (a project's .opencode, OpenCode's
    // configuration root) is captured as a bundle root, which a restore
    // given that root as allowed puts back, as the external files are.
    if (look.ok() && look->IsDir() && !backups::PathInRestoreScope(e)) {
      backups::SnapshotBundleOptions o;
      o.Roots = {e};
      o.Label = "pre-kit-uninstall-external-" + kit;
      o.RetainIDs = r.SnapshotIDs;
      auto id = backups::SnapshotBundle(ctx, o);
      if (!id.ok()) return Errorf("kit uninstall: snapshot external mutation root: {}", id.error());
      AppendBundleSnapshot(&r, *id, {e});
      continue;
    }
    const size_t before = r.SnapshotIDs.size();
    if (Error err = AppendSnapshot(ctx, r, e, "pre-kit-uninstall-external-" + kit))
      return Errorf("kit uninstall: snapshot external mutation root: {}", err);
    if (r.SnapshotIDs.size() > before && !backups::PathInRestoreScope(e)) {
      auto data = backups::SnapshotDataDir(r.SnapshotIDs.back());
      if (!data.ok()) return Errorf("kit uninstall: resolve external snapshot data: {}", data.error());
      Merge(r.Warnings, fmt::format("external backup ID {} for {} requires manual recovery from {}",
                                    r.SnapshotIDs.back(), e, *data));
    }
  }
  if (!external_files.empty()) {
    std::sort(external_file_roots.begin(), external_file_roots.end());
    backups::SnapshotBundleOptions o;
    o.FileRoots = external_file_roots;
    o.ExactFiles = external_files;
    o.Label = "pre-kit-uninstall-external-" + kit;
    o.RetainIDs = r.SnapshotIDs;
    auto id = backups::SnapshotBundle(ctx, o);
    if (!id.ok()) return Errorf("kit uninstall: snapshot external mutation files: {}", id.error());
    AppendBundleSnapshot(&r, *id, external_file_roots);
  }

  // 4. What the run removes and rewrites.
  std::vector<std::string> removed = r.RemovedPaths;
  removed.insert(removed.end(), r.RemovedDiagnosticPaths.begin(), r.RemovedDiagnosticPaths.end());
  std::vector<std::string> changed;
  for (const std::string& c : r.ConfigPaths)
    if (std::find(recovery_files.begin(), recovery_files.end(), pathx::Clean(c)) == recovery_files.end())
      changed.push_back(c);
  if (!p.pluginMode && !project_native) {
    for (const auto& [id, a] : r.ManifestResult.PerAdapter)
      if (!a.Skipped && !a.ManifestPath.empty()) changed.push_back(a.ManifestPath);
  }
  std::vector<std::string> folders;
  for (const Plan& plan : plans)
    if (HasTreeWork(plan)) Merge(folders, pathx::Clean(plan.pluginDir));
  auto capture = CollectExactUninstallCapture(removed, changed, folders, kit);
  if (!capture.ok()) return capture.error();
  // One bundle holds the plugin folders whole and every other file the
  // run changes, so that the one restore command it prints brings all of
  // it back, wherever it lies.
  for (const std::string& x : capture->extraFolders) Merge(folders, x);
  if (!folders.empty() || !capture->exactFiles.empty() || !recovery_files.empty()) {
    backups::SnapshotBundleOptions o;
    o.Roots = folders;
    o.FileRoots = capture->bundleRoots;
    std::vector<std::string> files = recovery_files;
    files.insert(files.end(), capture->exactFiles.begin(), capture->exactFiles.end());
    o.ExactFiles = installtxn::UniqueEmitPaths(files);
    for (const std::string& f : recovery_files)
      if (!InsideAnyRoot(f, o.FileRoots)) o.FileRoots.push_back(pathx::Dir(f));
    o.Label = "pre-kit-uninstall-" + kit;
    o.RetainIDs = r.SnapshotIDs;
    auto id = backups::SnapshotBundle(ctx, o);
    if (!id.ok()) return Errorf("kit uninstall: snapshot operation recovery bundle: {}", id.error());
    std::vector<std::string> roots = folders;
    roots.insert(roots.end(), o.FileRoots.begin(), o.FileRoots.end());
    AppendBundleSnapshot(&r, *id, roots);
  }

  // 5-7. The rollback journals. Plugin installs and user plugin
  // deactivations capture their folders whole and the shared Claude Code
  // files byte for byte in one rollback transaction; every other removed or
  // rewritten file is held in the exact journal, pre-image first.
  const bool user_deactivation =
      std::any_of(plans.begin(), plans.end(), [](const Plan& pl) { return IsUserPluginPlan(pl); });
  std::vector<std::string> tree_targets;
  if (p.pluginMode || user_deactivation) {
    for (const Plan& plan : plans) {
      Merge(tree_targets, pathx::Clean(plan.pluginDir));
      if (plan.activation.Scope == "project") {
        Merge(tree_targets, pathx::Join({plan.activation.ProjectDir, ".claude"}));
        Merge(tree_targets, pathx::Join({plan.activation.ProjectDir, ".claude-plugin"}));
        if (!plan.activation.RuntimeOwnershipPath.empty())
          Merge(tree_targets,
                pathx::Dir(pathx::Dir(pathx::Dir(pathx::Clean(plan.activation.RuntimeOwnershipPath)))));
      }
    }
    for (const std::string& c : plugin_caches) Merge(tree_targets, c);
  }
  std::vector<std::string> exact_targets;
  for (const std::vector<std::string>* list : {&r.RemovedPaths, &r.ConfigPaths}) {
    for (const std::string& path : *list) {
      const std::string c = pathx::Clean(path);
      // Ownerless hook logs go after the commit, outside the rollback.
      if (std::find(ownerless.logs.begin(), ownerless.logs.end(), c) != ownerless.logs.end()) continue;
      if (InsideAnyRoot(c, tree_targets)) continue;
      if (std::find(recovery_files.begin(), recovery_files.end(), c) != recovery_files.end()) continue;
      Merge(exact_targets, c);
    }
  }
  std::vector<std::string> shared_files = installtxn::UniqueEmitPaths(recovery_files);
  std::vector<std::string> shared_in_trees;
  for (const std::string& f : shared_files) {
    for (const std::string& t : tree_targets) {
      if (pathx::Clean(t) == f) shared_in_trees.push_back(t);
      else if (fsutil::IsUnderBase(pathx::Clean(t), f))
        return Errorf("kit uninstall: separate shared provider rollback files: recursive rollback "
                      "path {} would contain shared provider file {}",
                      t, f);
    }
  }
  tree_targets.erase(std::remove_if(tree_targets.begin(), tree_targets.end(),
                                    [&](const std::string& t) {
                                      return std::find(shared_in_trees.begin(), shared_in_trees.end(),
                                                       t) != shared_in_trees.end();
                                    }),
                     tree_targets.end());

  // One transaction on disk holds it all: the folders whole, the shared
  // Claude Code files and every other removed or rewritten file byte for
  // byte, each removal's intent (the file gone) recorded up front. A run
  // killed anywhere is rolled back by the next command that takes the
  // lifecycle lock, file by file, keeping whatever someone else wrote since.
  std::unique_ptr<installtxn::EmitTransaction> txn;
  if (!tree_targets.empty() || !shared_files.empty() || !exact_targets.empty()) {
    installtxn::EmitBeginOptions o;
    if (svc.zolvane_home) {
      auto home = svc.zolvane_home();
      if (home.ok()) o.home = *home;
    }
    o.folders = tree_targets;
    o.shared_files = shared_files;
    o.native_files = exact_targets;
    o.exact_journals = !exact_targets.empty();
    // A file to be rewritten stays as it is until the rewrite announces
    // its bytes; so after a kill nothing but this run's own writes is
    // ever put back, and a user's edit made since stays.
    for (const std::string& c : exact_targets) o.intents.emplace(c, installtxn::UnchangedImage(c));
    for (const std::string& path : r.RemovedPaths) {
      const std::string c = pathx::Clean(path);
      if (o.intents.count(c) != 0) o.intents[c] = installtxn::AbsentImage(c);
    }
    auto begun = installtxn::BeginEmitTransaction(o);
    if (!begun.ok()) return Errorf("kit uninstall: begin rollback transaction: {}", begun.error());
    txn = std::move(begun).value();
  }
  struct Closer {
    std::unique_ptr<installtxn::EmitTransaction>& t;
    ~Closer() {
      if (t) t->Cleanup();
    }
  } closer{txn};
  const std::set<std::string> exact_set(exact_targets.begin(), exact_targets.end());
  const std::set<std::string> shared_set(shared_files.begin(), shared_files.end());

  // 8. The rollback and the boundary check.
  auto rollback = [&](Error cause) -> Error {
    if (txn) {
      if (Error e = installtxn::RollbackWithRecovery(txn.get()))
        cause = JoinTwo(cause, Errorf("kit uninstall: automatic rollback failed: {}", e));
      for (const std::string& w : txn->RollbackWarnings()) Merge(r.Warnings, w);
    }
    return cause;
  };
  auto boundary = [&]() -> Error {
    if (!txn) return {};
    if (Error e = txn->Validate()) return Errorf("kit uninstall: mutation boundary changed: {}", e);
    return {};
  };
  // A named point of the run: the caller's hook, then the fault facility.
  auto point = [&](const std::string& name, const std::string& path) -> Error {
    if (p.mutationHook) {
      if (Error e = p.mutationHook(name, path)) return e;
    }
    return fault::Hit("kit-uninstall." + name);
  };

  // 9. Each plan, in order, with its hooks wired to the journals.
  for (Plan& plan : plans) {
    const bool shared_capture = IsUserPluginPlan(plan) && txn && !shared_set.empty();
    auto captured = std::make_shared<bool>(false);
    MutationHook previous = plan.mutationHook;
    plan.mutationHook = [&, previous, shared_capture, captured](const std::string& name,
                                                                 const std::string& path) -> Error {
      if (shared_capture && name == "after-deactivate") {
        *captured = true;
        if (Error e = txn->CaptureSharedProviderPostimages())
          return Errorf("kit uninstall: capture shared provider postimages: {}", e);
      }
      if (previous) {
        if (Error e = previous(name, path)) return e;
      }
      if (Error e = point(name, path)) return e;
      return boundary();
    };
    PostMutationHook previous_post = plan.postMutationHook;
    plan.postMutationHook = [&, previous_post](const std::string& name, const std::string& path,
                                               const std::string* data, uint32_t mode) -> Error {
      if (previous_post) {
        if (Error e = previous_post(name, path, data, mode)) return e;
      }
      if (!path.empty()) {
        const std::string c = pathx::Clean(path);
        Error e;
        if (txn && exact_set.count(c) != 0) {
          e = data == nullptr ? txn->RegisterExactRemoval(c) : txn->RegisterExactWrite(c, *data, mode);
        } else if (txn && shared_set.count(c) != 0) {
          e = data == nullptr ? txn->RegisterObservedRemoval(c)
                              : txn->RegisterObservedWrite(c, *data, mode);
        }
        if (e) return Errorf("kit uninstall: record {}: {}", c, e);
      }
      return point(name, path);
    };
    plan.intentHook = [&](const std::string& path, const std::string* data, uint32_t mode) -> Error {
      const std::string c = pathx::Clean(path);
      if (!txn || (exact_set.count(c) == 0 && shared_set.count(c) == 0)) return {};
      return txn->AnnounceIntent(c, data == nullptr ? installtxn::AbsentImage(c)
                                                    : installtxn::DigestImage(
                                                          c, mode, installtxn::Sha256Hex(*data)));
    };
    plan.deferTreeCleanup = true;
    ExecuteResult done = ExecutePluginUninstall(ctx, svc, plan);
    if (done.err) {
      Error cause = done.err;
      if (shared_capture && !*captured) {
        *captured = true;
        if (Error e = txn->CaptureSharedProviderPostimages())
          cause = JoinTwo(cause, Errorf("kit uninstall: capture shared provider postimages: {}", e));
      }
      return rollback(cause);
    }
    r.Warnings.insert(r.Warnings.end(), done.warnings.begin(), done.warnings.end());
  }

  // 10-12. The install-manifest entries, each removal inside the boundary
  // and never through a link or of anything but a regular file.
  if (Error e = point("before-manifest-cleanup", "")) return rollback(e);
  if (Error e = boundary()) return rollback(e);
  if (!p.pluginMode && !project_native && svc.run_manifest_cleanup) {
    kitinstall::Guard guard = [&](const std::string& path) -> Error {
      if (Error e = boundary()) return e;
      auto fi = fsutil::Lstat(path);
      if (!fi.ok()) return fsutil::IsNotExist(fi.error()) ? Error() : fi.error();
      if (fi->IsSymlink() || !(fi->IsRegular() || fi->IsDir()))
        return Error::New(fmt::format("refusing to remove {}: not a regular file", path));
      return {};
    };
    auto m = svc.run_manifest_cleanup(kit, guard);
    if (!m.ok()) return rollback(Errorf("kit uninstall: manifest cleanup: {}", m.error()));
    if (txn) {
      for (const auto& [id, a] : m->PerAdapter) {
        for (const std::string& path : a.RemovedPaths) {
          const std::string c = pathx::Clean(path);
          if (exact_set.count(c) == 0) continue;
          if (Error e = txn->RegisterExactRemoval(c))
            return rollback(Errorf("kit uninstall: manifest cleanup: record {}: {}", c, e));
        }
      }
    }
    r.ManifestResult = *m;
  }

  // 13. Commit. The clean-ups after it are recorded first: a kill among
  // them leaves them to the next command, which finds them in the journal.
  if (txn) {
    for (const Plan& plan : plans)
      if (Error e = txn->RecordAfterCommitCleanup(
              plan.pluginDir, plan.cleanupNativeDirs ? plan.removable : std::vector<std::string>{},
              plan.cleanupNativeDirs ? plan.nativeCleanupRoots : std::vector<std::string>{}))
        return rollback(Errorf("kit uninstall: record the clean-up: {}", e));
    if (Error e = txn->Commit()) return rollback(Errorf("kit uninstall: validate rollback boundary: {}", e));
  }

  // 14. After the commit nothing fails: empty folders and hook logs go,
  // whatever cannot be removed safely stays with a warning.
  for (const Plan& plan : plans) {
    if (plan.cleanupNativeDirs) {
      for (const std::string& w :
           installtxn::CleanupEmptyNativeParents(plan.removable, plan.nativeCleanupRoots))
        Merge(r.Warnings, w);
    }
    for (const std::string& w : CleanupPluginTree(plan)) Merge(r.Warnings, w);
  }
  std::vector<std::string> cleanup_roots;
  for (const Plan& plan : plans)
    if (plan.cleanupNativeDirs)
      for (const std::string& c : plan.nativeCleanupRoots) Merge(cleanup_roots, c);
  for (const std::string& w : RemoveOwnerlessHookLogs(ctx, r, ownerless, kit, cleanup_roots))
    Merge(r.Warnings, w);
  if (svc.after_commit)
    for (const std::string& w : svc.after_commit(p, r)) Merge(r.Warnings, w);
  r.DryRun = false;
  return {};
}

}  // namespace zv::kituninstall
