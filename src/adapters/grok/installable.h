// What the setup path and the uninstall by install manifest need of the
// Grok Build adapter: the folders it installs into and
// where kit content goes in the user-wide root.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/contracts.h"
#include "adapters/grok/roots.h"
#include "install/kitinstall/uninstall.h"

namespace zv::grok {

class Installable : public kitinstall::Installable {
 public:
  std::string ID() const override { return kTarget; }
  // "skill" at <root>/skills; the literal ~/.grok stands for the root when
  // it cannot be resolved.
  std::vector<kitinstall::ContentPath> KitContentTargets() const override;

  // "rules_dir", "skills_dir", "agents_dir" and "hooks_dir" of the root (or
  // the literal ~/.grok), in that order.
  std::vector<framework::TargetPath> InstallTargets() const;
  // The skills with safe names as <skill target>/<name>/SKILL.md, their
  // content unchanged, at the first "grok" "skill" target. Rules, MCP
  // servers and plugins have no home here.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const;
};

}  // namespace zv::grok
