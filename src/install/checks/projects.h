// The doctor check project_registry: entries of the global project registry
// whose folder no longer exists, with the prune command as the fix. A walk
// the run's deadline cut short says how far it got rather than "verified".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::checks {

struct ProjectRegistryCheck final : doctor::Check {
  // "": the registry in the product home.
  std::function<Result<std::vector<projectregistry::Entry>>(const ctx::Context&)> ListFn;

  std::string Name() const override { return "project_registry"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::checks
