// The doctor check remote_registry_config: the settings the remote kit
// registry client uses. The address must be HTTPS without credentials, and
// a key must be there to verify signed kit manifests. It reads only the
// environment and the client's defaults; no network call, no key shown.
#pragma once

#include <string>

#include "install/doctor/doctor.h"

namespace zv::doctorchecks {

struct RemoteRegistryConfigCheck final : doctor::Check {
  std::string Name() const override { return "remote_registry_config"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::doctorchecks
