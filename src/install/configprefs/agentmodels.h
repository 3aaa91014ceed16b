// The agent_models policy of the user and project config.yaml: per runtime,
// the model of each capability tier and the overrides of single agents and
// (for omp) roles. Wrong shapes are warnings, never errors: the entry falls
// back to the built-in default.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::configprefs {

struct AgentOverride {
  std::string Model;
  std::string ReasoningEffort;
  bool operator==(const AgentOverride&) const = default;
};

struct AgentPolicy {
  std::map<std::string, std::string> Tiers;     // tier -> model
  std::map<std::string, AgentOverride> Agents;  // agent key -> override
  std::map<std::string, AgentOverride> Roles;   // omp role -> override
  bool Empty() const { return Tiers.empty() && Agents.empty() && Roles.empty(); }
  bool operator==(const AgentPolicy&) const = default;
};

using AgentPolicies = std::map<std::string, AgentPolicy>;  // runtime -> policy

struct AgentModelsResult {
  std::optional<AgentPolicies> Policies;  // none when no runtime yields one
  std::vector<std::string> Warnings;
};

// The project file (read from project_dir, no search, no trust check) merged
// over the user file. A user file that cannot be read fails; a project file
// that cannot be read is a warning.
Result<AgentModelsResult> ResolveAgentModels(const std::string& product_home,
                                             const std::string& project_dir);

struct AgentModelLayers {
  std::optional<AgentPolicies> User;
  std::optional<AgentPolicies> Project;
  std::vector<std::string> Warnings;
};
// The two files parsed separately.
Result<AgentModelLayers> ResolveAgentModelLayers(const std::string& product_home,
                                                 const std::string& project_dir);

}  // namespace zv::configprefs
