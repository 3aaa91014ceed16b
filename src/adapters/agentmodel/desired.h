// The model (and, for Codex and OMP, the reasoning effort) an installed kit
// agent should carry, from layers: the agent's own override, the override
// of its kit tier, then the adapter's built-in value; each override from
// the project config before the user config. On OMP a model naming a role
// alias is then resolved through the role bindings. Values a runtime cannot
// use are skipped; UnusableValueWarnings names them for the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "install/configprefs/agentmodels.h"

namespace zv::agentmodel {

using Policy = configprefs::AgentPolicy;

// The layer each part of a desired value came from: "project-agent",
// "user-agent", "project-role", "user-role", "project-tier", "user-tier" or
// "default"; Role is the OMP role the model named before it was resolved.
struct FieldSources {
  std::string Model;
  std::string ReasoningEffort;
  std::string Role;
  bool operator==(const FieldSources&) const = default;
};

struct DesiredResult {
  agentmodel::Fields Fields;
  FieldSources Sources;
};

DesiredResult Desired(std::string_view runtime, std::string_view agent_key,
                      std::string_view kit_tier, const Policy& user, const Fields& adapter_default,
                      const Policy& project);

// The configured values of one policy that Desired skips, in a fixed order.
std::vector<std::string> UnusableValueWarnings(std::string_view runtime, const Policy& policy);

// Desired while a kit is emitted: the request's tables are already the
// project config merged over the user's.
Fields Compile(std::string_view runtime, std::string_view agent_key, std::string_view kit_tier,
               const Fields& adapter_default,
               const std::optional<std::map<std::string, std::string>>& tiers,
               const std::optional<std::map<std::string, Override>>& agents,
               const std::optional<std::map<std::string, Override>>& roles);

}  // namespace zv::agentmodel
