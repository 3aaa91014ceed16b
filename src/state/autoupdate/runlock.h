// The run lock that admits one background pass per home, and the lease that
// tells whether a pass is still running. The pass holds the run lock for its
// whole run; a rollback takes it so that no pass rewrites the home under it.
// A process that needs both locks takes the state lock first and then only
// probes the run lock, never waiting on it.
//
// On a file system that cannot lock, the lease recorded in the state stands
// in for the run lock: a runner whose process is alive within 90 minutes of
// its start keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/autoupdate/state.h"

namespace zv::autoupdate {

// How long a recorded runner keeps the lease without the run lock.
inline constexpr std::chrono::minutes kLeaseLimit{90};

// The paths of the home override when it is not blank, else of
// $ZOLVANE_HOME, else of ~/.zolvane; "resolve Zolvane home: ..." when none
// is known.
Result<Paths> ResolvePaths(const std::string& home_override);

// "auto-update: another background update is running"
const Error& ErrRunLockHeld();

using Release = std::function<void()>;
using AliveFunc = std::function<bool(int64_t pid)>;

// Takes the run lock, waiting 100 ms; busy: ErrRunLockHeld. A file system
// without locking falls back on the lease: this process's own runner, or a
// lease that is not live, succeeds with a release that does nothing; a live
// lease is ErrRunLockHeld. Any other failure: "auto-update: acquire run
// lock: %w". Releasing twice does nothing.
Result<Release> AcquireRunLock(const ctx::Context& ctx, const Paths& paths);

struct RunLockProbe {
  bool Held = false;    // another process holds the run lock
  bool Probed = false;  // the probe could tell
};
// One try without waiting; a lock taken is released at once.
RunLockProbe ProbeRunLock(const Paths& paths);

// Whether the pass recorded in state still runs: never when no run started
// (and then the lock is not probed), else leaseLiveWith over a probe.
bool LeaseLive(Time now, const AliveFunc& alive, const State& state, const Paths& paths);

// The lease rule: no recorded start is not live; a held run lock is live;
// otherwise live while the recorded runner is alive and its start lies 0
// to under 90 minutes back.
bool LeaseLiveWith(Time now, const AliveFunc& alive, RunLockProbe probe, const State& state);

}  // namespace zv::autoupdate
