// Resolving the links of a path that may not exist yet: through its longest
// ancestor that does, the missing names kept as they are.
#pragma once

#include <functional>
#include <string>

#include "base/errors/result.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {

// realpath(3); failures are "realpath" path errors.
Result<std::string> Realpath(const std::string& path);

// What ResolveMissingTail found.
struct ResolvedTail {
  std::string ancestor;  // the path, or its longest ancestor, that resolved
  std::string resolved;  // what that resolved to
  std::string path;      // resolved with the missing names joined (cleaned);
                         // resolved itself when nothing was missing
};

using PathResolver = std::function<Result<std::string>(const std::string& path)>;
using WalkPast = std::function<bool(const Error& err)>;

// Wrapped when not even the root resolved.
const Error& ErrNoExistingAncestor();

// Tries resolve on path, then on each ancestor in turn while it fails with
// an error walk_past accepts. Another failure comes back as it is;
// ErrNoExistingAncestor() when the root failed too.
Result<ResolvedTail> ResolveMissingTail(const std::string& path,
                                        const PathResolver& resolve = Realpath,
                                        const WalkPast& walk_past = IsNotExist);

}  // namespace zv::fsutil
