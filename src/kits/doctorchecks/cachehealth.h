// The doctor check cache_health: walks the per-user cache of downloaded kit
// versions (the remote registry's cache root) and reports every entry that
// does not fit its layout: stray files, folders that are not kit ids,
// runtimes or versions, temporary folders of an interrupted download, and
// versions without a regular kit.yaml. It reads listings and metadata only,
// never file contents, and repairs nothing. Checks of this package call
// core or the setup detectors, which the install area cannot.
#pragma once

#include <string>

#include "install/doctor/doctor.h"

namespace zv::doctorchecks {

// "v1.2.3", "1.2.3-rc.1+build.5": an optional v, three numbers, an optional
// pre-release part and an optional build part.
bool IsCacheVersionName(const std::string& name);

struct CacheHealthCheck final : doctor::Check {
  std::string CacheRoot;  // "": the registry's kit cache root

  std::string Name() const override { return "cache_health"; }
  // An error only when the run's context ends during the walk.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::doctorchecks
