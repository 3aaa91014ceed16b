// Kit agents, written in Claude Code's format, as Antigravity agents: the
// tool keys become an allowlist of Antigravity's own tool names, a model
// Antigravity cannot use is dropped, `subagent: true` is added, and an
// agent whose tool policy no allowlist can express is refused whole rather
// than projected with weaker limits.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agy/policy.h"
#include "adapters/framework/emit.h"
#include "adapters/portablelayout/entries.h"
#include "base/ctx/context.h"
#include "base/json/json.h"

namespace zv::agy {

struct AgentToolPlan {
  std::vector<std::string> grants;    // native names, native order
  std::vector<std::string> unmapped;  // sorted
  bool hasAllowlist = false;
  std::string blockReason;
  std::string FrontmatterLine() const;
};

struct SanitizedAgent {
  std::string text;
  AgentToolPlan plan;
};

SanitizedAgent SanitizeAgentFrontmatter(std::string_view data);
AgentToolPlan PlanAgentToolsFromFrontmatter(std::string_view fm, const std::set<std::string>& met);
AgentToolPlan PlanAgentTools(const json::Value& mapping);
std::string MappableToolsHint();
std::string JoinWithAnd(const std::vector<std::string>& items);
bool AgentLacksDescription(std::string_view data);
std::string EnsureModelHint(std::string_view text, const std::string& name);
std::string BlockedAgentWarning(const std::string& name, const std::string& reason);
std::vector<std::string> AgentToolWarnings(const std::vector<std::string>& dropped,
                                           const std::vector<std::string>& no_allowlist);
std::vector<std::string> MissingDescriptionWarning(const std::vector<std::string>& names);
// The position of the closing "---" in text (after the opening line), or -1.
long FrontmatterCloserIndex(std::string_view text, std::string_view nl);
std::string TopLevelKey(std::string_view trimmed);

struct AgentsResult {
  int written = 0;
  std::vector<std::string> owned;
  std::vector<std::string> warnings;
};

Result<AgentsResult> WriteAgents(const ctx::Context& ctx, const std::string& root,
                                 const std::string& agents, NativeWritePolicy& policy,
                                 std::map<std::string, std::string>& blocked,
                                 const framework::EmitRequest& req,
                                 const std::vector<portablelayout::EntryItem>& entries);

}  // namespace zv::agy
