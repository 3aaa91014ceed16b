// Whether a project install's Pi route lands on the user's own Pi install:
// the project's hook extension of the kit being the global profile's.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "platform/fsutil/links.h"

namespace zv::pi {

// The reason the route collides, or "" when it does not.
Result<std::string> ProjectRouteCollision(const std::string& project, const std::string& kit,
                                          fsutil::SamePathCheck& same);

}  // namespace zv::pi
