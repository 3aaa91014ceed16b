// The checks a skill's declared runtime goes through before any tool sees
// it: package specs are handed to uv and pnpm on a command line, so they
// must be plain names pinned to one exact version; entrypoint paths must
// name a file inside the skill directory, also after links are followed.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::skillenv {

// The identity of every entrypoint-path failure, and of a record whose
// shared directory lies outside the cache root.
const Error& ErrUnsafeEntrypointPath();

// A spec usable on a command line: no flag, no shell metacharacter, no
// scheme that fetches from elsewhere, and the ecosystem's name syntax.
Error ValidatePythonPackage(std::string_view spec);
Error ValidateNodePackage(std::string_view spec);
// ValidatePythonPackage, and pinned with "==" or "===" to one version.
Error RequireExactPythonPin(std::string_view spec);
// ValidateNodePackage, and pinned after its last "@" to one semver version.
Error RequireExactNodePin(std::string_view spec);

// The lexical check of one declared entrypoint path (relative, no drive,
// no escape through "..").
Error ValidateEntrypointPath(std::string_view entrypoint);
// The static check, then the join with the skill directory must stay
// inside it lexically. Returns the joined path.
Result<std::string> ResolveEntrypoint(const std::string& skill_dir, std::string_view entrypoint);
// resolveEntrypoint, then the same with every link resolved. A missing
// entrypoint is resolved through its longest existing ancestor, so a
// linked folder that leads out is refused even before the file exists.
Result<std::string> ResolveEntrypointSafe(const std::string& skill_dir,
                                          std::string_view entrypoint);

}  // namespace zv::skillenv
