// Finding the project a directory lies in: the nearest folder at or above
// it that holds the project ownership manifest .zolvane/ownership.json (the
// search itself lives in runtime/projectdiscovery; these calls forward).
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::projects {

// "projects: no ZV project found"
const Error& ErrNoProject();

// The absolute folder of the nearest enclosing project. An ancestor with
// only a .zolvane folder is passed over. Failures: "projects: empty dir",
// "projects: resolve abs: %w", ErrNoProject.
Result<std::string> Discover(const std::string& dir);

}  // namespace zv::projects
