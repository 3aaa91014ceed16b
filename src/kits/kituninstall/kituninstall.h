// `zv kit uninstall <kit>`: what the system wrote for one kit in one scope
// (a project's native install, a project plugin, the user-level native
// install or the user-level Claude Code plugin), planned root by root from
// the ownership records, and the report of what goes and what stays. The
// command and the report's view are the kit commands'
// (commands/kitcmd/uninstallcmd.h).
//
// A lifecycle root is the folder that holds one kit's records for one
// runtime. Each gets one Plan: the files still exactly as the kit wrote them
// may go; everything the user changed or added, or another kit owns, stays.
// Claude Code roots are planned here; the roots of other runtimes are
// planned by the runtime planners that plug into Services, and without one
// a root keeps every file and says so.
//
// A confirmed run (--yes) holds the kit lifecycle lock, snapshots what it
// will change, journals every file it removes or rewrites, executes the
// plans and commits, or puts every file back when any step fails.
//
// Design: docs/design/kit-uninstall.md
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/exactswap.h"
#include "adapters/framework/pluginactivation.h"
#include "adapters/framework/uninstallplan.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/installtxn/conflicts.h"
#include "install/installtxn/lifecycletargets.h"
#include "install/installtxn/rowhomes.h"
#include "install/kitinstall/uninstall.h"
#include "kits/uninstallplan/evidence.h"
#include "platform/fsutil/file.h"

namespace zv::kituninstall {

// The plan's vocabulary is the adapter framework's, which the runtimes'
// shares of a plan (their rows' uninstall hooks) write in too.
using MutationHook = framework::UninstallMutationHook;
using PostMutationHook = framework::UninstallPostMutationHook;
using IntentHook = framework::UninstallIntentHook;
using Intent = framework::UninstallIntent;
using framework::ConfigStripOp;
using framework::ConfigStripTransform;
using framework::kClaudeSettings;
using framework::kCodexConfig;
using framework::kDshConfig;
using framework::RemovalProof;
using framework::StripOutput;

struct Params {
  std::string kitName;
  std::string kitsDir;
  bool dryRun = false;
  bool confirmed = false;
  bool global = false;
  bool pluginMode = false;
  std::string projectDir;
  bool scopeDetected = false;
  MutationHook mutationHook;
  // Where the lines of the recovery of a killed run go as they come (each
  // file put back, kept or saved aside), so that every one is named however
  // many there are; without it they join the report's warnings.
  std::function<void(const std::string&)> recoveryNotice;
};

struct ScopeHint {
  std::string Scope;
  std::string Path;
  std::string Command;
};

// A file the run keeps because the user changed it, in a folder the
// runtime reads: it still loads it after the kit is gone.
struct KeptEditedFile {
  std::string Path;
  std::string Runtime;  // the runtime's name for people
  std::string Skill;    // the skill it defines (a SKILL.md), else ""
  std::string RemoveCommand;
  // False for a file of a plugin the run takes out: it stays, but the
  // runtime no longer loads it.
  bool StillLoaded = true;
};

// The report's entry for an edited file kept from the plan of root.
KeptEditedFile DescribeKeptEdit(const std::string& root, const std::string& path);

struct UninstallReport {
  std::string Kit;
  bool DryRun = false;
  std::string Scope;
  bool ScopeDetected = false;
  bool NothingToRemove = false;
  std::vector<ScopeHint> InstalledElsewhere;
  std::string PluginDir;
  std::vector<std::string> PluginDirs;
  std::vector<std::string> RemovedPaths;
  std::vector<std::string> PreservedPaths;
  std::vector<std::string> SkippedPaths;
  std::vector<std::string> ConfigPaths;
  std::vector<std::string> DeactivationSteps;
  std::vector<std::string> Warnings;
  kitinstall::UninstallResult ManifestResult;
  int64_t Deleted = 0;
  int64_t Preserved = 0;
  int64_t Skipped = 0;
  bool Success = false;
  std::vector<std::string> RemovedDiagnosticPaths;
  // The snapshots a confirmed run took, first one first, with how each is
  // verified and restored.
  std::string SnapshotID;
  std::vector<std::string> SnapshotIDs;
  std::vector<installtxn::RecoverySnapshot> Recovery;
  std::vector<KeptEditedFile> KeptEdited;

