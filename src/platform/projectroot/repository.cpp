/*
 * Climbs the folder tree and interprets the .git entry found on the way. WalkUp owns the loop and
 * its limits, while the callback given to it decides at each folder. FindRepository supplies such
 * a callback, which fills in the result as it goes and hands small .git files to GitDirPointer and
 * then MainWorktreeOfGitDir. Those two work on text alone and do not touch the disk.
 */
#include "platform/projectroot/repository.h"

#include <cerrno>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"

namespace zv::projectroot {

std::string WalkUp(const std::string& start, const std::function<Step(const std::string&)>& look,
                   int max_folders) {
  std::string d = start;
  // Counts folders looked at, start included: a limit of 2 covers start and its parent.
  for (int n = 0; max_folders <= 0 || n < max_folders; ++n) {
    switch (look(d)) {
      case Step::kFound:
        return d;
      case Step::kStop:
        return {};
      case Step::kUp:
        break;
    }
    std::string parent = pathx::Dir(d);
    // A folder that is its own parent is the top; without this test an unlimited walk would not
    // end.
    if (parent == d) return {};
    d = std::move(parent);
  }
  return {};
}

namespace {

constexpr int64_t kGitFileMax = 4096;

// The main worktree a .git file at dotgit names, when it is a linked
// worktree's; empty otherwise.
std::string MainWorktreeOfGitFile(const std::string& folder, const std::string& dotgit,
                                  int64_t size) {
  // The reported size avoids reading a large file at all; the second test covers a file that
  // changed size before it was read.
  if (size > kGitFileMax) return {};
  auto body = fsutil::ReadFile(dotgit);
  if (!body.ok() || static_cast<int64_t>(body->size()) > kGitFileMax) return {};
  std::optional<std::string> pointer = GitDirPointer(*body);
  if (!pointer) return {};
  // A worktree made on Windows names its git folder with back slashes.
  std::string gitdir = strutil::ReplaceAll(*pointer, "\\", "/");
  if (!pathx::IsAbs(gitdir)) gitdir = pathx::Join({folder, gitdir});
  return MainWorktreeOfGitDir(gitdir).value_or("");
}

}  // namespace

Repository FindRepository(const std::string& start, const RepositoryOptions& options) {
  Repository out;
  const std::string root = WalkUp(
      start,
      [&](const std::string& d) {
        // Tested before .git is looked at, so a repository in the stop folder itself is not found.
        if (!options.stop.empty() && fsutil::SamePath(d, options.stop)) return Step::kStop;
        const std::string dotgit = pathx::Join({d, ".git"});
        auto info = options.follow_links ? fsutil::Stat(dotgit) : fsutil::Lstat(dotgit);
        if (!info.ok()) {
          // A missing name, or a path through a file, holds no entry.
          if (fsutil::IsNotExist(info.error()) || fsutil::ErrnoOf(info.error()) == ENOTDIR)
            return Step::kUp;
          // Stopping here keeps an unreadable nearer entry from being hidden by a repository
          // further up.
          out.error = info.error();
          out.unreadable = dotgit;
          return Step::kStop;
        }
        // Reached only without follow_links, since Stat reports the link's target instead.
        if (info->IsSymlink()) {
          out.entry = GitEntry::kLink;
          return Step::kFound;
        }
        if (info->IsDir()) {
          out.entry = GitEntry::kFolder;
          return Step::kFound;
        }
        out.main_worktree = info->IsRegular() ? MainWorktreeOfGitFile(d, dotgit, info->size) : "";
        // The worktree is worked out first because this choice depends on it: a submodule's file
        // gives an empty one and the walk moves on.
        if (options.worktree_files_only && out.main_worktree.empty()) return Step::kUp;
        out.entry = GitEntry::kFile;
        return Step::kFound;
      },
      options.max_folders);
  // Without a root the entry fields go back to none, while error and unreadable stay to tell a
  // failed walk from an empty one.
  if (root.empty()) {
    out.entry = GitEntry::kNone;
    out.main_worktree.clear();
  }
  out.root = root;
  return out;
}

std::string RepositoryRoot(const std::string& start, const std::string& stop) {
  return FindRepository(start, {.stop = stop}).root;
}

std::optional<std::string> GitDirPointer(std::string_view text) {
  std::string_view first = text;
  // Only the first line counts: "gitdir: ../x" followed by more lines gives "../x".
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = strutil::TrimSpace(first);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!strutil::HasPrefix(first, kPrefix)) return std::nullopt;
  std::string_view rest = strutil::TrimSpace(first.substr(kPrefix.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Peels the path from its end: /m/.git/worktrees/x gives /m/.git/worktrees, then /m/.git, then /m.
// A submodule's /m/.git/modules/x fails at the first name test.
std::optional<std::string> MainWorktreeOfGitDir(const std::string& gitdir) {
  const std::string clean = pathx::Clean(gitdir);
  const std::string worktrees = pathx::Dir(clean);
  if (worktrees == clean || pathx::Base(worktrees) != "worktrees") return std::nullopt;
  const std::string dotgit = pathx::Dir(worktrees);
  if (pathx::Base(dotgit) != ".git") return std::nullopt;
  return pathx::Dir(dotgit);
}

}  // namespace zv::projectroot
