#include "adapters/grok/roots.h"

#include "adapters/writefamily/roots.h"
#include "base/pathx/pathx.h"

namespace zv::grok {
namespace {

const writefamily::HomeLayout& layout() {
  static const writefamily::HomeLayout l{kTarget, "GROK_HOME", ".grok"};
  return l;
}

std::vector<std::string> contentFolders(const std::string& root) {
  std::vector<std::string> out;
  for (const char* dir : {"rules", "skills", "agents", "hooks"})
    out.push_back(pathx::Join({root, dir}));
  return out;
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
  return contentFolders(*root);
}

Result<std::vector<std::string>> GlobalMutationAnchors() {
  return writefamily::GlobalMutationAnchors(layout());
}

Result<std::vector<std::string>> ProjectMutationPaths(const std::string& project_dir) {
  Result<std::string> root = ProjectNativeRoot(project_dir);
  if (!root.ok()) return root.error();
  return contentFolders(*root);
}

Result<std::vector<std::string>> ProjectMutationAnchors(const std::string& project_dir) {
  return writefamily::ProjectMutationAnchors(layout(), project_dir);
}

std::string GlobalRootOrFallback() { return writefamily::GlobalRootOrFallback(layout()); }

}  // namespace zv::grok
