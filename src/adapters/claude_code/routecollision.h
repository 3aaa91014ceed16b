// Whether a project install's Claude Code route lands on the user's own
// Claude Code install: the project's .claude folder being the Claude home.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "platform/fsutil/links.h"

namespace zv::claude_code {

// The reason the route collides, or "" when it does not.
Result<std::string> ProjectRouteCollision(const std::string& project, const std::string& kit,
                                          fsutil::SamePathCheck& same);

}  // namespace zv::claude_code
