/*
 * Opens, renames, swaps, removes and checks files below a held root directory while refusing
 * symbolic links on the way. The opening and renaming functions look at a name, open it relative
 * to a directory handle and compare identities, so a name swapped in between is noticed.
 * OpenFileNoFollow builds on OpenDescendantRootNoFollow, and both rename functions end in
 * RenameNoReplaceAt. ValidateNoLinkPath works on path strings instead and compares the resolved
 * path with the expected one, with a process-wide memory of resolved roots behind a mutex.
 * HeldRoute keeps directory handles from one Check to the next.
 */
#include "platform/fsutil/anchored.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/retry.h"
#include "platform/fsutil/winnames.h"

namespace zv::fsutil {
namespace {

// Looks for parent steps at the front only, so the path must have been through pathx::Clean:
// "../x" escapes, while a folder named "..x" does not.
bool Escapes(const std::string& clean) {
  return pathx::IsAbs(clean) || clean == ".." || clean.rfind("../", 0) == 0;
}

Result<FileInfo> Fstat(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return NewPathError("stat", name, Errno(errno));
  return detail::InfoFromStat(&st, pathx::Base(name));
}

Result<FileInfo> FstatAt(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return NewPathError("lstat", name, Errno(errno));
  return detail::InfoFromStat(&st, name);
}

// Renames without replacing. Where the file system has no no-replace rename,
// a regular file is hard-linked to the new name (which never replaces) and
// the old name removed.
int RenameNoReplaceAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      bool is_dir) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // These three codes can mean that the no-replace flag is not available here, and only then is
  // the fallback tried. Directories stop at once because they cannot be hard-linked.
  if (is_dir || (e != EINVAL && e != ENOSYS && e != ENOTSUP)) return e;
  // Linking comes before unlinking, so the file has a name throughout, and linkat fails with
  // EEXIST when the new name is taken.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) return errno;
  return 0;
}

std::string RealpathOr(const std::string& path, int* err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    *err = errno;
    return {};
  }
  *err = 0;
  return buf;
}

// The path the kernel resolves path to, as realpath gives it. realpath asks
// about every component (a readlink each, about a dozen for a path in a
// package's run directory, twice per checked write); opening the path and
// reading back the name of the open handle asks the kernel once. Where that
// name cannot be had as realpath would give it, realpath answers.
std::string ResolvedOr(const std::string& path, int* err) {
#ifdef __linux__
  // O_PATH takes a handle on the place without opening its content, so no read permission on the
  // file itself is needed and a pipe cannot block.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // These codes are answers about the path itself and go straight back. Others, such as running
    // out of descriptors, say nothing about the path, so realpath gets a try.
    if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == EACCES) {
      *err = code;
      return {};
    }
    return RealpathOr(path, err);
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(proc, buf, sizeof buf);
  ::close(fd);
  // No /proc, a name too long for the buffer, or a file removed meanwhile
  // ("... (deleted)"): realpath decides.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/')
    return RealpathOr(path, err);
  std::string out(buf, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() >= kDeleted.size() &&
      out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return RealpathOr(path, err);
  *err = 0;
  return out;
#else
  return RealpathOr(path, err);
#endif
}

