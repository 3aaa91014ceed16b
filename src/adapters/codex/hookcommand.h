// Kit hook commands turned into command lines Codex can run.
//
// Kit hooks are written for Claude Code: a command, optional arguments, and
// Claude Code's path variables. Codex registers a POSIX command line and,
// where one is needed, a Windows command line. This resolves the variables
// against the Codex root, runs ".cjs" scripts through node, quotes for both
// shells, refuses bare interpreters and warns about commands that cannot
// run. Pure text work: nothing is read or written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::codex {

struct HookCommandEntry {
  std::string Command;         // the POSIX command line
  std::string CommandWindows;  // empty when none is needed
  bool Skip = false;           // true: register nothing
  std::vector<std::string> Warnings;
};

// With the Codex root's "hooks" folder as hooks directory.
HookCommandEntry ResolveCodexHookCommandEntry(const std::string& codex_root,
                                              std::string_view command,
                                              const std::vector<std::string>& args);
HookCommandEntry ResolveCodexHookCommandEntryAt(const std::string& codex_root,
                                                const std::string& hooks_dir,
                                                std::string_view command,
                                                const std::vector<std::string>& args);
// args must not be empty; never skips.
HookCommandEntry ResolveCodexHookCommandWithArgs(const std::string& codex_root,
                                                 const std::string& hooks_dir,
                                                 std::string_view command,
                                                 const std::vector<std::string>& args);

// "${CLAUDE_PLUGIN_ROOT}/hooks/..." to the hooks directory, the rest of
// "${CLAUDE_PLUGIN_ROOT}" to the Codex root, "${CLAUDE_PROJECT_DIR}" to the
// Codex root's parent.
std::string ResolveClaudeHookVariables(const std::string& codex_root, const std::string& hooks_dir,
                                       std::string_view text);

// The same for a shell command line: where the folder a variable stands
// for holds a blank or a shell character, it goes in quoted as one word,
// as the quoting around the variable needs (single quotes outside quotes,
// escapes inside double quotes), so "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh arg"
// under "/p q/.codex" becomes '/p q/.codex/hooks'/pre.sh arg.
std::string ResolveClaudeHookVariablesInLine(const std::string& codex_root,
                                             const std::string& hooks_dir,
                                             std::string_view line);

std::string BuildHookCommandWithArgs(std::string_view executable,
                                     const std::vector<std::string>& args);
std::string BuildHookCommandWithArgsWindows(std::string_view executable,
                                            const std::vector<std::string>& args);
std::string QuotePOSIXCommandExecutable(std::string_view executable);
std::string QuoteWindowsCommandArg(std::string_view element);
// Empty when the command line will run on Windows.
std::string WarnWindowsHookCannotRun(std::string_view executable,
                                     const std::vector<std::string>& args);

// The command lines read back into tokens: POSIX (single quotes, the
// '\'' idiom, spaces between tokens) and Windows (double quotes, halved
// backslashes before a closing quote). False for an unterminated quote.
bool SplitPOSIXHookCommand(std::string_view command, std::vector<std::string>* tokens);
bool SplitWindowsHookCommand(std::string_view command, std::vector<std::string>* tokens);

// A project's hooks.json is committed and copied with the project, so its
// commands must not name the folder it stands in. Codex runs a hook through
// bash in the session's folder, which is the project or a folder below it:
// the portable form finds the project from there, walking up to the first
// folder that holds the hook's script, and names every path below
// project_dir from that folder. "" when command names nothing below
// project_dir, or is no command line the builder above made.
std::string PortableProjectHookCommand(std::string_view command, const std::string& project_dir);
// The command line a portable command stands for in project_dir (what an
// earlier release wrote there); any other command as it is.
std::string AbsoluteProjectHookCommand(std::string_view command, const std::string& project_dir);

bool IsCodexHookPathOnlyCommand(std::string_view command);
bool IsCJSHookCommandPath(std::string_view path);
bool IsAbsHookPath(std::string_view path);
bool ContainsClaudeHookVariable(std::string_view text);
bool IsBareCodexHookInterpreter(std::string_view command);

}  // namespace zv::codex
