// Claude Code's setup writer: the setup flow's settings.json, the install
// targets the dashboard lists, and simple kit content (skills and a rules
// block in AGENTS.md) mapped to writes. It never writes by itself: every
// operation returns the writes for the caller to perform. It always works
// under <user home>/.claude, whatever ZOLVANE_CLAUDE_HOME says.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/agentadapter.h"
#include "adapters/framework/contracts.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"

namespace zv::claude_code {

// The setup answer that carries an Anthropic API key, and the variable
// Claude Code reads the key from instead.
inline constexpr std::string_view kAnthropicAPIKeyAnswer = "anthropic_api_key";
inline constexpr std::string_view kAnthropicAPIKeyVariable = "ANTHROPIC_API_KEY";

class ClaudeInstallable : public Adapter, public virtual framework::Installable {
 public:
  // Warnings and notices go to `notices`; standard error when null.
  explicit ClaudeInstallable(io::Writer* notices = nullptr) : notices_(notices) {}

  // One write of <user home>/.claude/settings.json (mode 0600): the existing
  // members as read, sorted, two-space indented, numbers as written. An API
  // key among the answers is not stored: settings.json would hold it in the
  // clear, so the key is left to ANTHROPIC_API_KEY and a notice says so.
  Result<std::vector<framework::Write>> BuildConfig(
      const std::map<std::string, json::Value>& answers) const override;
  // {"claude-code", "config", "~/.claude/settings.json"} (a display path).
  std::vector<framework::TargetPath> InstallTargets() const override;
  // Skills into <user home>/.claude/skills, rules into
  // <user home>/.claude/AGENTS.md; none without a home.
  std::vector<framework::ContentPath> KitContentTargets() const override;
  // A SKILL.md per skill with content (0644) and the AGENTS.md block
  // appended (0644). A skill whose name would leave the skills folder is
  // skipped with a warning. MCP servers and plugins are not mapped.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const override;

 private:
  io::Writer& Notices() const;
  io::Writer* notices_;
};

// <user home>/.claude/settings.json, or "resolve home dir: <cause>".
Result<std::string> ResolveClaudeSettingsPath();

// rel joined to base after cleaning; "path traversal detected in %q" (rel as
// given) when the cleaned path begins with "..".
Result<std::string> ResolveSkillPath(std::string_view base, std::string_view rel);

// The block appended to AGENTS.md: a blank line, the begin line, the content
// without its trailing newlines, the end line. The kit uninstall strips
// exactly this block (its markers are the uninstall's).
std::string BuildClaudeAgentsMDSection(std::string_view content);

}  // namespace zv::claude_code
