// Where OpenCode keeps its configuration, and the OpenCode installable's
// kit content targets.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/contracts.h"
#include "base/errors/result.h"
#include "install/kitinstall/uninstall.h"

namespace zv::opencode {

// OpenCode's configuration root, resolved anew on every call:
// ZOLVANE_OPENCODE_HOME, else $XDG_CONFIG_HOME/opencode when that is
// absolute, else <home>/.config/opencode; made absolute and clean.
Result<std::string> ResolveGlobalRoot();

// <root>/skills.
Result<std::string> GlobalSkillsRoot();
// <project>/.opencode/skills, cleaned.
std::string ProjectSkillsRoot(const std::string& project);

// The uninstall's view of the OpenCode installable.
class Installable : public kitinstall::Installable {
 public:
  std::string ID() const override { return "opencode"; }
  // "skill" at <root>/skills, then "agents_md" at <root>/AGENTS.md; the
  // literal ~/.config/opencode stands for the root when it cannot be found.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;

  // "skills_dir", "agents_dir", "commands_dir" and "agents_md" under the
  // root (or ~/.config/opencode).
  std::vector<framework::TargetPath> InstallTargets() const;
  // The skills (safe names only) as <skills path>/<name>/SKILL.md and the
  // rules text as an appended AGENTS.md section, at the last "opencode"
  // rows of those kinds.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const;
  // Streaming, tools and vision; OpenCode's tool names; R/opencode.json.
  framework::Capabilities Capabilities() const;
};

// <root>/plugins when it is missing or a real folder; "" when a file or a
// link stands there.
Result<std::string> GlobalPluginsDir();

}  // namespace zv::opencode
