// AgentModelsAPI: which model (and, where a runtime takes one, which
// reasoning effort) each installed kit agent runs with, where that value
// comes from, and changing it — for the desktop page and, over HTTP, the
// dashboard.
//
// The agent model service owns the layering, the three-way reconcile and
// the file writes; this object picks the scope (the user's home or one
// registered project), refuses runtimes whose rows say their agent models
// cannot be managed, checks the request, runs every write under the kit
// lifecycle lock with the schema gate in place, and renames the service's
// records for the page. Which runtimes are editable and their limitation
// texts are the runtime rows', never compared here by id. Replacing a
// model the user edited in a runtime's own file answers with
// confirmationRequired instead of failing, so the page can ask.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agentmodelsvc/service.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

struct AgentModelMutationRequest {
  std::string ProjectName, Runtime, Agent, Scope, Action;
  std::optional<std::string> Model, ReasoningEffort;  // absent differs from empty
};

struct AgentModelApplyRequest {
  std::string ProjectName, Runtime, Agent;
  bool Confirm = false;
  std::vector<std::string> ConfirmedDrift;
};

// "inherit" for no model (or "inherit" in any case), else the model with
// " (<effort>)" when there is an effort.
std::string ModelDisplay(const std::string& model, const std::string& effort);

class AgentModelsAPI {
 public:
  explicit AgentModelsAPI(std::string home);

  Result<json::Value> ListAgentModels(const std::string& project) const;
  Result<json::Value> ExplainAgentModel(const std::string& project, const std::string& runtime,
                                        const std::string& agent) const;
  Result<json::Value> MutateAgentModel(const AgentModelMutationRequest& req) const;
  Result<json::Value> ApplyAgentModels(const AgentModelApplyRequest& req) const;

 private:
  struct Scope {
    agentmodelsvc::Service Svc;
    std::string ProjectName;
  };
  Result<Scope> ServiceFor(const std::string& project) const;

  std::string home_;
};

// Bound as api.AgentModelsAPI.
std::shared_ptr<BoundObject> BindAgentModelsAPI(std::shared_ptr<AgentModelsAPI> api);

}  // namespace zv::api
