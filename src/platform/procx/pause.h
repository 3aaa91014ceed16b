// Pausing a running program with everything it started, and resuming it.
//
// A heavy command run under `host gate --pause-on-hold` is paused while the
// host stays on hold: every process of its tree gets SIGSTOP, root first and
// each process stopped before its children are read, so none of the walked
// ones can start another behind the walk; the resume sends SIGCONT in the
// reverse order (descendants before their ancestors, the root last), so a
// parent never runs while a child it waits on is still stopped. The tree is
// read through /proc/<pid>/task/*/children, the walk KillTree uses; a
// process started after the walk is neither paused nor resumed.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "base/errors/error.h"

namespace zv::procx {

// The most processes a tree walk expands to; the entry being expanded when
// the list crosses it still adds all its children.
inline constexpr size_t kTreeLimit = 4096;

// root first, every process after its parent, breadth first, over a
// children lister (ids in the lister's order; a process listed as its own
// child is skipped).
// The children of every thread of pid, as the kernel lists them
// (/proc/<pid>/task/*/children); none for a process that is gone.
std::vector<int> TaskChildren(int pid);
std::vector<int> Descendants(int root, const std::function<std::vector<int>(int)>& children);

// The live tree of pid through /proc; pid alone when it has no children
// there.
std::vector<int> ProcessTree(int pid);

struct PauseResult {
  std::vector<int> Paused;  // the ids actually stopped, in order
  Error Err;                // "pause pid N: ..." when the root could not be stopped
};
// Stops the tree of pid. The caller resumes Paused even when Err is set.
PauseResult SuspendTree(int pid);

// Continues the listed processes, last first; the first failure as
// "resume pid N: ...", the rest still resumed.
Error ResumeTree(const std::vector<int>& paused);

}  // namespace zv::procx
