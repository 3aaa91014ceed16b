/*
 * Turns a request to refresh one installed kit into a forced install run, after checks that can
 * refuse it before anything is planned or installed. A refresh passes the global or project checks
 * first, then has its companion kits planned, and only then calls RunInstall with those plans
 * attached. The same request builder serves the real run and the plan-only runs, so both see a
 * kit's options alike. The remaining functions answer questions about a project folder; they trim
 * their input and keep no state between calls.
 */
#include "kits/kitengine/refreshservice.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/inventory.h"
#include "kits/kitengine/refreshtargets.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/uninstall.h"
#include "install/installtxn/inventory.h"
#include "install/installtxn/lifecycletargets.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/projectroute.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitengine {

namespace {

// The install request of a refresh: forced, unattended, on the channel the
// caller settled; a project refresh runs in the trimmed project folder.
InstallRequest RefreshInstallRequest(const RefreshInstalledKitParams& in) {
  InstallRequest p;
  p.force = true;
  p.refresh = true;
  p.yes = true;
  p.kitName = in.KitName;
  p.kitsDir = in.KitsDir;
  p.targets = in.Targets;
  p.global = in.Global;
  p.noBackup = in.NoBackup;
  p.remote = in.Remote;
  p.registryURL = in.RegistryURL;
  p.channel = in.Channel;
  p.version = in.Version;
  p.currentVersion = in.CurrentVersion;
  p.capabilityOptions.PluginDelivery.SwitchToPlugin = in.SwitchToPlugin;
  p.forbidTakeover = in.ForbidTakeover;
  p.capabilityOptions.LegacyLayouts.AllowMigration = in.AllowLegacyCodexMigration;
  // A global request leaves baseDir unset, so a ProjectDir passed along with Global has no effect.
  // A blank ProjectDir leaves it empty.
  if (!in.Global) p.baseDir = std::string(strutil::TrimSpace(in.ProjectDir));
  return p;
}

}  // namespace

Result<InstallOutcome> RefreshInstalledKit(const ctx::Context& ctx,
                                      const RefreshInstalledKitParams& in) {
  std::string base;
  if (in.Global) {
    // Asking to switch to the plugin is itself the explicit choice, so the check runs only without
    // it, and only when at least one target can be delivered as a plugin.
    if (!in.SwitchToPlugin && runtimeinfo::AnyOffersPluginDelivery(in.Targets)) {
      // An Error tests true when it holds a failure. The refusal is marked as not attempted
      // because RunInstall has not been called yet.
      if (Error e = RequireExplicitUserPluginRefresh(in.KitName)) return MarkInstallNotAttempted(e);
    }
  } else {
    base = std::string(strutil::TrimSpace(in.ProjectDir));
    std::string project = base;
    // The working directory is resolved for the checks below only; the install request is built
    // from the caller's own ProjectDir and stays blank in this case.
    if (project.empty()) {
      auto wd = ResolveInstallProjectDir("");
      if (!wd.ok()) return Errorf("refresh: cannot determine working directory: {}", wd.error());
      project = *wd;
    }
    auto collision =
        FirstProjectRouteGlobalCollision(pathx::Clean(project), in.KitName, in.Targets);
    if (!collision.ok()) return Errorf("refresh: {}", collision.error());
    // A successful result with an empty reason means that no target's project route collides. A
    // failure of the check itself was returned above, without the not-attempted mark.
    if (!collision->reason.empty()) {
      return MarkInstallNotAttempted(CommandError(
          6, fmt::format("refresh: {}; a project refresh there would rewrite the user-level "
                         "install. Run `zv update --global` (or `zv kit refresh {} --global`) "
                         "instead",
                         collision->reason, in.KitName)));
    }
    // Refuses only when the plugin is there without native output; a project that also holds
    // native output goes on to the normal refresh, and so does a request that switches to the
    // plugin.
    if (!in.SwitchToPlugin && runtimeinfo::AnyOffersPluginDelivery(in.Targets) &&
        ProjectPluginInstalledWithoutNativeAt(project, in.KitName)) {
      return MarkInstallNotAttempted(CommandError(
          6, fmt::format("refresh: {} is installed as a project Claude Code plugin; run `zv kit "
                         "refresh {} --target claude-code --switch-to-plugin --yes` from the "
                         "project directory",
                         in.KitName, in.KitName)));
    }
  }
  InstallRequest p = RefreshInstallRequest(in);
  // The plans must be in the request before RunInstall takes it, because the alias preflight of
  // this kit weighs them during that run.
  p.coRefreshPlans = PlanCoRefreshKits(ctx, in.CoRefresh);
  return RunInstall(ctx, std::move(p));
}

