#include "adapters/agy/behaviour.h"

#include "adapters/agy/emitter.h"
#include "adapters/agy/uninstallplan.h"

namespace zv::agy {

namespace {

// Its configuration and CLI skills roots; a project has none of its own.
Result<std::vector<std::string>> SkillsRoots(const std::string& project) {
  if (!project.empty()) return std::vector<std::string>{};
  return GlobalSkillsRoots();
}

}  // namespace

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.uninstall_augmenter = PlanUninstall;
  b.skills_roots = SkillsRoots;
  return b;
}

}  // namespace zv::agy
