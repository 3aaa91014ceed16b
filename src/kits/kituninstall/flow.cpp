// The run of `zv kit uninstall`: checks, scope, roots, one plan per root,
// the confirmed run, the report.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "core/kitloader/kitloader.h"
#include "install/installtxn/lifecycle.h"
#include "install/skillstore/mode.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kituninstall {

namespace fs = std::filesystem;

namespace {

void Merge(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const std::string& s : from)
    if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
}

void Append(std::vector<std::string>& into, const std::vector<std::string>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

std::string Cwd() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// The provider roots of the user level, canonical: the legacy plugin
// folder (default scope only), then the lifecycle folder of each runtime
// whose global uninstall takes the kit out of a user configuration file,
// with that file's provider.
struct ProviderRoots {
  std::string legacy;
  std::vector<std::pair<std::string, uint8_t>> lifecycle;
};

uint8_t ConfigProviderOf(runtimeinfo::UserConfig c) {
  switch (c) {
    case runtimeinfo::UserConfig::kNone:
      return 0;
    case runtimeinfo::UserConfig::kClaudeSettings:
      return kClaudeSettings;
    case runtimeinfo::UserConfig::kCodexConfig:
      return kCodexConfig;
    case runtimeinfo::UserConfig::kDshConfig:
      return kDshConfig;
  }
  return 0;
}

Result<ProviderRoots> ResolveUninstallProviderRoots(const Services& svc, const std::string& kit,
                                                    bool include_legacy) {
  ProviderRoots r;
  if (include_legacy) {
    auto plugin = svc.canonical_user_plugin_dir(kit);
    if (!plugin.ok()) return plugin.error();
    r.legacy = pathx::Join({pathx::Dir(*plugin), kit});
  }
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    const uint8_t provider = ConfigProviderOf(d.user_config);
    if (provider == 0) continue;
    auto dir = svc.global_lifecycle_dir(kit, std::string(d.id));
    if (!dir.ok()) return dir.error();
    std::error_code ec;
    fs::path parent = fs::weakly_canonical(pathx::Dir(*dir), ec);
    r.lifecycle.emplace_back(
        ec ? pathx::Clean(*dir) : pathx::Join({parent.string(), pathx::Base(*dir)}), provider);
  }
  return r;
}

uint8_t ConfigProviderForRoot(const std::string& root, const ProviderRoots& roots) {
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(pathx::Dir(pathx::Clean(root)), ec);
  const std::string c = ec ? pathx::Clean(root) : pathx::Join({parent.string(), pathx::Base(root)});
  for (const auto& [dir, provider] : roots.lifecycle)
    if (c == dir) return provider;
  if (!roots.legacy.empty() && c == roots.legacy) return kClaudeSettings | kCodexConfig;
  return 0;
}

// The user plugin is deactivated with its folder: always for --global
// --plugin-mode, in the default scope only when Claude Code enables it.
Error EnsureUserPluginDeactivationPlan(const Services& svc, Plan& plan, const std::string& root,
                                       const Params& p) {
  if (plan.activation.Scope == "project" || !plan.deactivationSteps.empty()) return {};
  auto user = svc.canonical_user_plugin_dir(p.kitName);
  if (!user.ok()) return user.error();
  if (pathx::Clean(root) != pathx::Clean(*user)) return {};
  auto look = fs::symlink_status(root);
  if (!fs::is_directory(look)) return {};
  // Each row whose plugin the folder is deactivates it, in its own home.
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
    if (pathx::Base(pathx::Clean(root)) != row.Caps->PluginFolderName(p.kitName)) continue;
    auto home = svc.runtime_homes.Of(row.Id);
    bool enabled = p.global && p.pluginMode;
    if (!enabled) {
      if (!home.ok()) continue;
      auto on = row.Caps->UserPluginEnabled(*home, p.kitName);
      if (!on.ok()) return Errorf("kit uninstall: inspect user plugin enablement: {}", on.error());
      enabled = *on;
    }
    if (!enabled) continue;
    framework::PluginActivation user;
    user.Scope = "user";
    framework::PluginDeactivationPlan d =
        row.Caps->PlanDeactivation(p.kitName, root, user, home.ok() ? *home : std::string());
    for (std::string& step : d.Steps) plan.deactivationSteps.push_back(std::move(step));
    if (std::find(plan.PluginRows.begin(), plan.PluginRows.end(), row.Id) == plan.PluginRows.end())
      plan.PluginRows.emplace_back(row.Id);
  }
  return {};
}

