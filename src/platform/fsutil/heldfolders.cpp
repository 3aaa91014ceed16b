/*
 * Walks from a root to a requested folder one component at a time and keeps the open chain, so the
 * next request opens only what differs. The chain is the shared state: each element was opened
 * relative to the one before it, the first relative to the root. A separate helper opens one file
 * inside such a folder and describes it from its own descriptor.
 */
#include "platform/fsutil/heldfolders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/pathx/pathx.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {

Result<const Root*> HeldFolders::Get(std::string_view rel, bool create, uint32_t dir_mode) {
  const std::string clean = pathx::Clean(rel);
  if (clean == ".") return &root_;
  if (!pathx::IsLocal(clean))
    return Errorf("{}: {} escapes anchored root", ErrPathTraversal(), std::string(rel));
  std::vector<std::string> comps = pathx::Elements(clean);
  size_t keep = 0;
  // With a/b/c held and a/b/d asked for, a and b pass the look and keep ends at 2, so only d is
  // opened.
  while (keep < held_.size() && keep < comps.size() && held_[keep].name == comps[keep]) {
    const Root& parent = keep == 0 ? root_ : held_[keep - 1].dir;
    auto look = parent.Lstat(comps[keep]);
    if (!look.ok() || !look->IsDir() || !SameFile(*look, held_[keep].info)) break;
    ++keep;
  }
  // Cut before anything is opened, so a failure below leaves a shorter chain that still matches
  // its names.
  held_.resize(keep);
  for (size_t i = keep; i < comps.size(); ++i) {
    const Root& parent = i == 0 ? root_ : held_[i - 1].dir;
    ZV_ASSIGN_OR_RETURN(Root opened,
                        OpenDescendantRootNoFollow(parent, comps[i], create, dir_mode));
    struct stat st;
    // Taken from the descriptor, so later looks compare with the folder really held.
    if (::fstat(opened.fd(), &st) != 0) return NewPathError("stat", opened.Name(), Errno(errno));
    held_.push_back(Held{comps[i], std::move(opened), detail::InfoFromStat(&st, comps[i])});
  }
  return &held_.back().dir;
}

Result<OpenedFile> OpenRegularIn(const Root& dir, std::string_view name) {
  if (!DirectRootChildName(name)) return ErrPathTraversal();
  const std::string base(name);
  int fd = ::openat(dir.fd(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Errorf("{}: {} is a link", ErrPathTraversal(), base);
    return NewPathError("open", pathx::Join({dir.Name(), base}), Errno(errno));
  }
  File f(fd, pathx::Join({dir.Name(), base}));
  struct stat st;
  if (::fstat(fd, &st) != 0) return NewPathError("stat", f.name(), Errno(errno));
  if (!S_ISREG(st.st_mode))
    return Errorf("{}: {} is not a regular file", ErrPathTraversal(), base);
  // Reads of a regular file never wait, so the flag is left as it is.
  return OpenedFile{std::move(f), detail::InfoFromStat(&st, base)};
}

}  // namespace zv::fsutil
