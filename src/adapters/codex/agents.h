// Codex agents: one TOML file per kit agent (agents/<key>.toml under the
// Codex root) with the model and reasoning effort it runs with, registered
// by an [agents.<key>] table in the kit's managed agents block of
// config.toml. Existing registrations of the user or of other kits are never
// overwritten, and tables that point at agent files that no longer exist
// are pruned only when nothing else in the file changes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/codex/skills.h"
#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/agentmodel/vocabulary.h"

namespace zv::codex {

using agentmodel::CodexAuthMode;
using agentmodel::CodexModelRequiresAPIKey;
// The login mode the login rule reads; replaceable for tests. The default
// reads the Codex home's auth.json.
using CodexLoginModeFunc = std::function<std::string()>;
CodexLoginModeFunc SwapCodexLoginMode(CodexLoginModeFunc f);

struct CodexAgentRuntime {
  std::string Model;
  std::string Effort;
  bool operator==(const CodexAgentRuntime&) const = default;
};

// The default table of agents by key.
const std::map<std::string, CodexAgentRuntime>& CodexDefaultAgentRuntimes();
CodexAgentRuntime CodexRuntimeForTier(std::string_view tier);
// An API-key-only model survives only under an API-key login.
CodexAgentRuntime WithCodexLoginModel(CodexAgentRuntime r);
// The kit rule, the per-agent table, then the front matter's tier.
CodexAgentRuntime CodexDefaultRuntimeFor(const std::string& kit, bool kit_owned,
                                         const std::string& key, std::string_view source);
// The default with the tier overrides and the configured model and effort.
CodexAgentRuntime CodexAgentRuntimeFor(
    const std::string& kit, bool kit_owned, const std::string& key, std::string_view source,
    const std::optional<std::map<std::string, std::string>>& tier_overrides,
    const std::string& model, const std::string& effort, std::vector<std::string>* warnings);

// The kit agent's description from its front matter, else fallback.
std::string AgentDescription(std::string_view source, const std::string& fallback);
// The role file: the kit's description and the body without its front
// matter as instructions; the front matter's tool limits as comment lines
// the agent runtime reads, and as the settings Codex holds of them
// (agentlimits.h).
std::string RenderAgentToml(const std::string& key, const std::string& name,
                            std::string_view source, const std::string& model,
                            const std::string& effort);

struct AgentWriteResult {
  int FilesWritten = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> WrittenPaths;
  std::vector<std::string> Notices;
  std::vector<agentmodel::AgentRecord> Records;
};

// lifecycle_dir holds the kit's native ownership index (blank for a build,
// which has none): the agent files' recorded hashes prove them the kit's
// for the model reconcile, and their records name that index as owner.
Result<AgentWriteResult> WriteAgentEntries(const ctx::Context& ctx, const std::string& codex_root,
                                           const std::vector<EntryItem>& entries,
                                           const framework::EmitRequest& req,
                                           const std::string& lifecycle_dir = "");

// The role files WriteAgentEntries writes for entries, from the entries
// alone (the same names and keys): <codex_root>/agents/<key>.toml, in entry
// order. A folder entry and a name with no key write none; any file
// declared means config.toml's agents block is written too.
std::vector<std::string> DeclaredAgentFiles(const std::string& codex_root,
                                            const std::vector<EntryItem>& entries);

// Rebuilds the kit's managed agents block of <codex_root>/config.toml.
struct ConfigMergeResult {
  int FilesWritten = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Notices;
};
Result<ConfigMergeResult> MergeConfigToml(const ctx::Context& ctx, const std::string& codex_root,
                                          const std::string& kit,
                                          const std::vector<std::string>& tables,
                                          const std::map<std::string, std::string>& rendered);

// Removes whole [agents.<slug>] tables whose managed agent file is gone,
// unless that would change anything else; (text, pruned, kept).
struct PrunedAgents {
  std::string Text;
  std::vector<std::string> Pruned;
  std::vector<std::string> Kept;
};
PrunedAgents PruneDanglingAgentEntries(const std::string& text, const std::string& dir);

// The registration tables that may be written, and the skipped (an
// equivalent registration exists) and conflicting slugs.
struct FilteredTables {
  std::vector<std::string> Tables;
  std::vector<std::string> Skipped;
  std::vector<std::string> Conflicting;
};
FilteredTables FilterConflictingAgentConfigEntries(const std::vector<std::string>& tables,
                                                   const std::string& text,
                                                   const std::string& dir,
                                                   const std::map<std::string, std::string>& rendered);

std::string FormatSkippedAgentConfigNotice(const std::vector<std::string>& slugs);
std::string FormatConflictingAgentConfigWarning(const std::vector<std::string>& slugs);
std::string FormatKeptDanglingAgentConfigWarning(const std::vector<std::string>& slugs);

// The managed agents block fences of a kit.
std::string AgentsStartFence(const std::string& kit);
std::string AgentsEndFence(const std::string& kit);

}  // namespace zv::codex