  json::Value ToJSON() const;
};

// The uninstall plan of one lifecycle root: the framework's, with the
// activation of the plugin it takes out and the rows whose plugin the root
// is (their manifests in it), which take it out of their runtimes.
struct Plan : framework::UninstallPlan {
  framework::PluginActivation activation;
  std::vector<std::string> PluginRows;
};

// One offline source of a sibling kit: a kits folder, or the root of a
// verified cached kit version.
struct SiblingSource {
  std::string root;
  bool verified = false;
};

// What the planner needs of the kit commands and the adapters.
struct Services {
  // The user plugin folder as configured, and in canonical form.
  std::function<Result<std::string>(const std::string& kit)> user_plugin_dir;
  std::function<Result<std::string>(const std::string& kit)> canonical_user_plugin_dir;
  // Each row's user-level home.
  installtxn::RowHomes runtime_homes;  // NOLINT(readability-identifier-naming): the struct's style
  // The user-level lifecycle folder of a kit for a target (Pi: its hook
  // extension folder).
  std::function<Result<std::string>(const std::string& kit, const std::string& target)>
      global_lifecycle_dir;
  // The project plugin folder of a row that takes plugins
  // (<project>/<the row's plugin folder name>).
  std::function<Result<std::string>(const std::string& kit, const std::string& project,
                                    const std::string& row)>
      project_plugin_dir;
  // The row's runtime ownership record of a project plugin (row, project,
  // plugin name).
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>
      project_runtime_ownership_path;
  // Refuses a project whose routes are the user-level install (exit 6).
  std::function<Error(const std::string&, const std::string&, const std::vector<std::string>&)>
      refuse_project_uninstall;
  // Whether a folder shows an install of the kit for a runtime.
  std::function<bool(const std::string& dir, const std::string& runtime)> has_install_marker;
  std::vector<std::string> global_lifecycle_targets;
  std::vector<std::string> project_native_targets;
  installtxn::LifecycleRegistry lifecycle;
  // The files the kit itself produces in its Claude Code plugin folder,
  // built offline (relative path to hash).
  std::function<Result<std::map<std::string, std::string>>(const ctx::Context&, const std::string&,
                                                           const std::string&)>
      build_expected_plugin_files;
  // The dry run of the install-manifest uninstall for the kit.
  std::function<Result<kitinstall::UninstallResult>(const std::string& kit)> plan_manifest_cleanup;
  // The notices of a copied or moved project whose records still name the
  // old location (project, kit, lifecycle folders); nothing is written.
  std::function<Result<std::vector<std::string>>(const std::string&, const std::string&,
                                                 const std::vector<std::string>&)>
      moved_project_preview;
  // Where a committed sibling kit can be built from without the network,
  // in the order to try, and its Claude Code plugin built from one of them
  // (relative path to hash).
  std::function<std::vector<SiblingSource>(const std::string& kit, const std::string& kits_dir)>
      offline_sibling_sources;
  std::function<Result<std::map<std::string, std::string>>(
      const ctx::Context&, const std::string& kit, const std::string& root, bool verified)>
      build_sibling_payload;

