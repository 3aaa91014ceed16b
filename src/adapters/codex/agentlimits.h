// The tool limits of a kit agent (its front matter's tools and
// disallowedTools lists, in Claude Code's tool names) as far as a Codex role
// file can hold them, and the ones it cannot.
//
// Codex applies a role file as a configuration layer of the agent it
// spawns, but not all of it: the agent keeps its session's sandbox whatever
// the role file says of sandbox_mode or default_permissions, and keeps
// apply_patch, spawn_agent and the MCP resource tools whatever the feature
// switches say. What a role file does withhold is the shell
// ([features] shell_tool = false), and since Codex reads and searches files
// only through its shell, that holds only for an agent whose list grants no
// reading, searching or shell tool. Every other limit the list sets is named
// per agent in the install report, so that an agent that would run with
// tools its kit took away is never reported as installed as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::codex {

struct CodexAgentLimits {
  // Whether the front matter limits the agent's tools at all.
  bool Limited = false;
  // The role file withholds the shell.
  bool NoShell = false;
  // What the agent's list leaves out that Codex still gives it, each with
  // why, in a fixed order.
  std::vector<std::string> NotHeld;
};

// The limits of a kit agent's source (front matter and body).
CodexAgentLimits CodexAgentLimitsFor(std::string_view source);

// The role file lines after its settings that hold what can be held
// (empty when nothing is).
std::string CodexAgentLimitTables(const CodexAgentLimits& limits);

// The report's warning for an agent whose limits Codex does not all hold,
// "" when it holds them all.
std::string CodexAgentLimitsWarning(const std::string& agent, const CodexAgentLimits& limits);

}  // namespace zv::codex
