#include "install/installtxn/rowhomes.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {

Result<std::string> RowHomes::Of(std::string_view id, std::string_view what) const {
  auto it = ByRow.find(id);
  if (it == ByRow.end() || !it->second)
    return Error::New(fmt::format("install paths: runtime {} names no {}", strutil::Quote(id), what));
  return it->second();
}

std::string PluginRowOf(std::span<const std::string> targets) {
  for (const std::string& id : targets)
    if (runtimeinfo::OffersPluginDelivery(id)) return id;
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table())
    if (d.plugin_delivery) return std::string(d.id);
  return {};
}

}  // namespace zv::installtxn
