// Whether anyone works in a project, so the background pass leaves it
// alone: a live coding-agent session seen through the heartbeat markers the
// kits' session hook writes under <home>/state/session-heartbeats, and
// uncommitted changes in its git working tree.
//
// Markers are one level of folders, each holding "*.json" files of at most
// 64 KiB ({"cwd", "session_id", "runtime", "updated_at"}). Links are never
// followed, a scan reads at most 512 markers and skips old files by their
// modification time before opening them. A marker that cannot be read is
// judged by its modification time and, with no usable directory, counts
// for every project: doubt holds updates back rather than risk a session.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/autoupdate/state.h"

namespace zv::autoupdate {

// "session heartbeat scan limit reached"
const Error& ErrHeartbeatScanLimit();
// "git status timed out"
const Error& ErrGitStatusTimedOut();

struct Marker {
  std::string CWD;
  std::string SessionID;
  std::string Runtime;
  Time UpdatedAt{};
  std::string Path;        // the marker file
  bool Malformed = false;  // unreadable, undecodable or a bad time
};

struct LiveSessions {
  bool Live = false;
  std::vector<Marker> Matches;
};

// Whether a marker no older than max_age (and at most 5 minutes ahead of
// now) names the project, a folder inside it or a folder it lies in. 512
// markers read without a match while more remain: ErrHeartbeatScanLimit.
Result<LiveSessions> ProjectHasLiveSession(const std::string& heartbeats_dir,
                                           const std::string& project_dir, Time now,
                                           std::chrono::nanoseconds max_age);

// Removes the marker files that are not live, and marker folders left
// empty; unreadable markers and links stay. The count of files removed,
// with every removal failure joined.
Result<int> PruneStaleHeartbeats(const std::string& heartbeats_dir, Time now,
                                 std::chrono::nanoseconds max_age);

// The entries whose name, upper-cased, does not begin with GIT_ (an entry
// without "=" judged by its whole text), order kept.
std::vector<std::string> WithoutGitEnv(const std::vector<std::string>& environ);

// "clean", "dirty" (a change or an untracked file), "not_git" or
// "git_unavailable", from `git status --porcelain=v1` run without the
// caller's GIT_ variables, optional locks or translations. Errors: "git
// status %s: %w" around the context's error or ErrGitStatusTimedOut, or
// "git status %s: %w: %s" with git's failure and error output.
Result<std::string> GitTreeState(const ctx::Context& ctx, const std::string& dir,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zv::autoupdate
