#include "install/installtxn/stagingdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "state/backups/util.h"

namespace zv::installtxn {
namespace {

// Removes a staging folder with its lock file last: a process killed
// halfway leaves a folder whose lock the sweep can still take.
void RemoveStaging(const std::string& dir) {
  if (auto names = fsutil::ListDirNames(dir, {.keep_partial = true}); names.ok()) {
    for (const std::string& name : *names)
      if (name != kStagingLockName) (void)backups::RemoveAll(pathx::Join({dir, name}));
  }
  (void)::unlink(pathx::Join({dir, kStagingLockName}).c_str());
  (void)::rmdir(dir.c_str());
  // The root goes with its last folder, so a run leaves the temporary
  // folder as it found it; a maker racing this recreates it (MakeStagingDir).
  (void)::rmdir(pathx::Dir(dir).c_str());
}

// The process id a staging folder's name carries (prefix, pid, "-", six
// random characters), or 0 for a name without one.
pid_t MakerOf(const std::string& name) {
  if (name.size() < 8 || name[name.size() - 7] != '-') return 0;
  const std::string head = name.substr(0, name.size() - 7);
  const size_t dash = head.rfind('-');
  if (dash == std::string::npos || dash + 1 == head.size()) return 0;
  pid_t pid = 0;
  for (size_t i = dash + 1; i < head.size(); ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    if (pid > 100000000) return 0;
    pid = pid * 10 + (head[i] - '0');
  }
  return pid;
}

// How often a root removed under a maker's hands is made again: a removal
// needs the root empty, so each attempt loses only to a run that finished
// in between.
constexpr int kStagingAttempts = 64;

// The staging root's path, whether or not it exists.
std::string StagingRootPath() {
  return pathx::Join({env::TempDir(), "zv-staging-" + std::to_string(::geteuid())});
}

// A folder of this user that no one else may enter, not reached through a
// link.
bool PrivateFolder(const std::string& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

Result<std::string> StagingRoot() {
  const std::string root = StagingRootPath();
  // Another run removes the root with its last folder (RemoveStaging): one
  // that vanishes between its making and its look is made again.
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
      return fsutil::NewPathError("mkdir", root, fsutil::Errno(errno));
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      if (errno == ENOENT && attempt < kStagingAttempts) continue;
      return fsutil::NewPathError("lstat", root, fsutil::Errno(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return Errorf("staging root {} is not a private folder of this user", strutil::Quote(root));
    return root;
  }
}

StagingDir::~StagingDir() {
  if (!path_.empty()) RemoveStaging(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

StagingDir::StagingDir(StagingDir&& o) noexcept
    : path_(std::exchange(o.path_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)) {}

StagingDir& StagingDir::operator=(StagingDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) RemoveStaging(path_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    path_ = std::exchange(o.path_, {});
    lock_fd_ = std::exchange(o.lock_fd_, -1);
  }
  return *this;
}

int StagingDir::Release() {
  path_.clear();
  return std::exchange(lock_fd_, -1);
}

Result<StagingDir> MakeStagingDir(const std::string& prefix) {
  // The maker's process id in the name: a process killed before its lock
  // file exists leaves an empty folder the sweep can still tell is dead.
  std::vector<char> buf;
  std::string templ;
  // Another run may remove the root, empty, between its making and the
  // folder's.
  for (int attempt = 0;; ++attempt) {
    auto root = StagingRoot();
    if (!root.ok()) return root.error();
    templ = pathx::Join({*root, prefix + std::to_string(::getpid()) + "-XXXXXX"});
    buf.assign(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) break;
    if (errno != ENOENT || attempt >= kStagingAttempts)
      return fsutil::NewPathError("mkdtemp", templ, fsutil::Errno(errno));
  }
  StagingDir out;
  out.path_ = buf.data();
  const std::string lock = pathx::Join({out.path_, kStagingLockName});
  out.lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out.lock_fd_ < 0) return fsutil::NewPathError("open", lock, fsutil::Errno(errno));
  if (!backups::TryLockFd(out.lock_fd_))
    return fsutil::NewPathError("flock", lock, fsutil::Errno(errno));
  // Callers compare paths below the folder with it: its real form.
  char real[PATH_MAX];
  if (::realpath(out.path_.c_str(), real) != nullptr) out.path_ = real;
  return out;
}

void SweepDeadStagingDirs() {
  // Only the root StagingRoot would hand out: a root planted by someone
  // else, or loosened since, is not swept (nor used).
  const std::string base = StagingRootPath();
  if (!PrivateFolder(base)) return;
  auto listed = fsutil::ListDir(base, {.keep_partial = true});
  if (!listed.ok()) return;
  for (const fsutil::ListedEntry& e : *listed) {
    const std::string dir = pathx::Join({base, e.name});
    // Only folders are staging folders; a link by such a name is left.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A named maker still running owns its folder, lock taken or not yet:
    // between making the lock file and locking it, the lock looks free.
    const pid_t maker = MakerOf(e.name);
    if (maker > 0 && ::kill(maker, 0) == 0) continue;
    const std::string lock = pathx::Join({dir, kStagingLockName});
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // Without its lock file a folder is one whose maker died right after
    // making it: only an empty one whose named maker is gone is removed
    // (rmdir touches nothing else).
    if (fd < 0) {
      if (maker > 0) (void)::rmdir(dir.c_str());
      continue;
    }
    // Taken: its process is gone. Held until the folder is removed, so a
    // second sweep waits its turn instead of removing beside this one.
    if (backups::TryLockFd(fd)) RemoveStaging(dir);
    ::close(fd);
  }
  (void)::rmdir(base.c_str());  // only when nothing is left in it
}

}  // namespace zv::installtxn
