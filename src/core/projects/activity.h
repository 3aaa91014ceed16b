// The projects the user worked on with any agent runtime, found without any
// registration in the runtimes' own session stores (Claude Code's transcript
// folders, Codex's session logs, Grok Build's per-project folders, OpenCode's
// session database and files, Cursor's project folders). Each session's
// working folder is mapped to its project root (the enclosing repository,
// the main repository of a worktree, or the folder itself). Reads only;
// unreadable stores, folders and files are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"

namespace zv::projects {

// The session-store locations; an empty one switches its runtime off.
struct ActivityRoots {
  std::string ClaudeHome;
  std::string CodexSessionsDir;
  std::string GrokSessionsDir;
  std::string OpenCodeStorage;
  std::string CursorProjects;
};

using ActivityTime = std::chrono::system_clock::time_point;  // {} is "never"

struct RuntimeActivity {
  std::string Runtime;  // claude-code, codex, grok, opencode, cursor
  int64_t Sessions = 0;
  ActivityTime LastActivity{};
};

struct ActivityProject {
  std::string Dir;
  std::vector<RuntimeActivity> Runtimes;  // by runtime name
  int64_t Sessions = 0;
  ActivityTime LastActivity{};
};

// The stores under the user's home ($HOME); claude_home overrides Claude
// Code's. Without a home only ClaudeHome is set.
ActivityRoots DefaultActivityRoots(const std::string& claude_home);
// Newest activity first, equal times by folder. A cancelled context gives
// none.
std::vector<ActivityProject> DiscoverActivity(const ctx::Context& ctx, const ActivityRoots& roots);

// The project root of an absolute working folder: its repository (searched
// at most 12 folders up, never at or above the home folder), a worktree's
// main repository, the folder before an agent-worktree marker, or the folder
// itself. Empty for an empty or relative folder.
std::string ProjectRoot(const std::string& dir);
// Whether dir/.git exists, as a file or a folder.
bool IsRepositoryRoot(const std::string& dir);
// The existing folder a dashed slug names ("Users-me-my-app" is
// /Users/me/my-app when that exists and /Users/me/my does not); a dash is a
// separator where the folder exists and a literal dash otherwise.
std::optional<std::string> ResolveDashedSlug(const std::string& slug);

// ---- Seams for tests ---------------------------------------------------------

// The home folder ProjectRoot stops at ("" for none); returns the previous.
std::optional<std::string> SwapActivityHomeForTest(std::optional<std::string> home);
// The root ResolveDashedSlug starts from ("/" by default); returns the previous.
std::string SwapSlugRootForTest(std::string root);

}  // namespace zv::projects
