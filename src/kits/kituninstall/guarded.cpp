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
#include "install/installtxn/cleanup.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/exact.h"
#include "kits/kituninstall/kituninstall.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/runtimeinfo/ids.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"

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

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The Claude Code files a user plugin deactivation rewrites, and the
// plugin caches it clears.
struct PluginRecovery {
  std::vector<std::string> Files;
  std::vector<std::string> Caches;
};

Result<PluginRecovery> CollectPluginRecovery(const std::vector<Plan>& plans,
                                             const std::string& kit) {
  PluginRecovery out;
  for (const Plan& plan : plans) {
    if (!IsUserPluginPlan(plan)) continue;
    for (const auto& row :
         framework::RowsOffering(&framework::Behaviour::plugin_delivery, plan.PluginRows)) {
      auto paths = row.Caps->UserPluginRecoveryPaths(pathx::Dir(pathx::Clean(plan.pluginDir)),
                                                     row.Caps->PluginFolderName(kit));
      if (!paths.ok())
        return Errorf("kit uninstall: resolve durable user plugin recovery paths: {}",
                      paths.error());
      for (const std::string& f : paths->files) Merge(out.Files, pathx::Clean(f));
      if (!paths->cache.empty()) Merge(out.Caches, pathx::Clean(paths->cache));
    }
  }
  return out;
}

// External mutation roots: folders whole, regular files in one bundle.
Error SnapshotExternalRoots(const ctx::Context& ctx, const std::vector<Plan>& plans,
                            const std::string& kit, UninstallReport& r) {
  const std::string label = "pre-kit-uninstall-external-" + kit;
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
      o.Label = label;
      o.RetainIDs = r.SnapshotIDs;
      auto id = backups::SnapshotBundle(ctx, o);
      if (!id.ok()) return Errorf("kit uninstall: snapshot external mutation root: {}", id.error());
      AppendBundleSnapshot(&r, *id, {e});
      continue;
    }
    const size_t before = r.SnapshotIDs.size();
    if (Error err = AppendSnapshot(ctx, r, e, label))
      return Errorf("kit uninstall: snapshot external mutation root: {}", err);
    if (r.SnapshotIDs.size() > before && !backups::PathInRestoreScope(e)) {
      auto data = backups::SnapshotDataDir(r.SnapshotIDs.back());
      if (!data.ok())
        return Errorf("kit uninstall: resolve external snapshot data: {}", data.error());
      Merge(r.Warnings, fmt::format("external backup ID {} for {} requires manual recovery from {}",
                                    r.SnapshotIDs.back(), e, *data));
    }
  }
  if (external_files.empty()) return {};
  std::sort(external_file_roots.begin(), external_file_roots.end());
  backups::SnapshotBundleOptions o;
  o.FileRoots = external_file_roots;
  o.ExactFiles = external_files;
  o.Label = label;
  o.RetainIDs = r.SnapshotIDs;
  auto id = backups::SnapshotBundle(ctx, o);
  if (!id.ok()) return Errorf("kit uninstall: snapshot external mutation files: {}", id.error());
  AppendBundleSnapshot(&r, *id, external_file_roots);
  return {};
}