// Calls RunInstall directly, so the global and project checks of RefreshInstalledKit are not
// applied to these kits. The result can be shorter than the input: with three kits whose second
// fails to plan, it holds the plans of the first and third, so never pair the two lists by index.
std::vector<SkillProjectionPlan> PlanCoRefreshKits(
    const ctx::Context& ctx, const std::vector<RefreshInstalledKitParams>& kits) {
  std::vector<SkillProjectionPlan> plans;
  for (const RefreshInstalledKitParams& kit : kits) {
    // A co-kit's own CoRefresh list is not planned: one level is what the
    // main kit's preflight weighs.
    InstallRequest p = RefreshInstallRequest(kit);
    // This flag is what keeps the run from writing, since the request is otherwise the same forced
    // one that a real refresh uses.
    p.skillProjectionPlanOnly = true;
    auto vm = RunInstall(ctx, std::move(p));
    if (vm.ok() && vm->skillProjectionPlan) plans.push_back(std::move(*vm->skillProjectionPlan));
  }
  return plans;
}

// A blank project gives an empty list here and does not fall back to the working directory as
// RefreshInstalledKit does.
std::vector<std::string> ProjectInstalledKitIDs(const std::string& project_in) {
  const std::string project(strutil::TrimSpace(project_in));
  if (project.empty()) return {};
  installtxn::InstallInventory inv;
  installtxn::ScanProjectInventory(inv, InstallInventoryServices(), project);
  std::set<std::string> names;
  for (const auto& r : inv.records) {
    std::string n(strutil::TrimSpace(r.Kit));
    // The set both sorts and removes duplicates: a kit recorded for two runtimes appears once.
    // Records whose kit name is blank are skipped.
    if (!n.empty()) names.insert(std::move(n));
  }
  return {names.begin(), names.end()};
}

// Looks among all installable targets of the lifecycle registry, not a list from the caller. A
// blank project or kit is an error, so a caller cannot mistake it for "not installed".
Result<std::vector<std::string>> DetectProjectRuntimeInstalls(const std::string& project_in,
                                                              const std::string& kit_in) {
  const std::string project(strutil::TrimSpace(project_in));
  if (project.empty())
    return Error::New("detect project runtime installs: project directory is required");
  const std::string kit(strutil::TrimSpace(kit_in));
  if (kit.empty()) return Error::New("detect project runtime installs: kit name is required");
  return DetectProjectRuntimeInstallsAmong(
      pathx::Clean(project), kit,
      installtxn::RegisteredInstallableTargets(LifecycleRegistryFromAdapters()));
}

// Answers for a single runtime, whereas RefreshInstalledKit asks about its whole target list at
// once. An empty string is a successful answer, so test the result for failure before reading it.
Result<std::string> ProjectRouteGlobalCollisionFor(const std::string& project_in,
                                                   const std::string& kit_in,
                                                   const std::string& runtime) {
  const std::string project(strutil::TrimSpace(project_in));
  if (project.empty()) return Error::New("project route check: project directory is required");
  const std::string kit(strutil::TrimSpace(kit_in));
  if (kit.empty()) return Error::New("install_path: kit name must not be empty");
  return ProjectRouteGlobalCollision(pathx::Clean(project), kit, runtime);
}

bool ProjectPluginInstalledWithoutNative(const std::string& project, const std::string& kit) {
  // Blank input is turned away before Clean, so the check never runs on a folder the caller did
  // not name.
  if (strutil::TrimSpace(project).empty()) return false;
  return ProjectPluginInstalledWithoutNativeAt(pathx::Clean(std::string(strutil::TrimSpace(project))),
                                               kit);
}

}  // namespace zv::kitengine
