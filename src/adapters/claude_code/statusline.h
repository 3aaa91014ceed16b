// A kit's status line script for Claude Code: copied into the runtime as
// zv-<kit>-statusline.cjs and registered as the statusLine entry of a
// settings.json, whose command runs it with Node.js. A user's own or
// another kit's status line is never replaced.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/claude_code/context.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/observer.h"
#include "adapters/hookrefs/journal.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

class NativeWritePolicy;

struct PreparedStatusline {
  std::string sourcePath;
  std::string data;
  std::string nodePath;
  std::string warning;  // set: the status line is skipped with this warning
  std::optional<json::Value> legacyRegistrationPreimage;
};

Result<std::optional<PreparedStatusline>> PrepareStatusline(const ctx::Context& ctx,
                                                            const framework::EmitRequest& req);
Status ValidateStatuslineSyntax(const ctx::Context& ctx, const std::string& node,
                                const std::string& data);
Status CaptureLegacyStatuslineRegistration(PreparedStatusline& prepared,
                                           const framework::EmitRequest& req);

struct StatuslinePaths {
  std::string script;
  std::string settings;
  std::string journalRoot;
  bool found = false;
};
Result<StatuslinePaths> StatuslineMutationPaths(const framework::EmitRequest& req);

// One file journal over the status line's files; Rollback undoes them.
struct StatuslineRollbackJournal {
  std::vector<std::unique_ptr<hookrefs::FileJournal>> journals;
  Status Rollback();
};
Result<std::unique_ptr<StatuslineRollbackJournal>> NewClaudeStatuslineJournal(
    const std::optional<PreparedStatusline>& prepared, const framework::EmitRequest& req);

Status PreflightStatuslineOwnership(const std::string& runtime_root, NativeWritePolicy* policy,
                                    const std::optional<PreparedStatusline>& prepared,
                                    const framework::EmitRequest& req);

struct ProjectedStatusline {
  bool written = false;
  std::string path;
  std::string warning;
};
// The script ProjectStatusline writes under the runtime root; "" when it
// writes none (no status line, or one skipped with a warning).
std::string DeclaredStatuslineScript(const std::string& runtime_root,
                                     const std::optional<PreparedStatusline>& prepared,
                                     const framework::EmitRequest& req);
Result<ProjectedStatusline> ProjectStatusline(const std::string& runtime_root,
                                              NativeWritePolicy& policy,
                                              const std::optional<PreparedStatusline>& prepared,
                                              const framework::EmitRequest& req);
Status ValidateProjectedStatusline(const ctx::Context& ctx,
                                   const std::optional<PreparedStatusline>& prepared,
                                   const std::string& projected);

// A path as one word of the status line command for the shell that runs it.
// On Linux and macOS: unchanged when made only of characters no shell treats
// specially, else in POSIX single quotes. On Windows: unchanged unless it
// holds a blank, a tab, a double quote, `$` or a backquote; then in double
// quotes with each double quote, `$` and backquote escaped by a backslash.
std::string QuoteCommandPath(const std::string& path, bool windows);
std::string QuoteCommandPath(const std::string& path);  // for this platform
std::optional<std::string> ProjectRelativeStatuslinePath(const std::string& project,
                                                         const std::string& script,
                                                         const std::string& expected_folder);
std::optional<std::string> PortableProjectStatuslineCommand(const std::string& project,
                                                            const std::string& script,
                                                            const std::string& expected_folder);
// The settings a plugin delivery registers its status line in: the
// project's .claude/settings.json, or the user's for a user plugin; "" for
// any other destination, or a project plugin without its project.
Result<std::string> PluginStatuslineSettingsPath(const framework::EmitRequest& req);
struct StatuslineSettingsTarget {
  std::string settings;
  std::string command;
  bool found = false;
};
Result<StatuslineSettingsTarget> StatuslineSettingsPathAndCommand(
    const PreparedStatusline& prepared, const std::string& projected,
    const framework::EmitRequest& req);

struct StatuslineRegistration {
  std::string action;  // "replace", "current", "preserve" or "" when nothing was inspected
  std::string existingCommand;
  std::string reason;
  bool stale = false;
};
Result<std::pair<StatuslineRegistration, SettingsObject>> InspectStatuslineRegistration(
    const std::string& settings_path, const std::string& desired, const std::string& kit,
    const std::string& project_dir);
Result<StatuslineRegistration> RegisterProjectedStatusline(
    NativeWritePolicy* policy, const framework::MutationObserver& observer,
    const std::optional<PreparedStatusline>& prepared, const std::string& projected,
    const framework::EmitRequest& req);
Status WriteObservedStatuslineSettings(const framework::MutationObserver& observer,
                                       const std::string& path, const std::string& bytes);
std::string StatuslinePreserveWarning(const StatuslineRegistration& r);

std::string ExpandProjectDirStatuslineToken(const std::string& path, const std::string& project);
bool IsLiteralAbsoluteCommandPath(const std::string& path);
bool IsStaleProjectedStatuslineEntrypoint(const std::string& path);
bool IsStaleOwnKitStatuslineCommand(const std::string& command, const std::string& kit);
bool IsOwnKitStatuslineCommand(const std::string& command, const std::string& kit,
                               const std::string& settings_path, const std::string& project_dir);

}  // namespace zv::claude_code