// One bundle holds the plugin folders whole and every other file the run
// removes or rewrites, so that the one restore command it prints brings
// all of it back, wherever it lies.
Error SnapshotRecoveryBundle(const ctx::Context& ctx, const Params& p,
                             const std::vector<Plan>& plans, bool project_native,
                             const PluginRecovery& recovery, UninstallReport& r) {
  const std::string& kit = p.kitName;
  std::vector<std::string> removed = r.RemovedPaths;
  removed.insert(removed.end(), r.RemovedDiagnosticPaths.begin(), r.RemovedDiagnosticPaths.end());
  std::vector<std::string> changed;
  for (const std::string& c : r.ConfigPaths)
    if (!Contains(recovery.Files, pathx::Clean(c))) changed.push_back(c);
  if (!p.pluginMode && !project_native) {
    for (const auto& [id, a] : r.ManifestResult.PerAdapter)
      if (!a.Skipped && !a.ManifestPath.empty()) changed.push_back(a.ManifestPath);
  }
  std::vector<std::string> folders;
  for (const Plan& plan : plans)
    if (HasTreeWork(plan)) Merge(folders, pathx::Clean(plan.pluginDir));
  auto capture = CollectExactUninstallCapture(removed, changed, folders, kit);
  if (!capture.ok()) return capture.error();
  for (const std::string& x : capture->extraFolders) Merge(folders, x);
  if (folders.empty() && capture->exactFiles.empty() && recovery.Files.empty()) return {};
  backups::SnapshotBundleOptions o;
  o.Roots = folders;
  o.FileRoots = capture->bundleRoots;
  std::vector<std::string> files = recovery.Files;
  files.insert(files.end(), capture->exactFiles.begin(), capture->exactFiles.end());
  o.ExactFiles = installtxn::UniqueEmitPaths(files);
  for (const std::string& f : recovery.Files)
    if (!InsideAnyRoot(f, o.FileRoots)) o.FileRoots.push_back(pathx::Dir(f));
  o.Label = "pre-kit-uninstall-" + kit;
  o.RetainIDs = r.SnapshotIDs;
  auto id = backups::SnapshotBundle(ctx, o);
  if (!id.ok()) return Errorf("kit uninstall: snapshot operation recovery bundle: {}", id.error());
  std::vector<std::string> roots = folders;
  roots.insert(roots.end(), o.FileRoots.begin(), o.FileRoots.end());
  AppendBundleSnapshot(&r, *id, roots);
  return {};
}

// What the rollback transaction holds, by how it holds it.
struct RollbackTargets {
  std::vector<std::string> Folders;  // whole
  std::vector<std::string> Shared;   // the shared Claude Code files
  std::vector<std::string> Exact;    // every other file, byte for byte
};

// The folders whose files a project plugin's deactivation rewrites, as the
// row whose plugin folder the plan's is (by its name; else the row plugins
// go to) plans them.
std::vector<std::string> ProjectDeactivationFolders(const Plan& plan) {
  std::vector<std::string> out;
  const auto rows = framework::RowsOffering(&framework::Behaviour::plugin_delivery);
  const std::string name = pathx::Base(pathx::Clean(plan.pluginDir));
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
    return r.Caps->PluginFolderName(plan.kitName) == name;
  });
  if (row == rows.end()) row = rows.begin();
  if (row == rows.end()) return out;
  const framework::PluginDeactivationPlan d =
      row->Caps->PlanDeactivation(plan.kitName, plan.pluginDir, plan.activation, "");
  for (const std::string& p : d.ConfigPaths) Merge(out, pathx::Dir(pathx::Clean(p)));
  return out;
}

// Plugin installs and user plugin deactivations capture their folders
// whole and the shared Claude Code files byte for byte; every other
// removed or rewritten file is held in the exact journal, pre-image first.
Result<RollbackTargets> ChooseRollbackTargets(const Params& p, const std::vector<Plan>& plans,
                                              const UninstallReport& r,
                                              const OwnerlessHookLogs& ownerless,
                                              const PluginRecovery& recovery) {
  RollbackTargets out;
  const bool user_deactivation =
      std::any_of(plans.begin(), plans.end(), [](const Plan& pl) { return IsUserPluginPlan(pl); });
  std::vector<std::string>& tree_targets = out.Folders;
  if (p.pluginMode || user_deactivation) {
    for (const Plan& plan : plans) {
      Merge(tree_targets, pathx::Clean(plan.pluginDir));
      if (plan.activation.Scope == "project") {
        for (const std::string& folder : ProjectDeactivationFolders(plan))
          Merge(tree_targets, folder);
        if (!plan.activation.RuntimeOwnershipPath.empty())
          Merge(tree_targets, pathx::Dir(pathx::Dir(
                                  pathx::Dir(pathx::Clean(plan.activation.RuntimeOwnershipPath)))));
      }
    }
    for (const std::string& c : recovery.Caches) Merge(tree_targets, c);
  }
  for (const std::vector<std::string>* list : {&r.RemovedPaths, &r.ConfigPaths}) {
    for (const std::string& path : *list) {
      const std::string c = pathx::Clean(path);
      // Ownerless hook logs go after the commit, outside the rollback.
      if (Contains(ownerless.logs, c)) continue;
      if (InsideAnyRoot(c, tree_targets)) continue;
      if (Contains(recovery.Files, c)) continue;
      Merge(out.Exact, c);
    }
  }
  out.Shared = installtxn::UniqueEmitPaths(recovery.Files);
  std::vector<std::string> shared_in_trees;
  for (const std::string& f : out.Shared) {
    for (const std::string& t : tree_targets) {
      if (pathx::Clean(t) == f)
        shared_in_trees.push_back(t);
      else if (fsutil::IsUnderBase(pathx::Clean(t), f))
        return Errorf(
            "kit uninstall: separate shared provider rollback files: recursive rollback "
            "path {} would contain shared provider file {}",
            t, f);
    }
  }
  tree_targets.erase(
      std::remove_if(tree_targets.begin(), tree_targets.end(),
                     [&](const std::string& t) { return Contains(shared_in_trees, t); }),
      tree_targets.end());
  return out;
}

