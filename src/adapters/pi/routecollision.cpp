#include "adapters/pi/routecollision.h"

#include <fmt/format.h>

#include "adapters/pi/detection.h"
#include "adapters/pi/paths.h"
#include "base/pathx/pathx.h"

namespace zv::pi {
namespace {

std::string Extension(const std::string& base, const std::string& kit) {
  return pathx::Join({base, "extensions", std::string(kExtensionPrefix) + kit});
}

}  // namespace

Result<std::string> ProjectRouteCollision(const std::string& project, const std::string& kit,
                                          fsutil::SamePathCheck& same) {
  auto agent = GlobalProfileDir();
  const std::string project_ext = Extension(pathx::Join({project, ".pi"}), kit);
  if (agent.ok() && same.Same(project_ext, Extension(*agent, kit)))
    return fmt::format("project Pi extension {} is the global Pi extension", project_ext);
  return std::string();
}

}  // namespace zv::pi
