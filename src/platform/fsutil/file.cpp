/*
 * Wraps the POSIX file calls so that failures come back as path errors holding the errno. A File
 * owns one descriptor: the openers hand it out, its methods work on it, and it is closed by Close,
 * by the destructor or by being assigned over, unless Release gives it away first. The stat calls
 * by path and by descriptor share one conversion into FileInfo. Whole-file reads go through one
 * loop that takes the expected size as a hint, and the directory helpers at the end create, probe
 * and list folders.
 */
#include "platform/fsutil/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/regular.h"

namespace zv::fsutil {

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }
bool FileInfo::IsIrregular() const { return !IsDir() && !IsRegular() && !IsSymlink(); }

// An inode number is unique only within its file system, so the device must match too. Two hard
// links to one file compare equal, whatever their names.
bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

namespace detail {
// p must point to a struct stat; the cast cannot check it.
FileInfo InfoFromStat(const void* p, std::string name) {
  const struct stat& st = *static_cast<const struct stat*>(p);
  FileInfo fi;
  fi.name = std::move(name);
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  fi.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.ctime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

// Gives a mode the same type codes that directory entries carry in d_type, so the two can be
// compared.
unsigned char TypeOfMode(uint32_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}
}  // namespace detail

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return NewPathError("lstat", path, Errno(errno));
  return detail::InfoFromStat(&st, pathx::Base(path));
}

// Only ENOENT counts as absence and gives an empty optional. Any other failure, such as a folder
// that may not be searched, stays an error, so callers do not take an unreadable place for a free
// name.
Result<std::optional<FileInfo>> LstatIfPresent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileInfo>();
    return NewPathError("lstat", path, Errno(errno));
  }
  return std::optional<FileInfo>(detail::InfoFromStat(&st, pathx::Base(path)));
}

// Follows links, so a dangling link fails here with ENOENT although Lstat describes it.
Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return NewPathError("stat", path, Errno(errno));
  return detail::InfoFromStat(&st, pathx::Base(path));
}

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// A write may take only part of the data; the view then shrinks to the rest and the loop goes on.
// If 6 of 10 bytes are taken, the next call offers the last 4. After an error, the bytes already
// taken stay in the file.
Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name_, Errno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> File::ReadAll(size_t limit) {
  struct stat st;
  const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
  return ReadAllSized(regular ? static_cast<int64_t>(st.st_size) : -1, limit);
}

// With size 100 the first read asks for 101 bytes; getting 100 ends the loop after one call. A
// regular file that reports size 0 yet has content fills the 1-byte request, so reading goes on in
// 64 KiB blocks. Reaching limit returns what was read so far without an error, so a caller that
// must notice a longer file has to compare lengths.
Result<std::string> File::ReadAllSized(int64_t size, size_t limit) {
  std::string out;
  // A regular file is read into a buffer of its size plus one byte: a file
  // that has not grown fills it short of the extra byte, which shows the end
  // without another read. Anything else, or a file that grew, reads on in
  // blocks until a read returns nothing.
  size_t cap = 64 * 1024;
  bool sized = false;
  if (size >= 0) {
    cap = std::min(static_cast<size_t>(size) + 1, limit);
    sized = true;
  }
  while (out.size() < limit) {
    size_t want = std::min(std::max<size_t>(cap, 1), limit - out.size());
    size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd_, out.data() + at, want);
    if (n < 0) {
      // Drops the space added for this read, so that neither a retry nor the result keeps zero
      // bytes that were never read.
      out.resize(at);
      if (errno == EINTR) continue;
      return NewPathError("read", name_, Errno(errno));
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
    // A short read of a regular file at its size is its end.
    if (sized && static_cast<size_t>(n) < want && out.size() < limit &&
        out.size() == static_cast<size_t>(size))
      break;
    // The size hint serves the first read only; from here just an empty read or the limit ends the
    // loop.
    sized = false;
    cap = 64 * 1024;
  }
  return out;
}

// Flushes everything pending on the file system that holds path, not just one folder. path must be
// a directory, or the open fails.
Error SyncFileSystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, Errno(errno));
  const int rc = ::syncfs(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return NewPathError("syncfs", path, Errno(err));
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return NewPathError("sync", name_, Errno(errno));
  return {};
}

Error File::Chmod(uint32_t mode) {
  // The mask keeps the permission, set-id and sticky bits, so a full st_mode can be passed:
  // 0100644 becomes 0644. Unlike the mode given at creation, this one is not reduced by the umask.
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0)
    return NewPathError("chmod", name_, Errno(errno));
  return {};
}

Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return NewPathError("stat", name_, Errno(errno));
  return detail::InfoFromStat(&st, pathx::Base(name_));
}

