/*
 * Makes a path absolute: an absolute one is just cleaned, a relative one is joined to the working
 * directory, so b in /a gives /a/b.
 */
#include "adapters/framework/abspath.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/pathx/pathx.h"

namespace zv::framework {

Result<std::string> AbsPath(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Error::New(fmt::format("getwd: {}", std::strerror(errno)));
  }
  return pathx::Join({buf, path});
}

}  // namespace zv::framework