// One run of `zv kit uninstall` after its flags were checked, its steps as
// methods: the roots, the lock and leftovers of a confirmed run, a moved
// project's records, one plan per root, the manifest cleanup, the counts,
// then the confirmed run.
class UninstallRun {
 public:
  UninstallRun(const ctx::Context& ctx, Params p, std::string project, const Services& svc,
               UninstallReport* partial)
      : ctx_(ctx),
        p_(std::move(p)),
        project_(std::move(project)),
        projectNative_(!project_.empty() && !p_.pluginMode),
        svc_(svc),
        partial_(partial) {}

  Result<UninstallReport> Run() {
    if (Error e = ResolveRoots()) return e;
    r_.Kit = p_.kitName;
    r_.DryRun = p_.dryRun || !p_.confirmed;
    r_.PluginDir = display_.empty() ? std::string() : display_.front();
    r_.PluginDirs = display_;
    if (!r_.DryRun) {
      if (Error e = HoldLifecycleLock()) return Fail(e);
      RestoreLeftoverConfigs();
    }
    if (Error e = RekeyMovedProject()) return Fail(e);
    if (Error e = ResolveProviders()) return Fail(e);
    if (Error e = PlanEachRoot()) return Fail(e);
    if (Error e = PlanManifestCleanup()) return Fail(e);
    ListOwnerlessHookLogs();
    r_.Deleted = static_cast<int64_t>(r_.RemovedDiagnosticPaths.size() + r_.RemovedPaths.size() +
                                      r_.ConfigPaths.size());
    r_.Preserved = static_cast<int64_t>(r_.PreservedPaths.size());
    r_.Skipped = static_cast<int64_t>(r_.SkippedPaths.size());
    AnnotateUninstallScope(svc_, r_, Cwd(), p_);
    if (!r_.DryRun) {
      if (Error e = ExecuteConfirmed()) return Fail(e);
    }
    r_.Success = true;
    RewriteKitUninstallResultPathsForDisplay(r_, roots_, display_);
    SortKitUninstallResult(r_);
    return std::move(r_);
  }

 private:
  // The report so far goes to the caller with the error; a dry run over a
  // moved project names the re-key it previewed.
  Error Fail(Error e) {
    if (partial_ != nullptr) *partial_ = r_;
    return movedNotes_.empty() ? e : Errorf("{} ({})", e, movedNotes_);
  }

  Error ResolveRoots() {
    auto roots =
        ResolveKitUninstallRootsForMode(svc_, p_.kitName, p_.global, p_.pluginMode, p_.projectDir);
    if (!roots.ok()) return Errorf("kit uninstall: resolve install path: {}", roots.error());
    auto display = ResolveKitUninstallDisplayRoots(svc_, p_.kitName, p_.global, p_.pluginMode,
                                                   p_.projectDir, *roots);
    if (!display.ok()) return Errorf("kit uninstall: resolve display path: {}", display.error());
    roots_ = std::move(roots).value();
    display_ = std::move(display).value();
    return {};
  }

  // A confirmed run holds the lifecycle lock from here until its journals
  // are closed: the plans it carries out are made under it.
  Error HoldLifecycleLock() {
    if (!svc_.zolvane_home) return Error::New("kit uninstall: no product home");
    auto home = svc_.zolvane_home();
    if (!home.ok()) return Errorf("kit uninstall: resolve Zolvane home: {}", home.error());
    auto lock = installtxn::AcquireKitLifecycleLockWith(
        ctx_, *home,
        [this](const std::string& line) {
          if (p_.recoveryNotice) {
            p_.recoveryNotice(line);
            return;
          }
          Merge(r_.Warnings, {line});
        },
        project_, false);
    if (!lock.ok()) return Errorf("kit uninstall: {}", lock.error());
    release_ = *lock;
    return {};
  }

