// `zv kit uninstall <kit>`: what the system wrote for one kit in one scope
// (a project's native install, a project plugin, the user-level native
// install or the user-level Claude Code plugin), planned root by root from
// the ownership records, shown as a report of what goes and what stays.
//
// A lifecycle root is the folder that holds one kit's records for one
// runtime. Each gets one Plan: the files still exactly as the kit wrote them
// may go; everything the user changed or added, or another kit owns, stays.
// Claude Code roots are planned here; the roots of other runtimes are
// planned by the runtime planners that plug into Services, and without one
// a root keeps every file and says so.
//
// This build plans only: a confirmed run stops after the plan, before the
// lifecycle lock or any write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/claude_code/plugin_settings.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "runtime/installtxn/lifecycletargets.h"
#include "runtime/kitinstall/uninstall.h"

namespace zv::kituninstall {

struct Params {
  std::string kitName;
  std::string kitsDir;
  bool dryRun = false;
  bool confirmed = false;
  bool global = false;
  bool pluginMode = false;
  std::string projectDir;
  bool scopeDetected = false;
};

struct ScopeHint {
  std::string Scope;
  std::string Path;
  std::string Command;
};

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

  json::Value ToJSON() const;
};

// How a root is planned.
struct Intent {
  bool projectNative = false;
  // Shared configurations the root provides: 1 Claude Code settings,
  // 2 Codex configuration, 4 DSH configuration.
  uint8_t configProviders = 0;
  bool stripSharedCodexConfig = false;
};
inline constexpr uint8_t kClaudeSettings = 1;
inline constexpr uint8_t kCodexConfig = 2;
inline constexpr uint8_t kDshConfig = 4;

// The uninstall plan of one lifecycle root.
struct Plan {
  std::string kitName;
  std::string pluginDir;  // the root as passed
  std::vector<std::string> removable;  // in removal order
  std::vector<std::string> hookLogs;
  bool removeHookLogs = false;
  std::vector<std::string> preserved;
  std::vector<std::string> skipped;
  std::vector<std::string> warnings;
  std::vector<std::string> configPaths;
  std::vector<std::string> deactivationSteps;
  claude_code::ActivationConfig activation;
  std::vector<std::string> externalRoots;
  std::vector<std::string> externalAnchors;
  std::map<std::string, std::string> externalHashes;
  std::vector<std::string> nativeCleanupRoots;
  bool cleanupNativeDirs = false;
};

// A runtime's share of a root's plan, called with the plan after the root's
// evidence was verified and its listing classified.
using RuntimePlanner =
    std::function<Error(const ctx::Context&, Plan&, const Intent&, const std::string& root)>;

// What the planner needs of the kit commands and the adapters.
struct Services {
  // The user plugin folder as configured, and in canonical form.
  std::function<Result<std::string>(const std::string& kit)> user_plugin_dir;
  std::function<Result<std::string>(const std::string& kit)> canonical_user_plugin_dir;
  std::function<Result<std::string>()> claude_home;
  // The user-level lifecycle folder of a kit for a target (Pi: its hook
  // extension folder).
  std::function<Result<std::string>(const std::string& kit, const std::string& target)>
      global_lifecycle_dir;
  // The project plugin folder <project>/zv-<kit>.
  std::function<Result<std::string>(const std::string& kit, const std::string& project)>
      project_plugin_dir;
  // The runtime ownership record of a project plugin (project, plugin name).
  std::function<Result<std::string>(const std::string&, const std::string&)>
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
  std::map<std::string, RuntimePlanner> runtime_planners;
};

// Plans one root. On an error the plan built so far comes back too.
Result<Plan> PlanPluginUninstallWithIntent(const ctx::Context& ctx, const Services& svc,
                                           const std::string& kit, const std::string& kits_dir,
                                           const std::string& root,
                                           const claude_code::ActivationConfig& activation,
                                           const Intent& intent, Plan* partial = nullptr);
// A project lifecycle root, confined to its own project.
Result<Plan> PlanProjectNativeUninstall(const ctx::Context& ctx, const Services& svc,
                                        const std::string& kit, const std::string& kits_dir,
                                        const std::string& root);
// 1 for the ownership record files (they go last), else 0.
int RemovalPriority(const std::string& path);
void SortRemovable(Plan& plan);

// --- project confinement ---
// The project of a project lifecycle folder, lexically; "" for any other.
std::string ProjectRootForNativeLifecycle(const std::string& dir);
bool HasOwnProjectLifecycle(const std::string& dir);
// Which nested project with its own install holds a path.
class NestedLifecycleGuard {
 public:
  explicit NestedLifecycleGuard(const std::string& root);
  // The outermost nested project folder that holds path, or "".
  std::string Owner(const std::string& path);
  const std::vector<std::string>& roots() const { return roots_; }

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

struct ReportVM : render::ViewModel {
  UninstallReport Result;
  bool Verbose = false;
  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// The run: checks, scope, roots, one plan per root, the report. The
// report comes back beside an error as far as it was built.
zv::Result<UninstallReport> RunKitUninstall(const ctx::Context& ctx, Params p,
                                            const Services& svc, UninstallReport* partial);

// The command; services() is asked once per run.
std::unique_ptr<cmdtree::Command> NewUninstallCmd(help::HelpSpec spec,
                                                  std::function<Services()> services);

}  // namespace zv::kituninstall
