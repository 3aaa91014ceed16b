#include "adapters/grok/installable.h"

#include "adapters/writefamily/exports.h"

namespace zv::grok {
namespace {

std::optional<std::string> skillContent(const framework::KitSkill& sk) {
  if (!writefamily::SafeLeafName(sk.Name)) return std::nullopt;
  return sk.Content;
}

}  // namespace

Installable::Installable() : LayoutInstallable(Layout(), skillContent) {}

}  // namespace zv::grok
