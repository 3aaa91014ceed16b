#include "adapters/codex/agentlimits.h"

#include <fmt/format.h>

#include <set>

#include "adapters/agentmodel/models.h"
#include "base/strutil/strutil.h"

namespace zv::codex {
namespace {

// What Codex does one kind of tool with.
enum class Kind { Read, Shell, Edit, Agents, Mcp, Other };

Kind KindOf(std::string name) {
  name = strutil::ToLower(name);
  if (strutil::HasPrefix(name, "mcp__")) return Kind::Mcp;
  if (size_t paren = name.find('('); paren != std::string::npos) name.erase(paren);
  name = std::string(strutil::TrimSpace(name));
  static const std::set<std::string> read = {"read", "glob", "ls", "grep"};
  static const std::set<std::string> shell = {"bash", "powershell", "bashoutput", "killbash",
                                              "killshell"};
  static const std::set<std::string> edit = {"edit", "multiedit", "write", "notebookedit"};
  if (read.count(name) != 0) return Kind::Read;
  if (shell.count(name) != 0) return Kind::Shell;
  if (edit.count(name) != 0) return Kind::Edit;
  if (name == "task" || name == "agent") return Kind::Agents;
  return Kind::Other;
}

}  // namespace

CodexAgentLimits CodexAgentLimitsFor(std::string_view source) {
  const std::vector<std::string> tools = agentmodel::FrontmatterList(source, "tools");
  const std::vector<std::string> denied = agentmodel::FrontmatterList(source, "disallowedTools");
  CodexAgentLimits out;
  out.Limited = !tools.empty() || !denied.empty();
  if (!out.Limited) return out;
  std::set<Kind> listed, refused;
  for (const std::string& t : tools) listed.insert(KindOf(t));
  for (const std::string& t : denied) refused.insert(KindOf(t));
  auto allowed = [&](Kind k) {
    return (tools.empty() || listed.count(k) != 0) && refused.count(k) == 0;
  };
  out.NoShell = !allowed(Kind::Read) && !allowed(Kind::Shell);
  if (!allowed(Kind::Edit))
    out.NotHeld.push_back(
        "file edits (Codex gives every agent apply_patch and its session's sandbox, and does not "
        "apply a role file's sandbox_mode)");
  // (A list that grants the shell but not Read holds as much as it does in
  // Claude Code, where the shell reads files too.)
  if (!allowed(Kind::Shell) && !out.NoShell)
    out.NotHeld.push_back("the shell (Codex reads and searches files only through it)");
  if (!allowed(Kind::Agents))
    out.NotHeld.push_back("sub-agents (Codex gives every agent spawn_agent)");
  // A list that names some MCP tools still leaves out the others; Codex
  // gives an agent every tool of its session's MCP servers.
  if (!tools.empty() || refused.count(Kind::Mcp) != 0)
    out.NotHeld.push_back("MCP tools (Codex gives every agent its session's MCP servers)");
  return out;
}

std::string CodexAgentLimitTables(const CodexAgentLimits& limits) {
  if (!limits.NoShell) return {};
  return "\n[features]\nshell_tool = false\n";
}

std::string CodexAgentLimitsWarning(const std::string& agent, const CodexAgentLimits& limits) {
  if (limits.NotHeld.empty()) return {};
  return fmt::format(
      "codex: agent {} runs with tools its list leaves out; Codex will not hold these limits: {}",
      strutil::Quote(agent), strutil::Join(limits.NotHeld, "; "));
}

}  // namespace zv::codex
