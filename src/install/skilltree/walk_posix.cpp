/*
 * Reads a directory tree through POSIX descriptors so that an entry swapped during the walk is
 * noticed. PosixDir remembers in looks_ the device and inode that lstat saw, OpenEntry attaches
 * that identity to the description of what it opened, and SamePosixFile rejects a description
 * whose two identities differ. This works only when lstat and the later open or OpenDir go to the
 * same PosixDir; without an earlier lstat, OpenEntry's own look takes its place. OpenPosixTree
 * treats the root in the same way.
 */
#ifndef _WIN32

#include "install/skilltree/walk_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "platform/fsutil/errors.h"

namespace zv::skilltree {

namespace {

// O_NOFOLLOW makes the open fail on a link that appeared after the look, and O_NONBLOCK keeps it
// from waiting on a FIFO that has no writer. O_NOCTTY stops a terminal from becoming the
// controlling one, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

struct Ident {
  dev_t dev;
  ino_t ino;
};

FileInfo InfoFromStat(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = st.st_size;
  FileMode type = 0;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      type = ModeDir;
      break;
    case S_IFLNK:
      type = ModeSymlink;
      break;
    case S_IFBLK:
      type = ModeDevice;
      break;
    case S_IFCHR:
      type = ModeDevice | ModeCharDevice;
      break;
    case S_IFIFO:
      type = ModeNamedPipe;
      break;
    case S_IFSOCK:
      type = ModeSocket;
      break;
    default:
      type = ModeIrregular;
      break;
  }
  info.mode = type | (static_cast<FileMode>(st.st_mode) & ModePerm);
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // time_t is narrower.
  info.mtime_unix_nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto sys = std::make_shared<PosixSys>();
  sys->dev = st.st_dev;
  sys->ino = st.st_ino;
  info.sys = std::move(sys);
  return info;
}

// Puts the look into a fresh copy of the PosixSys, so other FileInfo values sharing the old one do
// not change. The cast is unchecked: info must come from InfoFromStat.
FileInfo WithLook(FileInfo info, Ident look) {
  auto sys = std::make_shared<PosixSys>(*static_cast<const PosixSys*>(info.sys.get()));
  sys->hasLook = true;
  sys->lookDev = look.dev;
  sys->lookIno = look.ino;
  info.sys = std::move(sys);
  return info;
}

bool PlainType(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

Result<struct stat> FstatFd(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("fstat", name, fsutil::Errno(errno));
  return st;
}

// An opened regular file (or, when the look found something else there, an
// object that only describes what it found: it is never read, because the
// walker refuses it on that description).
class PosixFile : public TreeFile {
 public:
  PosixFile(int fd, std::string name, FileInfo info)
      : fd_(fd), name_(std::move(name)), info_(std::move(info)) {}
  ~PosixFile() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return fsutil::NewPathError("read", name_, fsutil::Errno(EBADF));
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      // A signal that arrives before any byte was read is no read failure, so the call is
      // repeated.
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", name_, fsutil::Errno(errno));
    }
  }
  // Returns the description taken when the file was opened, not a new fstat, so later growth of
  // the file does not show here.
  Result<FileInfo> Stat() override { return info_; }
  Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // The field is cleared before the close, so the destructor cannot close the same number again
    // after it may have been given to another file.
    fd_ = -1;
    if (::close(fd) != 0) return fsutil::NewPathError("close", name_, fsutil::Errno(errno));
    return {};
  }

 private:
  int fd_;
  std::string name_;
  FileInfo info_;
};

class PosixDir : public TreeDir {
 public:
  // fd < 0: a described-only object (see PosixFile).
  PosixDir(int fd, std::string name, FileInfo info, const PosixHooks* hooks)
      : fd_(fd), name_(std::move(name)), info_(std::move(info)), hooks_(hooks) {}
  ~PosixDir() override { close(); }

