// Where a member that keeps one folder of its own (Grok Build's ~/.grok,
// DSH's ~/.dsh) finds it: the user-wide root named by an environment
// variable, else a folder in the home, and a project's folder of the same
// name. The variable and the folder name are the member's row in the
// runtime table (RowLayout); the member adds only what an install of it may
// change. The rules and the wording are the same for all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/writefamily/lifecycle.h"
#include "base/errors/result.h"

namespace zv::writefamily {

struct HomeLayout {
  Member member;        // its id names the runtime: "grok", "dsh"
  std::string envVar;   // "GROK_HOME"
  std::string dirName;  // ".grok", in the home and in a project
  // The folders the runtime reads kit content from, in either root; each is
  // also a "<name>_dir" install target of the global root.
  std::vector<std::string> contentDirs;
  // Files of the global root beyond those folders that a global install may
  // change (DSH's AGENTS.md).
  std::vector<std::string> globalFiles;
};

// The layout of the member's runtime: its row's home variable and project
// folder (the same name serves the home), with the member's folders and files.
HomeLayout RowLayout(const Member& member, std::vector<std::string> content_dirs,
                     std::vector<std::string> global_files = {});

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

// The global root's content folders then its files, and a project folder's
// content folders, joined to the root; failures are the root's.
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
