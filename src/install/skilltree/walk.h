// FromDir: the manifest of a skill directory on disk.
//
// Other programs may change a directory while it is read, so the walk reaches
// every entry through its parent directory's handle by its single name, never
// follows a link, proves that each opened object is the one described at its
// name, refuses links, devices, pipes, sockets and named data streams, and
// enforces the size limits on the bytes actually read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skilltree/fileinfo.h"
#include "install/skilltree/tree.h"

namespace zv::skilltree {

// Gives an entry's mode text ("100644"/"100755") and whether it knows it. The
// skill store passes the modes of a stored manifest so that a re-walk on a
// platform without executable bits reproduces the digest.
using ModeFunc =
    std::function<std::pair<std::string, bool>(std::string_view path, const FileInfo& info)>;

// Walks root with the default limits. mode may be empty.
Result<Manifest> FromDir(const ctx::Context& ctx, const std::string& root, ModeFunc mode = {});

}  // namespace zv::skilltree
