// The agent model vocabulary and the checks of agent model values: which
// runtimes take overrides, their capability tiers and OMP's model roles, and
// whether a model id, agent name or reasoning effort is usable. The settings
// writer checks leaves of agent_models with these before it writes them; the
// resolvers and emitters of agent models use the same rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace zv::agentmodel {

// The runtimes whose agents take model overrides, in order: claude-code,
// codex, cursor, omp, pi.
const std::vector<std::string>& OverrideRuntimes();
bool IsRuntime(std::string_view runtime);
// The capability tiers, in order: inherit, sonnet, opus, fable, haiku.
const std::vector<std::string>& CapabilityTiers();
bool IsTier(std::string_view tier);
// OMP's model roles, in order.
const std::vector<std::string>& OMPRoles();
bool IsRole(std::string_view name);
// The role a value names: "@" and exactly one role name after trimming.
struct RoleName {
  std::string Name;
  bool Ok = false;
};
RoleName RoleOf(std::string_view value);

// What zv can do with one runtime's agent models, and why it is limited.
struct Capability {
  std::string Runtime;
  std::string Status;  // "supported", "supported-with-limitations", "capability-gated"
  std::string Limitation;
};
// Every row, by runtime id in byte order.
std::vector<Capability> Capabilities();
const Capability* RuntimeCapability(std::string_view runtime);

// On codex, omp and pi a model of "inherit" is written as no model line.
bool InheritsByOmission(std::string_view runtime);

// The override fields a runtime honours per agent: model and
// reasoning_effort for codex and omp, model alone for the others.
std::vector<std::string> AgentFields(std::string_view runtime);

// An agent's key: lower-cased, spaces, hyphens and underscores as "-", other
// characters than a-z and 0-9 dropped, runs of "-" collapsed and trimmed.
std::string AgentKey(std::string_view name);

// "subagent model management is capability-gated".
const Error& ErrCapabilityGated();
// Whether the runtime's agent model management is capability-gated (grok,
// dsh, agy, opencode).
bool IsCapabilityGated(std::string_view runtime);
// Why a runtime takes no overrides: wraps ErrCapabilityGated for a gated
// runtime, else "%q has no agent model override surface (claude-code, ...)".
Error UnsupportedRuntimeError(std::string_view runtime);

// For a capability-gated runtime with at least one configured tier, agent
// or role key, the warning that those values are not applied; empty
// otherwise. The label names the config ("" reads as plain "config").
std::string GatedPolicyWarning(std::string_view label, std::string_view runtime,
                               const std::vector<std::string>& tier_keys,
                               const std::vector<std::string>& agent_keys,
                               const std::vector<std::string>& role_keys);

// Lower-case kebab-case agent names only.
Error ValidateAgentSlug(std::string_view name);
// Whether a model id can stand as this runtime's model.
Error ValidateModel(std::string_view runtime, std::string_view model);
// One lower-case word.
Error ValidateReasoningEffort(std::string_view value);
// "@" and one of OMP's role names.
Error ValidateRoleAlias(std::string_view value);
// An OMP role's model: a model id, never another role.
Error ValidateRoleModel(std::string_view value);

// Codex models that only an API-key login may run.
bool CodexModelRequiresAPIKey(std::string_view model);
// Why a Codex login of this mode cannot run the model; "" when it can.
std::string CodexModelUnusableReason(std::string_view model, std::string_view mode);
// "apikey", "chatgpt" or "" from <folder>/auth.json; the key itself is only
// tested for being blank.
std::string CodexAuthMode(const std::string& folder);
// $CODEX_HOME made absolute, else ~/.codex; "" without a home folder.
std::string CodexHome();

}  // namespace zv::agentmodel
