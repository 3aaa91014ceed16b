// The agent_models configuration an install hands to the runtimes'
// emitters, and the warnings about agent keys that name no installed agent.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/agentmodelstate/store.h"
#include "base/errors/result.h"
#include "install/configprefs/agentmodels.h"
#include "install/installtxn/routes.h"

namespace zv::framework {
struct EmitRequest;
}

namespace zv::kitagentmodels {

// The "<kit>/<type>/<name>" keys the user disabled; none: nothing is.
using DisabledKeys = std::optional<std::set<std::string>>;

// The disabled keys of the run's scope: the product home's preferences for a
// global run, else those of the project the working directory (start_dir
// when given) lies in. No project there means nothing is disabled; a build
// has none. Failures come back unwrapped; the install ends with
// "init: load preferences: %w".
Result<DisabledKeys> ResolveInstallDisabledKeys(bool global, bool build_only,
                                                const std::string& start_dir = "");

// The runtimes whose agent models are tracked: claude-code, codex, cursor,
// omp and pi.
bool IsAgentModelRuntime(const std::string& target);

struct ModelOverrides {
  std::optional<configprefs::AgentPolicies> policies;  // none: no overrides
  std::vector<std::string> warnings;
};

// The user's agent_models with the project's merged over it; a global run
// reads no project. A build-only run has none.
Result<ModelOverrides> ResolveInstallModelTierOverrides(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool global, bool build_only);
// The same with the product home given.
Result<ModelOverrides> ResolveModelTierOverridesForHome(
    const std::string& home, const std::vector<installtxn::InstallTargetRoute>& routes, bool global,
    bool build_only);

// The policy of one runtime, empty when there is none.
configprefs::AgentPolicy PolicyForRuntime(const ModelOverrides& overrides,
                                          const std::string& runtime);

// For each runtime with a scope, in runtime order, the agent keys of the
// user and then the project layer that name no known agent. known holds,
// per runtime, the agents the run emitted and those its states record.
std::vector<std::string> UnmatchedAgentKeyWarnings(
    const configprefs::AgentModelLayers& layers, const std::set<std::string>& runtimes,
    const std::map<std::string, std::set<std::string>>& known);

// For each distinct target of the routes, in route order, the warning that
// the agent_models values of a capability-gated runtime are not applied.
std::vector<std::string> GatedAgentModelWarnings(
    const ModelOverrides& overrides, const std::vector<installtxn::InstallTargetRoute>& routes);

// The agent model tracking of one install run: the state each agent model
// runtime's emitter compares against, the agents the emissions reported,
// and recording them once the install committed. A run with no agent model
// runtime among its targets, or a build, has an inactive tracking whose
// methods do nothing.
class InstallAgentModels {
 public:
  bool Active() const { return !scopes_.empty(); }
  // The baselines the runtime's emitter gets; none without a loaded state.
  std::optional<agentmodel::Reconcile> ReconcileFor(const std::string& runtime) const;
  // Takes the agent records of one emission of the runtime. Formerly `collect`.
  void CollectRecords(const std::string& runtime,
                      const std::vector<agentmodel::AgentRecord>& records);
  // Agent keys of the user and project agent_models that name no agent the
  // run emitted or an earlier install recorded (a project run also counts
  // the global state's agents).
  std::vector<std::string> UnmatchedKeyWarnings() const;
  // Records the collected agents as the kit's; failures are warnings.
  // Formerly `commit`.
  std::vector<std::string> CommitRecords(const std::string& kit) const;

 private:
  friend struct InstallAgentModelsBuilder;
  agentmodelstate::Store store_;
  bool global_ = false;
  std::map<std::string, std::string> scopes_;  // runtime -> scope project dir
  std::map<std::string, agentmodelstate::State> states_;
  std::map<std::string, std::vector<agentmodel::AgentRecord>> records_;
  configprefs::AgentModelLayers layers_;
};

struct NewInstallAgentModels {
  InstallAgentModels tracking;
  std::vector<std::string> warnings;
};
// Loads each agent model runtime's state (an unreadable one is a warning
// and reads as empty) and the user and project agent_models layers.
// Failures come back unwrapped; the install ends with
// "init: load agent model provenance: %w". Formerly `newInstallAgentModels`.
Result<NewInstallAgentModels> LoadInstallAgentModels(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool global, bool build_only);
Result<NewInstallAgentModels> NewInstallAgentModelsForHome(
    const std::string& home, const std::vector<installtxn::InstallTargetRoute>& routes, bool global,
    bool build_only);

// What one target's emission gets from these inputs: the disabled keys, the
// runtime's tiers, agent and role overrides, and its reconcile baselines.
void FillEmitRequest(framework::EmitRequest& req, const std::string& runtime,
                     const DisabledKeys& disabled, const ModelOverrides& overrides,
                     const InstallAgentModels& tracking);

// What an uninstall asks of the tracking.
struct UninstallScope {
  std::string kit;
  bool global = false;
  std::string projectDir;  // blank: the working directory, for a project scope
  bool claudePluginMode = false;
};
// Forgets the kit's agent records whose file was removed, lies under a
// removed folder, or no longer exists; failures are warnings.
std::vector<std::string> ForgetUninstalledAgentModels(const std::vector<std::string>& removed,
                                                      const UninstallScope& params);
std::vector<std::string> ForgetUninstalledAgentModelsForHome(
    const Result<std::string>& home, const std::vector<std::string>& removed,
    const UninstallScope& params);

}  // namespace zv::kitagentmodels
