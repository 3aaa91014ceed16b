#include "platform/privatepath/privatepath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"

namespace zv::privatepath {

namespace {

struct Look {
  struct stat st {};
};

Result<Look> LookAt(const std::string& path) {
  Look l;
  if (::lstat(path.c_str(), &l.st) != 0)
    return fsutil::NewPathError("lstat", path, fsutil::Errno(errno));
  return l;
}

bool IsDir(const Look& l) { return S_ISDIR(l.st.st_mode); }
bool IsRegular(const Look& l) { return S_ISREG(l.st.st_mode); }
bool Trusted(const Look& l) { return TrustedOwner(l.st.st_uid); }

}  // namespace

Result<std::string> AbsoluteHome(const Policy& policy, const std::string& home_in) {
  std::string home = home_in;
  if (home.empty()) {
    const std::string h = env::UserHome();
    if (h.empty())
      return Errorf("{}: resolve home: {}", policy.prefix, Error::New("$HOME is not defined"));
    home = pathx::Join({h, ".zolvane"});
  }
  if (!pathx::IsAbs(home)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("{}: absolute home: {}", policy.prefix,
                    fsutil::NewPathError("getwd", ".", fsutil::Errno(errno)));
    home = pathx::Join({buf, home});
  }
  return pathx::Clean(home);
}

bool TrustedOwner(uint32_t uid) { return uid == ::geteuid() || uid == 0; }

Result<uint32_t> OwnerOf(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(Look l, LookAt(path));
  return static_cast<uint32_t>(l.st.st_uid);
}

Error InspectSafeHome(const Policy& policy, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(Look l, LookAt(path));
  if (!IsDir(l) || !Trusted(l) || (l.st.st_mode & 022) != 0) return policy.unsafe;
  return {};
}

Error InspectPrivateDir(const Policy& policy, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(Look l, LookAt(path));
  if (!IsDir(l) || !Trusted(l) || (l.st.st_mode & 077) != 0) return policy.unsafe;
  return {};
}

Error InspectPrivateFile(const Policy& policy, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(Look l, LookAt(path));
  if (!IsRegular(l) || !Trusted(l) || (l.st.st_mode & 077) != 0) return policy.unsafe;
  return {};
}

Error Protect(const std::string& path, uint32_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  int rc = ::fchmod(fd, static_cast<mode_t>(mode));
  int err = errno;
  ::close(fd);
  if (rc != 0) return fsutil::NewPathError("chmod", path, fsutil::Errno(err));
  return {};
}

Error EnsureSafeHome(const Policy& policy, const std::string& home) {
  auto l = LookAt(home);
  if (!l.ok()) {
    if (!fsutil::IsNotExist(l.error())) return l.error();
    if (Error e = fsutil::MkdirAll(home, 0700)) return Errorf("{}: create home: {}", policy.prefix, e);
    l = LookAt(home);
    if (!l.ok()) return l.error();
  }
  if (!IsDir(*l) || !Trusted(*l)) return policy.unsafe;
  return InspectSafeHome(policy, home);
}

Error EnsurePrivateDir(const Policy& policy, const std::string& root) {
  if (Error e = fsutil::MkdirAll(root, 0700))
    return Errorf("{}: create directory: {}", policy.prefix, e);
  ZV_ASSIGN_OR_RETURN(Look l, LookAt(root));
  if (!IsDir(l) || !Trusted(l)) return policy.unsafe;
  if ((l.st.st_mode & 07777) != 0700)
    if (Error e = Protect(root, 0700)) return Errorf("{}: protect directory: {}", policy.prefix, e);
  return InspectPrivateDir(policy, root);
}

Error EnsurePrivateFiles(const Policy& policy, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    auto l = LookAt(p);
    if (!l.ok()) {
      if (fsutil::IsNotExist(l.error())) continue;
      return l.error();
    }
    if (!IsRegular(*l) || !Trusted(*l)) return policy.unsafe;
    if ((l->st.st_mode & 07777) != 0600) ZV_TRY_STATUS(Protect(p, 0600));
    ZV_TRY_STATUS(InspectPrivateFile(policy, p));
  }
  return {};
}

}  // namespace zv::privatepath
