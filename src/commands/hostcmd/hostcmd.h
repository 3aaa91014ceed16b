// `zv host`: the host pressure verdict on the command line.
//
// status prints the host status report, from the watcher's snapshot when it
// is fresh and sampled on the spot otherwise, with the current worktree's
// inbox notice (shown, not taken). watch runs the one watcher of this zv
// home in the foreground, starts it in the background (--detach) or stops
// it (--stop). gate waits out a saturated host with a bounded backoff, then
// runs a heavy command directly (never through a shell) at low CPU and I/O
// priority, optionally paused while the host stays on hold, and exits with
// the command's own status. None of them reaches the network.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::hostcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::hostcmd
