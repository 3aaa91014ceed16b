/*
 * Turns a directory into the facts that tie a plan to its project. GatherGitContext finds the
 * worktree through the shared repository lookup and asks git only for the branch and the origin
 * URL, each through Fact, which turns a failure into an empty string. IdentityFromGitContext then
 * adds a slug taken from the URL, the worktree or the directory, in that order. Nothing is cached
 * between calls, so each one sees the repository as it is at that moment.
 */
#include "state/planstore/gitcontext.h"

#include <re2/re2.h>

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/resolve.h"
#include "platform/procx/procx.h"
#include "platform/projectroot/repository.h"

namespace zv::planstore {

namespace {

constexpr std::chrono::milliseconds kGitTimeout{10000};
constexpr size_t kGitOutputCap = 64 * 1024;

const std::set<std::string>& GitVariables() {
  static const std::set<std::string> kNames = {
      "GIT_DIR",         "GIT_WORK_TREE",        "GIT_COMMON_DIR",
      "GIT_INDEX_FILE",  "GIT_PREFIX",           "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CEILING_DIRECTORIES", "GIT_NAMESPACE",
  };
  return kNames;
}

std::string TrimGitSuffix(std::string s) {
  if (s.size() >= 4 && strutil::HasSuffix(s, ".git")) s.resize(s.size() - 4);
  return s;
}

// A failed run and an empty answer look the same to the caller.
std::string Fact(const std::string& dir, const std::vector<std::string>& args) {
  auto out = RunGit(dir, args);
  return out.ok() ? std::string(strutil::TrimSpace(*out)) : std::string();
}

}  // namespace

std::vector<std::string> GitCleanEnv() {
  std::vector<std::string> out;
  for (std::string& kv : env::Environ()) {
    // Names are compared whole, so GIT_DIR is dropped but GIT_DIRECTION would stay.
    std::string name = kv.substr(0, kv.find('='));
    if (GitVariables().count(name) == 0) out.push_back(std::move(kv));
  }
  return out;
}

Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = dir;
  spec.env = GitCleanEnv();
  spec.timeout = kGitTimeout;
  spec.output_cap = kGitOutputCap;
  spec.discard_stderr = true;
  auto out = procx::Run(ctx::Context::Background(), spec);
  if (!out.ok()) return out.error();
  if (!out->ok()) return Error::New("git: " + procx::DescribeExit(*out, kGitTimeout));
  return std::move(out->out);
}

std::string EvalSymlinksBestEffort(const std::string& path) {
  auto r = fsutil::Realpath(path);
  return r.ok() ? *r : path;
}

std::string NormalizeRemoteURL(const std::string& url) {
  static const RE2 kSSH("^(?:ssh://)?[^@/]+@([^:/]+)[:/](.+)$");
  static const RE2 kHTTPS("^https?://(?:[^@/]+@)?([^/]+)/(.+)$");
  std::string s(strutil::TrimSpace(url));
  if (s.empty()) return "";
  std::string host, path;
  if (!RE2::FullMatch(s, kSSH, &host, &path) && !RE2::FullMatch(s, kHTTPS, &host, &path))
    return TrimGitSuffix(s);
  path = TrimGitSuffix(path);
  size_t b = path.find_first_not_of('/');
  size_t e = path.find_last_not_of('/');
  path = b == std::string::npos ? std::string() : path.substr(b, e - b + 1);
  return host + "/" + path;
}

Result<GitContext> GatherGitContext(const std::string& dir) {
  auto abs = pathx::Abs(dir);
  if (!abs.ok()) return Errorf("planstore: resolve dir {}: {}", strutil::Quote(dir), abs.error());
  GitContext c;
  // The folder holding .git is the top level, of the main worktree and of a
  // linked one alike; the lookup is the shared one and runs no git.
  projectroot::Repository repo = projectroot::FindRepository(EvalSymlinksBestEffort(*abs));
  // A .git that is itself a link leaves Worktree empty, and ProjectPath then falls back to the
  // directory itself.
  if (!repo.root.empty() && repo.entry != projectroot::GitEntry::kLink)
    c.Worktree = EvalSymlinksBestEffort(repo.root);
  // No repository above the folder: git (run without the caller's git
  // variables) would only fail, at the cost of two process starts.
  if (!repo.root.empty()) {
    std::string branch = Fact(*abs, {"rev-parse", "--abbrev-ref", "HEAD"});
    // git prints the word HEAD for a detached head, which is no branch name.
    if (branch != "HEAD") c.Branch = branch;
    c.RepoURL = NormalizeRemoteURL(Fact(*abs, {"remote", "get-url", "origin"}));
  }
  c.ProjectPath = c.Worktree.empty() ? EvalSymlinksBestEffort(*abs) : c.Worktree;
  return c;
}

std::string ProjectSlugOf(const GitContext& ctx, const std::string& dir) {
  if (ctx.RepoURL.empty()) return pathx::Base(ctx.Worktree.empty() ? dir : ctx.Worktree);
  size_t slash = ctx.RepoURL.rfind('/');
  // With no segment after the last slash, the whole URL is used, so the slug does not end up
  // empty. Normally host/team/app gives "app".
  if (slash == std::string::npos || slash + 1 == ctx.RepoURL.size()) return ctx.RepoURL;
  return ctx.RepoURL.substr(slash + 1);
}

PlanIdentity IdentityFromGitContext(const GitContext& ctx, const std::string& dir) {
  // Filled by position: all five fields are strings, so a changed field order in PlanIdentity
  // would still compile and mix them up.
  return {ProjectSlugOf(ctx, dir), ctx.RepoURL, ctx.ProjectPath, ctx.Branch, ctx.Worktree};
}

}  // namespace zv::planstore