Error File::Close() {
  // A second Close, or one after Release, reports EBADF instead of closing a number that may by
  // now belong to another file.
  if (fd_ < 0) return NewPathError("close", name_, Errno(EBADF));
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (::close(fd) != 0) return NewPathError("close", name_, Errno(errno));
  return {};
}

// The caller must close the returned descriptor; it is -1 when there was none left.
int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<File> OpenRead(const std::string& path, bool no_follow) {
  // O_NOFOLLOW refuses a link only as the last component; links in the folders before it are still
  // followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return NewPathError("open", path, Errno(errno));
  return File(fd, path);
}

namespace {
// A file opened for writing, created with mode when missing; the three
// openers differ only in what they do to one that exists.
Result<File> OpenForWrite(const std::string& path, uint32_t mode, int how) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | how,
                  static_cast<mode_t>(mode));
  if (fd < 0) return NewPathError("open", path, Errno(errno));
  return File(fd, path);
}
}  // namespace

Result<File> OpenWriteTruncate(const std::string& path, uint32_t mode) {
  return OpenForWrite(path, mode, O_TRUNC);
}

Result<File> OpenAppend(const std::string& path, uint32_t mode) {
  return OpenForWrite(path, mode, O_APPEND);
}

Result<File> OpenCreateExclusive(const std::string& path, uint32_t mode) {
  // An occupied name fails with EEXIST, which IsExist recognizes.
  return OpenForWrite(path, mode, O_EXCL);
}


Result<std::string> ReadFile(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(File f, OpenRead(path));
  return f.ReadAll();
}

// An empty optional means missing or refused as an entry; an empty file gives an empty string
// instead.
Result<std::optional<std::string>> ReadRegularIfPresent(const std::string& path) {
  // One no-follow, non-blocking open: an entry swapped for a link or a FIFO
  // after a look could otherwise still be followed or hang the read.
  auto data = ReadRegularNoFollow(path, SIZE_MAX);
  if (!data.ok()) {
    if (IsNotExist(data.error()) || IsRefusedEntry(data.error())) return std::optional<std::string>();
    return data.error();
  }
  return std::optional<std::string>(std::move(data).value());
}

// Works from the top down by recursion: for "/a/b/c" with only "/a" there, the inner call makes
// "/a/b" before this one makes "c". Each new level gets the same mode, so one that denies its
// owner write or search can stop the next level. An existing link to a directory is accepted,
// because stat follows it.
Error MkdirAll(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, Errno(ENOTDIR));
  }
  std::string clean = pathx::Clean(path);
  std::string parent = pathx::Dir(clean);
  if (parent != clean && parent != "." && parent != "/") ZV_TRY_STATUS(MkdirAll(parent, mode));
  if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, Errno(e));
  }
  return {};
}

// A missing directory counts as not occupied. The first entry other than "." and ".." settles the
// answer.
Result<bool> DirIsOccupied(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int e = errno;
    if (e == ENOENT) return false;
    return NewPathError("open", dir, Errno(e));
  }
  bool occupied = false;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    occupied = true;
    break;
  }
  int e = errno;
  ::closedir(d);
  if (!occupied && e != 0) return NewPathError("readdirent", dir, Errno(e));
  return occupied;
}

// Returns 0 or an errno. Entries are appended to out, and those found before a failure stay there.
// Listing starts at the descriptor's current position, so a second call on the same fd finds
// nothing more unless it is rewound. The type may be DT_UNKNOWN where the file system does not
// supply it.
int ListDirFd(int fd, std::vector<ListedEntry>* out) {
#if defined(__linux__) && defined(__GLIBC__)
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      // Records vary in length, so the step comes from the record itself, and it is taken before
      // the skip below so that "." and ".." are passed too.
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      out->push_back({std::string(name), e->d_type});
    }
  }
#else
  // The stream takes a descriptor of its own, so fd stays the caller's.
  const int dup = ::dup(fd);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    // A failed fdopendir does not take over the descriptor, so it is closed here; on success
    // closedir does that.
    if (dup >= 0) ::close(dup);
    return err;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out->push_back({std::string(name), e->d_type});
    // Cleared again because push_back may allocate and leave an errno behind, which would look
    // like a failed readdir at the end.
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
#endif
}

}  // namespace zv::fsutil
