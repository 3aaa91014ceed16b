// Ending a run at each of its fault points in turn, for crash tests: a hook
// (src/base/fault) that counts the points the process passes and sends the
// process SIGKILL at the chosen one. Armed in a forked child
// (support/child.h) for a kill; armed with n = 0 in any process, it only
// counts, which gives how many points a whole run passes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zv::testing {

struct KillPointOptions {
  // When set, the name of the point the process dies at is written to this
  // file first, for the parent to read after the kill.
  std::string note;
  // When set, the name of every point passed is appended to it.
  std::vector<std::string>* record = nullptr;
};

// Installs the hook and starts the count again: the process is killed at
// the n-th point it passes from now on (never, for 0).
void KillAtFaultPoint(size_t n, KillPointOptions options = {});
// The points passed since the last KillAtFaultPoint.
size_t FaultPointsPassed();
// Removes the hook; the count stays readable.
void DisarmKillPoint();

}  // namespace zv::testing
