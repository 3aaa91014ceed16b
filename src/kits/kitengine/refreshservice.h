// The programmatic face of refresh, for the kit update command and the
// background update pass: refresh one installed kit without preview or
// prompt, list the kits a project holds, and the project checks a caller
// makes before planning a refresh. Plain values in, nothing printed.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/run.h"

namespace zv::kitengine {

struct RefreshInstalledKitParams {
  std::string KitName;
  std::string KitsDir;
  std::vector<std::string> Targets;
  bool Global = false;
  bool Remote = false;
  std::string RegistryURL;
  std::string Channel;  // used as passed: the caller settled it
  std::string Version;
  std::string CurrentVersion;
  bool SwitchToPlugin = false;
  // A user-level Claude Code home holding content this system did not
  // write fails the refresh instead of being taken over.
  bool ForbidTakeover = false;
  // The run may move the legacy product's Codex skills aside.
  bool AllowLegacyCodexMigration = false;
  bool NoBackup = false;
  std::string ProjectDir;  // blank: the working directory; ignored with Global
  // Other kits installed at the same location that the caller refreshes
  // with this one: each is planned, never written, so that the skill alias
  // preflight judges this kit against their new skill projections.
  std::vector<RefreshInstalledKitParams> CoRefresh;
};

// One install run of the kit in the given runtimes, with force and refresh,
// weighed against the plans of its CoRefresh kits.
Result<InstallOutcome> RefreshInstalledKit(const ctx::Context& ctx,
                                      const RefreshInstalledKitParams& params);

// The skill projection plan of each kit, in order, from a plan-only install
// run that writes nothing. A kit whose planning fails is left out: it only
// loses its say in the main kit's alias preflight, and the kit's own
// refresh reports the failure when it runs.
std::vector<SkillProjectionPlan> PlanCoRefreshKits(
    const ctx::Context& ctx, const std::vector<RefreshInstalledKitParams>& kits);

// The distinct kit names installed in the project, sorted; never fails.
std::vector<std::string> ProjectInstalledKitIDs(const std::string& project);

// The runtimes in which the kit is installed in the project.
Result<std::vector<std::string>> DetectProjectRuntimeInstalls(const std::string& project,
                                                              const std::string& kit);

// How the runtime's project route would land on the user-level install, or
// "" when it does not.
Result<std::string> ProjectRouteGlobalCollisionFor(const std::string& project,
                                                   const std::string& kit,
                                                   const std::string& runtime);

// The kit is installed in the project as a Claude Code plugin without
// native output; false for a blank folder.
bool ProjectPluginInstalledWithoutNative(const std::string& project, const std::string& kit);

}  // namespace zv::kitengine
