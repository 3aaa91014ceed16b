#include "adapters/dsh/roots.h"

#include "adapters/writefamily/roots.h"
#include "base/pathx/pathx.h"

namespace zv::dsh {
namespace {

const writefamily::HomeLayout& layout() {
  static const writefamily::HomeLayout l{kTarget, "DSH_HOME", ".dsh"};
  return l;
}

}  // namespace

Result<std::string> GlobalRoot() { return writefamily::GlobalRoot(layout()); }

Result<std::string> ProjectNativeRoot(const std::string& project_dir) {
  return writefamily::ProjectNativeRoot(layout(), project_dir);
}

Result<std::string> GlobalSkillsRoot() { return writefamily::GlobalSkillsRoot(layout()); }

Result<std::string> ProjectSkillsRoot(const std::string& project_dir) {
  return writefamily::ProjectSkillsRoot(layout(), project_dir);
}

Result<std::vector<std::string>> GlobalMutationPaths() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return root.error();
  return std::vector<std::string>{pathx::Join({*root, "skills"}), pathx::Join({*root, "AGENTS.md"})};
}

Result<std::vector<std::string>> GlobalMutationAnchors() {
  return writefamily::GlobalMutationAnchors(layout());
}

Result<std::vector<std::string>> ProjectMutationPaths(const std::string& project_dir) {
  Result<std::string> skills = ProjectSkillsRoot(project_dir);
  if (!skills.ok()) return skills.error();
  return std::vector<std::string>{*skills};
}

Result<std::vector<std::string>> ProjectMutationAnchors(const std::string& project_dir) {
  return writefamily::ProjectMutationAnchors(layout(), project_dir);
}

std::string GlobalAgentsMDPath() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return {};
  return pathx::Join({*root, "AGENTS.md"});
}

std::string GlobalRootOrFallback() { return writefamily::GlobalRootOrFallback(layout()); }

}  // namespace zv::dsh
