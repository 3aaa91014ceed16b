// Doctor checks of the zv executable itself: binary_version asks the signed
// release check whether a newer release exists on the user's channel, and
// qm_shim_collision tells whether a `qm` on PATH is this product's own
// entry point or the legacy product's program shadowing it. Both only read.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"
#include "state/binaryupdate/check.h"

namespace zv::checks {

struct BinaryVersionCheck final : doctor::Check {
  std::string CurrentVersion;  // "": "dev"
  bool Offline = false;
  std::string Channel;      // canonical form; "" or unknown: "stable"
  std::string RegistryURL;  // "": the release check's default
  // "": binaryupdate::Check.
  std::function<binaryupdate::CheckResult(const ctx::Context&, const binaryupdate::CheckOptions&)>
      CheckFn;

  std::string Name() const override { return "binary_version"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The removal command of the legacy CLI package found at either path.
std::string LegacyQMRemoveCommand(const std::string& found, const std::string& resolved);

struct QMShimCollisionCheck final : doctor::Check {
  std::function<Result<std::string>(const std::string&)> LookPathFn;  // "": PATH
  std::function<Result<std::string>()> ExecutableFn;  // "": the running executable
  std::function<Result<std::string>(const std::string&)> EvalSymlinksFn;  // "": realpath

  std::string Name() const override { return "qm_shim_collision"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::checks
