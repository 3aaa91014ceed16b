// The doctor check codex_hook_windows_command: every command hook Codex has
// registered (hooks.json and config.toml), judged by how a Windows shell
// would run it: unquoted paths with blanks, a quoted program, characters a
// shell expands inside double quotes, POSIX single quotes, hook scripts that
// are not there. The rules assume the host named by HostOS; on any other
// host than "windows" only an explicit Windows command is judged and a
// missing script is never reported. The two registration readers serve the
// runtime limits check too.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::codex {

struct CodexWindowsHookEntry {
  std::string Source;  // the file's base name
  std::string Event;
  std::string Command;
  std::string CommandWindows;  // commandWindows, else command_windows
};

// A document that does not decode is the error; an event that does not
// decode is dropped. Events in byte order, groups and handlers in order;
// handlers of type "" or "command" with a command.
Result<std::vector<CodexWindowsHookEntry>> ParseCodexHooksJSONEntries(const std::string& source,
                                                                      const std::string& text);
Result<std::vector<CodexWindowsHookEntry>> ParseCodexConfigTOMLEntries(const std::string& source,
                                                                       const std::string& text);

// The reason the command will not run as written, or "".
std::string DiagnoseCodexWindowsHook(const std::string& command, const std::string& command_windows,
                                     const std::string& codex_home, const std::string& host_os);

struct CodexHookWindowsCommandCheck final : doctor::Check {
  bool CodexEnabled = false;
  std::string CodexHome;   // "": the Codex home with the config fallback
  std::string HooksPath;   // "": <home>/hooks.json
  std::string ConfigPath;  // "": <home>/config.toml
  std::string SkillsRoot;  // "": the skills-root rule
  std::string HostOS;      // "": the running system (noderunner::HostOS)

  std::string Name() const override { return "codex_hook_windows_command"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// The kits below the skills root that declare Codex hooks, in scan order.
std::vector<std::string> InferCodexHookKits(const std::string& skills_root);

}  // namespace zv::codex