// The roots ValidateNoLinkPath resolved, with the folder each led to then.
// A root that still leads (following links) to that very folder resolves
// as before, for one stat instead of asking for its name again; any other
// look resolves it anew. Should the folder have been moved and the root
// made a link to it since, the stale name only makes the check refuse.
struct RememberedRoot {
  std::string resolved;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct RememberedRoots {
  std::mutex mu;
  std::map<std::string, RememberedRoot> roots;
};

RememberedRoots& Remembered() {
  // Allocated once and never freed, so it outlives static destruction and can still be used by
  // threads running at exit.
  static RememberedRoots* r = new RememberedRoots;
  return *r;
}

// The lock covers only the map, not the file system calls, so two threads may resolve the same
// root at once.
std::string ResolvedRootOr(const std::string& root, int* err) {
  struct stat now;
  if (::stat(root.c_str(), &now) != 0) return ResolvedOr(root, err);
  RememberedRoots& mem = Remembered();
  {
    std::lock_guard<std::mutex> l(mem.mu);
    auto it = mem.roots.find(root);
    if (it != mem.roots.end() && it->second.dev == now.st_dev && it->second.ino == now.st_ino) {
      *err = 0;
      return it->second.resolved;
    }
  }
  std::string resolved = ResolvedOr(root, err);
  struct stat there;
  // Kept only when the name found leads to the folder the look found.
  if (*err == 0 && ::stat(resolved.c_str(), &there) == 0 && there.st_dev == now.st_dev &&
      there.st_ino == now.st_ino) {
    std::lock_guard<std::mutex> l(mem.mu);
    // The map is emptied rather than trimmed at 256 entries, which bounds its size; a forgotten
    // root merely costs one more resolution.
    if (mem.roots.size() >= 256) mem.roots.clear();
    mem.roots[root] = RememberedRoot{resolved, now.st_dev, now.st_ino};
  }
  return resolved;
}

}  // namespace

bool DirectRootChildName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

Result<Root> OpenRootNoFollow(const std::string& base, std::string_view rel, bool create,
                              uint32_t dir_mode) {
  ZV_ASSIGN_OR_RETURN(Root base_root, Root::Open(base));
  return OpenDescendantRootNoFollow(base_root, rel, create, dir_mode);
}

Result<Root> OpenDescendantRootNoFollow(const Root& root, std::string_view rel, bool create,
                                        uint32_t dir_mode) {
  const std::string clean = pathx::Clean(rel);
  if (Escapes(clean))
    return Errorf("{}: {} escapes anchored root", ErrPathTraversal(), std::string(rel));
  // The walk starts on a duplicate, so the caller's root stays its own and "." returns a separate
  // handle.
  ZV_ASSIGN_OR_RETURN(Root cur, root.Dup());
  if (clean == ".") return cur;
  for (const std::string& comp : pathx::Elements(clean)) {
    auto look = cur.Lstat(comp);
    // Another process may create the same directory between the look and Mkdir. An "exists" error
    // is therefore accepted, and the second look decides whether what is there now is a real
    // directory.
    if (!look.ok() && create && IsNotExist(look.error())) {
      Error made = cur.Mkdir(comp, dir_mode);
      if (made && !IsExist(made)) return made;
      look = cur.Lstat(comp);
    }
    if (!look.ok()) return look.error();
    if (look->IsSymlink() || !look->IsDir())
      return Errorf("{}: linked or non-directory component {}", ErrPathTraversal(), comp);
    auto changed = [&] {
      return Errorf("{}: component {} changed while opening", ErrPathTraversal(), comp);
    };
    auto next = cur.OpenRoot(comp);
    if (!next.ok()) {
      // The directory turned into a link or a file since the look.
      if (ErrnoOf(next.error()) == ENOTDIR) return changed();
      return next.error();
    }
    // The first look, the opened handle and a second look must all name one file. The handle shows
    // what was opened, the second look that the name still leads to it; a swap on either side of
    // the open breaks one of the matches.
    auto opened = Fstat(next->fd(), next->Name());
    auto again = cur.Lstat(comp);
    if (!opened.ok() || !again.ok() || !SameFile(*opened, *look) || !SameFile(*again, *look))
      return changed();
    cur = std::move(next).value();
  }
  return cur;
}

Result<OpenedFile> OpenFileNoFollow(const Root& root, std::string_view rel) {
  const std::string clean = pathx::Clean(rel);
  if (!pathx::IsLocal(clean) || clean == ".") return ErrPathTraversal();
  std::string dir = pathx::Dir(clean);
  std::string name = pathx::Base(clean);
  ZV_ASSIGN_OR_RETURN(Root dir_root, OpenDescendantRootNoFollow(root, dir, false, 0));
  ZV_ASSIGN_OR_RETURN(FileInfo look, dir_root.Lstat(name));
  if (!look.IsRegular()) return ErrPathTraversal();
  // Non-blocking, so that a name swapped for a pipe since the look cannot
  // hang the open; the identity check below then refuses it.
  ZV_ASSIGN_OR_RETURN(File f, dir_root.OpenFile(name, O_RDONLY | O_NONBLOCK, 0));
  auto opened = f.Stat();
  auto again = dir_root.Lstat(name);
  if (!opened.ok() || !again.ok() || !SameFile(*opened, look) || !SameFile(*again, look))
    return Errorf("{}: file {} changed while opening", ErrPathTraversal(), std::string(rel));
  int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags >= 0) ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(f), std::move(opened).value()};
}

