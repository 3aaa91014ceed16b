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
  }
  return {};
}

}  // namespace

Result<UninstallReport> RunKitUninstall(const ctx::Context& ctx_in, Params p, const Services& svc,
                                        UninstallReport* partial) {
  UninstallReport r;
  std::function<Error(Error)> annotate = [](Error e) { return e; };
  auto fail = [&](Error e) -> Result<UninstallReport> {
    if (partial != nullptr) *partial = r;
    return annotate(e);
  };
  if (Error e = kitloader::ValidateInstallableKitID(p.kitName)) {
    return Errorf("kit uninstall: invalid kit name {}: {}", strutil::Quote(p.kitName), e)
        .WithExitCode(1);
  }
  if (p.global && !strutil::TrimSpace(p.projectDir).empty())
    return Error::New("kit uninstall: --global cannot be combined with --project-dir").WithExitCode(1);
  ResolveDefaultUninstallScope(svc, p);
  const std::string project(strutil::TrimSpace(p.projectDir));
  const ctx::Context ctx = skillstore::WithOperationScope(ctx_in, p.global, project);
  const bool project_native = !project.empty() && !p.pluginMode;

  auto roots = ResolveKitUninstallRootsForMode(svc, p.kitName, p.global, p.pluginMode, p.projectDir);
  if (!roots.ok()) return Errorf("kit uninstall: resolve install path: {}", roots.error());
  auto display =
      ResolveKitUninstallDisplayRoots(svc, p.kitName, p.global, p.pluginMode, p.projectDir, *roots);
  if (!display.ok()) return Errorf("kit uninstall: resolve display path: {}", display.error());

  r.Kit = p.kitName;
  r.DryRun = p.dryRun || !p.confirmed;
  r.PluginDir = display->empty() ? std::string() : display->front();
  r.PluginDirs = *display;

  // A confirmed run holds the lifecycle lock from here until its journals
  // are closed: the plans it carries out are made under it.
  installtxn::ReleaseFunc release;
  if (!r.DryRun) {
    if (!svc.zolvane_home) return fail(Error::New("kit uninstall: no product home"));
    auto home = svc.zolvane_home();
    if (!home.ok()) return fail(Errorf("kit uninstall: resolve Zolvane home: {}", home.error()));
    auto lock = installtxn::AcquireKitLifecycleLockWith(
        ctx, *home,
        [&r, &p](const std::string& line) {
          if (p.recoveryNotice) {
            p.recoveryNotice(line);
            return;
          }
          Merge(r.Warnings, {line});
        },
        project, false);
    if (!lock.ok()) return fail(Errorf("kit uninstall: {}", lock.error()));
    release = *lock;
    // An earlier version's interrupted strip may have left a user's file
    // moved aside; it goes back before anything is planned.
    std::vector<std::string> shared;
    auto add_shared = [&shared](const std::string& scope) {
      for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
        const framework::Behaviour& b = framework::BehaviourOf(e.id);
        if (b.uninstall_shared_configs == nullptr) continue;
        for (std::string& path : b.uninstall_shared_configs(scope)) shared.push_back(std::move(path));
      }
    };
    if (!project.empty()) add_shared(project);
    add_shared("");
    Merge(r.Warnings, RestoreLeftoverConfigInputs(shared));
  }

  // A copied or moved project: a dry run previews the re-key of its
  // records, a confirmed run makes it before anything is planned, so that
  // the records name this project's own files.
  std::string moved_notes;
  auto with_notes = [&](Error e) { return moved_notes.empty() ? e : Errorf("{} ({})", e, moved_notes); };
  if (project_native && !roots->empty()) {
    const std::string root = uninstallplan::ProjectRootForNativeLifecycle(roots->front());
    const auto& step = r.DryRun ? svc.moved_project_preview : svc.rekey_moved_project;
    if (!root.empty() && step) {
      auto notes = step(root, p.kitName, *roots);
      if (!notes.ok()) return fail(Errorf("kit uninstall: {}", notes.error()));
      Merge(r.Warnings, *notes);
      if (r.DryRun) {
        moved_notes = strutil::Join(*notes, "; ");
        if (!moved_notes.empty()) annotate = with_notes;
      }
    }
  }

  ProviderRoots providers;
  if (!p.pluginMode && !project_native) {
    auto pr = ResolveUninstallProviderRoots(svc, p.kitName, !p.global);
    if (!pr.ok()) return fail(pr.error());
    providers = *pr;
  }

  std::vector<Plan> plans;
  for (const std::string& root : *roots) {
    framework::PluginActivation activation;
    if (p.pluginMode && !p.global) {
      const std::string parent = pathx::Dir(pathx::Clean(root));
      auto record = svc.project_runtime_ownership_path(parent, "zv-" + p.kitName);
      if (!record.ok()) return fail(record.error());
      activation.Scope = "project";
      activation.ProjectDir = parent;
      activation.PluginsRoot = parent;
      activation.RuntimeOwnershipPath = *record;
    }
    auto plan = [&]() -> Result<Plan> {
      if (project_native) return PlanProjectNativeUninstall(ctx, svc, p.kitName, p.kitsDir, root);
      Intent intent;
      intent.configProviders = ConfigProviderForRoot(root, providers);
      return PlanPluginUninstallWithIntent(ctx, svc, p.kitName, p.kitsDir, root, activation, intent);
    }();
    if (!plan.ok()) return fail(plan.error());
    plan->removeHookLogs = true;
    plan->cleanupNativeDirs = true;
    if ((p.global && p.pluginMode) || (!p.global && !p.pluginMode && project.empty())) {
      if (Error e = EnsureUserPluginDeactivationPlan(svc, *plan, root, p)) return fail(e);
    }
    Append(r.RemovedPaths, plan->removable);
    Append(r.RemovedDiagnosticPaths, plan->hookLogs);
    Append(r.PreservedPaths, plan->preserved);
    for (const std::string& path : plan->edited) {
      if (std::any_of(r.KeptEdited.begin(), r.KeptEdited.end(),
                      [&](const KeptEditedFile& k) { return k.Path == path; }))
        continue;
      KeptEditedFile k = DescribeKeptEdit(root, path);
      k.StillLoaded = !p.pluginMode;
      r.KeptEdited.push_back(std::move(k));
    }
    Append(r.SkippedPaths, plan->skipped);
    Merge(r.ConfigPaths, plan->configPaths);
    Merge(r.DeactivationSteps, plan->deactivationSteps);
    Merge(r.Warnings, plan->warnings);
    plans.push_back(std::move(plan).value());
  }

  r.ManifestResult.DryRun = true;
  if (!p.pluginMode && !project_native && svc.plan_manifest_cleanup) {
    auto m = svc.plan_manifest_cleanup(p.kitName);
    if (!m.ok()) return fail(Errorf("kit uninstall: plan manifest cleanup: {}", m.error()));
    r.ManifestResult = *m;
    for (const auto& [id, a] : r.ManifestResult.PerAdapter) {
      if (a.Skipped) continue;
      Append(r.RemovedPaths, a.RemovedPaths);
      Append(r.SkippedPaths, a.SkippedPaths);
    }
  }

  // The logs a shared hooks folder keeps beside a hook logger this run
  // removes have no writer afterwards: they are listed with the removals.
  const OwnerlessHookLogs ownerless = PlanOwnerlessHookLogs(r.RemovedPaths, *roots);
  for (const std::string& log : ownerless.logs)
    if (std::find(r.RemovedPaths.begin(), r.RemovedPaths.end(), log) == r.RemovedPaths.end())
      r.RemovedPaths.push_back(log);

  r.Deleted = static_cast<int64_t>(r.RemovedDiagnosticPaths.size() + r.RemovedPaths.size() +
                                   r.ConfigPaths.size());
  r.Preserved = static_cast<int64_t>(r.PreservedPaths.size());
  r.Skipped = static_cast<int64_t>(r.SkippedPaths.size());
  AnnotateUninstallScope(svc, r, Cwd(), p);

  if (!r.DryRun) {
    if (Error e = ExecuteConfirmedUninstall(ctx, p, svc, plans, r, project_native, ownerless)) {
      RewriteKitUninstallResultPathsForDisplay(r, *roots, *display);
      SortKitUninstallResult(r);
      if (r.Recovery.empty()) return fail(e);
      return fail(installtxn::NewRecoveryError(e, r.Recovery));
    }
  }
  r.Success = true;
  RewriteKitUninstallResultPathsForDisplay(r, *roots, *display);
  SortKitUninstallResult(r);
  return r;
}

}  // namespace zv::kituninstall
