// The agent model vocabulary and the checks of agent model values: which
// runtimes take overrides, their capability tiers and OMP's model roles, and
// whether a model id, agent name or reasoning effort is usable. The settings
// writer checks leaves of agent_models with these before it writes them; the
// resolvers and emitters of agent models use the same rules.
//
// install/agentmodel is the vocabulary: the managed runtimes, the capability
// table (supported, limited, gated, with the why), tiers, OMP roles, agent
// keys, the model and effort checks and the Codex sign-in facts.
// adapters/agentmodel reads and rewrites the model fields of agent files byte
// for byte (Markdown front matter; Codex role files, whose header it rebuilds
// with TOML escapes), computes the desired value from config layers (Desired,
// Compile), and decides three ways between desired, file and baseline so that
// a model the user edited in a runtime survives a refresh. The adapters record
// each agent's outcome and ownership index; the install command commits them
// to adapters/agentmodelstate (one JSON document per runtime and scope).
// adapters/agentmodelsvc is the service the agents model commands and the
// desktop window call: status, set/inherit/reset, apply/adopt and explain.
// Every write of it goes through one proof (the ownership index holds the
// file's hash, or the file differs only in its model; no sibling kit claims
// it; no link on the way) and one claimed write that moves the index entry
// from the proven hash to the new one, restoring the file when the index moved
// meanwhile. Its writers expect the kit lifecycle lock held by the caller.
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

// Whether the runtime's agent models may name a role (@role) that the
// runtime's roles bind to a model: its row's role aliases.
bool BindsRoles(std::string_view runtime);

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
