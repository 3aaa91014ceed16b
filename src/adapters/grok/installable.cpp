#include "adapters/grok/installable.h"

#include "adapters/writefamily/exports.h"
#include "base/pathx/pathx.h"

namespace zv::grok {

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  return {{kTarget, "skill", pathx::Join({writefamily::GlobalRootOrFallback(Layout()), "skills"})}};
}

std::vector<framework::TargetPath> Installable::InstallTargets() const {
  const std::string root = writefamily::GlobalRootOrFallback(Layout());
  std::vector<framework::TargetPath> out;
  for (const char* kind : {"rules", "skills", "agents", "hooks"})
    out.push_back({kTarget, std::string(kind) + "_dir", pathx::Join({root, kind})});
  return out;
}

std::vector<framework::Write> Installable::MapKitContent(
    const framework::KitContent& content,
    const std::vector<framework::ContentPath>& targets) const {
  std::vector<framework::Write> out;
  const framework::ContentPath* skills = nullptr;
  for (const framework::ContentPath& t : targets) {
    if (t.Adapter == kTarget && t.Kind == "skill") {
      skills = &t;
      break;
    }
  }
  if (skills == nullptr || skills->Path.empty()) return out;
  for (const framework::KitSkill& sk : content.Skills) {
    if (!writefamily::SafeLeafName(sk.Name)) continue;
    out.push_back({pathx::Join({skills->Path, sk.Name, "SKILL.md"}), sk.Content, 0600, false});
  }
  return out;
}

}  // namespace zv::grok
