#include "platform/projectroot/repository.h"

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"

namespace zv::projectroot {

std::string WalkUp(const std::string& start, const std::function<Step(const std::string&)>& look,
                   int max_folders) {
  std::string d = start;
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
    if (parent == d) return {};
    d = std::move(parent);
  }
  return {};
}

std::string RepositoryRoot(const std::string& start, const std::string& stop) {
  return WalkUp(start, [&](const std::string& d) {
    if (!stop.empty() && fsutil::SamePath(d, stop)) return Step::kStop;
    return fsutil::Lstat(pathx::Join({d, ".git"})).ok() ? Step::kFound : Step::kUp;
  });
}

std::optional<std::string> GitDirPointer(std::string_view text) {
  std::string_view first = text;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = strutil::TrimSpace(first);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!strutil::HasPrefix(first, kPrefix)) return std::nullopt;
  std::string_view rest = strutil::TrimSpace(first.substr(kPrefix.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> MainWorktreeOfGitDir(const std::string& gitdir) {
  const std::string clean = pathx::Clean(gitdir);
  const std::string worktrees = pathx::Dir(clean);
  if (worktrees == clean || pathx::Base(worktrees) != "worktrees") return std::nullopt;
  const std::string dotgit = pathx::Dir(worktrees);
  if (pathx::Base(dotgit) != ".git") return std::nullopt;
  return pathx::Dir(dotgit);
}

}  // namespace zv::projectroot
