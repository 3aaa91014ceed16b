// Where a refresh finds Pi's installs of a kit: its user-level install is
// the kit's hook extension in the global profile, its project install the
// hook extension in the project's .pi folder.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::pi {

// The global profile a refresh and the route check look at: the row's
// variable, or ~/.pi/agent.
Result<std::string> GlobalProfileDir();

// <profile>/extensions/zolvane-hooks-<kit>.
Result<std::string> GlobalInstallDir(const std::string& kit);

// Install evidence in <project>/.pi/extensions/zolvane-hooks-<kit>.
// <project>/.pi/extensions/zolvane-hooks-<kit>.
std::string ProjectLifecycleFolder(const std::string& project, const std::string& kit);
bool ProjectInstallEvidence(const std::string& project, const std::string& kit);

}  // namespace zv::pi
