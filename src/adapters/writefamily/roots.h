// Where a member that keeps one folder of its own (Grok Build's ~/.grok,
// DSH's ~/.dsh) finds it: the user-wide root named by an environment
// variable, else a folder in the home, and a project's folder of the same
// name. Each member says which names it uses and what an install of it may
// change; the rules and the wording are the same for all.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::writefamily {

struct HomeLayout {
  std::string id;       // the member: "grok", "dsh"
  std::string envVar;   // "GROK_HOME"
  std::string dirName;  // ".grok", in the home and in a project
  // What an install may change: names inside the global root, and inside a
  // project's folder.
  std::vector<std::string> globalContent;
  std::vector<std::string> projectContent;
};

// The variable trimmed, else <home>/<dir>; absolute and clean.
// "<id>: resolve user home: $HOME is not defined",
// "<id>: resolve <envVar>: <cause>".
Result<std::string> GlobalRoot(const HomeLayout& l);

// <project>/<dir> for a project folder made absolute and clean.
// "<id>: project directory is required",
// "<id>: resolve project directory: <cause>".
Result<std::string> ProjectNativeRoot(const HomeLayout& l, const std::string& project_dir);

// The skills folder inside either root.
Result<std::string> GlobalSkillsRoot(const HomeLayout& l);
Result<std::string> ProjectSkillsRoot(const HomeLayout& l, const std::string& project_dir);

// The global root's, and a project folder's, content names joined to the
// root; failures are the root's.
Result<std::vector<std::string>> GlobalMutationPaths(const HomeLayout& l);
Result<std::vector<std::string>> ProjectMutationPaths(const HomeLayout& l,
                                                      const std::string& project_dir);

// The folder bounding a global install: the root's parent;
// "<id>: invalid global mutation anchor" when the root does not lie in it.
Result<std::vector<std::string>> GlobalMutationAnchors(const HomeLayout& l);
// The folder bounding a project install: the project folder.
Result<std::vector<std::string>> ProjectMutationAnchors(const HomeLayout& l,
                                                        const std::string& project_dir);

// The global root, or the literal ~/<dir> when it cannot be resolved.
std::string GlobalRootOrFallback(const HomeLayout& l);

}  // namespace zv::writefamily