// One transaction on disk holds it all: the folders whole, the shared
// Claude Code files and every other removed or rewritten file byte for
// byte, each removal's intent (the file gone) recorded up front. A run
// killed anywhere is rolled back by the next command that takes the
// lifecycle lock, file by file, keeping whatever someone else wrote since.
Result<std::unique_ptr<installtxn::EmitTransaction>> BeginRollback(const Services& svc,
                                                                   const RollbackTargets& targets,
                                                                   const UninstallReport& r) {
  if (targets.Folders.empty() && targets.Shared.empty() && targets.Exact.empty())
    return std::unique_ptr<installtxn::EmitTransaction>();
  installtxn::EmitBeginOptions o;
  if (svc.zolvane_home) {
    auto home = svc.zolvane_home();
    if (home.ok()) o.home = *home;
  }
  o.folders = targets.Folders;
  o.shared_files = targets.Shared;
  o.native_files = targets.Exact;
  o.exact_journals = !targets.Exact.empty();
  // A file to be rewritten stays as it is until the rewrite announces
  // its bytes; so after a kill nothing but this run's own writes is
  // ever put back, and a user's edit made since stays.
  for (const std::string& c : targets.Exact) o.intents.emplace(c, installtxn::UnchangedImage(c));
  for (const std::string& path : r.RemovedPaths) {
    const std::string c = pathx::Clean(path);
    if (o.intents.count(c) != 0) o.intents[c] = installtxn::AbsentImage(c);
  }
  auto begun = installtxn::BeginEmitTransaction(o);
  if (!begun.ok()) return Errorf("kit uninstall: begin rollback transaction: {}", begun.error());
  return std::move(begun).value();
}

// The confirmed run's rollback transaction (none when nothing is held)
// and the checks every mutation passes through.
struct GuardedRun {
  const Params& P;
  UninstallReport& R;
  std::unique_ptr<installtxn::EmitTransaction> Txn;
  std::set<std::string> Exact;
  std::set<std::string> Shared;

  GuardedRun(const Params& p, UninstallReport& r, std::unique_ptr<installtxn::EmitTransaction> txn,
             const RollbackTargets& targets)
      : P(p),
        R(r),
        Txn(std::move(txn)),
        Exact(targets.Exact.begin(), targets.Exact.end()),
        Shared(targets.Shared.begin(), targets.Shared.end()) {}
  ~GuardedRun() {
    if (Txn) Txn->Cleanup();
  }
  GuardedRun(const GuardedRun&) = delete;
  GuardedRun& operator=(const GuardedRun&) = delete;

  Error RollBack(Error cause) {
    if (Txn) {
      if (Error e = installtxn::RollbackWithRecovery(Txn.get()))
        cause = JoinTwo(cause, Errorf("kit uninstall: automatic rollback failed: {}", e));
      for (const std::string& w : Txn->RollbackWarnings()) Merge(R.Warnings, w);
    }
    return cause;
  }
  Error Boundary() const {
    if (!Txn) return {};
    if (Error e = Txn->Validate()) return Errorf("kit uninstall: mutation boundary changed: {}", e);
    return {};
  }
  // A named point of the run: the caller's hook, then the fault facility.
  Error Point(const std::string& name, const std::string& path) const {
    if (P.mutationHook) {
      if (Error e = P.mutationHook(name, path)) return e;
    }
    return fault::Hit("kit-uninstall." + name);
  }
  Error CaptureSharedPostimages() const {
    if (Error e = Txn->CaptureSharedProviderPostimages())
      return Errorf("kit uninstall: capture shared provider postimages: {}", e);
    return {};
  }
};

