// The build and package caches report: five well-known caches that coding
// work leaves behind, each with its folder and size, the first place to
// look when a volume runs short of space. It only reads; it deletes
// nothing, and nothing here fails: a cache that is absent or unreadable is
// left out or counted smaller.
//
// The Go caches come from the environment first and ask the `go` program
// (`go env`, 20 seconds at most) only for what the environment leaves
// unset, so a machine with the variables set starts no child.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

struct CacheLocation {
  std::string Name;
  std::string Path;  // empty: not known on this machine
};

// The caches that exist as folders, in the order of CacheLocations.
std::vector<Cache> CacheReport(const ctx::Context& ctx);

// go-build, go-mod, golangci-lint, pnpm-store and npm-cache, in this order.
std::vector<CacheLocation> CacheLocations(const ctx::Context& ctx);

// The names' values from the environment (trimmed; empty or "off" counts as
// unset), the missing ones asked of `go env` when it is on the search path.
std::map<std::string, std::string> GoEnvValues(const ctx::Context& ctx,
                                               const std::vector<std::string>& names);

// The variable's trimmed value, or fallback when that is empty.
std::string EnvOr(std::string_view name, const std::string& fallback);

// The bytes of the regular files below dir; links, devices and the like
// count nothing, an unreadable folder is skipped whole, and a context that
// ends stops the walk with the total so far.
uint64_t TreeSize(const ctx::Context& ctx, const std::string& dir);

}  // namespace zv::hoststatus
