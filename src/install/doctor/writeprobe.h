// Whether a folder accepts new files, proven by making one: a file named
// ".zv-writecheck-<random>" is created exclusively (never opening or
// replacing anything already there), closed and removed at once. A failed
// removal is ignored; the name cannot collide with anything of the user's.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace zv::doctor {

inline constexpr const char* kWriteProbePrefix = ".zv-writecheck-";

// No error when a probe file could be created in dir.
Error ProbeDirWritable(const std::string& dir);

}  // namespace zv::doctor
