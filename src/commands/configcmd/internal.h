// Shared parts of the config commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "platform/projectroot/projectroot.h"

namespace zv::configcmd::detail {

// ZOLVANE_HOME as set, else <user home>/.zolvane. Failure: "config: resolve
// home dir: %w".
Result<std::string> ResolveZVHome();
// ZOLVANE_CLAUDE_HOME, else <user home>/.claude.
Result<std::string> ResolveClaudeHome();
flags::UniversalFlags UniversalFlagsOf(cmdtree::Command& cmd);

// Every failure of the config commands ends with this exit code.
Error ExitErr(int code, Error err);
// The bare `config`: the desktop window for a person at a desktop terminal,
// else the dashboard server's start routine.
Error RunBareConfig(cmdtree::Command& cmd, const std::string& version);
// The dashboard server's commands; start also runs for the bare config.
Error RunDashboardStart(cmdtree::Command& cmd, const std::string& version);
Error RunDashboardStatus(cmdtree::Command& cmd);
Error RunDashboardStop(cmdtree::Command& cmd);
// A refused input: exit 1, "validation_failed".
Error InputErr(Error err);

// The project scope of the working directory, without and with the notes
// about ignored markers and configs (silenced by --quiet and --json).
Result<projectroot::ProjectScope> PrefsProjectScope(const std::string& product_home);
Result<projectroot::ProjectScope> PrefsReadScope(cmdtree::Command& cmd,
                                                 const std::string& product_home);
void NoteSkippedMarker(cmdtree::Command& cmd, const projectroot::ProjectScope& scope);

struct ScopeTarget {
  std::string path;
  std::string backup_label;
};
// The file a set or unset writes: "user" or "project" (creating the
// project scaffold when allowed).
Result<ScopeTarget> ResolveScopePath(cmdtree::Command& cmd, std::string_view scope, bool create);

Error UnknownScopeError(std::string_view scope);

std::unique_ptr<cmdtree::Command> NewResolveCmd();
std::unique_ptr<cmdtree::Command> NewValidateCmd();
std::unique_ptr<cmdtree::Command> NewSetCmd();
std::unique_ptr<cmdtree::Command> NewUnsetCmd();

}  // namespace zv::configcmd::detail
