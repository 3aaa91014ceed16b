#include "install/installtxn/stagingdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "base/pathx/pathx.h"
#include "platform/env/env.h"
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

void SweepDeadStagingDirs() {
  // Only this user's private root: one planted by someone else, or
  // loosened since, is not swept.
  const std::string base = StagingRootPath();
  if (!PrivateFolder(base)) return;
  auto listed = fsutil::ListDir(base, {.keep_partial = true});
  if (!listed.ok()) return;
  for (const fsutil::ListedEntry& e : *listed) {
    const std::string dir = pathx::Join({base, e.name});
    // Only folders are staging folders; a link by such a name is left.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A named maker still running owns its folder, lock taken or not yet
    // (an older release's run beside this one).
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
