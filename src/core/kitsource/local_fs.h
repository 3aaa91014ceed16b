// Link resolution shared by the local kit source and the kit loader.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::kitsource {

// The path with every link resolved, component by component, and cleaned.
// A relative path stays relative unless a link leads to an absolute one.
// Every component must exist: a missing one fails with the "lstat" path
// error of that component (which tests as not-found), a file used as a
// folder with ENOTDIR, and more than 255 links with "EvalSymlinks: too many
// links".
Result<std::string> EvalSymlinks(const std::string& path);

// EvalSymlinks, or, when that fails, EvalSymlinks of the nearest ancestor
// that resolves with the remaining components joined back on; fails with
// "no existing ancestor found for <quoted path>" when none does. Formerly
// `evalSymlinksLenient`.
Result<std::string> EvalSymlinksLenient(const std::string& path);

}  // namespace zv::kitsource
