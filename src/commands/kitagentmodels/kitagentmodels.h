// The agent_models configuration an install hands to the runtimes'
// emitters, and the warnings about agent keys that name no installed agent.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "runtime/installtxn/routes.h"
#include "runtime/qmprefs/agentmodels.h"

namespace zv::kitagentmodels {

// The runtimes whose agent models are tracked: claude-code, codex, cursor,
// omp and pi.
bool isAgentModelRuntime(const std::string& target);

struct ModelOverrides {
  std::optional<qmprefs::AgentPolicies> policies;  // none: no overrides
  std::vector<std::string> warnings;
};

// The user's agent_models with the project's merged over it; a global run
// reads no project. A build-only run has none.
Result<ModelOverrides> resolveInitModelTierOverrides(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool global, bool build_only);
// The same with the product home given.
Result<ModelOverrides> resolveModelTierOverridesForHome(
    const std::string& home, const std::vector<installtxn::InstallTargetRoute>& routes, bool global,
    bool build_only);

// The policy of one runtime, empty when there is none.
qmprefs::AgentPolicy policyForRuntime(const ModelOverrides& overrides, const std::string& runtime);

// For each runtime with a scope, in runtime order, the agent keys of the
// user and then the project layer that name no known agent. known holds,
// per runtime, the agents the run emitted and those its states record.
std::vector<std::string> unmatchedAgentKeyWarnings(
    const qmprefs::AgentModelLayers& layers, const std::set<std::string>& runtimes,
    const std::map<std::string, std::set<std::string>>& known);

}  // namespace zv::kitagentmodels