Error RenameRootNoReplace(const Root& root, std::string_view old_name, std::string_view new_name) {
  if (!root.Valid()) return Error::New("rename root is unavailable");
  if (!DirectRootChildName(old_name) || !DirectRootChildName(new_name))
    return Error::New("rename requires two direct child names");
  const std::string from(old_name), to(new_name);
  ZV_ASSIGN_OR_RETURN(FileInfo look, root.Lstat(from));
  if (!look.IsRegular()) return Error::New("rename source is not a regular file");

  // O_PATH with O_NOFOLLOW opens a link itself instead of its target, and the type check below
  // then refuses it. While this handle is open, the inode cannot be freed and its number reused
  // for another file, so the later identity comparison means what it says.
  int src = ::openat(root.fd(), from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) return NewPathError("open", from, Errno(errno));
  File src_handle(src, from);
  auto opened = src_handle.Stat();
  if (!opened.ok() || !opened->IsRegular() || !SameFile(*opened, look))
    return Error::New("rename source changed while opening");
  auto again = root.Lstat(from);
  if (!again.ok() || !again->IsRegular() || !SameFile(*again, *opened))
    return Error::New("rename source changed before mutation");

  int e = RenameNoReplaceAt(root.fd(), from, root.fd(), to, /*is_dir=*/false);
  if (e == 0) return {};
  if (e == EEXIST || root.Lstat(to).ok()) return ErrExist();
  return NewLinkError("rename", from, to, Errno(e));
}

namespace {
// Carries no data; its type alone marks the error, so ExchangeUnsupported needs no message text to
// recognise it.
struct ExchangeUnsupportedError {};
}  // namespace

bool ExchangeUnsupported(const Error& e) {
  return errors::As<ExchangeUnsupportedError>(e) != nullptr;
}

