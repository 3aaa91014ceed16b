// The forms a kit's hook commands take in settings.json. A kit's hook
// manifest names its scripts through ${CLAUDE_PLUGIN_ROOT} and usually runs
// them with a bare `node`; a native install has no plugin root, and Claude
// Code runs each registered command through a shell, so the plugin root is
// rewritten to the runtime root and the runner becomes one shell command
// line of quoted words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

inline constexpr std::string_view kPluginRootVar = "${CLAUDE_PLUGIN_ROOT}";
inline constexpr std::string_view kProjectDirVar = "${CLAUDE_PROJECT_DIR}";

// Every ${CLAUDE_PLUGIN_ROOT}, braced or not, replaced by the runtime root
// (forward slashes), or by ${CLAUDE_PROJECT_DIR}/.claude for a project
// install.
std::string RewriteClaudeNativeHookCommand(const std::string& runtime_root, std::string_view text,
                                           bool project_native);

// The same rewrite for a hook's "command", a shell command line: a global
// runtime root whose path holds characters a shell treats specially is
// inserted quoted for the quoting around the variable (single quotes outside
// quotes, escaped inside double quotes, spliced into single quotes), so a
// blank, a quote or a `;` in a home cannot break or extend the command. On
// Linux and macOS the project base goes in with ${CLAUDE_PROJECT_DIR} in
// double quotes ("${CLAUDE_PROJECT_DIR}"/.claude outside quotes, spliced
// into single quotes), so the variable still expands, as one word. An
// ordinary global root, and the project base on Windows, come out as from
// the plain rewrite, which is also how earlier installs wrote every command.
std::string RewriteClaudeNativeHookShellCommand(const std::string& runtime_root,
                                                std::string_view command, bool project_native,
                                                bool windows);
std::string RewriteClaudeNativeHookShellCommand(const std::string& runtime_root,
                                                std::string_view command, bool project_native);

// The "command" member of a native registration: the shell form above for
// a command line, and for a command with arguments (one program path) the
// plain rewrite, which MaterializeSettingsHookRunner then folds with the
// arguments into one quoted command line.
std::string NativeHookCommandMember(const std::string& runtime_root, std::string_view command,
                                    bool project_native, bool with_args);

// A hook command of a plugin's hooks.json as the shell gets it. Claude Code
// runs the command through a shell with ${CLAUDE_PLUGIN_ROOT} set in the
// hook's environment, so on Linux and macOS the variable (braced or not)
// goes in double quotes of its own outside quotes and is spliced into single
// quotes, as the native project form quotes ${CLAUDE_PROJECT_DIR}: the
// plugin folder's path is one word whatever blanks, quotes or `;` it holds.
// A command whose every use of the variable is already inside double quotes,
// and every command on Windows (as the native project form there), is kept
// as written, which is how earlier installs wrote them all.
std::string QuotePluginHookShellCommand(std::string_view command, bool windows);
std::string QuotePluginHookShellCommand(std::string_view command);

// The hooks.json of a plugin tree: the kit's manifest with every hook's
// "command" quoted as above. When no command changes these are the
// manifest's own bytes; otherwise the document re-encoded with two-space
// indentation, every other member as the kit wrote it. An "args" list of
// a bare program (node) stays; a program path under the plugin root with
// "args" is folded with them into one command line of quoted words, in
// which the shell still expands the variable.
Result<std::string> QuotePluginHookManifest(std::string_view manifest, bool windows);
Result<std::string> QuotePluginHookManifest(std::string_view manifest);

// "/...", "\\..." or a drive letter, a colon and a separator.
bool IsAbsoluteHookCommand(std::string_view command);

// The last path element of the trimmed command is node or node.exe.
bool IsNodeHookRunner(std::string_view command);

// One shell word in which the shell expands ${CLAUDE_PROJECT_DIR} and
// nothing else. On Linux and macOS the word is in POSIX single quotes ('\''
// for a quote inside), with every ${CLAUDE_PROJECT_DIR} outside them in
// double quotes, so no blank, quote, `;` or `$` of a path can break or extend
// the command. On Windows the word is in double quotes, with every
// backslash, double quote, `$` and backquote outside the variable escaped by
// a backslash.
std::string ShellQuoteHookArg(std::string_view word, bool windows);
std::string ShellQuoteHookArg(std::string_view word);  // for this platform

// The quoted runner and arguments joined by single spaces.
std::string FoldSettingsHookCommand(const std::string& runner, const std::vector<std::string>& args,
                                    bool windows);
std::string FoldSettingsHookCommand(const std::string& runner,
                                    const std::vector<std::string>& args);

// The strings of a list whose elements are all strings; none otherwise.
bool HookArgs(const json::Value* args, std::vector<std::string>* out);

// Turns a bare node runner of the entry into a runnable command in place,
// and any other command with arguments into one quoted command line.
// The only failure is that no Node.js executable is found; the entry then
// stays as it was.
Status MaterializeSettingsHookRunner(json::Object& entry, bool project_native);

}  // namespace zv::claude_code
