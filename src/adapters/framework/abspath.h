// Absolute paths against the working directory.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::framework {

// The clean absolute form of path; fails when the working directory cannot
// be read for a relative path.
Result<std::string> AbsPath(const std::string& path);

}  // namespace zv::framework
