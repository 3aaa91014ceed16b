/*
 * Sets modes and checks ownership for paths that must belong to the effective user. ProtectPrivate
 * opens a path and passes the descriptor to ProtectPrivateFd, so the mode change and the owner
 * check hit the same file even if the path is swapped meanwhile. CheckPrivateDir only looks: it
 * changes nothing and does not test the mode bits.
 */
#include "core/execbroker/private.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::execbroker {

bool OwnedByCurrentUser(uint32_t uid) { return uid == ::geteuid(); }

Status ProtectPrivateFd(int fd, uint32_t mode, std::string_view what) {
  struct stat st {};
  if (::fchmod(fd, mode) != 0 || ::fstat(fd, &st) != 0)
    return zv::Error::New(fmt::format("execbroker: protect {}: {}", what, std::strerror(errno)));
  if (!OwnedByCurrentUser(st.st_uid))
    return zv::Error::New(fmt::format("execbroker: protect {}: owned by uid {}, not {}", what, st.st_uid, ::geteuid()));
  return {};
}

Status ProtectPrivate(const std::string& path, uint32_t mode) {
  // O_NOFOLLOW makes a link at the last component an error, and O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return zv::Error::New(fmt::format("execbroker: protect {}: {}", path, std::strerror(errno)));
  Status st = ProtectPrivateFd(fd, mode, path);
  ::close(fd);
  return st;
}

bool CheckPrivateDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && OwnedByCurrentUser(st.st_uid);
}

}  // namespace zv::execbroker
