// The doctor checks skill_alias_coownership and vendra_installed_releases.
//
// skill_alias_coownership reports the skill files in one runtime that several
// globally installed kits record as theirs: such kits update together, and a
// file they record from different releases (an update that stopped between
// them) or one that matches none of their records (edited by hand) stops the
// next update. It applies only while the global skill store is on.
//
// vendra_installed_releases asks the Vendra registry about every release the
// skill store's lock files pin, and warns about one that was yanked,
// revoked or re-pointed. Releases that could not be checked (offline, a
// registry that did not answer) are listed but keep the status "ok".
//
// Both read only and take no lock; a failing scan is a "warn".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "install/doctor/doctor.h"
#include "kits/kitengine/kitengine.h"
#include "kits/skilltransition/skilltransition.h"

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

struct VendraReleasesCheck final : doctor::Check {
  bool Offline = false;
  // Empty: the releases the global and project skill locks pin.
  std::function<Result<std::vector<skilltransition::InstalledVendraRelease>>(const ctx::Context&, bool offline)>
      List;

  std::string Name() const override { return "vendra_installed_releases"; }
  // Never an error.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::doctorchecks
