// Install target routes: for each runtime an install writes into, the
// folders it changes, records its ownership in, hands to the runtime's
// emitter and captures in its transaction.
//
// The route table is fixed here; what it needs from the runtimes (the Claude
// Code home, the kit's plugin folder, Pi's agent folder, an emitter's global
// paths, the project collision check) comes through RouteServices, which
// the kit commands fill from the adapters.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/installtxn/rowhomes.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {

struct InstallTargetRoute {
  std::string Target;
  runtimeinfo::Destination Destination = runtimeinfo::Destination::kNone;
  std::string RuntimeDir;
  std::string LifecycleDir;
  std::string EmitOutDir;
  std::string EffectiveDir;
  std::string ProjectDir;
  bool operator==(const InstallTargetRoute&) const = default;
};

struct RouteServices {
  // The product home (ZOLVANE_HOME, else ~/.zolvane).
  std::function<Result<std::string>()> product_home;
  // Each row's user-level home (a Pi profile: its first coding-agent
  // folder), asked for the row of a route its layout places there.
  RowHomes runtime_homes;  // NOLINT(readability-identifier-naming): the struct's style
  // The kit's canonical plugin install folder (a global plugin install).
  std::function<Result<std::string>(const std::string& kit)> plugin_install_dir;
  // What the registry knows of an emitter's global mutation paths; an error
  // is the emitter's own failure to give them.
  struct EmitterGlobalPaths {
    bool registered = false;
    bool has_boundary = false;  // it offers global mutation paths at all
    std::vector<std::string> paths;
  };
  std::function<Result<EmitterGlobalPaths>(const std::string& target)> global_mutation_paths;
  // Refuses a project route that lands on the user-level install.
  std::function<Error(const std::string& project, const std::string& kit,
                      const std::vector<std::string>& targets)>
      refuse_project_route;
};

struct RouteRequest {
  std::string kit;
  std::vector<std::string> targets;
  runtimeinfo::Destination destination = runtimeinfo::Destination::kNone;
  bool global = false;
  bool build_only = false;
  std::string project_dir;
  std::string build_parent;
};

Result<std::vector<InstallTargetRoute>> ResolveInstallTargetRoutes(const RouteRequest& req,
                                                                   const RouteServices& svc);
// The parent of an emitter's first global path, which every other one must
// lie strictly inside.
Result<std::string> RegisteredGlobalRuntimeRoot(const std::string& target, const RouteServices& svc);
// An emitter's first global path itself (the runtime's home folder), which
// every other one must lie inside.
Result<std::string> RegisteredGlobalRuntimeHome(const std::string& target, const RouteServices& svc);

Result<InstallTargetRoute> RouteForTarget(const std::vector<InstallTargetRoute>& routes,
                                          const std::string& target);
std::vector<std::string> EffectiveDirsForRoutes(const std::vector<InstallTargetRoute>& routes);
// The Claude Code route, else the first.
Result<InstallTargetRoute> PrimaryInstallRoute(const std::vector<InstallTargetRoute>& routes);
// The target of the first route whose effective folder is dir, or "".
std::string TargetForEffectiveDir(const std::vector<InstallTargetRoute>& routes,
                                  const std::string& dir);

}  // namespace zv::installtxn
