// The doctor check claude_plugin_version_drift: for every kit delivered to
// Claude Code as a plugin, for the user or in the current project, the
// version Claude Code's registry records against the version zv emitted.
// Claude Code keeps running its cached copy until `claude plugin update`,
// so the result names the exact update commands, where to run them and
// which CLAUDE_CONFIG_DIR they need. Never a failure: kits that cannot be
// listed and comparisons that cannot be made are left out.
#pragma once

#include <string>
#include <vector>

#include "adapters/claude_code/plugindrift.h"
#include "install/doctor/doctor.h"

namespace zv::claude_code {

struct PluginVersionDriftCheck final : doctor::Check {
  std::string ClaudeHome;   // "": the Claude home
  std::string ZolvaneHome;  // "": the product home
  std::string ProjectDir;   // "": the working folder

  std::string Name() const override { return "claude_plugin_version_drift"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The "warn" result of the drifted comparisons.
doctor::CheckResult DriftResult(const std::vector<PluginVersionDrift>& drifts,
                                doctor::CheckResult base);

}  // namespace zv::claude_code
