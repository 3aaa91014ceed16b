#include "state/backups/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::backups {

Error JoinErrors(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (Error& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept.front();
  std::string msg;
  for (const Error& e : kept) {
    if (!msg.empty()) msg += "\n";
    msg += e.Message();
  }
  return Error::Wrapping(std::move(msg), std::move(kept));
}

Identity IdentityOf(const fsutil::FileInfo& fi) { return Identity{fi.dev, fi.ino}; }


namespace {

// A folder's names are unlinked by up to this many threads, at least this
// many names each: freeing a file can wait on the disk (a file system
// without a journal that discards freed blocks does so in the call), and
// frees made side by side overlap.
constexpr size_t kRemoveThreads = 8;
constexpr size_t kNamesPerThread = 32;

// Removes name below dirfd and everything under it, never following links.
Error RemoveAt(int dirfd, const std::string& name, const std::string& display) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == ENOENT) return {};
  if (e != EISDIR && e != EPERM) return fsutil::NewPathError("unlinkat", display, fsutil::Errno(e));
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    e = errno;
    if (e == ENOENT) return {};
    return fsutil::NewPathError("openat", display, fsutil::Errno(e));
  }
  // A read failing part way removes what it read; the folder's own
  // removal then reports what is left.
  std::vector<fsutil::ListedEntry> listed;
  (void)fsutil::ListDirFd(fd, &listed);
  // The files go first, side by side; what is a folder is emptied after.
  std::vector<int> unlinked(listed.size(), 0);
  const size_t threads = (listed.size() + kNamesPerThread - 1) / kNamesPerThread;
  parallel::ForEach(listed.size(), std::min(threads, kRemoveThreads), [&](size_t i) {
    unlinked[i] = ::unlinkat(fd, listed[i].name.c_str(), 0) == 0 ? 0 : errno;
  });
  Error first;
  for (size_t i = 0; i < listed.size(); ++i) {
    const int err = unlinked[i];
    if (err == 0 || err == ENOENT) continue;
    const std::string shown = display + "/" + listed[i].name;
    Error e = err == EISDIR || err == EPERM ? RemoveAt(fd, listed[i].name, shown)
                                            : fsutil::NewPathError("unlinkat", shown, fsutil::Errno(err));
    if (e && !first) first = e;
  }
  ::close(fd);
  if (first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fsutil::NewPathError("unlinkat", display, fsutil::Errno(errno));
  return {};
}

}  // namespace

Error RemoveAll(const std::string& path) {
  std::string clean = pathx::Clean(path);
  std::string parent = pathx::Dir(clean);
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return {};
    return fsutil::NewPathError("open", parent, fsutil::Errno(errno));
  }
  Error err = RemoveAt(dfd, pathx::Base(clean), clean);
  ::close(dfd);
  return err;
}

Error RemoveAllInRoot(const fsutil::Root& root, std::string_view rel) {
  std::string clean = pathx::Clean(rel);
  std::string parent = pathx::Dir(clean);
  auto dir = root.OpenRoot(parent);
  if (!dir.ok()) return dir.error();
  return RemoveAt(dir->fd(), pathx::Base(clean), pathx::Join({root.Name(), clean}));
}

bool TryLockFd(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
bool LockFd(int fd) { return ::flock(fd, LOCK_EX) == 0; }

Error RandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("getrandom", "random source", fsutil::Errno(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

Result<uint64_t> RandomU64() {
  uint64_t v = 0;
  ZV_TRY_STATUS(RandomBytes(&v, sizeof v));
  return v;
}


Result<std::vector<std::string>> SortedDirNames(const std::string& dir) {
  return fsutil::ListDirNames(dir, {.by_name = true, .read_op = "readdirent"});
}

}  // namespace zv::backups
