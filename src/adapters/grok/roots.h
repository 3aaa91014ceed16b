// Where Grok Build keeps its files: the user-wide root (GROK_HOME, else
// ~/.grok), a project's .grok folder, and the content folders inside them.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::grok {

inline constexpr const char* kTarget = "grok";

// GROK_HOME trimmed, else <home>/.grok; absolute and clean.
// "grok: resolve user home: <cause>", "grok: resolve GROK_HOME: <cause>".
Result<std::string> GlobalRoot();

// <project>/.grok for a project folder made absolute and clean.
// "grok: project directory is required", "grok: resolve project directory: <cause>".
Result<std::string> ProjectNativeRoot(const std::string& project_dir);

Result<std::string> GlobalSkillsRoot();
Result<std::string> ProjectSkillsRoot(const std::string& project_dir);

// What an install may change, and the folders bounding it: the content
// folders rules, skills, agents and hooks of the root, anchored at the
// root's parent. "grok: invalid global mutation anchor" when the global
// root does not lie within its parent.
Result<std::vector<std::string>> GlobalMutationPaths();
Result<std::vector<std::string>> GlobalMutationAnchors();
Result<std::vector<std::string>> ProjectMutationPaths(const std::string& project_dir);
Result<std::vector<std::string>> ProjectMutationAnchors(const std::string& project_dir);

// The global root, or the literal ~/.grok when it cannot be resolved.
std::string GlobalRootOrFallback();

}  // namespace zv::grok