  // ---- the confirmed run ----
  // The product home whose lifecycle lock the run holds.
  std::function<Result<std::string>()> zolvane_home;
  // Refuses removals over skill-store paths whose journal needs recovery
  // (exit 6); empty while the skill store offers no such guard.
  std::function<Error(const ctx::Context&, const std::vector<std::string>& removed)>
      skill_journal_guard;
  // The install-manifest uninstall of the kit, carried out; guard is asked
  // before each removal.
  std::function<Result<kitinstall::UninstallResult>(const std::string& kit,
                                                    const kitinstall::Guard& guard)>
      run_manifest_cleanup;
  // Re-keys a moved or copied project's records under the lock (project,
  // kit, lifecycle folders): the notices.
  std::function<Result<std::vector<std::string>>(const std::string&, const std::string&,
                                                 const std::vector<std::string>&)>
      rekey_moved_project;
  // After the commit, what other records keep of the removed files (Pi's
  // duplicate-skill exclusions, the agent model provenance) is brought in
  // step; it can only warn.
  std::function<std::vector<std::string>(const Params&, const UninstallReport&)> after_commit;
};

// Plans one root. On an error the plan built so far comes back too.
Result<Plan> PlanPluginUninstallWithIntent(const ctx::Context& ctx, const Services& svc,
                                           const std::string& kit, const std::string& kits_dir,
                                           const std::string& root,
                                           const framework::PluginActivation& activation,
                                           const Intent& intent, Plan* partial = nullptr);
// A project lifecycle root, confined to its own project.
Result<Plan> PlanProjectNativeUninstall(const ctx::Context& ctx, const Services& svc,
                                        const std::string& kit, const std::string& kits_dir,
                                        const std::string& root);
// The runtime whose records a lifecycle root holds: the one its adapters
// folder names, else the one whose row owns such a folder, else Claude
// Code (plugin folders).
std::string UninstallRootRuntime(const std::string& root);
// 1 for the ownership record files (they go last), else 0.
int RemovalPriority(const std::string& path);
void SortRemovable(Plan& plan);

// --- committed sibling kits ---
// The row runtime's project settings file (its guided settings' place,
// <project>/.claude/settings.json for Claude Code) for a folder below
// <project>/.zolvane; "" for a runtime without one.
std::string ProjectSettingsPathForLifecycleDir(const std::string& dir, const std::string& runtime);
struct UnrecordedKits {
  std::string RuntimeDir;
  std::vector<std::string> kits;  // sorted
};
// The kits whose content the row runtime's project folder (a project's
// .claude) holds committed (the row's runtime marker and their status-line
// scripts, named as the row declares) without that row's lifecycle state
// here; none for a row without status-line scripts.
Result<UnrecordedKits> UnrecordedCommittedKits(const std::string& root, const std::string& kit,
                                               const std::string& runtime);
// Adds to protect the native paths such kits ship or may ship; the warning
// that says so, or "".
Result<std::string> ProtectPathsOfUnrecordedCommittedKits(
    const ctx::Context& ctx, const Services& svc, const std::string& root, const std::string& kit,
    const std::string& runtime, const std::string& kits_dir, std::set<std::string>& protect,
    const std::vector<std::string>& native_paths);

// --- execution ---
using framework::ApplyExactConfigStrip;
using framework::ConfigStripTransformWouldChange;
using framework::RandomSuffix;
using framework::RestoreLeftoverConfigInputs;
Error ValidateConfigStripOp(const ConfigStripOp& op);
struct ConfigStripResult {
  std::string bytes;
  uint32_t mode = 0;
  bool changed = false;
  bool removed = false;
};
Result<ConfigStripResult> ExecuteConfigStripOp(const Plan& plan, const ConfigStripOp& op);
struct ExecuteResult {
  std::vector<std::string> warnings;  // also when err is set
  Error err;
};
// Deactivates, removes, strips and (unless deferred) cleans up one plan.
ExecuteResult ExecutePluginUninstall(const ctx::Context& ctx, const Services& svc, const Plan& plan);
// The kit's hook diagnostic logs inside the lifecycle root, then every
// empty folder of it, itself included.
std::vector<std::string> CleanupPluginTree(const Plan& plan);
std::vector<std::string> RemoveKitHookDiagnosticLogs(const std::string& root,
                                                     const std::vector<std::string>& logs);

// --- snapshots and exact capture ---
struct ExactCapture {
  std::vector<std::string> exactFiles;
  std::vector<std::string> bundleRoots;
  std::vector<std::string> extraFolders;
};
Result<ExactCapture> CollectExactUninstallCapture(const std::vector<std::string>& removed,
                                                  const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& excluded,
                                                  const std::string& kit);
std::vector<std::string> CollapseSiblingFileRoots(const std::vector<std::string>& paths);
bool InsideAnyRoot(const std::string& path, const std::vector<std::string>& roots);
// A folder snapshot recorded in the report (nothing for an empty folder).
Error AppendSnapshot(const ctx::Context& ctx, UninstallReport& r, const std::string& dir,
                     const std::string& label);
void AppendBundleSnapshot(UninstallReport* r, const std::string& id,
                          const std::vector<std::string>& roots);

// --- ownerless shared hook logs ---
struct OwnerlessHookLogs {
  std::map<std::string, std::string> loggers;  // hooks folder -> its planned logger
  std::vector<std::string> logs;
};
bool IsPlainHookLogFile(const std::string& hooks, const std::string& log);
// The logs beside each crash recorder that the removed paths take away
// from a shared hooks folder outside the run's roots.
OwnerlessHookLogs PlanOwnerlessHookLogs(const std::vector<std::string>& removed,
                                        const std::vector<std::string>& roots);
// After the commit: the logs whose logger is gone, snapshotted, then removed.
std::vector<std::string> RemoveOwnerlessHookLogs(const ctx::Context& ctx, UninstallReport& r,
                                                 const OwnerlessHookLogs& plan,
                                                 const std::string& kit,
                                                 const std::vector<std::string>& cleanup_roots);

// The confirmed run of a planned uninstall, under the lifecycle lock:
// snapshots, journals, execution, commit or rollback, clean-up.
Error ExecuteConfirmedUninstall(const ctx::Context& ctx, const Params& p, const Services& svc,
                                std::vector<Plan>& plans, UninstallReport& r, bool project_native,
                                const OwnerlessHookLogs& ownerless);

// --- project confinement ---
bool HasOwnProjectLifecycle(const std::string& dir);
// Which nested project with its own install holds a path.
class NestedLifecycleGuard {
 public:
  explicit NestedLifecycleGuard(const std::string& root);
  // The outermost nested project folder that holds path, or "".
  std::string Owner(const std::string& path);
  // Formerly `roots`.
  const std::vector<std::string>& NestedRoots() const { return roots_; }

