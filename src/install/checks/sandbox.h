// The doctor check skill_exec_sandbox: which isolation backend could run a
// brokered skill script on this host and which capabilities each one proved
// it enforces. The probe runs every backend's canary now (bubblewrap on
// Linux, then docker and podman), so a backend that is installed but proves
// nothing is told apart from one that is missing; with none enforcing
// anything, brokered runs are denied and the check warns. The doctor lists
// it only while the skill_exec_broker preview feature is on.
#pragma once

#include <optional>
#include <string>

#include "install/doctor/doctor.h"
#include "install/sandbox/sandbox.h"

namespace zv::checks {

struct SkillExecSandboxCheck final : doctor::Check {
  // Unset: the real host (sandbox::DefaultEnv).
  std::optional<sandbox::Env> Env;

  std::string Name() const override { return "skill_exec_sandbox"; }
  // Never an error.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::checks