// Runs one plan with its hooks wired to the journals; an error is not yet
// rolled back.
Error ExecuteGuardedPlan(const ctx::Context& ctx, const Services& svc, Plan& plan,
                         GuardedRun& run) {
  const bool shared_capture = IsUserPluginPlan(plan) && run.Txn && !run.Shared.empty();
  auto captured = std::make_shared<bool>(false);
  MutationHook previous = plan.mutationHook;
  plan.mutationHook = [&run, previous, shared_capture, captured](const std::string& name,
                                                                 const std::string& path) -> Error {
    if (shared_capture && name == "after-deactivate") {
      *captured = true;
      if (Error e = run.CaptureSharedPostimages()) return e;
    }
    if (previous) {
      if (Error e = previous(name, path)) return e;
    }
    if (Error e = run.Point(name, path)) return e;
    return run.Boundary();
  };
  PostMutationHook previous_post = plan.postMutationHook;
  plan.postMutationHook = [&run, previous_post](const std::string& name, const std::string& path,
                                                const std::string* data, uint32_t mode) -> Error {
    if (previous_post) {
      if (Error e = previous_post(name, path, data, mode)) return e;
    }
    if (!path.empty()) {
      const std::string c = pathx::Clean(path);
      Error e;
      if (run.Txn && run.Exact.count(c) != 0) {
        e = data == nullptr ? run.Txn->RegisterExactRemoval(c)
                            : run.Txn->RegisterExactWrite(c, *data, mode);
      } else if (run.Txn && run.Shared.count(c) != 0) {
        e = data == nullptr ? run.Txn->RegisterObservedRemoval(c)
                            : run.Txn->RegisterObservedWrite(c, *data, mode);
      }
      if (e) return Errorf("kit uninstall: record {}: {}", c, e);
    }
    return run.Point(name, path);
  };
  plan.intentHook = [&run](const std::string& path, const std::string* data,
                           uint32_t mode) -> Error {
    const std::string c = pathx::Clean(path);
    if (!run.Txn || (run.Exact.count(c) == 0 && run.Shared.count(c) == 0)) return {};
    return run.Txn->AnnounceIntent(
        c, data == nullptr ? installtxn::AbsentImage(c)
                           : installtxn::DigestImage(c, mode, installtxn::Sha256Hex(*data)));
  };
  plan.deferTreeCleanup = true;
  ExecuteResult done = ExecutePluginUninstall(ctx, svc, plan);
  if (done.err) {
    Error cause = done.err;
    if (shared_capture && !*captured) {
      *captured = true;
      cause = JoinTwo(cause, run.CaptureSharedPostimages());
    }
    return cause;
  }
  run.R.Warnings.insert(run.R.Warnings.end(), done.warnings.begin(), done.warnings.end());
  return {};
}

// The install-manifest entries, each removal inside the boundary and
// never through a link or of anything but a regular file; an error is not
// yet rolled back.
Error CleanUpManifest(const Services& svc, GuardedRun& run) {
  kitinstall::Guard guard = [&run](const std::string& path) -> Error {
    if (Error e = run.Boundary()) return e;
    auto fi = fsutil::Lstat(path);
    if (!fi.ok()) return fsutil::IsNotExist(fi.error()) ? Error() : fi.error();
    if (fi->IsSymlink() || !(fi->IsRegular() || fi->IsDir()))
      return Error::New(fmt::format("refusing to remove {}: not a regular file", path));
    return {};
  };
  auto m = svc.run_manifest_cleanup(run.P.kitName, guard);
  if (!m.ok()) return Errorf("kit uninstall: manifest cleanup: {}", m.error());
  if (run.Txn) {
    for (const auto& [id, a] : m->PerAdapter) {
      for (const std::string& path : a.RemovedPaths) {
        const std::string c = pathx::Clean(path);
        if (run.Exact.count(c) == 0) continue;
        if (Error e = run.Txn->RegisterExactRemoval(c))
          return Errorf("kit uninstall: manifest cleanup: record {}: {}", c, e);
      }
    }
  }
  run.R.ManifestResult = *m;
  return {};
}

