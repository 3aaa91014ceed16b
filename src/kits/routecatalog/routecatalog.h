// The local skills a route picks from: the directories Claude Code itself
// lists skills from (its user skills folder, the project's, its plugin
// root) and the local kits source, in that precedence. Each readable skill
// directory becomes one routing entry; whatever could not be routed is a
// diagnostic, never a failure.
//
// The catalog only reads: every directory below a root is opened anchored
// at the root and never through a link, SKILL.md is refused above 256 KiB,
// and no network is opened. `skills route` and the skill MCP server's route
// tool share the roots (routeRootsFromEnv) and the routing call
// (routeLocal), so both answer the same way over the same skills. The text
// output's path shortener (displayPaths) lives here too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillroute/catalog.h"
#include "core/skillroute/route.h"

namespace zv::routecatalog {

// The SKILL.md size a catalog reads; one byte more is refused.
inline constexpr int64_t kMaxRouteSkillBytes = 262144;

enum class RootLayout {
  layoutSkills = 0,  // each child is a skill directory
  layoutKits = 1,    // each child is a kit directory holding a skills folder
};

struct catalogRoot {
  std::string Name;  // "user", "project", "plugin" or "kits"
  std::string Dir;
  RootLayout Layout = RootLayout::layoutSkills;
  std::string Location;  // "installed" or "available"
  // "global" or "project" for the two native roots (recorded identities
  // are read and native shadowing applies); empty otherwise.
  std::string LockScope;
  std::string LockHome;
  std::string LockProject;
};

class LocalCatalog final : public skillroute::Catalog {
 public:
  LocalCatalog(std::vector<catalogRoot> roots, bool storeRequested)
      : roots_(std::move(roots)), storeRequested_(storeRequested) {}
  // Fails only when the context is cancelled.
  Result<skillroute::CatalogAnswer> Entries(const ctx::Context& ctx) const override;

 private:
  std::vector<catalogRoot> roots_;
  bool storeRequested_ = false;
};

// The route roots of this process: user, project, plugin, kits, with later
// roots naming an earlier one's directory dropped.
Result<std::vector<catalogRoot>> RouteRootsFromEnv();
std::vector<catalogRoot> UniqueRoots(std::vector<catalogRoot> roots);

// Whether the store-backed skill projection was switched on explicitly.
bool SkillStoreRequested();

// The route answer over the roots; never fails (problems are in the
// answer's errors and warnings).
skillroute::RouteResult RouteLocal(const ctx::Context& ctx, const std::vector<catalogRoot>& roots,
                                   std::string_view intent, std::string_view explicitName);

// The working directory and the user's home, shortened to "." and "~" in
// text output.
struct DisplayPaths {
  std::string cwd;
  std::string home;
  std::string Shorten(std::string_view text) const;
};
DisplayPaths DisplayPathsFromEnv();
// A clean absolute path that is not a volume root; empty otherwise.
std::string CleanBase(std::string_view path);
// Each occurrence of base standing as a whole path (after the start, a
// space, "(" or a quote; before the end, a separator, a space, ")", ",",
// ":" or a quote) replaced by repl.
std::string ReplacePathPrefix(std::string_view text, std::string_view base, std::string_view repl);

}  // namespace zv::routecatalog
