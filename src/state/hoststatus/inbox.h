// The worktree inbox: one short notice per git worktree whose processes are
// among the busiest while the host is under pressure, kept as
// <inbox folder>/<key>.json under zv's home (<home>/host/inbox).
//
// The watcher writes the notices; whoever works in the worktree next finds
// its notice by the worktree's path: `host gate` takes it (reads and
// deletes it), `host status` reads it. A notice is rewritten only when the
// pressure grows more severe or after five minutes, and one older than ten
// minutes is removed by the next prune or read. Unreadable files in the
// folder are removed by the next prune and never reported. Notices are
// replaced atomically and no lock is taken: a reader sees a whole old or a
// whole new notice, and a notice deleted under the watcher is simply
// written again on its next cycle.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

using TimePoint = std::chrono::system_clock::time_point;

// The worktree path cleaned as a "/"-separated path (backslashes read as
// slashes, a bare drive given its slash), its letters folded to lower case
// where file names ignore case (Windows); "/w/Repo" and "/w/repo" stay two
// worktrees elsewhere.
std::string NormalizeWorktree(const std::string& worktree);

// <inbox folder>/<first 16 hex digits of the SHA-256 of the normalised
// path>.json.
std::string InboxPath(const std::string& inbox_dir, const std::string& worktree);

// Prunes, then writes or keeps the notice of every worktree among the
// report's top I/O when its verdict is "throttle", "hold" or "clean".
// Failed writes do not stop the others and come back joined, one a line.
Error UpdateInbox(const std::string& inbox_dir, const Report& report, TimePoint now);

// Removes the unreadable and the stale notices; an error only when the
// folder exists but cannot be listed.
Error PruneInbox(const std::string& inbox_dir, TimePoint now);

// The worktree's live notice; a stale one is deleted and none given, an
// unreadable one left in place and none given.
std::optional<InboxEntry> ReadInbox(const std::string& inbox_dir, const std::string& worktree,
                                    TimePoint now);

// ReadInbox, and the notice deleted once given: it is read once.
std::optional<InboxEntry> TakeInbox(const std::string& inbox_dir, const std::string& worktree,
                                    TimePoint now);

}  // namespace zv::hoststatus
