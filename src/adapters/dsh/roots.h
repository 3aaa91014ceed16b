// Where DSH keeps its files: the user-wide root (DSH_HOME, else
// ~/.dsh), a project's .dsh folder, and the content folders inside them.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::dsh {

inline constexpr const char* kTarget = "dsh";

// DSH_HOME trimmed, else <home>/.dsh; absolute and clean.
// "dsh: resolve user home: <cause>", "dsh: resolve DSH_HOME: <cause>".
Result<std::string> GlobalRoot();

// <project>/.dsh for a project folder made absolute and clean.
// "dsh: project directory is required", "dsh: resolve project directory: <cause>".
Result<std::string> ProjectNativeRoot(const std::string& project_dir);

Result<std::string> GlobalSkillsRoot();
Result<std::string> ProjectSkillsRoot(const std::string& project_dir);

// <global root>/AGENTS.md, or empty when the global root cannot be resolved.
std::string GlobalAgentsMDPath();

// What an install may change, and the folders bounding it: globally the
// skills folder and AGENTS.md of the root, anchored at the root's parent
// ("dsh: invalid global mutation anchor" when the root does not lie within
// it); in a project the skills folder of <project>/.dsh, anchored at the
// project folder.
Result<std::vector<std::string>> GlobalMutationPaths();
Result<std::vector<std::string>> GlobalMutationAnchors();
Result<std::vector<std::string>> ProjectMutationPaths(const std::string& project_dir);
Result<std::vector<std::string>> ProjectMutationAnchors(const std::string& project_dir);

// The global root, or the literal ~/.dsh when it cannot be resolved.
std::string GlobalRootOrFallback();

}  // namespace zv::dsh
