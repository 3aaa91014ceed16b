/*
 * Works out the folder of a kit's Pi hook extension, in the global profile or in a project, and
 * tests the project one for an install marker. Both folders are named by the same prefix followed
 * by the kit name.
 */
#include "adapters/pi/detection.h"

#include "adapters/framework/installmarker.h"
#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::pi {

Result<std::string> GlobalProfileDir() {
  std::string d = env::Get(runtimeinfo::Find(runtimeinfo::kPi)->home_env);
  // A set variable is returned as it stands, without being cleaned or made absolute.
  if (!d.empty()) return d;
  std::string home = env::UserHome();
  // On Windows the home directory is normally in this variable. If it is empty too, the function
  // fails instead of building a path without a home.
  if (home.empty()) home = env::Get("USERPROFILE");
  if (home.empty()) {
    return Errorf("install_path: cannot determine home directory: {}",
                  Error::New("$HOME is not defined"));
  }
  return pathx::Join({home, ".pi", "agent"});
}

Result<std::string> GlobalInstallDir(const std::string& kit) {
  auto profile = GlobalProfileDir();
  if (!profile.ok()) return profile.error();
  return pathx::Join({*profile, "extensions", std::string(kExtensionPrefix) + kit});
}

std::string ProjectLifecycleFolder(const std::string& project, const std::string& kit) {
  return pathx::Join({project, ".pi", "extensions", std::string(kExtensionPrefix) + kit});
}

bool ProjectInstallEvidence(const std::string& project, const std::string& kit) {
  return framework::HasRefreshInstallMarker(ProjectLifecycleFolder(project, kit),
                                            std::string(runtimeinfo::kPi));
}

}  // namespace zv::pi
