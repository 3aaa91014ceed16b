#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {

Error LinkRootNoReplace(const Root& root, std::string_view old_name, std::string_view new_name) {
  if (!root.Valid()) return Error::New("link root is unavailable");
  if (!DirectRootChildName(old_name) || !DirectRootChildName(new_name))
    return Error::New("link requires two direct child names");
  const std::string from(old_name), to(new_name);
  // No AT_SYMLINK_FOLLOW: a link found at the old name is linked itself,
  // never its target.
  if (::linkat(root.fd(), from.c_str(), root.fd(), to.c_str(), 0) == 0) return {};
  const int e = errno;
  if (e == EEXIST) return ErrExist();
  return NewLinkError("link", from, to, Errno(e));
}

}  // namespace zv::fsutil