  Status close() override {
    if (dir_) {
      ::closedir(dir_);
      dir_ = nullptr;
    }
    if (fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) return fsutil::NewPathError("close", name_, fsutil::Errno(errno));
    }
    return {};
  }

  Result<FileInfo> lstat(std::string_view name) override {
    std::string n(name);
    struct stat st;
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fsutil::NewPathError("fstatat", n, fsutil::Errno(errno));
    looks_[n] = Ident{st.st_dev, st.st_ino};
    return InfoFromStat(st, n);
  }

  Result<std::unique_ptr<TreeFile>> open(std::string_view name) override {
    std::string n(name);
    ZV_ASSIGN_OR_RETURN(Opened o, OpenEntry(n));
    return std::unique_ptr<TreeFile>(std::make_unique<PosixFile>(o.fd, n, std::move(o.info)));
  }

  Result<std::unique_ptr<TreeDir>> OpenDir(std::string_view name) override {
    std::string n(name);
    ZV_ASSIGN_OR_RETURN(Opened o, OpenEntry(n));
    return std::unique_ptr<TreeDir>(std::make_unique<PosixDir>(o.fd, n, std::move(o.info), hooks_));
  }

  Status ReadDir(int n, std::vector<DirEntry>* batch) override {
    if (!dir_) {
      if (fd_ < 0) return fsutil::NewPathError("readdir", name_, fsutil::Errno(EBADF));
      // closedir also closes the descriptor given to fdopendir. Handing over a duplicate keeps fd_
      // usable for fstatat and openat and gives each of the two its own close.
      int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return fsutil::NewPathError("readdir", name_, fsutil::Errno(errno));
      dir_ = ::fdopendir(dup);
      if (!dir_) {
        // The close below may overwrite errno, so the reason for the failure is saved first.
        int e = errno;
        ::close(dup);
        return fsutil::NewPathError("readdir", name_, fsutil::Errno(e));
      }
    }
    // Entries already in the batch count towards n, so a batch that arrives full gets nothing
    // added.
    while (static_cast<int>(batch->size()) < n) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      struct dirent* d = ::readdir(dir_);
      if (!d) {
        if (errno != 0) return fsutil::NewPathError("readdir", name_, fsutil::Errno(errno));
        return ErrEndOfData();
      }
      std::string_view nm = d->d_name;
      if (nm == "." || nm == "..") continue;
      batch->push_back(DirEntry{std::string(nm), std::nullopt});
    }
    return {};
  }

  Result<FileInfo> stat() override { return info_; }

 private:
  struct Opened {
    int fd;  // -1 when only described
    FileInfo info;
  };

  // Looks at the entry, opens it only when the look found a regular file or
  // a directory, and ties the opened object to the look the walk decided on.
  Result<Opened> OpenEntry(const std::string& n) {
    if (hooks_ && hooks_->beforeOpen) hooks_->beforeOpen(n);
    struct stat look;
    if (::fstatat(fd_, n.c_str(), &look, AT_SYMLINK_NOFOLLOW) != 0)
      return fsutil::NewPathError("fstatat", n, fsutil::Errno(errno));
    if (!PlainType(look)) return Opened{-1, InfoFromStat(look, n)};
    Ident decided{look.st_dev, look.st_ino};
    // The identity from lstat wins over the look just made. If lstat saw inode 5 and the name now
    // leads to inode 7, the file opens with inode 7 and look 5, and SamePosixFile refuses it.
    if (auto it = looks_.find(n); it != looks_.end()) decided = it->second;
    if (hooks_ && hooks_->betweenLookAndOpen) hooks_->betweenLookAndOpen(n);
    int fd = ::openat(fd_, n.c_str(), kOpenFlags);
    if (fd < 0) return fsutil::NewPathError("openat", n, fsutil::Errno(errno));
    auto st = FstatFd(fd, n);
    if (!st.ok()) {
      ::close(fd);
      return st.error();
    }
    if (hooks_ && hooks_->afterOpen) hooks_->afterOpen(n);
    return Opened{fd, WithLook(InfoFromStat(*st, n), decided)};
  }

  int fd_;
  DIR* dir_ = nullptr;
  std::string name_;
  FileInfo info_;
  const PosixHooks* hooks_;
  std::unordered_map<std::string, Ident> looks_;
};

}  // namespace

bool SamePosixFile(const FileInfo& a, const FileInfo& b) {
  const auto* pa = dynamic_cast<const PosixSys*>(a.sys.get());
  const auto* pb = dynamic_cast<const PosixSys*>(b.sys.get());
  if (!pa || !pb) return false;
  if (pa->dev != pb->dev || pa->ino != pb->ino) return false;
  // Two descriptions of a swapped-in object agree on device and inode, so each one's own look has
  // to be compared as well.
  for (const PosixSys* p : {pa, pb})
    if (p->hasLook && (p->lookDev != p->dev || p->lookIno != p->ino)) return false;
  return true;
}

Result<OpenedTree> OpenPosixTree(const std::string& root, ModeFunc mode, PosixHooks hooks) {
  // The hooks live as long as the root directory that hands them down.
  auto owned = std::make_shared<PosixHooks>(std::move(hooks));
  struct stat look;
  if (::lstat(root.c_str(), &look) != 0)
    return ReadFailed("", "open tree root",
                      fsutil::NewPathError("lstat", root, fsutil::Errno(errno)));
  int fd = -1;
  FileInfo info = InfoFromStat(look, "");
  // A root that is no directory, a link included, is not opened. The tree is still returned with
  // descriptor -1: stat() tells what was found, and ReadDir fails with EBADF.
  if (S_ISDIR(look.st_mode)) {
    fd = ::open(root.c_str(), kOpenFlags | O_DIRECTORY);
    if (fd < 0)
      return ReadFailed("", "open tree root",
                        fsutil::NewPathError("open", root, fsutil::Errno(errno)));
    auto st = FstatFd(fd, root);
    if (!st.ok()) {
      ::close(fd);
      return ReadFailed("", "describe tree root", st.error());
    }
    info = WithLook(InfoFromStat(*st, ""), Ident{look.st_dev, look.st_ino});
  }

  class RootDir : public PosixDir {
   public:
    // The base is initialised before the member, so hooks.get() is read while the parameter still
    // holds the pointer. Subdirectories receive only that raw pointer and must not outlive the
    // root.
    RootDir(int fd, FileInfo info, std::shared_ptr<PosixHooks> hooks)
        : PosixDir(fd, "", std::move(info), hooks.get()), hooks_(std::move(hooks)) {}

   private:
    std::shared_ptr<PosixHooks> hooks_;
  };

  OpenedTree tree;
  tree.root = std::make_unique<RootDir>(fd, std::move(info), owned);
  tree.options.mode = std::move(mode);
  tree.options.sameFile = SamePosixFile;
  return tree;
}

Result<OpenedTree> OpenTree(const std::string& root, ModeFunc mode) {
  return OpenPosixTree(root, std::move(mode));
}

}  // namespace zv::skilltree

#endif  // _WIN32
