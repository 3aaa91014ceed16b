// Dropping the [agents.<name>] tables of Codex's config.toml whose agent
// file a reset or refresh removed. Codex reads a table whose config_file is
// gone as a broken role, so a removal that leaves one behind leaves Codex
// warning at every start. Only whole dangling tables go, only when nothing
// else in the file changes, and a linked config.toml is never rewritten.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/freshplan.h"
#include "base/errors/result.h"

namespace zv::codex {

// <codex root>/agents/<name>.toml: the root and the file name.
struct CodexAgentFileRef {
  std::string root;
  std::string name;
};
std::optional<CodexAgentFileRef> CodexAgentFile(const std::string& path);

// prepare journals a file before it changes; record registers the write.
// Either may be empty.
using AgentPruneCallbacks = framework::ExactMutations;

// linkedKept is set when config.toml is a link: the registrations were
// left for the user to remove, and the agent file should be kept for now.
using AgentPruneResult = framework::FreshRemovalNote;

// Prunes <root>/config.toml against the agents folder of view_root.
Result<AgentPruneResult> PruneCodexAgentConfig(const std::string& root,
                                               const std::string& view_root,
                                               const AgentPruneCallbacks& cb);

// A temporary copy of <root>/agents holding an empty file per .toml entry
// except the excluded names (compared in lower case); removed by the
// returned cleanup.
struct AgentsShadow {
  std::string root;
  std::function<void()> cleanup;
};
Result<AgentsShadow> CodexAgentsShadow(const std::string& root,
                                       const std::vector<std::string>& excluded);

// Before path is removed: its table goes, judged as if the file were gone.
Result<AgentPruneResult> PruneCodexAgentTableBeforeRemoval(const std::string& path,
                                                           const AgentPruneCallbacks& cb);

// After removals: every Codex root of a removed agent file once, against
// the real agents folder. Linked files become warnings.
using AgentPruneSummary = framework::FreshPruneNotes;
Result<AgentPruneSummary> PruneCodexAgentConfigsAfterRemovals(
    const std::vector<std::string>& removed, const AgentPruneCallbacks& cb);

}  // namespace zv::codex
