#include "install/installtxn/stagingdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/pathx/pathx.h"
#include "state/backups/util.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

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

}  // namespace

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
  std::string templ =
      pathx::Join({env::TempDir(), prefix + std::to_string(::getpid()) + "-XXXXXX"});
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return fsutil::NewPathError("mkdtemp", templ, fsutil::Errno(errno));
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
  const std::string base = env::TempDir();
  auto listed = fsutil::ListDir(base, {.keep_partial = true});
  if (!listed.ok()) return;
  // The temporary folder is shared with every other program and may hold
  // thousands of names starting "zv-" that are no staging folders (test
  // runs leave them): each costs as few looks as the rules below allow.
  struct Candidate {
    std::string name;
    bool dir = false;  // the listing already says it is a directory
  };
  std::vector<Candidate> names;
  for (fsutil::ListedEntry& e : *listed) {
    if (e.name.rfind("zv-", 0) != 0) continue;
    // A name the listing shows as something else than a directory is left
    // at once, as its lstat would leave it.
    if (e.type != DT_UNKNOWN && e.type != DT_DIR) continue;
    names.push_back({std::move(e.name), e.type == DT_DIR});
  }
  const uid_t me = ::geteuid();
  auto ours = [&](const std::string& dir) {
    struct stat st;
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me;
  };
  for (const Candidate& c : names) {
    const std::string dir = pathx::Join({base, c.name});
    // Something the listing could not name is looked at before anything
    // inside it is opened: it may be a link.
    if (!c.dir && !ours(dir)) continue;
    // A named maker still running owns its folder, lock taken or not yet:
    // between making the lock file and locking it, the lock looks free.
    const pid_t maker = MakerOf(c.name);
    if (maker > 0 && ::kill(maker, 0) == 0) continue;
    const std::string lock = pathx::Join({dir, kStagingLockName});
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // Without its lock file a folder is another program's, or one whose
    // maker died right after making it: only an empty one whose named maker
    // is gone is removed (rmdir touches nothing else). A folder without a
    // lock file and without a maker's id is left without another look.
    if (fd < 0) {
      if (maker > 0 && (!c.dir || ours(dir))) (void)::rmdir(dir.c_str());
      continue;
    }
    if (c.dir && !ours(dir)) {
      ::close(fd);
      continue;
    }
    // Taken: its process is gone. Held until the folder is removed, so a
    // second sweep waits its turn instead of removing beside this one.
    if (backups::TryLockFd(fd)) RemoveStaging(dir);
    ::close(fd);
  }
}

}  // namespace zv::installtxn
