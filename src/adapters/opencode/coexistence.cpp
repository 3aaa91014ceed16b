/*
 * Warns when a project already holds some of the kit's skills in another folder that OpenCode
 * loads too; it looks at folders and builds messages but changes nothing.
 */
#include "adapters/opencode/coexistence.h"

#include <algorithm>

#include "base/pathx/pathx.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::opencode {

std::vector<std::string> InstallCoexistenceWarnings(bool global, const std::string& base_dir,
                                                    const std::vector<std::string>& skills) {
  // The two folders below are looked up inside a project, so a global install has nothing to
  // compare.
  if (global) return {};
  const std::string project = framework::CoexistenceProjectDir(base_dir);
  if (project.empty()) return {};
  std::vector<std::string> out;
  for (const char* rel : {".claude/skills", ".agents/skills"}) {
    const std::string root = pathx::Join({project, rel});
    // One matching skill is enough, so a folder gives at most one warning however many names it
    // shares.
    if (framework::AnySkillPresentIn(root, skills)) {
      out.push_back("OpenCode also loads project skills from " + root +
                    "; skills with the same name as .opencode/skills copies are offered twice "
                    "in OpenCode sessions");
    }
  }
  return out;
}

framework::CoexistenceWarnings CoexistenceWarnings(const framework::CoexistenceRun& run) {
  framework::CoexistenceWarnings out;
  // A run that does not target OpenCode returns an empty result without looking at any folder.
  if (std::find(run.targets.begin(), run.targets.end(), runtimeinfo::kOpenCode) !=
      run.targets.end())
    out.own = InstallCoexistenceWarnings(run.global, run.base_dir, run.skills);
  return out;
}

}  // namespace zv::opencode
