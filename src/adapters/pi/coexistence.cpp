/*
 * Builds the warnings a kit install reports when Pi could load the same kit from more than one
 * place. CoexistenceWarnings is the entry point: with Pi among the run's targets it fills own, and
 * otherwise, for a project run that writes the shared agents root without Pi, it fills shadowed.
 * Both paths rest on two marker probes, one for the project's extension folder and one for the
 * active profile's. No state is kept between calls.
 */
#include "adapters/pi/coexistence.h"

#include <algorithm>

#include "adapters/framework/installmarker.h"
#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::pi {
namespace {

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string ExtensionName(const std::string& kit) { return std::string(kExtensionPrefix) + kit; }

const std::string kPiId(runtimeinfo::kPi);

}  // namespace

bool ProjectMarkerExists(const std::string& project, const std::string& kit) {
  // A blank kit would leave only the bare prefix as the folder name, so the probe would test a
  // folder that belongs to no kit.
  if (strutil::TrimSpace(project).empty() || strutil::TrimSpace(kit).empty()) return false;
  return framework::HasRefreshInstallMarker(
      pathx::Join({project, ".pi", "extensions", ExtensionName(kit)}), kPiId);
}

bool GlobalMarkerExists(const std::string& kit) {
  if (strutil::TrimSpace(kit).empty()) return false;
  auto profile = ActiveCodingAgentDir();
  // A profile that cannot be resolved counts as having no marker, so the caller loses a warning
  // instead of failing.
  if (!profile.ok()) return false;
  return framework::HasRefreshInstallMarker(
      pathx::Join({profile.value(), "extensions", ExtensionName(kit)}), kPiId);
}

std::vector<std::string> InstallCoexistenceWarnings(const std::string& kit, bool global,
                                                    const std::string& base_dir,
                                                    const std::vector<std::string>& skills) {
  std::vector<std::string> out;
  const std::string project = framework::CoexistenceProjectDir(base_dir);
  // A global run is compared with the project's copy only; the shared root check further down is
  // reached by project runs alone.
  if (global) {
    if (ProjectMarkerExists(project, kit)) {
      out.push_back("the same kit is also installed in the Pi project at " + project +
                    "; project and global skills/rules/agents may both load there");
    }
    return out;
  }
  if (GlobalMarkerExists(kit)) {
    out.push_back(
        "the same kit is also installed in the active Pi coding-agent profile; project and "
        "global skills/rules/agents may both load");
  }
  // An empty root means no overlap to report. This check is independent of the profile check
  // above, so one project run can return both warnings.
  const std::string root = framework::ProjectOverlappingAgentsSkillsRoot(project, skills);
  if (!root.empty()) {
    out.push_back("Pi project skills in .pi/skills shadow the Codex copies of the same name in " +
                  root + " when Pi runs in this trusted project; Pi uses its own copy");
  }
  return out;
}

bool SharedRootShadowApplies(bool global, const std::vector<std::string>& targets,
                             const std::vector<std::string>& companions) {
  // Pi in either list ends the case. As a target it is handled by the install warnings instead.
  return !global && framework::WritesSharedAgentsRoot(targets) && !Has(targets, kPiId) &&
         !Has(companions, kPiId);
}

std::vector<std::string> SharedRootShadowWarnings(const std::string& kit,
                                                  const std::string& base_dir,
                                                  const std::vector<std::string>& skills) {
  // Pi reads the project's shared root whatever it holds, so the skill
  // files themselves are not looked at.
  if (skills.empty()) return {};
  const std::string project = framework::CoexistenceProjectDir(base_dir);
  // Only a kit that is in the profile and not in the project gets the warning. With a project
  // marker Pi has its own copy there, so the shared root does not decide which one it uses.
  if (project.empty() || !GlobalMarkerExists(kit) || ProjectMarkerExists(project, kit)) return {};
  return {"the same kit is installed in the global Pi profile, and Pi loads " +
          pathx::Join({project, ".agents", "skills"}) +
          " before that profile, so Pi uses these Codex copies of the kit's skills when it runs "
          "in this trusted project; to keep Pi's own copies here, run `zv kit init " +
          kit +
          " --target pi` in this project, which also adds the kit's Pi hooks, rules and agents "
          "there"};
}

framework::CoexistenceWarnings CoexistenceWarnings(const framework::CoexistenceRun& run) {
  framework::CoexistenceWarnings out;
  // The install case is tested first, so at most one of the two lists is filled.
  if (Has(run.targets, kPiId))
    out.own = InstallCoexistenceWarnings(run.kit, run.global, run.base_dir, run.skills);
  else if (SharedRootShadowApplies(run.global, run.targets, run.companions))
    out.shadowed = SharedRootShadowWarnings(run.kit, run.base_dir, run.skills);
  return out;
}

}  // namespace zv::pi
