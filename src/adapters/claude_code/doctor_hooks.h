// The doctor checks of the hooks kits put into Claude Code.
// hook_registration verifies, on every hook surface, that the declared
// hooks can run: a plugin's hook manifest and the scripts it names exist as
// regular files, and a native install's recorded hooks are still registered
// in settings.json. hook_log reports on each surface's hook log: whether it
// exists, its size, age and newest entry, read through its tail only. Both
// only read; a problem on one surface never hides the others in
// hook_registration.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/claude_code/doctor_surfaces.h"
#include "install/doctor/doctor.h"
#include "install/hookdiagnostics/hooklog.h"

namespace zv::claude_code {

struct HookRegistrationCheck final : doctor::Check {
  std::string InstallRoot, ClaudeHome, ZolvaneHome, ProjectDir;  // "": the defaults

  std::string Name() const override { return "hook_registration"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct HookLogCheck final : doctor::Check {
  std::string PluginRoot, ClaudeHome, ZolvaneHome, ProjectDir;

  std::string Name() const override { return "hook_log"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The handlers a plugin's hook manifest declares, once every script it
// names is a regular file. An unreadable manifest is the read error
// unchanged (so a missing one can be told apart).
Result<int> CountDeclaredHooks(const std::string& manifest_path);
// The command that installs the surface's (first) kit again.
std::string HookRepairCommand(const HookSurface& s);
// "<n> hook registration problem(s):" and the first five, indented.
std::string BuildHookRegistrationProblems(const std::vector<std::string>& problems);

// One log's details; the error comes with the partial details.
Error HookLogDetails(const hookdiagnostics::HookLogResult& report,
                     std::map<std::string, json::Value>& details);
doctor::CheckResult HookLogResult(const hookdiagnostics::HookLogResult& report);

}  // namespace zv::claude_code
