// The programmatic face of refresh, for the kit update command and the
// background update pass: refresh one installed kit without preview or
// prompt, list the kits a project holds, and the project checks a caller
// makes before planning a refresh. Plain values in, nothing printed.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "commands/kitcmd/report.h"

namespace zv::kitcmd {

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
  bool NoBackup = false;
  std::string ProjectDir;  // blank: the working directory; ignored with Global
};

// One install run of the kit in the given runtimes, with force and refresh.
Result<InitVM> RefreshInstalledKit(const ctx::Context& ctx, const RefreshInstalledKitParams& params);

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

}  // namespace zv::kitcmd
