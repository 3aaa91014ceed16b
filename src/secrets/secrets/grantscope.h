// The texts of a grant's scope: the grant project of a --project value or a
// directory, the repository-wide slot shared by every git worktree of one
// repository, and the canonical form of an allowed host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::secrets {

// Finds the project that contains an absolute directory: its directory, no
// value when there is none, or an error. Empty: the ownership-manifest
// search of platform/projectdiscovery.
using ProjectDiscoverer = std::function<Result<std::optional<std::string>>(const std::string& dir)>;

// "default", "repo:..." (checked), or the cleaned directory of the project
// that contains the value's path.
Result<std::string> ResolveGrantProject(const ctx::Context& ctx, std::string_view value,
                                        const ProjectDiscoverer& discover = {});
// Every project text under which grants for the value may be recorded.
std::vector<std::string> RevokeProjectSlots(const ctx::Context& ctx, std::string_view value,
                                            const ProjectDiscoverer& discover = {});
// "repo:" + common git dir, checked to be absolute and clean before any "#".
Result<std::string> ValidRepoProjectSlot(std::string_view slot);
// The repository-wide slot of a project directory.
Result<std::string> RepoProjectSlot(std::string_view project_dir);

// The canonical allowed host: lower-case ASCII name (international labels
// as xn-- labels), dotted IPv4 or bracketed IPv6, ":port" unless the port is
// empty, 443 or 80. Refusals wrap ErrInvalidAllowedHost. A host is refused,
// never rewritten into another host: text holding a character outside
// letters, digits, "-" and "." (or one that folds to such a character) is
// refused before the IDNA conversion.
Result<std::string> NormalizeAllowedHost(std::string_view host);
// The form a request's destination is matched in; never fails.
std::string NormalizeAllowedHostForMatch(std::string_view host);

}  // namespace zv::secrets
