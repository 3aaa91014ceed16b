// Where OpenCode keeps its configuration, and the OpenCode installable's
// kit content targets.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "runtime/kitinstall/uninstall.h"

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
};

}  // namespace zv::opencode
