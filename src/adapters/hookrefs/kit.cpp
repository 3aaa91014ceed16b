/*
 * Checks kit identifiers byte by byte, wrapping one shared sentinel in the refusal, and supplies
 * the fallback bulk read, which answers with one empty slot per requested path.
 */
#include "adapters/hookrefs/kit.h"

#include "base/strutil/strutil.h"

namespace zv::hookrefs {

const Error& ErrInvalidKitID() {
  static const Error e = Error::Sentinel("invalid kit id: must match ^[a-z0-9-]+$");
  return e;
}

std::vector<std::optional<std::string>> KitSource::ReadRegularFiles(
    const ctx::Context&, const std::string&, const std::vector<std::string>& paths) const {
  return std::vector<std::optional<std::string>>(paths.size());
}

Status ValidateKitID(std::string_view id) {
  // The loop never runs for an empty id, so it has to be refused here.
  bool ok = !id.empty();
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  if (ok) return {};
  return Errorf("{}: {}", ErrInvalidKitID(), strutil::Quote(id));
}

}  // namespace zv::hookrefs
