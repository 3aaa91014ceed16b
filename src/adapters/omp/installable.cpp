#include "adapters/omp/installable.h"

#include "adapters/omp/roots.h"
#include "base/pathx/pathx.h"

namespace zv::omp {

std::string Installable::ID() const { return std::string(kTarget); }

std::vector<kitinstall::ContentPath> Installable::KitContentTargets() const {
  auto root = ResolveGlobalRoot();
  const std::string profile = root.ok() ? *root : pathx::Join({"~", ".omp", "agent"});
  const std::string id(kTarget);
  return {{id, "skill", pathx::Join({profile, "skills"})},
          {id, "agents_md", pathx::Join({profile, "AGENTS.md"})}};
}

}  // namespace zv::omp
