// The git context of a directory and the identity a plan takes from it.
//
// A plan belongs to a project, and which project a directory belongs to is
// learnt from git: the worktree's top level, the checked-out branch and the
// origin remote, normalised so that one repository compares equal whether it
// was cloned over SSH or HTTPS. The plan identity is those facts plus a
// short project slug, the name new plan ids start with; the plan index
// stamps records with it and finds them by it.
//
// The top level is the folder holding .git, found the one way every lookup
// finds it (projectroot). git itself runs with a time limit and an output
// cap, and without the GIT_* variables of the caller's environment, so a zv
// run inside a git hook still describes the directory it was asked about.
// Every git failure (no git, not a repository, no origin, a detached head,
// a timeout) leaves its fact empty instead of failing.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::planstore {

struct GitContext {
  std::string RepoURL;      // normalised origin URL
  std::string Branch;       // empty for a detached head
  std::string Worktree;     // top level, links resolved
  std::string ProjectPath;  // Worktree, else the directory itself
};

struct PlanIdentity {
  std::string ProjectSlug;
  std::string RepoURL;
  std::string ProjectPath;
  std::string Branch;
  std::string Worktree;
};

// Fails only when dir cannot be made absolute.
Result<GitContext> GatherGitContext(const std::string& dir);
std::string NormalizeRemoteURL(const std::string& url);
// The path with its links resolved, or unchanged when that fails.
std::string EvalSymlinksBestEffort(const std::string& path);
// git's standard output, or why the run failed (cannot start, non-zero
// exit, timed out).
Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args);
// The process environment without the variables that redirect git.
std::vector<std::string> GitCleanEnv();
// The short project name: the last segment of RepoURL, else the last path
// element of Worktree, else of dir.
std::string ProjectSlugOf(const GitContext& ctx, const std::string& dir);
PlanIdentity IdentityFromGitContext(const GitContext& ctx, const std::string& dir);

}  // namespace zv::planstore
