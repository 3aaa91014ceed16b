#include "platform/fsutil/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {
namespace {

// A name resolved to its parent directory and last element.
struct Parent {
  File owned;        // the parent when it is not the root itself
  int fd = -1;       // the parent's descriptor (the root's or owned's)
  std::string base;  // "." when the name is the root itself
};

// Cleans a root-relative name; fails when it is not lexically local.
Result<std::string> LocalName(std::string_view op, std::string_view rel, bool allow_dot) {
  std::string clean = pathx::Clean(rel);
  bool ok = !rel.empty() && !pathx::IsAbs(clean) && clean != ".." && clean.rfind("../", 0) != 0 &&
            (allow_dot || clean != ".");
  if (!ok) return NewPathError(std::string(op), std::string(rel), ErrPathTraversal());
  return clean;
}

// Opens the directories of a cleaned local name one by one, never following
// a link, and returns the parent of its last element.
Result<Parent> WalkParent(int root_fd, std::string_view op, std::string_view rel,
                          const std::string& clean) {
  Parent p;
  p.fd = root_fd;
  std::vector<std::string> parts = pathx::Elements(clean);
  if (parts.empty()) {
    p.base.assign(1, '.');
    return p;
  }
  p.base = parts.back();
  parts.pop_back();
  for (const std::string& part : parts) {
    int fd = ::openat(p.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // A link in the way reads as "not a directory": it is not followed.
      return NewPathError(std::string(op), std::string(rel), Errno(e == ELOOP ? ENOTDIR : e));
    }
    p.owned = File(fd, part);
    p.fd = fd;
  }
  return p;
}

Result<Parent> Resolve(int root_fd, std::string_view op, std::string_view rel, bool allow_dot) {
  ZV_ASSIGN_OR_RETURN(std::string clean, LocalName(op, rel, allow_dot));
  return WalkParent(root_fd, op, rel, clean);
}

Error PathErr(std::string_view op, std::string_view rel, int e) {
  return NewPathError(std::string(op), std::string(rel), Errno(e));
}

}  // namespace

Result<Root> Root::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, Errno(errno));
  return Root(File(fd, path));
}

Error Root::Close() {
  if (!dir_.is_open()) return {};
  return dir_.Close();
}

Result<Root> Root::Dup() const { return OpenRoot("."); }

Result<Root> Root::OpenRoot(std::string_view rel) const {
  ZV_ASSIGN_OR_RETURN(Parent p, Resolve(fd(), "openat", rel, /*allow_dot=*/true));
  int dfd = ::openat(p.fd, p.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return PathErr("openat", rel, errno == ELOOP ? ENOTDIR : errno);
  std::string clean = pathx::Clean(rel);
  return Root(File(dfd, clean == "." ? Name() : pathx::Join({Name(), clean})));
}

Result<FileInfo> Root::Lstat(std::string_view rel) const {
  ZV_ASSIGN_OR_RETURN(Parent p, Resolve(fd(), "lstat", rel, /*allow_dot=*/true));
  struct stat st;
  if (::fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return PathErr("lstat", rel, errno);
  return detail::InfoFromStat(&st, p.base);
}

Result<File> Root::OpenFile(std::string_view rel, int flags, uint32_t mode) const {
  ZV_ASSIGN_OR_RETURN(Parent p, Resolve(fd(), "open", rel, /*allow_dot=*/false));
  int fd =
      ::openat(p.fd, p.base.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return PathErr("open", rel, errno);
  return File(fd, pathx::Join({Name(), std::string(rel)}));
}

Error Root::Mkdir(std::string_view rel, uint32_t mode) const {
  auto p = Resolve(fd(), "mkdir", rel, /*allow_dot=*/false);
  if (!p.ok()) return p.error();
  if (::mkdirat(p->fd, p->base.c_str(), static_cast<mode_t>(mode)) != 0)
    return PathErr("mkdir", rel, errno);
  return {};
}

Error Root::MkdirAll(std::string_view rel, uint32_t mode) const {
  auto clean = LocalName("mkdir", rel, /*allow_dot=*/true);
  if (!clean.ok()) return clean.error();
  File cur;
  int at = fd();
  for (const std::string& part : pathx::Elements(*clean)) {
    if (::mkdirat(at, part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return PathErr("mkdir", rel, errno);
    int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return PathErr("mkdir", rel, errno == ELOOP ? ENOTDIR : errno);
    cur = File(next, part);
    at = next;
  }
  return {};
}

Error Root::Remove(std::string_view rel) const {
  auto p = Resolve(fd(), "remove", rel, /*allow_dot=*/false);
  if (!p.ok()) return p.error();
  if (::unlinkat(p->fd, p->base.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(p->fd, p->base.c_str(), AT_REMOVEDIR) == 0) return {};
    int e2 = errno;
    if (e2 != ENOTDIR) e = e2;
  }
  return PathErr("remove", rel, e);
}

Error Root::SetTimes(std::string_view rel, std::chrono::system_clock::time_point t) const {
  auto p = Resolve(fd(), "chtimes", rel, /*allow_dot=*/false);
  if (!p.ok()) return p.error();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
  ts[1] = ts[0];
  if (::utimensat(p->fd, p->base.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return PathErr("chtimes", rel, errno);
  return {};
}

Error Root::Rename(std::string_view old_rel, std::string_view new_rel) const {
  auto from = Resolve(fd(), "rename", old_rel, /*allow_dot=*/false);
  if (!from.ok()) return from.error();
  auto to = Resolve(fd(), "rename", new_rel, /*allow_dot=*/false);
  if (!to.ok()) return to.error();
  if (::renameat(from->fd, from->base.c_str(), to->fd, to->base.c_str()) != 0)
    return NewLinkError("rename", std::string(old_rel), std::string(new_rel), Errno(errno));
  return {};
}

Result<std::string> Root::Readlink(std::string_view rel) const {
  ZV_ASSIGN_OR_RETURN(Parent p, Resolve(fd(), "readlink", rel, /*allow_dot=*/false));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(p.fd, p.base.c_str(), buf.data(), buf.size());
    if (n < 0) return PathErr("readlink", rel, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Error Root::Symlink(std::string_view target, std::string_view rel) const {
  auto p = Resolve(fd(), "symlink", rel, /*allow_dot=*/false);
  if (!p.ok()) return p.error();
  if (::symlinkat(std::string(target).c_str(), p->fd, p->base.c_str()) != 0)
    return NewLinkError("symlink", std::string(target), std::string(rel), Errno(errno));
  return {};
}

Result<std::vector<DirEntry>> Root::ReadDir(std::string_view rel) const {
  ZV_ASSIGN_OR_RETURN(Parent p, Resolve(fd(), "readdir", rel, /*allow_dot=*/true));
  int fd = ::openat(p.fd, p.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathErr("readdir", rel, errno == ELOOP ? ENOTDIR : errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return PathErr("readdir", rel, e);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return PathErr("readdir", rel, e);
      return out;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    out.push_back(DirEntry{ent->d_name});
  }
}

}  // namespace zv::fsutil
