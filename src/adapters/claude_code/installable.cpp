/*
 * Works out which files an install should put under the user's .claude directory and returns them
 * as a list of writes, without changing the files itself. BuildConfig handles settings.json, while
 * MapKitContent turns skills and the AGENTS.md text into writes. MapKitContent finds its
 * destinations by the kind strings that KitContentTargets uses, so the two must keep the same
 * spelling.
 */
#include "adapters/claude_code/installable.h"

#include <fmt/format.h>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/hookidentity.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/kitinstall/uninstall.h"

namespace zv::claude_code {

Result<std::string> ResolveClaudeSettingsPath() {
  Result<std::string> home = framework::UserHome();
  if (!home.ok()) return Errorf("resolve home dir: {}", home.error());
  return pathx::Join({*home, ".claude", "settings.json"});
}

// Cleaning comes before the test so that inner steps are folded first: "a/../b" becomes "b" and
// passes, while "a/../../b" becomes "../b" and is refused.
Result<std::string> ResolveSkillPath(std::string_view base, std::string_view rel) {
  std::string cleaned = pathx::Clean(rel);
  if (strutil::HasPrefix(cleaned, ".."))
    return Error::New(fmt::format("path traversal detected in {}", strutil::Quote(rel)));
  return pathx::Join({base, cleaned});
}

// All trailing newlines are dropped and one is put back, so "x" and "x\n\n" give the same section
// and the end marker stays on its own line. The leading newline sets the section off from text
// before it.
std::string BuildClaudeAgentsMDSection(std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  std::string out = "\n";
  out += kitinstall::kBeginMarker;
  out += "\n";
  out += content;
  out += "\n";
  out += kitinstall::kEndMarker;
  out += "\n";
  return out;
}

io::Writer& ClaudeInstallable::Notices() const { return notices_ ? *notices_ : io::Stderr(); }

// The settings come wholly from the existing file; the answers only decide whether the notice
// about the key is printed.
Result<std::vector<framework::Write>> ClaudeInstallable::BuildConfig(
    const std::map<std::string, json::Value>& answers) const {
  Result<std::string> path = ResolveClaudeSettingsPath();
  if (!path.ok()) return Errorf("claude-code install: resolve settings path: {}", path.error());
  Result<SettingsObject> settings = LoadClaudeSettingsRaw(*path);
  if (!settings.ok())
    return Errorf("claude-code install: load existing settings: {}", settings.error());

  // An API key would sit in settings.json in the clear; Claude Code reads
  // the same key from its environment, so it is left there.
  if (auto it = answers.find(std::string(kAnthropicAPIKeyAnswer));
      it != answers.end() && it->second.is_string() && !it->second.as_string().empty()) {
    (void)Notices().Write(fmt::format(
        "[!] claude-code install: the Anthropic API key was not written to {}, which would hold "
        "it in the clear; set {} in the environment Claude Code runs in instead\n",
        *path, kAnthropicAPIKeyVariable));
  }

  // The whole loaded document is encoded again, so these options also shape how the user's own
  // values are written.
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.keep_invalid_utf8 = true;
  opts.escape_html = true;
  opts.escape_line_separators = true;
  opts.trailing_newline = true;
  std::string bytes = json::Encode(SortedMembers(json::Value(std::move(settings).value())), opts);
  // Mode 0600 leaves the settings readable by their owner alone, unlike the 0644 used for kit
  // content.
  return std::vector<framework::Write>{{*path, std::move(bytes), 0600, false}};
}

std::vector<framework::TargetPath> ClaudeInstallable::InstallTargets() const {
  return {{std::string(kTarget), "config", "~/.claude/settings.json"}};
}

std::vector<framework::ContentPath> ClaudeInstallable::KitContentTargets() const {
  Result<std::string> home = framework::UserHome();
  // Without a home directory the list is empty, and MapKitContent then produces no writes instead
  // of failing.
  if (!home.ok() || home->empty()) return {};
  return {
      {std::string(kTarget), "skill", pathx::Join({*home, ".claude", "skills"})},
      {std::string(kTarget), "agents_md", pathx::Join({*home, ".claude", "AGENTS.md"})},
  };
}

std::vector<framework::Write> ClaudeInstallable::MapKitContent(
    const framework::KitContent& content,
    const std::vector<framework::ContentPath>& targets) const {
  std::map<std::string, std::string> by_kind;
  // If two targets share a kind, the later one wins.
  for (const framework::ContentPath& t : targets) by_kind[t.Kind] = t.Path;

  std::vector<framework::Write> writes;
  if (auto skills = by_kind.find("skill"); skills != by_kind.end()) {
    for (const framework::KitSkill& skill : content.Skills) {
      if (skill.Content.empty()) continue;
      Result<std::string> path = ResolveSkillPath(skills->second, skill.Name + "/SKILL.md");
      // A refused path drops only this skill, with a notice; the remaining skills and the
      // AGENTS.md section are still mapped.
      if (!path.ok()) {
        (void)Notices().Write(fmt::format("[!] claude-code kit-content: skip skill {}: {}\n",
                                          strutil::Quote(skill.Name), path.error().Message()));
        continue;
      }
      writes.push_back({*path, skill.Content, 0644, false});
    }
  }
  if (auto agents = by_kind.find("agents_md");
      agents != by_kind.end() && !content.AgentsMDContent.empty()) {
    writes.push_back({agents->second, BuildClaudeAgentsMDSection(content.AgentsMDContent), 0644,
                      true});
  }
  return writes;
}

}  // namespace zv::claude_code
