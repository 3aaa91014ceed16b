#include "adapters/grok/roots.h"

#include <cstdlib>

#include "adapters/adapter/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::grok {
namespace {

std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return std::string(strutil::TrimSpace(v != nullptr ? v : ""));
}

}  // namespace

Result<std::string> GlobalRoot() {
  std::string root = trimmedEnv("GROK_HOME");
  if (root.empty()) {
    std::string home = trimmedEnv("HOME");
    if (home.empty())
      return Errorf("grok: resolve user home: {}", Error::New("$HOME is not defined"));
    root = pathx::Join({home, ".grok"});
  }
  Result<std::string> abs = adapter::AbsPath(root);
  if (!abs.ok()) return Errorf("grok: resolve GROK_HOME: {}", abs.error());
  return pathx::Clean(*abs);
}

Result<std::string> ProjectNativeRoot(const std::string& project_dir) {
  if (strutil::TrimSpace(project_dir).empty())
    return Error::New("grok: project directory is required");
  Result<std::string> abs = adapter::AbsPath(project_dir);
  if (!abs.ok()) return Errorf("grok: resolve project directory: {}", abs.error());
  return pathx::Join({pathx::Clean(*abs), ".grok"});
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

namespace {

std::vector<std::string> contentFolders(const std::string& root) {
  std::vector<std::string> out;
  for (const char* dir : {"rules", "skills", "agents", "hooks"})
    out.push_back(pathx::Join({root, dir}));
  return out;
}

}  // namespace

Result<std::vector<std::string>> GlobalMutationPaths() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return root.error();
  return contentFolders(*root);
}

Result<std::vector<std::string>> GlobalMutationAnchors() {
  Result<std::string> root = GlobalRoot();
  if (!root.ok()) return root.error();
  std::string anchor = pathx::Dir(*root);
  if (!pathx::IsWithin(anchor, *root)) return Error::New("grok: invalid global mutation anchor");
  return std::vector<std::string>{anchor};
}

Result<std::vector<std::string>> ProjectMutationPaths(const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(project_dir);
  if (!root.ok()) return root.error();
  return contentFolders(*root);
}

Result<std::vector<std::string>> ProjectMutationAnchors(const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(project_dir);
  if (!root.ok()) return root.error();
  return std::vector<std::string>{pathx::Dir(*root)};
}

std::string GlobalRootOrFallback() {
  Result<std::string> root = GlobalRoot();
  if (root.ok()) return *root;
  return pathx::Join({"~", ".grok"});
}

}  // namespace zv::grok
