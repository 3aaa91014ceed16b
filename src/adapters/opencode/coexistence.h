// Where OpenCode would offer a kit's skills twice: its project
// .opencode/skills, and the project's .claude/skills and shared
// .agents/skills it loads as well (adapters/framework/coexistence.h).
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/coexistence.h"

namespace zv::opencode {

// A project OpenCode install's warnings, one for each other root that
// holds one of the skills.
std::vector<std::string> InstallCoexistenceWarnings(bool global, const std::string& base_dir,
                                                    const std::vector<std::string>& skills);

// OpenCode's part of a run's warnings (its Behaviour's hook).
framework::CoexistenceWarnings CoexistenceWarnings(const framework::CoexistenceRun& run);

}  // namespace zv::opencode
