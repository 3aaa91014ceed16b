// The doctor check vendra_installed_releases. It asks the Vendra registry
// about every release the skill store's lock files pin, and warns about one
// that was yanked, revoked or re-pointed. Releases that could not be checked (offline, a
// registry that did not answer) are listed but keep the status "ok".
//
// It reads only and takes no lock; a failing scan is a "warn".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "install/doctor/doctor.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::doctorchecks {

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