 private:
  std::vector<std::string> roots_;
  std::map<std::string, bool> cache_;
};
std::vector<std::string> ProjectRootSpellings(const std::string& dir);
// Drops from the plan every path that is not the project's own (outside
// it, through a link, or in a nested project with its own install) and
// keeps it as preserved, with one warning per kind.
void ConfineProjectNativePlanToOwnProject(Plan& plan, const std::string& project);

// --- roots ---
std::vector<std::string> UninstallGuardTargets(const Services& svc);
Result<std::vector<std::string>> ResolveKitUninstallRootsForMode(const Services& svc,
                                                                 const std::string& kit,
                                                                 bool global, bool plugin_mode,
                                                                 const std::string& project);
Result<std::vector<std::string>> ResolveKitUninstallDisplayRoots(
    const Services& svc, const std::string& kit, bool global, bool plugin_mode,
    const std::string& project, const std::vector<std::string>& roots);
void RewriteKitUninstallResultPathsForDisplay(UninstallReport& r,
                                              const std::vector<std::string>& roots,
                                              const std::vector<std::string>& display);
void SortKitUninstallResult(UninstallReport& r);

// --- scope and report ---
void ResolveDefaultUninstallScope(const Services& svc, Params& p);
bool ProjectHoldsNativeKitInstall(const Services& svc, const std::string& dir,
                                  const std::string& kit);
std::vector<ScopeHint> DetectOtherUninstallScopes(const Services& svc, const std::string& kit,
                                                  const std::string& dir,
                                                  const std::vector<std::string>& covered);
void AnnotateUninstallScope(const Services& svc, UninstallReport& r, const std::string& cwd,
                            const Params& p);
std::string KitUninstallRerunCommand(const Params& p);
std::string ShellQuoteArgFor(std::string_view os, const std::string& arg);
// "windows", "darwin" or "linux": the system this build runs on.
std::string_view HostOS();

// The run: checks, scope, roots, one plan per root, the report. The
// report comes back beside an error as far as it was built.
zv::Result<UninstallReport> RunKitUninstall(const ctx::Context& ctx, Params p,
                                            const Services& svc, UninstallReport* partial);

}  // namespace zv::kituninstall