// The clean-ups after the commit are recorded first: a kill among them
// leaves them to the next command, which finds them in the journal. An
// error is not yet rolled back.
Error CommitRollback(const std::vector<Plan>& plans, GuardedRun& run) {
  if (!run.Txn) return {};
  for (const Plan& plan : plans)
    if (Error e = run.Txn->RecordAfterCommitCleanup(
            plan.pluginDir, plan.cleanupNativeDirs ? plan.removable : std::vector<std::string>{},
            plan.cleanupNativeDirs ? plan.nativeCleanupRoots : std::vector<std::string>{}))
      return Errorf("kit uninstall: record the clean-up: {}", e);
  if (Error e = run.Txn->Commit())
    return Errorf("kit uninstall: validate rollback boundary: {}", e);
  return {};
}

// After the commit nothing fails: empty folders and hook logs go,
// whatever cannot be removed safely stays with a warning.
void CleanUpAfterCommit(const ctx::Context& ctx, const Params& p, const Services& svc,
                        const std::vector<Plan>& plans, const OwnerlessHookLogs& ownerless,
                        UninstallReport& r) {
  std::vector<std::string> cleanup_roots;
  for (const Plan& plan : plans) {
    if (plan.cleanupNativeDirs) {
      for (const std::string& w :
           installtxn::CleanupEmptyNativeParents(plan.removable, plan.nativeCleanupRoots))
        Merge(r.Warnings, w);
    }
    for (const std::string& w : CleanupPluginTree(plan)) Merge(r.Warnings, w);
  }
  for (const Plan& plan : plans)
    if (plan.cleanupNativeDirs)
      for (const std::string& c : plan.nativeCleanupRoots) Merge(cleanup_roots, c);
  for (const std::string& w : RemoveOwnerlessHookLogs(ctx, r, ownerless, p.kitName, cleanup_roots))
    Merge(r.Warnings, w);
  if (svc.after_commit)
    for (const std::string& w : svc.after_commit(p, r)) Merge(r.Warnings, w);
}

}  // namespace

Error ExecuteConfirmedUninstall(const ctx::Context& ctx, const Params& p, const Services& svc,
                                std::vector<Plan>& plans, UninstallReport& r, bool project_native,
                                const OwnerlessHookLogs& ownerless) {
  // Skill-store paths whose journal needs recovery are never removed
  // over: nothing is snapshotted or changed yet.
  if (svc.skill_journal_guard) {
    if (Error e = svc.skill_journal_guard(ctx, r.RemovedPaths)) return e;
  }
  auto recovery = CollectPluginRecovery(plans, p.kitName);
  if (!recovery.ok()) return recovery.error();
  if (Error e = SnapshotExternalRoots(ctx, plans, p.kitName, r)) return e;
  if (Error e = SnapshotRecoveryBundle(ctx, p, plans, project_native, *recovery, r)) return e;
  auto targets = ChooseRollbackTargets(p, plans, r, ownerless, *recovery);
  if (!targets.ok()) return targets.error();
  auto txn = BeginRollback(svc, *targets, r);
  if (!txn.ok()) return txn.error();
  GuardedRun run(p, r, std::move(txn).value(), *targets);

  for (Plan& plan : plans)
    if (Error e = ExecuteGuardedPlan(ctx, svc, plan, run)) return run.RollBack(e);
  if (Error e = run.Point("before-manifest-cleanup", "")) return run.RollBack(e);
  if (Error e = run.Boundary()) return run.RollBack(e);
  if (!p.pluginMode && !project_native && svc.run_manifest_cleanup) {
    if (Error e = CleanUpManifest(svc, run)) return run.RollBack(e);
  }
  if (Error e = CommitRollback(plans, run)) return run.RollBack(e);

  CleanUpAfterCommit(ctx, p, svc, plans, ownerless, r);
  r.DryRun = false;
  return {};
}

}  // namespace zv::kituninstall
