#include "adapters/dsh/roots.h"

#include <cstdlib>

#include "adapters/adapter/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::dsh {
namespace {

std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return std::string(strutil::TrimSpace(v != nullptr ? v : ""));
}

}  // namespace

Result<std::string> GlobalRoot() {
  std::string root = trimmedEnv("DSH_HOME");
  if (root.empty()) {
    std::string home = trimmedEnv("HOME");
    if (home.empty())
      return Errorf("dsh: resolve user home: {}", Error::New("$HOME is not defined"));
    root = pathx::Join({home, ".dsh"});
  }
  Result<std::string> abs = adapter::AbsPath(root);
  if (!abs.ok()) return Errorf("dsh: resolve DSH_HOME: {}", abs.error());
  return pathx::Clean(*abs);
}

Result<std::string> ProjectNativeRoot(const std::string& project_dir) {
  if (strutil::TrimSpace(project_dir).empty())
    return Error::New("dsh: project directory is required");
  Result<std::string> abs = adapter::AbsPath(project_dir);
  if (!abs.ok()) return Errorf("dsh: resolve project directory: {}", abs.error());
  return pathx::Join({pathx::Clean(*abs), ".dsh"});
}

Result<std::string> GlobalSkillsRoot() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "skills"});
}

Result<std::string> ProjectSkillsRoot(const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(project_dir);
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "skills"});
}

Result<std::vector<std::string>> GlobalMutationPaths() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return root.error();
  return std::vector<std::string>{pathx::Join({*root, "skills"}), pathx::Join({*root, "AGENTS.md"})};
}

Result<std::vector<std::string>> GlobalMutationAnchors() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return root.error();
  std::string anchor = pathx::Dir(*root);
  if (!pathx::IsWithin(anchor, *root)) return Error::New("dsh: invalid global mutation anchor");
  return std::vector<std::string>{anchor};
}

Result<std::vector<std::string>> ProjectMutationPaths(const std::string& project_dir) {
  Result<std::string> skills = ProjectSkillsRoot(project_dir);
  if (!skills.ok()) return skills.error();
  return std::vector<std::string>{*skills};
}

Result<std::vector<std::string>> ProjectMutationAnchors(const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(project_dir);
  if (!root.ok()) return root.error();
  return std::vector<std::string>{pathx::Dir(*root)};
}

std::string GlobalAgentsMDPath() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return {};
  return pathx::Join({*root, "AGENTS.md"});
}

std::string GlobalRootOrFallback() {
  Result<std::string> root = GlobalRoot();
  if (root.ok()) return *root;
  return pathx::Join({"~", ".dsh"});
}

}  // namespace zv::dsh
