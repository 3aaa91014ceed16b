/*
 * Maps a dependency kind to the fixed registry index and hosts an install may reach, and words the
 * line that describes such an install.
 */
#include "core/execbroker/deps.h"

#include <fmt/core.h>

#include "base/strutil/strutil.h"

namespace zv::execbroker {

std::optional<Registry> RegistryFor(std::string_view kind) {
  if (kind == "python") return Registry{"https://pypi.org/simple", {"pypi.org:443", "files.pythonhosted.org:443"}};
  if (kind == "node") return Registry{"https://registry.npmjs.org/", {"registry.npmjs.org:443"}};
  return std::nullopt;
}

// An unknown kind leaves the host list at the end empty instead of failing.
std::string DependencyLine(std::string_view kind, std::string_view lockfile) {
  auto reg = RegistryFor(kind);
  return fmt::format(
      "dependencies {} from {} (hashes required, lifecycle scripts off), installed in the sandbox from {}", kind,
      lockfile, reg ? strutil::Join(reg->Hosts, ", ") : std::string());
}

}  // namespace zv::execbroker
