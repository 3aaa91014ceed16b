// Where a refresh finds a kit's installs, and the plugin installs it must
// not refresh without being told: the checks the kit refresh command and the
// refresh service make before they plan, reading only what is on disk.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::kitengine {

// The runtimes among candidates in which the kit is installed in project.
Result<std::vector<std::string>> DetectProjectRuntimeInstallsAmong(
    const std::string& project, const std::string& kit, const std::vector<std::string>& candidates);

// The list with claude-code and codex appended where the directory's
// shared markers show them and they are missing.
std::vector<std::string> AppendSharedDirRefreshTargets(std::vector<std::string> targets,
                                                       const std::string& dir);

// The user-level Claude Code install of the kit is beyond doubt a plugin
// install.
bool IdentifiedGlobalPluginDestination(const std::string& kit);
// An error when a user-level Claude Code plugin install of the kit exists.
Error RequireExplicitUserPluginRefresh(const std::string& kit);
// The kit is installed in dir (blank: the working directory) as a Claude
// Code plugin without native Claude Code output.
bool ProjectPluginInstalledWithoutNativeAt(const std::string& dir, const std::string& kit);

}  // namespace zv::kitengine
