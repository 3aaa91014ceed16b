/*
 * Adapts the generic push and watch loops of secretsync to this command by filling in a clock, a
 * notice text and the readings of an error. Control passes straight into the secretsync loop,
 * which calls back through these hooks while it runs. The clock goes through Ops(), so time and
 * waiting can be replaced in one place for both loops. The result line is built separately, from
 * the elapsed time, the error and the report the caller hands in.
 */
#include "commands/secretscmd/sync_now.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_views.h"

namespace zv::secretscmd {

using std::chrono::nanoseconds;
using std::chrono::seconds;

secretsync::WatchClock OpsClock() {
  secretsync::WatchClock clock;
  clock.Now = [] { return Ops().now(); };
  clock.WaitOrCancel = [](const ctx::Context& c, nanoseconds d) { return Ops().waitOrCancel(c, d); };
  return clock;
}

Error SyncNowThroughRateLimits(const ctx::Context& ctx, const secretsync::CycleFn& cycle, io::Writer* announce,
                               secretsync::Report& merged) {
  // Without announce the notice stays an empty function. A failed write of the announcement is
  // dropped, so a closed output does not stop the push. The wait is rounded to the nearest second
  // with ties to even: 1.5 s and 2.5 s both become 2 s.
  secretsync::RateLimitNotice notice;
  if (announce)
    notice = [announce](int64_t pushed, nanoseconds wait) {
      (void)announce->Write(fmt::format(
          "{}: the vault server is rate limiting this device; {} pushed so far, continuing in {}\n",
          kSyncNowName, pushed, timefmt::FormatDuration(std::chrono::round<seconds>(wait))));
    };
  return secretsync::SyncThroughRateLimits(ctx, OpsClock(), cycle, notice, merged);
}

Error WatchSyncNow(const ctx::Context& ctx, const secretsync::CycleFn& cycle, secretsync::WatchPace& pace,
                   const std::string& index_path, const secretsync::LineWriter& write_line) {
  secretsync::WatchRun run;
  run.Cycle = cycle;
  // Only the address is stored, so the caller's pace object has to stay alive until WatchSync
  // returns.
  run.Pace = &pace;
  run.IndexPath = index_path;
  run.WriteLine = write_line;
  run.Clock = OpsClock();
  run.Classify = [](const Error& err) { return ClassifySyncError(kSyncNowName, err); };
  run.ExitCode = [](const Error& err) { return SyncExitCode(err); };
  return secretsync::WatchSync(ctx, run);
}

Error WriteSyncNowLine(io::Writer& out, nanoseconds elapsed, const Error& err,
                       const secretsync::Report& report) {
  SyncNowVM vm(elapsed, err, report);
  // A conversion failure returns here, before anything is written. The newline is joined to the
  // text first, so the line goes out in a single Write.
  ZV_ASSIGN_OR_RETURN(json::Value doc, vm.ToJSON());
  return out.Write(json::Compact(doc) + "\n");
}

}  // namespace zv::secretscmd
