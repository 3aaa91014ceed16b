// Kit agents as Cursor agent files: the front-matter keys Cursor does not
// support are dropped, and the model becomes the user's configured model
// for the agent or the Cursor model of the kit's capability tier.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zv::cursor {

// Without the tools, disallowedTools, allowed-tools and disallowed-tools
// keys (and their indented continuation lines); unchanged bytes when the
// content has no LF front matter or nothing was dropped.
std::string StripUnsupportedAgentFrontmatter(std::string_view content);

struct TierModel {
  std::string Model;    // empty when the value is not a tier
  std::string Warning;  // about the configuration
};
TierModel CursorModelForTier(std::string_view tier,
                             const std::map<std::string, std::string>& overrides);
bool LooksLikeCursorModelID(std::string_view value);

struct AppliedModel {
  std::string Content;
  std::string Warning;
  bool ConfigWarning = false;  // about the configuration rather than this agent
};
AppliedModel ApplyCursorAgentModel(std::string_view content,
                                   const std::map<std::string, std::string>& tier_overrides,
                                   const std::string& agent_key,
                                   const std::string& override_model,
                                   const std::string& override_effort);

}  // namespace zv::cursor
