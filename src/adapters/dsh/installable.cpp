/*
 * Binds the shared setup writer to DSH: it gets DSH's layout and a function that turns each skill
 * into its file content.
 */
#include "adapters/dsh/installable.h"

#include <cstdio>

#include "adapters/dsh/frontmatter.h"
#include "base/strutil/strutil.h"

namespace zv::dsh {
namespace {

std::optional<std::string> SkillContent(const framework::KitSkill& sk) {
  if (!IsKebab(sk.Name)) {
    const std::string line = "[!] dsh kit-content: skip skill " + strutil::Quote(sk.Name) +
                             ": name is not valid kebab\n";
    std::fputs(line.c_str(), stderr);
    // No value tells the writer to skip this skill.
    return std::nullopt;
  }
  return NormalizeSkillFrontmatter(sk.Content);
}

}  // namespace

Installable::Installable() : LayoutInstallable(Layout(), SkillContent) {}

}  // namespace zv::dsh
