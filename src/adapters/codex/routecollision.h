// Whether a project install's Codex route lands on the user's own Codex
// install: the project's .codex folder being the user's Codex home.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "platform/fsutil/links.h"

namespace zv::codex {

// The reason the route collides, or "" when it does not.
Result<std::string> ProjectRouteCollision(const std::string& project, const std::string& kit,
                                          fsutil::SamePathCheck& same);

// What a refusal of such a collision wraps beside the command's own error:
// the project's Codex runtime is the user's Codex home.
const Error& ProjectRouteRefusal();

}  // namespace zv::codex
