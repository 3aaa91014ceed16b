// The doctor check auto_update: whether scheduled background updates are
// configured, whether the background pass is running, stuck, failing or
// deferring, and whether the projects opted in to it still exist. It reads
// the auto_update section of config.yaml, the auto-update state document and
// run lock the background pass keeps, and the project registry; it writes
// nothing, and every input it cannot read becomes a "warn" with its reason.
#pragma once

#include <functional>
#include <string>

#include "install/doctor/doctor.h"
#include "state/autoupdate/runlock.h"

namespace zv::checks {

struct AutoUpdateCheck final : doctor::Check {
  // Empty: the product home, as everywhere else.
  std::string Home;
  // Empty: the system clock.
  std::function<autoupdate::Time()> Now;
  // Empty: the background pass's own liveness test.
  autoupdate::AliveFunc Alive;

  std::string Name() const override { return "auto_update"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::checks
