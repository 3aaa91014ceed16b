// The doctor check codex_runtime_limits: two limits of Codex that make kit
// content less effective than it looks. Kit rules written into a project's
// .codex/AGENTS.md are not active (Codex does not read AGENTS.md there), and
// the privacy guard hook runs for Codex's shell and apply_patch tools only,
// not for reads through MCP or local function tools. Advisory only; the
// project scan stops with the run's deadline and says so.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "install/doctor/doctor.h"

namespace zv::codex {

struct CodexRuntimeLimitsCheck final : doctor::Check {
  bool CodexEnabled = false;
  std::string CodexHome;   // "": the Codex home with the config fallback
  std::string ConfigPath;  // used only by that rule
  // "": the working folder, then every registered project.
  std::function<std::vector<std::string>(const ctx::Context&)> ProjectDirs;

  std::string Name() const override { return "codex_runtime_limits"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The registration files in dir (hooks.json, config.toml) that register the
// privacy guard script.
std::vector<std::string> CodexPrivacyGuardRegistries(const std::string& dir);

}  // namespace zv::codex
