// What the uninstall by install manifest needs of the OMP adapter: its id
// and where it puts kit content in the OMP profile folder.
#pragma once

#include <string>
#include <vector>

#include "runtime/kitinstall/uninstall.h"

namespace zv::omp {

class Installable : public kitinstall::Installable {
 public:
  // "omp".
  std::string ID() const override;
  // "skill" at <profile>/skills, then "agents_md" at <profile>/AGENTS.md;
  // the profile folder is ~/.omp/agent, unexpanded, when it cannot be
  // resolved.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;
};

}  // namespace zv::omp
