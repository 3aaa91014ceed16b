#include "adapters/dsh/installable.h"

#include <cstdio>

#include "adapters/dsh/frontmatter.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::dsh {

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  return {{kTarget, "skill", pathx::Join({writefamily::GlobalRootOrFallback(Layout()), "skills"})}};
}

std::vector<framework::TargetPath> Installable::InstallTargets() const {
  return {{kTarget, "skills_dir",
           pathx::Join({writefamily::GlobalRootOrFallback(Layout()), "skills"})}};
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
    if (!IsKebab(sk.Name)) {
      const std::string line =
          "[!] dsh kit-content: skip skill " + strutil::Quote(sk.Name) + ": name is not valid kebab\n";
      std::fputs(line.c_str(), stderr);
      continue;
    }
    out.push_back({pathx::Join({skills->Path, sk.Name, "SKILL.md"}),
                   NormalizeSkillFrontmatter(sk.Content), 0600, false});
  }
  return out;
}

}  // namespace zv::dsh
