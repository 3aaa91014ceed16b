/*
 * Sorts the result of the project runtime check by its message: success gives empty text, the
 * user-home prefix gives a reason, and other failures stay errors.
 */
#include "adapters/codex/routecollision.h"

#include <fmt/format.h>

#include "adapters/codex/emitscope.h"
#include "base/strutil/strutil.h"

namespace zv::codex {

Result<std::string> ProjectRouteCollision(const std::string& project, const std::string&,
                                          fsutil::SamePathCheck& same) {
  Status st = CheckProjectRuntimeRoot(project, same);
  if (!st) return std::string();
  if (strutil::HasPrefix(st.Message(), kProjectRuntimeIsUserHome))
    return fmt::format("project Codex root {} is the user Codex home", ProjectCodexRoot(project));
  return Errorf("project route check: {}", st);
}

const Error& ProjectRouteRefusal() {
  // Built once on the first call; later calls return the same object.
  static const Error e = Error::Sentinel(std::string(kProjectRuntimeIsUserHome));
  return e;
}

}  // namespace zv::codex
