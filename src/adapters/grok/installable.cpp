/*
 * Builds the installable from Grok Build's layout and a skill rule that yields nothing for a name
 * SafeLeafName refuses.
 */
#include "adapters/grok/installable.h"

#include "adapters/writefamily/exports.h"

namespace zv::grok {
namespace {

std::optional<std::string> SkillContent(const framework::KitSkill& sk) {
  if (!writefamily::SafeLeafName(sk.Name)) return std::nullopt;
  return sk.Content;
}

}  // namespace

Installable::Installable() : LayoutInstallable(Layout(), SkillContent) {}

}  // namespace zv::grok
