/*
 * Compares a project's .claude folder with the resolved Claude home through the caller's
 * SamePathCheck, and words the reason when they match; the comparison runs only if the home could
 * be resolved.
 */
#include "adapters/claude_code/routecollision.h"

#include <fmt/format.h>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"

namespace zv::claude_code {

Result<std::string> ProjectRouteCollision(const std::string& project, const std::string&,
                                          fsutil::SamePathCheck& same) {
  auto claude_home = framework::ResolveClaudeHome("");
  const std::string dot_claude = pathx::Join({project, ".claude"});
  if (claude_home.ok() && same.Same(dot_claude, *claude_home))
    return fmt::format("project Claude Code root {} is the user Claude Code home", dot_claude);
  return std::string();
}

}  // namespace zv::claude_code
