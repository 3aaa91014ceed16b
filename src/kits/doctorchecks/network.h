// The doctor check network: whether the registry and the release host can
// be reached from here, probed at once with one HEAD request each. A
// failure says what kind it is, what to do next, and which hosts an
// administrator must let through; the check never fails, it warns.
#pragma once

#include <string>
#include <vector>

#include "core/remote_registry/probe.h"
#include "install/doctor/doctor.h"

namespace zv::doctorchecks {

// Each probe's limit.
inline constexpr std::chrono::seconds kProbeTimeout{4};

// The combined result of the probes: evidence, hints and host list.
doctor::CheckResult NetworkResult(const std::vector<remote_registry::Probe>& probes,
                                  const std::vector<std::string>& allowlist);

struct NetworkCheck final : doctor::Check {
  // Empty: the registry's health endpoint and the release channel document.
  std::vector<remote_registry::Target> Targets;
  bool Offline = false;
  remote_registry::HTTPSender HTTPDo;  // "": httpx::Do
  // The two bases the host list names; "": from the environment and the
  // build's defaults.
  std::string RegistryBase, ReleaseBase;

  std::string Name() const override { return "network"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::doctorchecks
