// Whether a process id names a running process, for the records that keep
// a pid between commands (an update hand-off's parent, a runner's lease, a
// migration lock): a record whose process has gone is stale and may be
// taken over, one whose process runs is not.
#pragma once

#include <cstdint>

namespace zv::procx {

// True while pid runs. On POSIX a probe signal decides: permission refused
// (another user's process) counts as running, no such process as gone, and
// a process that ended but was not reaped yet (a zombie) as gone. On Windows
// the process is opened for its exit code; access refused counts as running.
// Zero and negative ids are never running.
bool ProcessAlive(int64_t pid);

}  // namespace zv::procx
