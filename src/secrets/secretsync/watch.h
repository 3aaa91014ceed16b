// The loop of a device's sync: a cycle run through the vault's rate
// limits, the merging of the cycles' reports, the index mark whose change
// wakes a waiting watch, and the watch loop with its back-off and retries.
// The caller brings the clock and its reading of a failure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/watchpace.h"

namespace zv::secretsync {

inline constexpr std::chrono::minutes kRateLimitBudget{15};

// "absent", or "<size>:<mtime ns>" of the file.
std::string IndexMark(const std::string& path);

// The Retry-After of a "rate_limited" vault refusal in the chain, at least
// one second; none for any other error.
std::optional<std::chrono::nanoseconds> RateLimitedWait(const Error& err);

void MergeCycleReports(Report& into, const Report& next);

using CycleFn = std::function<Error(const ctx::Context&, Report&)>;

// The clock a sync loop reads and the wait it sleeps in (d, or until the
// context ends: its error then).
struct WatchClock {
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<Error(const ctx::Context&, std::chrono::nanoseconds)> WaitOrCancel;
};

// Told before each rate-limit wait: what was pushed so far, and the wait.
using RateLimitNotice = std::function<void(int64_t pushed, std::chrono::nanoseconds wait)>;

// Runs the cycle, waiting out rate limits (told to `notice` when given)
// for up to 15 minutes of waits in all; returns the error of the last try
// and leaves the merged report in `merged`.
Error SyncThroughRateLimits(const ctx::Context& ctx, const WatchClock& clock, const CycleFn& cycle,
                            const RateLimitNotice& notice, Report& merged);

// Writes one turn's result: its duration, its classified error, its report.
using LineWriter = std::function<Error(std::chrono::nanoseconds elapsed, const Error& err,
                                       const Report& report)>;

// One watch: the cycle, its pace, the index whose change wakes it, where
// each turn's line goes, and the caller's reading of a failure (Classify:
// the sync error of a failure, none for none; ExitCode: that error's code).
// Codes 2, 5, 7, 10, 13 and 14 stop the loop, 14 from an "unauthorized"
// refusal only after four retries; 11 backs off.
struct WatchRun {
  CycleFn Cycle;
  WatchPace* Pace = nullptr;
  std::string IndexPath;
  LineWriter WriteLine;
  WatchClock Clock;
  std::function<Error(const Error&)> Classify;
  std::function<int(const Error&)> ExitCode;
};
// The watch loop: cycles until the context ends (success) or a failure it
// cannot go past (that failure, classified).
Error WatchSync(const ctx::Context& ctx, const WatchRun& run);

// Waits until deadline() (looked at again every 2 s at most); true to run
// the next cycle, false when the context ended. With early wake a change
// of the index mark touches the pace and ends the wait.
bool WaitForNextCycle(const ctx::Context& ctx, const WatchClock& clock,
                      const std::function<std::chrono::system_clock::time_point()>& deadline,
                      const std::string& index_path, const std::string& mark, bool early_wake,
                      const std::function<void()>& on_local_change);

}  // namespace zv::secretsync
