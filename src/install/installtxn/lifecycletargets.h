// Which runtimes take part in user-level lifecycle work, and which outside
// paths the runtime owning a lifecycle folder may change.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::installtxn {

// What the lifecycle questions need of the adapter registry.
struct LifecycleRegistry {
  // IDs of the installable adapters, ordered by registered name.
  std::vector<std::string> installables;
  // Names of the registered emitters.
  std::vector<std::string> emitters;
  // Whether the named emitter offers global (or project) mutation paths.
  std::function<bool(const std::string&)> has_global_paths;
  std::function<bool(const std::string&)> has_project_paths;
  std::function<Result<std::vector<std::string>>(const std::string&)> global_paths;
  std::function<Result<std::vector<std::string>>(const std::string&)> global_anchors;
  std::function<Result<std::vector<std::string>>(const std::string&, const std::string& project)>
      project_paths;
  std::function<Result<std::vector<std::string>>(const std::string&, const std::string& project)>
      project_anchors;
  // Pi's answer whether a folder lies inside one of its global profiles.
  std::function<Result<bool>(const std::string&)> pi_global_profile_path;
};

std::vector<std::string> RegisteredInstallableTargets(const LifecycleRegistry& reg);
std::vector<std::string> GlobalRefreshTargetIDs(const LifecycleRegistry& reg);
std::vector<std::string> RegisteredGlobalLifecycleTargets(const LifecycleRegistry& reg);

struct FoundTarget {
  std::string target;
  bool found = false;
};
FoundTarget LifecycleEmitterTargetForGlobalRoot(const std::string& dir,
                                                const LifecycleRegistry& reg);

struct MutationBoundary {
  std::vector<std::string> paths;
  std::vector<std::string> anchors;
  bool found = false;
};
Result<MutationBoundary> LifecycleRootExternalMutationBoundary(const std::string& dir,
                                                               const LifecycleRegistry& reg);
Result<MutationBoundary> LifecycleRootProjectMutationBoundary(const std::string& dir,
                                                              const LifecycleRegistry& reg);

}  // namespace zv::installtxn
