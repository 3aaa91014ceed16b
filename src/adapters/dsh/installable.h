// What the setup path and the uninstall by install manifest need of the DSH
// adapter: the one folder it installs into and where kit
// skills go in the user-wide root.
#pragma once

#include <string>
#include <vector>

#include "adapters/dsh/roots.h"
#include "adapters/framework/contracts.h"
#include "install/kitinstall/uninstall.h"

namespace zv::dsh {

class Installable : public kitinstall::Installable {
 public:
  std::string ID() const override { return kTarget; }
  // "skill" at <root>/skills; the literal ~/.dsh stands for the root when
  // it cannot be resolved.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;

  // "skills_dir" at <root>/skills (or below the literal ~/.dsh).
  std::vector<framework::TargetPath> InstallTargets() const;
  // Each kebab-case skill as <skill target>/<name>/SKILL.md with its front
  // matter in DSH's form, at the first "dsh" "skill" target; any other name
  // is skipped with a line on standard error. Rules, MCP servers and
  // plugins are not mapped.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const;
};

}  // namespace zv::dsh
