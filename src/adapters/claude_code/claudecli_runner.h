// Running Claude Code's own `claude` program for plugin commands, and
// reading its answers. Every run has a time limit and a cap on what is kept
// of its output, and ends when the caller's context ends, so a program that
// hangs or floods cannot stall an install.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/plugin_settings.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// "claude CLI not found on PATH": the program may not, or cannot, be run.
const Error& ErrClaudeCLINotFound();

// A run answers standard output and standard error together, in the order
// written, and the run's error (also when output was printed).
using ClaudeCLIAnswer = ClaudeCLIResult;

struct ClaudeCLILimits {
  std::chrono::milliseconds command_timeout{60000};  // plugin install, update, remove ...
  std::chrono::milliseconds list_timeout{10000};     // plugin list --json
  size_t output_cap = 1 << 20;                       // bytes kept of the output
};
ClaudeCLILimits CurrentClaudeCLILimits();
// Replaces the limits (tests shorten them); returns the previous ones.
ClaudeCLILimits SetClaudeCLILimits(ClaudeCLILimits limits);

// The process environment as "K=V" entries.
std::vector<std::string> ProcessEnvironment();
// The entries that do not begin with name + "=" (byte for byte), in order,
// then name=value last.
std::vector<std::string> EnvironmentWithOverride(const std::vector<std::string>& env,
                                                 std::string_view name, std::string_view value);

// Whether the program may run: with ZOLVANE_CLAUDE_HOME present (even
// empty), only for a project configuration folder and only when
// ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI is exactly "1".
bool ClaudeCLIAllowed(bool has_config_dir);
// ZOLVANE_CLAUDE_BIN trimmed when not blank, else `claude` on PATH;
// ErrClaudeCLINotFound when the lookup fails.
Result<std::string> FindClaudeProgram();

// The runner that starts the program in work_dir (empty: the current
// folder) with CLAUDE_CONFIG_DIR set to config_dir when that is not empty.
ClaudeCLIRunner DefaultClaudeRunnerWithConfig(std::string config_dir, std::string work_dir);

// <project>/.claude/plugins for the project scope with a non-blank project
// folder, else empty: where earlier installs ran the program with a config
// folder inside the project, leaving its plugin registries and cache there
// for deactivation to clear. Every run now uses the user's own folder.
std::string LegacyProjectClaudePluginsDir(std::string_view scope, const std::string& project_dir);

// Classification of an answer's text, case-insensitive.
bool IsAlreadyMessage(std::string_view text);
bool IsMissingMessage(std::string_view text);
bool IsAlreadyLatestMessage(std::string_view text);

// Both errors as one that matches either by identity; either may be empty.
Error JoinErrors(const Error& first, const Error& second);

}  // namespace zv::claude_code
