#include "adapters/dsh/installable.h"

#include <cstdio>

#include "adapters/dsh/frontmatter.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::dsh {

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  return {{kTarget, "skill", pathx::Join({writefamily::GlobalRootOrFallback(Layout()), "skills"})}};
}

std::vector<adapter::TargetPath> Installable::InstallTargets() const {
  return {{kTarget, "skills_dir",
           pathx::Join({writefamily::GlobalRootOrFallback(Layout()), "skills"})}};
}

std::vector<adapter::Write> Installable::MapKitContent(
    const adapter::KitContent& content, const std::vector<adapter::ContentPath>& targets) const {
  std::vector<adapter::Write> out;
  const adapter::ContentPath* skills = nullptr;
  for (const adapter::ContentPath& t : targets) {
    if (t.Adapter == kTarget && t.Kind == "skill") {
      skills = &t;
      break;
    }
  }
  if (skills == nullptr || skills->Path.empty()) return out;
  for (const adapter::KitSkill& sk : content.Skills) {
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
