// Paths private to the current user: the broker's state directories, run
// snapshots, secret files, egress sockets and the dependency cache. Private
// means mode 0700 (directories) or 0600 (files) and owned by the effective
// user; unlike the stores' private paths, root's ownership does not count,
// since a script must never reach a folder another account (root included)
// can swap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::execbroker {

// Sets mode on the open descriptor and checks its owner; what names the
// path in the error ("execbroker: protect <what>: ...").
Status ProtectPrivateFd(int fd, uint32_t mode, std::string_view what);
// The same for a path, opened without following a link.
Status ProtectPrivate(const std::string& path, uint32_t mode);
// The owner of the look is the effective user.
bool OwnedByCurrentUser(uint32_t uid);
// A real directory, no link, owned by the current user.
bool CheckPrivateDir(const std::string& path);

}  // namespace zv::execbroker
