/*
 * Answers the coexistence questions from the disk and the runtime table, and writes nothing. An
 * empty string stands for "no such folder", so the result of CoexistenceProjectDir can go straight
 * into ProjectOverlappingAgentsSkillsRoot, which hands "" back. File system errors are not
 * reported: they turn into "" or false.
 */
#include "adapters/framework/coexistence.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "adapters/framework/skills.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {
namespace {

namespace fs = std::filesystem;

bool SkillPresentIn(const std::string& root, const std::string& skill) {
  const std::string dir = PortableSkillDirName(skill);
  // Without this a blank name would test for a SKILL.md lying directly in root.
  if (dir.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(pathx::Join({root, dir, "SKILL.md"})), ec);
}

}  // namespace

std::string PortableSkillDirName(std::string_view skill) {
  const std::string name = CanonicalSkillName(strutil::TrimSpace(skill));
  if (name.empty()) return "";
  // A canonical "zv-plan" stays as it is, while "plan" becomes "zv-plan".
  if (name.rfind("zv-", 0) == 0) return name;
  return "zv-" + name;
}

bool IsCoexistenceUserHome(const std::string& path) {
  std::string home = env::UserHome();
  if (home.empty()) home = env::Get("USERPROFILE");
  if (strutil::TrimSpace(home).empty()) return false;
  std::error_code ec;
  // Compares the folders themselves, so a symlink to the home matches; a path that does not exist
  // gives false.
  const bool same = fs::equivalent(fs::path(home), fs::path(path), ec);
  return !ec && same;
}

std::string CoexistenceProjectDir(const std::string& base_dir) {
  std::string dir(strutil::TrimSpace(base_dir));
  std::error_code ec;
  if (dir.empty()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return "";
    dir = cwd.string();
  }
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) return "";
  const std::string cleaned = pathx::Clean(abs.string());
  // Checked last, so that a blank base_dir with the home as working folder is caught too.
  if (IsCoexistenceUserHome(cleaned)) return "";
  return cleaned;
}

bool AnySkillPresentIn(const std::string& root, const std::vector<std::string>& skills) {
  return std::any_of(skills.begin(), skills.end(),
                     [&](const std::string& s) { return SkillPresentIn(root, s); });
}

std::string ProjectOverlappingAgentsSkillsRoot(const std::string& project,
                                               const std::vector<std::string>& skills) {
  if (strutil::TrimSpace(project).empty()) return "";
  const std::string root = pathx::Join({project, ".agents", "skills"});
  return AnySkillPresentIn(root, skills) ? root : "";
}

bool WritesSharedAgentsRoot(const std::vector<std::string>& targets) {
  for (const std::string& t : targets) {
    const runtimeinfo::Descriptor* d = runtimeinfo::Find(t);
    // An id without a descriptor counts as not writing there.
    if (d == nullptr) continue;
    for (std::string_view s : d->project_surfaces)
      if (s == ".agents") return true;
  }
  return false;
}

}  // namespace zv::framework