Error ExchangeRootFiles(const Root& root, std::string_view a, std::string_view b) {
  if (!root.Valid()) return Error::New("exchange root is unavailable");
  if (!DirectRootChildName(a) || !DirectRootChildName(b) || a == b)
    return Error::New("exchange requires two different direct child names");
  const std::string x(a), y(b);
  for (const std::string* n : {&x, &y}) {
    ZV_ASSIGN_OR_RETURN(FileInfo look, root.Lstat(*n));
    if (!look.IsRegular() || look.IsSymlink())
      return Error::New(fmt::format("exchange entry {} is not a regular file", *n));
  }
  if (::renameat2(root.fd(), x.c_str(), root.fd(), y.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int e = errno;
  // There is no fallback, because a series of plain renames would leave a name missing or doubled
  // for a while. The typed error lets the caller choose another way.
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP)
    return Error::Typed(fmt::format("exchange {} and {}: not supported here", x, y),
                        ExchangeUnsupportedError{});
  return NewLinkError("exchange", x, y, Errno(e));
}

Error RenameNoReplaceBetween(const Root& src, std::string_view src_name, const Root& dst,
                             std::string_view dst_name) {
  if (!src.Valid() || !dst.Valid()) return Error::New("rename root is unavailable");
  if (!DirectRootChildName(src_name) || !DirectRootChildName(dst_name))
    return Error::New("rename requires two direct child names");
  const std::string from(src_name), to(dst_name);
  // The look and the open are inside the callback, so each attempt judges the source afresh rather
  // than by an identity from an earlier attempt.
  return RetryTransientRename([&]() -> Error {
    auto look = FstatAt(src.fd(), from);
    if (!look.ok()) return look.error();
    if (!look->IsDir() && !look->IsRegular())
      return Errorf("rename source {} is not a regular file or directory: {}", from,
                    ErrPathTraversal());
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (look->IsDir() ? O_DIRECTORY : 0);
    int fd = ::openat(src.fd(), from.c_str(), flags);
    if (fd < 0) return NewPathError("open", from, Errno(errno));
    File handle(fd, from);
    auto opened = handle.Stat();
    if (!opened.ok() || opened->IsDir() != look->IsDir() || !SameFile(*opened, *look))
      return Error::New("rename source changed while opening");
    // RenameNoReplaceAt's fallback does not take EXDEV, so a move between two file systems fails
    // rather than turning into a copy.
    int e = RenameNoReplaceAt(src.fd(), from, dst.fd(), to, look->IsDir());
    if (e == 0) return {};
    if (e == EEXIST || e == ENOTEMPTY || FstatAt(dst.fd(), to).ok()) return ErrExist();
    return NewLinkError("rename", from, to, Errno(e));
  });
}

Error RemoveRootDir(const Root& root, std::string_view name) {
  if (!DirectRootChildName(name) || pathx::IsAbs(name))
    return Error::New("anchored directory removal requires one child name");
  const std::string n(name);
  // unlinkat with AT_REMOVEDIR removes only a real, empty directory: a link
  // in its place fails with "not a directory" and is never followed.
  if (::unlinkat(root.fd(), n.c_str(), AT_REMOVEDIR) != 0)
    return NewPathError("remove", n, Errno(errno));
  return {};
}

// Needs absolute paths, and cleans both so that the comparison is by component. The root may
// itself be a link; what lies below it may not, apart from the last component when
// allow_final_link is set.
Error ValidateNoLinkPath(const std::string& root, const std::string& path, bool allow_final_link) {
  const std::string croot = pathx::Clean(root);
  const std::string cpath = pathx::Clean(path);
  if (!pathx::IsAbs(croot) || !pathx::IsAbs(cpath))
    return Errorf("{}: root={} path={}", ErrPathNotAbsolute(), croot, cpath);
  auto rel = pathx::Rel(croot, cpath);
  if (!rel.ok() || Escapes(*rel))
    return Errorf("{}: {} escapes {}", ErrPathTraversal(), cpath, croot);
  if (*rel == ".") return {};

  int err = 0;
  std::string resolved_root = ResolvedRootOr(croot, &err);
  // A missing root is no error: nothing below it exists, so the walk stops at its first component
  // and the path passes as one yet to be created.
  if (err == ENOENT)
    resolved_root = croot;
  else if (err != 0)
    return Errorf("fsutil: resolve root {}: {}", croot,
                  NewPathError("realpath", croot, Errno(err)));

  const std::vector<std::string> comps = pathx::Elements(*rel);
  std::string joined = croot;
  std::vector<std::string> counted;
  for (size_t i = 0; i < comps.size(); ++i) {
    joined = pathx::Join({joined, comps[i]});
    const bool last = i + 1 == comps.size();
    auto look = Lstat(joined);
    if (!look.ok()) {
      // Nothing can exist below a missing component, so the walk ends here and only the part
      // already seen is compared below.
      if (IsNotExist(look.error())) break;
      return Errorf("fsutil: inspect path component {}: {}", joined, look.error());
    }
    if (look->IsSymlink()) {
      if (!(last && allow_final_link))
        return Errorf("{}: linked path component {}", ErrPathTraversal(), joined);
      // Only whether the link resolves matters, so the result is dropped and a dangling link is
      // refused. The link is left out of counted, since its resolved name would not match the name
      // walked.
      ResolvedOr(joined, &err);
      if (err != 0)
        return Errorf("fsutil: resolve linked destination {}: {}", joined,
                      NewPathError("realpath", joined, Errno(err)));
      break;
    }
    if (!look->IsDir() && !last)
      return Errorf("{}: non-directory path component {}", ErrPathTraversal(), joined);
    counted.push_back(comps[i]);
  }
  if (!counted.empty()) {
    std::vector<std::string> parts{croot};
    parts.insert(parts.end(), counted.begin(), counted.end());
    const std::string walked = pathx::JoinAll(parts);
    std::string resolved = ResolvedOr(walked, &err);
    if (err != 0)
      return Errorf("fsutil: resolve path component {}: {}", walked,
                    NewPathError("realpath", walked, Errno(err)));
    // With root "/a" leading to "/b" and path "/a/x/y", the walked path resolves to "/b/x/y", and
    // replacing the first part by the resolved root gives the same. A difference means some
    // component was redirected although no look showed a link.
    parts[0] = resolved_root;
    if (!EqualFoldWindowsName(pathx::Clean(resolved), pathx::JoinAll(parts)))
      return Errorf("{}: redirected path component below {}", ErrPathTraversal(), walked);
  }
  return {};
}

// Walks rel from root_ one handle at a time and returns the last directory and the final name. The
// descriptor in place.dir is borrowed from held_ or root_: it stays good only until a later Check
// drops that directory or the route ends.
Result<HeldRoute::Place> HeldRoute::Check(std::string_view rel) {
  const std::string clean = pathx::Clean(rel);
  if (rel.empty() || clean == "." || Escapes(clean))
    return Errorf("{}: {} escapes {}", ErrPathTraversal(), std::string(rel), root_.Name());
  std::vector<std::string> comps = pathx::Elements(clean);
  Place place;
  place.base = comps.back();
  comps.pop_back();
  // Handles are kept for the leading components shared with the previous path. After "a/b/f", a
  // check of "a/c/g" keeps "a", drops "b" and opens "c"; files taken folder by folder thus reopen
  // little.
  size_t keep = 0;
  while (keep < held_.size() && keep < comps.size() && held_[keep].name == comps[keep]) ++keep;
  held_.resize(keep);
  std::string joined = root_.Name();
  int parent = root_.fd();
  for (size_t i = 0; i < comps.size(); ++i) {
    joined = pathx::Join({joined, comps[i]});
    if (i < held_.size()) {
      // Held from an earlier file: the name must still lead to it.
      auto look = FstatAt(parent, comps[i]);
      if (!look.ok()) return Errorf("fsutil: inspect path component {}: {}", joined, look.error());
      if (look->IsSymlink())
        return Errorf("{}: linked path component {}", ErrPathTraversal(), joined);
      if (!look->IsDir())
        return Errorf("{}: non-directory path component {}", ErrPathTraversal(), joined);
      if (!SameFile(*look, held_[i].info))
        return Errorf("{}: path component {} changed during the walk", ErrPathTraversal(), joined);
    } else {
      // O_DIRECTORY with O_NOFOLLOW makes the kernel refuse a link or a file in the open itself.
      // The look after a failure only picks the message.
      int fd = ::openat(parent, comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return NewPathError("open", joined, Errno(e));
        auto look = FstatAt(parent, comps[i]);
        if (look.ok() && look->IsSymlink())
          return Errorf("{}: linked path component {}", ErrPathTraversal(), joined);
        if (look.ok() && !look->IsDir())
          return Errorf("{}: non-directory path component {}", ErrPathTraversal(), joined);
        return Errorf("fsutil: inspect path component {}: {}", joined,
                      NewPathError("open", joined, Errno(e)));
      }
      File dir(fd, joined);
      auto info = Fstat(fd, joined);
      if (!info.ok()) return Errorf("fsutil: inspect path component {}: {}", joined, info.error());
      held_.push_back(Held{comps[i], std::move(dir), std::move(info).value()});
    }
    parent = held_[i].dir.fd();
  }
  joined = pathx::Join({joined, place.base});
  auto look = FstatAt(parent, place.base);
  if (!look.ok()) {
    if (IsNotExist(look.error())) return NewPathError("lstat", joined, Errno(ENOENT));
    return Errorf("fsutil: inspect path component {}: {}", joined, look.error());
  }
  if (look->IsSymlink()) return Errorf("{}: linked path component {}", ErrPathTraversal(), joined);
  place.dir = parent;
  return place;
}

// Compares text only and asks nothing of the file system. The base counts as under itself; "/a/bc"
// is not under "/a/b", because its relative path is "../bc".
bool IsUnderBase(const std::string& base, const std::string& target) {
  auto rel = pathx::Rel(base, target);
  return rel.ok() && !Escapes(*rel);
}

}  // namespace zv::fsutil