  // An earlier version's interrupted strip may have left a user's file
  // moved aside; it goes back before anything is planned.
  void RestoreLeftoverConfigs() {
    std::vector<std::string> shared;
    auto add_shared = [&shared](const std::string& scope) {
      for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
        const framework::Behaviour& b = framework::BehaviourOf(e.id);
        if (b.uninstall_shared_configs == nullptr) continue;
        for (std::string& path : b.uninstall_shared_configs(scope))
          shared.push_back(std::move(path));
      }
    };
    if (!project_.empty()) add_shared(project_);
    add_shared("");
    Merge(r_.Warnings, RestoreLeftoverConfigInputs(shared));
  }

  // A copied or moved project: a dry run previews the re-key of its
  // records, a confirmed run makes it before anything is planned, so that
  // the records name this project's own files.
  Error RekeyMovedProject() {
    if (!projectNative_ || roots_.empty()) return {};
    const std::string root = uninstallplan::ProjectRootForNativeLifecycle(roots_.front());
    const auto& step = r_.DryRun ? svc_.moved_project_preview : svc_.rekey_moved_project;
    if (root.empty() || !step) return {};
    auto notes = step(root, p_.kitName, roots_);
    if (!notes.ok()) return Errorf("kit uninstall: {}", notes.error());
    Merge(r_.Warnings, *notes);
    if (r_.DryRun) movedNotes_ = strutil::Join(*notes, "; ");
    return {};
  }

  Error ResolveProviders() {
    if (p_.pluginMode || projectNative_) return {};
    auto pr = ResolveUninstallProviderRoots(svc_, p_.kitName, !p_.global);
    if (!pr.ok()) return pr.error();
    providers_ = *pr;
    return {};
  }

  Error PlanEachRoot() {
    for (const std::string& root : roots_) {
      auto plan = PlanRoot(root);
      if (!plan.ok()) return plan.error();
      AddToReport(root, *plan);
      plans_.push_back(std::move(plan).value());
    }
    return {};
  }

  Result<Plan> PlanRoot(const std::string& root) {
    framework::PluginActivation activation;
    if (p_.pluginMode && !p_.global) {
      const std::string parent = pathx::Dir(pathx::Clean(root));
      auto row = ProjectPluginRow(root);
      if (!row.ok()) return row.error();
      auto record = svc_.project_runtime_ownership_path(std::string(row->Id), parent,
                                                        row->Caps->PluginFolderName(p_.kitName));
      if (!record.ok()) return record.error();
      activation.Scope = "project";
      activation.ProjectDir = parent;
      activation.PluginsRoot = parent;
      activation.RuntimeOwnershipPath = *record;
    }
    auto plan = [&]() -> Result<Plan> {
      if (projectNative_)
        return PlanProjectNativeUninstall(ctx_, svc_, p_.kitName, p_.kitsDir, root);
      Intent intent;
      intent.configProviders = ConfigProviderForRoot(root, providers_);
      return PlanPluginUninstallWithIntent(ctx_, svc_, p_.kitName, p_.kitsDir, root, activation,
                                           intent);
    }();
    if (!plan.ok()) return plan.error();
    plan->removeHookLogs = true;
    plan->cleanupNativeDirs = true;
    if ((p_.global && p_.pluginMode) || (!p_.global && !p_.pluginMode && project_.empty())) {
      if (Error e = EnsureUserPluginDeactivationPlan(svc_, *plan, root, p_)) return e;
    }
    return plan;
  }

  // The row whose project plugin folder root is, by its folder's name;
  // else the row plugins go to.
  Result<framework::Offer<framework::PluginDeliveryCapability>> ProjectPluginRow(
      const std::string& root) const {
    const auto rows = framework::RowsOffering(&framework::Behaviour::plugin_delivery);
    if (rows.empty()) return Error::New("kit uninstall: no runtime takes plugins");
    for (const auto& row : rows)
      if (row.Caps->PluginFolderName(p_.kitName) == pathx::Base(pathx::Clean(root))) return row;
    return rows.front();
  }

  void AddToReport(const std::string& root, const Plan& plan) {
    Append(r_.RemovedPaths, plan.removable);
    Append(r_.RemovedDiagnosticPaths, plan.hookLogs);
    Append(r_.PreservedPaths, plan.preserved);
    for (const std::string& path : plan.edited) {
      if (std::any_of(r_.KeptEdited.begin(), r_.KeptEdited.end(),
                      [&](const KeptEditedFile& k) { return k.Path == path; }))
        continue;
      KeptEditedFile k = DescribeKeptEdit(root, path);
      k.StillLoaded = !p_.pluginMode;
      r_.KeptEdited.push_back(std::move(k));
    }
    Append(r_.SkippedPaths, plan.skipped);
    Merge(r_.ConfigPaths, plan.configPaths);
    Merge(r_.DeactivationSteps, plan.deactivationSteps);
    Merge(r_.Warnings, plan.warnings);
  }

  Error PlanManifestCleanup() {
    r_.ManifestResult.DryRun = true;
    if (p_.pluginMode || projectNative_ || !svc_.plan_manifest_cleanup) return {};
    auto m = svc_.plan_manifest_cleanup(p_.kitName);
    if (!m.ok()) return Errorf("kit uninstall: plan manifest cleanup: {}", m.error());
    r_.ManifestResult = *m;
    for (const auto& [id, a] : r_.ManifestResult.PerAdapter) {
      if (a.Skipped) continue;
      Append(r_.RemovedPaths, a.RemovedPaths);
      Append(r_.SkippedPaths, a.SkippedPaths);
    }
    return {};
  }

  // The logs a shared hooks folder keeps beside a hook logger this run
  // removes have no writer afterwards: they are listed with the removals.
  void ListOwnerlessHookLogs() {
    ownerless_ = PlanOwnerlessHookLogs(r_.RemovedPaths, roots_);
    for (const std::string& log : ownerless_.logs)
      if (std::find(r_.RemovedPaths.begin(), r_.RemovedPaths.end(), log) == r_.RemovedPaths.end())
        r_.RemovedPaths.push_back(log);
  }

  // The paths a failed run reports are the displayed ones too.
  Error ExecuteConfirmed() {
    Error e = ExecuteConfirmedUninstall(ctx_, p_, svc_, plans_, r_, projectNative_, ownerless_);
    if (!e) return {};
    RewriteKitUninstallResultPathsForDisplay(r_, roots_, display_);
    SortKitUninstallResult(r_);
    if (r_.Recovery.empty()) return e;
    return installtxn::NewRecoveryError(e, r_.Recovery);
  }

  const ctx::Context ctx_;
  Params p_;
  const std::string project_;
  const bool projectNative_;
  const Services& svc_;
  UninstallReport* const partial_;
  UninstallReport r_;
  std::vector<std::string> roots_, display_;
  installtxn::ReleaseFunc release_;
  std::string movedNotes_;
  ProviderRoots providers_;
  std::vector<Plan> plans_;
  OwnerlessHookLogs ownerless_;
};

}  // namespace

Result<UninstallReport> RunKitUninstall(const ctx::Context& ctx_in, Params p, const Services& svc,
                                        UninstallReport* partial) {
  if (Error e = kitloader::ValidateInstallableKitID(p.kitName)) {
    return Errorf("kit uninstall: invalid kit name {}: {}", strutil::Quote(p.kitName), e)
        .WithExitCode(1);
  }
  if (p.global && !strutil::TrimSpace(p.projectDir).empty())
    return Error::New("kit uninstall: --global cannot be combined with --project-dir")
        .WithExitCode(1);
  ResolveDefaultUninstallScope(svc, p);
  std::string project(strutil::TrimSpace(p.projectDir));
  const ctx::Context ctx = skillstore::WithOperationScope(ctx_in, p.global, project);
  return UninstallRun(ctx, std::move(p), std::move(project), svc, partial).Run();
}

}  // namespace zv::kituninstall
