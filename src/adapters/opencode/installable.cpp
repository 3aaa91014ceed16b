#include "adapters/opencode/installable.h"

#include <cstdlib>

#include "adapters/adapter/abspath.h"
#include "adapters/claude_code/context.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {
namespace {

std::string trimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(strutil::TrimSpace(v));
}

}  // namespace

Result<std::string> ResolveGlobalRoot() {
  std::string root = trimmedEnv("ZOLVANE_OPENCODE_HOME");
  if (root.empty()) {
    const std::string xdg = trimmedEnv("XDG_CONFIG_HOME");
    if (!xdg.empty() && pathx::IsAbs(xdg)) {
      root = pathx::Join({xdg, "opencode"});
    } else {
      auto home = claude_code::UserHome();
      if (!home.ok()) return Errorf("opencode: resolve user home: {}", home.error());
      root = pathx::Join({*home, ".config", "opencode"});
    }
  }
  auto abs = adapter::AbsPath(root);
  if (!abs.ok()) return Errorf("opencode: resolve OpenCode config root: {}", abs.error());
  return pathx::Clean(*abs);
}

Result<std::string> GlobalSkillsRoot() {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  return pathx::Join({*root, "skills"});
}

std::string ProjectSkillsRoot(const std::string& project) {
  return pathx::Join({pathx::Clean(project), ".opencode", "skills"});
}

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  auto root = ResolveGlobalRoot();
  const std::string r = root.ok() ? *root : std::string("~/.config/opencode");
  return {
      {"opencode", "skill", r + "/skills"},
      {"opencode", "agents_md", r + "/AGENTS.md"},
  };
}

}  // namespace zv::opencode
