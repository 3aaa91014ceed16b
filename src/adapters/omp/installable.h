// What the setup path and the uninstall by install manifest need of the OMP
// adapter: its id and where it puts kit content in the OMP profile folder.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/contracts.h"
#include "install/kitinstall/uninstall.h"

namespace zv::omp {

class Installable : public kitinstall::Installable {
 public:
  // "omp".
  std::string ID() const override;
  // "skill" at <profile>/skills, then "agents_md" at <profile>/AGENTS.md;
  // the profile folder is ~/.omp/agent, unexpanded, when it cannot be
  // resolved.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;

  // "rules_dir", "skills_dir", "agents_dir" and "agents_md" in the profile
  // folder (or the unexpanded ~/.omp/agent).
  std::vector<framework::TargetPath> InstallTargets() const;
  // The skills with safe names as <skill path>/<name>/SKILL.md, then the
  // kit's marked AGENTS.md section appended at the agents_md path, each at
  // the last "omp" row of its kind.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const;
};

}  // namespace zv::omp
