/*
 * Opens and reads files only when the name itself is a regular file, with an optional size limit.
 * The type is checked on the open descriptor, so a later change of the name cannot matter.
 */
#include "platform/fsutil/regular.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fsutil/errors.h"

namespace zv::fsutil {

const Error& ErrNotRegular() {
  static const Error e = Error::Sentinel("not a regular file");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("file too large");
  return e;
}

Result<File> OpenRegularNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return NewPathError("open", path, Errno(errno));
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return NewPathError("stat", path, Errno(errno));
  if (!S_ISREG(st.st_mode)) return NewPathError("open", path, ErrNotRegular());
  // Non-blocking mode only kept the open from waiting on a pipe; it is cleared for the caller, and
  // a failure to do so is ignored.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

Result<std::string> ReadRegularNoFollow(const std::string& path, size_t limit) {
  ZV_ASSIGN_OR_RETURN(File f, OpenRegularNoFollow(path));
  ZV_ASSIGN_OR_RETURN(FileInfo info, f.Stat());
  const auto too_large = [&] {
    return NewPathError("read", path, Errorf("{} (over {} bytes)", ErrTooLarge(), limit));
  };
  // Testing for a positive size first keeps the unsigned cast meaningful.
  if (info.size > 0 && static_cast<uint64_t>(info.size) > limit) return too_large();
  // One byte past the limit shows a file that grew since the look.
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  // With limit 10, up to 11 bytes are read, and an eleventh means refusal. SIZE_MAX is not raised,
  // as it would wrap to 0.
  ZV_ASSIGN_OR_RETURN(std::string data, f.ReadAllSized(info.size, cap));
  if (data.size() > limit) return too_large();
  return data;
}

bool IsRefusedEntry(const Error& err) {
  return ErrnoOf(err) == ELOOP || errors::Is(err, ErrNotRegular());
}

}  // namespace zv::fsutil
