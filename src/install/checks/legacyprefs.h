// The health check of legacy preferences: whether the legacy product's
// .qm.json files still hold values that config.yaml lacks. It is a doctor
// check (legacy_qm_prefs), and the command frame runs it after commands
// that read preferences to print a notice.
#pragma once

#include <string>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "install/doctor/doctor.h"

namespace zv::checks {

struct LegacyPrefsCheck final : doctor::Check {
  // Empty fields take their defaults: the Claude Code home (where the
  // global legacy file lives), the working folder and the user config.yaml.
  std::string ClaudeHome;
  std::string ProjectDir;
  std::string ConfigPath;

  std::string Name() const override { return "legacy_qm_prefs"; }
  // Never fails; the verdict is in out.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::checks
