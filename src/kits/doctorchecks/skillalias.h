// The doctor check skill_alias_coownership: the skill files in one runtime
// that several globally installed kits record as theirs. Such kits update
// together, and a file they record from different releases (an update that
// stopped between them) or one that matches none of their records (edited by
// hand) stops the next update. It applies only while the global skill store
// is on; it reads only and takes no lock, and a failing scan is a "warn".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "install/doctor/doctor.h"
#include "kits/kitengine/kitengine.h"

namespace zv::doctorchecks {

struct SkillAliasCoOwnershipCheck final : doctor::Check {
  // Empty: every runtime's lifecycle records under the product home.
  std::function<Result<std::vector<kitengine::SkillAliasCoOwnership>>()> Scan;
  // Empty: whether the skill store is on for the global scope.
  std::function<bool()> StoreOn;

  std::string Name() const override { return "skill_alias_coownership"; }
  // Never an error.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::doctorchecks
