// A kit skill the user handed over to a personal kit's overlay in the skill
// store belongs to the overlay from then on: a reinstall of the kit keeps
// the overlay's folder and does not write its own copy over it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "adapters/framework/skills.h"
#include "base/errors/result.h"
#include "core/kitloader/kitloader.h"

namespace zv::kitengine {

// The root/alias paths of the planned projections that a personal overlay
// of kit took over in this scope's skill store for the runtime, and that
// the kit no longer co-owns. Missing store documents hand nothing over;
// every unreadable one is an error.
Result<std::set<std::string>> PersonalHandedOverSkills(
    const std::string& kit, const std::vector<framework::SkillProjection>& projections, bool global,
    const std::string& project_dir, const std::string& runtime);

// The kit without the named skills (export order kept); unchanged when its
// skills export is not a list. The kit given is not changed.
std::shared_ptr<const kitloader::Kit> WithoutHandedOverSkills(
    std::shared_ptr<const kitloader::Kit> kit, const std::set<std::string>& names);

}  // namespace zv::kitengine
