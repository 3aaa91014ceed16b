#include "adapters/codex/agentlimits.h"

#include <fmt/format.h>

#include <set>

#include "base/strutil/strutil.h"

namespace zv::codex {
namespace {

// The front matter's lines, without the fences; none without front matter.
std::vector<std::string> FrontmatterLines(std::string_view text) {
  if (strutil::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines = strutil::Split(text, "\n");
  for (std::string& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  if (lines.empty() || strutil::TrimSpace(lines[0]) != "---") return {};
  std::vector<std::string> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (strutil::TrimSpace(lines[i]) == "---") return out;
    out.push_back(lines[i]);
  }
  return {};
}

std::string_view Unquoted(std::string_view s) {
  s = strutil::TrimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return strutil::TrimSpace(s);
}

// A list key's names: inline ("a, b" or "[a, b]") or a block list below it.
std::vector<std::string> ListOf(const std::vector<std::string>& lines, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!strutil::HasPrefix(lines[i], prefix)) continue;
    std::string_view v = strutil::TrimSpace(std::string_view(lines[i]).substr(prefix.size()));
    if (strutil::HasPrefix(v, "[")) v.remove_prefix(1);
    if (strutil::HasSuffix(v, "]")) v.remove_suffix(1);
    if (!strutil::TrimSpace(v).empty()) {
      for (const std::string& part : strutil::Split(v, ","))
        if (std::string_view n = Unquoted(part); !n.empty()) out.emplace_back(n);
      return out;
    }
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view t = strutil::TrimSpace(lines[j]);
      const bool item = strutil::HasPrefix(t, "-");
      if (lines[j].empty() || !(lines[j][0] == ' ' || lines[j][0] == '\t' || item)) break;
      if (item) t.remove_prefix(1);
      if (std::string_view n = Unquoted(t); !n.empty()) out.emplace_back(n);
    }
    return out;
  }
  return out;
}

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
  const std::vector<std::string> lines = FrontmatterLines(source);
  const std::vector<std::string> tools = ListOf(lines, "tools");
  const std::vector<std::string> denied = ListOf(lines, "disallowedTools");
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
