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

// Runs the cycle, waiting out rate limits (announced on `announce` when
// given) for up to 15 minutes of waits in all; returns the error of the
// last try and leaves the merged report in `merged`.
Error SyncThroughRateLimits(const ctx::Context& ctx, const CycleFn& cycle, io::Writer* announce,
                            secretsync::Report& merged);

// Writes one turn's result: its duration, its classified error, its report.
using LineWriter = std::function<Error(std::chrono::nanoseconds elapsed, const Error& err,
                                       const secretsync::Report& report)>;

// The watch loop: cycles until the context ends (success) or a failure it
// cannot go past (that failure, classified).
Error WatchSync(const ctx::Context& ctx, const CycleFn& cycle, secretsync::WatchPace& pace,
                const std::string& index_path, const LineWriter& write_line);

// Waits until deadline() (looked at again every 2 s at most); true to run
// the next cycle, false when the context ended. With early wake a change
// of the index mark touches the pace and ends the wait.
bool WaitForNextCycle(const ctx::Context& ctx,
                      const std::function<std::chrono::system_clock::time_point()>& deadline,
                      const std::string& index_path, const std::string& mark, bool early_wake,
                      const std::function<void()>& on_local_change);

// The one compact secrets.sync.now envelope, newline-ended.
Error WriteSyncNowLine(io::Writer& out, std::chrono::nanoseconds elapsed, const Error& err,
                       const secretsync::Report& report);

}  // namespace zv::secretscmd
