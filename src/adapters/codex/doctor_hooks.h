// The doctor check codex_hook_registration. A native kit's hooks: each
// registration its ownership record claims, against the Codex root's
// hooks.json, each hook script it wrote, and features.hooks, without which
// Codex runs none. Kits of the older layout: the hook commands they
// declare, against the hook commands Codex's config.toml registers. A declared command that uses a variable only Claude Code sets
// never works in Codex; a declared command the configuration lacks never
// runs. Either way the fix is the kit's reinstall. Kits lie exactly two
// levels below the skills root (group folder, kit folder).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::codex {

struct CodexHookRegistrationCheck final : doctor::Check {
  bool CodexEnabled = false;
  std::string SkillsRoot;  // "": the skills-root rule
  std::string ConfigPath;  // "": the config-path rule
  std::string CodexHome;    // "": the Codex home rule
  std::string ZolvaneHome;  // "": the product home
  std::string ProjectDir;   // "": the working folder

  std::string Name() const override { return "codex_hook_registration"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;

 private:
  // The kit folders of the skills root's older layout, against config.toml.
  void LegacyRun(const ctx::Context& ctx, doctor::CheckResult& out) const;
};

// One kit folder found two levels below the skills root.
struct ScannedCodexKit {
  std::string Name;  // the folder's name without "zv-"
  std::string Dir;
  std::vector<std::string> Commands;  // declared hook commands
};
// The kits in scan order (name order, groups then kits); stops at the next
// entry once ctx is done.
std::vector<ScannedCodexKit> ScanCodexHookKits(const ctx::Context& ctx, const std::string& root);
// A kit's declared commands: .codex/hooks.json when it exists, else
// hooks/hooks.json; an unreadable sidecar declares nothing.
std::vector<std::string> LoadDeclaredCodexHooks(const std::string& kit_dir);
// The non-empty handler commands of config.toml's hooks table. Read errors
// unchanged; a parse error is "parse <path>: <err>".
Result<std::set<std::string>> LoadRegisteredCodexHooks(const std::string& config_path);
bool ContainsClaudeOnlyHookVariable(const std::string& command);
// "zv kit init <kit> --global --target codex --force"; empty for "core".
std::string CodexHookReinstallCommand(const std::string& kit);
// The header, then the first five items indented, then "(+ N more)".
std::string CodexFindingList(const std::string& header, const std::vector<std::string>& items);

}  // namespace zv::codex
