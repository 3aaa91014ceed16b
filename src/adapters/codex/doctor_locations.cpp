/*
 * Picks each location from an ordered row of sources and returns the first that is not empty,
 * without checking that the path exists. An error arises only when the row runs down to the user
 * home and that cannot be found.
 */
#include "adapters/codex/doctor_locations.h"

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"

namespace zv::codex {

Result<std::string> DoctorConfigPath(const std::string& config_path) {
  if (!config_path.empty()) return config_path;
  ZV_ASSIGN_OR_RETURN(std::string home, DoctorCodexHome(""));
  return pathx::Join({home, "config.toml"});
}

Result<std::string> DoctorSkillsRoot(const std::string& skills_root) {
  if (!skills_root.empty()) return skills_root;
  if (std::string dir = env::Get("CODEX_SKILLS_DIR"); !dir.empty()) return dir;
  ZV_ASSIGN_OR_RETURN(std::string home, DoctorCodexHome(""));
  return pathx::Join({home, "skills"});
}

Result<std::string> DoctorCodexHome(const std::string& codex_home) {
  if (!codex_home.empty()) return codex_home;
  if (std::string home = env::CodexHomeOverride(); !home.empty()) return home;
  ZV_ASSIGN_OR_RETURN(std::string user, framework::UserHome());
  return pathx::Join({user, ".codex"});
}

// With no codex_home, a config path of /x/config.toml makes /x the home, which keeps the other
// files looked up beside that config.
Result<std::string> DoctorHomeWithConfigFallback(const std::string& codex_home,
                                                 const std::string& config_path) {
  if (!codex_home.empty()) return codex_home;
  if (!config_path.empty()) return pathx::Dir(config_path);
  return DoctorCodexHome("");
}

std::string DoctorProjectDir(const std::string& project_dir) {
  std::string project(strutil::TrimSpace(project_dir));
  // A value of blanks alone is empty after trimming and so also means the working folder.
  if (project.empty()) {
    if (auto wd = pathx::Abs("."); wd.ok()) project = *wd;
  }
  return project;
}

}  // namespace zv::codex
