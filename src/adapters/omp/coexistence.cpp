/*
 * Builds the warning that OMP's project skills hide same-named copies in a shared skills folder.
 * The run-level function calls the install-level one when OMP is among the targets.
 */
#include "adapters/omp/coexistence.h"

#include <algorithm>

#include "platform/runtimeinfo/ids.h"

namespace zv::omp {

std::vector<std::string> InstallCoexistenceWarnings(bool global, const std::string& base_dir,
                                                    const std::vector<std::string>& skills) {
  // The overlap concerns project folders, so a user-wide install has nothing to report.
  if (global) return {};
  const std::string root = framework::ProjectOverlappingAgentsSkillsRoot(
      framework::CoexistenceProjectDir(base_dir), skills);
  // An empty root means no overlap was found for these skills.
  if (root.empty()) return {};
  return {"OMP project skills in .omp/skills shadow the Codex copies of the same name in " + root +
          " when OMP runs in this project; OMP uses its own copy"};
}

framework::CoexistenceWarnings CoexistenceWarnings(const framework::CoexistenceRun& run) {
  framework::CoexistenceWarnings out;
  if (std::find(run.targets.begin(), run.targets.end(), runtimeinfo::kOmp) != run.targets.end())
    out.own = InstallCoexistenceWarnings(run.global, run.base_dir, run.skills);
  return out;
}

}  // namespace zv::omp
