// The pieces of `secrets sync now` that the watch loop, the background push
// and the desktop share: the index mark, the rate-limit pacing of a cycle,
// the merging of cycle reports, the result line and the watch loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "secrets/secretsync/watchpace.h"
#include "secrets/secretsync/cycle.h"

namespace zv::secretscmd {

inline constexpr std::string_view kSyncNowName = "secrets sync now";
inline constexpr std::chrono::minutes kRateLimitBudget{15};

// "absent", or "<size>:<mtime ns>" of the file.
std::string IndexMark(const std::string& path);

// The Retry-After of a "rate_limited" vault refusal in the chain, at least
// one second; none for any other error.
std::optional<std::chrono::nanoseconds> RateLimitedWait(const Error& err);

void MergeCycleReports(secretsync::Report& into, const secretsync::Report& next);

using CycleFn = std::function<Error(const ctx::Context&, secretsync::Report&)>;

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
                            const RateLimitNotice& notice, secretsync::Report& merged);

// Writes one turn's result: its duration, its classified error, its report.
using LineWriter = std::function<Error(std::chrono::nanoseconds elapsed, const Error& err,
                                       const secretsync::Report& report)>;

// One watch: the cycle, its pace, the index whose change wakes it, where
// each turn's line goes, and the caller's reading of a failure (Classify:
// the sync error of a failure, none for none; ExitCode: that error's code).
// Codes 2, 5, 7, 10, 13 and 14 stop the loop, 14 from an "unauthorized"
// refusal only after four retries; 11 backs off.
struct WatchRun {
  CycleFn Cycle;
  secretsync::WatchPace* Pace = nullptr;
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

// The clock of Ops(), read at each call so a stand-in put there later holds.
WatchClock OpsClock();

// SyncThroughRateLimits on Ops()'s clock, each wait announced on
// `announce` (when given) as `secrets sync now` words it.
Error SyncNowThroughRateLimits(const ctx::Context& ctx, const CycleFn& cycle, io::Writer* announce,
                               secretsync::Report& merged);

// The watch of `secrets sync now --watch`: WatchSync on Ops()'s clock with
// the sync errors' classification.
Error WatchSyncNow(const ctx::Context& ctx, const CycleFn& cycle, secretsync::WatchPace& pace,
                   const std::string& index_path, const LineWriter& write_line);

// The one compact secrets.sync.now envelope, newline-ended.
Error WriteSyncNowLine(io::Writer& out, std::chrono::nanoseconds elapsed, const Error& err,
                       const secretsync::Report& report);

}  // namespace zv::secretscmd
