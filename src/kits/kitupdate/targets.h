// The runtime spec of an update (--target, alias --runtime): its grammar,
// the aliases that become canonical runtime ids, and the runtime ids each
// scope accepts: a project from the registry, the user-level refresh, and
// the user-level refresh the registry serves.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::kitupdate {

std::vector<std::string> SplitRuntimeTargets(const std::string& spec);
Result<std::vector<std::string>> ParseRuntimeTargetSpec(const std::string& spec,
                                                        const std::vector<std::string>& valid);
std::string CanonicalRuntimeSpec(const std::string& spec);
Result<std::string> ResolveProjectRuntime(const std::string& spec);

std::vector<std::string> ProjectRemoteTargetIDs();
std::vector<std::string> GlobalRefreshTargetIDs();
std::vector<std::string> GlobalRemoteTargetIDs();
// The user-level refresh targets outside the remote-capable list given.
std::vector<std::string> LocalOnlyTargetIDs(const std::vector<std::string>& remote);
std::vector<std::string> WizardTargetIDs();

}  // namespace zv::kitupdate
