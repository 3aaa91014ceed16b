/*
 * Runs sync cycles, either once through rate limits or over and over as a watch. Each watch turn
 * takes the index mark, runs the cycle, classifies its error into a code and writes a line. The
 * code then picks the next deadline: a fixed retry delay, a back-off or the pace. The wait polls
 * that deadline and, on the paced path only, the index mark taken before the cycle.
 */
#include "secrets/secretsync/watch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using SysClock = std::chrono::system_clock;

// WatchSync indexes this by its retry count, so the number of entries must match its `retries < 4`
// test.
constexpr seconds kRefusalRetries[] = {seconds(5), seconds(10), seconds(20), seconds(30)};
constexpr seconds kBackoffFirst{15};
constexpr seconds kBackoffMax{300};
constexpr seconds kWakeEvery{2};

bool SameAttention(const Attention& a, const Attention& b) {
  return a.Code == b.Code && a.Reason == b.Reason && a.ItemID == b.ItemID && a.Ref == b.Ref;
}

bool IsStopCode(int code) {
  return code == 2 || code == 5 || code == 7 || code == 10 || code == 13 || code == 14;
}

bool IsUnauthorizedRefusal(const Error& err) {
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  return api && api->Status == 401 && api->Code == "unauthorized";
}

nanoseconds RetryAfterOf(const Error& err) {
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  return api ? nanoseconds(api->RetryAfter) : nanoseconds(0);
}

bool Moved(const Report& r) { return r.Pulled + r.Pushed + r.Applied > 0; }

}  // namespace

std::string IndexMark(const std::string& path) {
  struct stat st {};
  // A failed stat of whatever cause reads as "absent", so a file that appears or vanishes also
  // changes the mark.
  if (::stat(path.c_str(), &st) != 0) return "absent";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}", static_cast<int64_t>(st.st_size), ns);
}

std::optional<nanoseconds> RateLimitedWait(const Error& err) {
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  if (!api || api->Code != "rate_limited") return std::nullopt;
  // The one second floor keeps a zero Retry-After from making the loop spin without using up its
  // budget.
  return std::max<nanoseconds>(api->RetryAfter, seconds(1));
}

void MergeCycleReports(Report& into, const Report& next) {
  into.Pulled += next.Pulled;
  into.Pushed += next.Pushed;
  into.Applied += next.Applied;
  into.Sealed.insert(into.Sealed.end(), next.Sealed.begin(), next.Sealed.end());
  // Entries are compared with those already added too, so duplicates within `next` collapse as
  // well.
  for (const auto& a : next.Attention) {
    bool seen = std::any_of(into.Attention.begin(), into.Attention.end(),
                            [&](const Attention& b) { return SameAttention(a, b); });
    if (!seen) into.Attention.push_back(a);
  }
  into.LegacyRewrite = into.LegacyRewrite || next.LegacyRewrite;
  into.RecoveryUnsealed = into.RecoveryUnsealed || next.RecoveryUnsealed;
  if (!next.InputReceipt.empty()) into.InputReceipt = next.InputReceipt;
}

Error SyncThroughRateLimits(const ctx::Context& ctx, const WatchClock& clock, const CycleFn& cycle,
                            const RateLimitNotice& notice, Report& merged) {
  merged = Report{};
  nanoseconds waited{0};
  for (;;) {
    Report one;
    Error err = cycle(ctx, one);
    // Merged before the error is looked at, so work done by a try that ended in a rate limit still
    // counts.
    MergeCycleReports(merged, one);
    std::optional<nanoseconds> wait = RateLimitedWait(err);
    if (!wait) return err;
    waited += *wait;
    // The wait is charged before it is slept: after 10 minutes, a further wait of 6 makes 16 and
    // returns at once, while one of 5 makes exactly 15 and is slept.
    if (waited > kRateLimitBudget) return err;
    if (notice) notice(merged.Pushed, *wait);
    if (clock.WaitOrCancel(ctx, *wait)) return err;
  }
}

bool WaitForNextCycle(const ctx::Context& ctx, const WatchClock& clock,
                      const std::function<SysClock::time_point()>& deadline,
                      const std::string& index_path, const std::string& mark, bool early_wake,
                      const std::function<void()>& on_local_change) {
  for (;;) {
    // Asked again on each pass because a touch of the pace during the wait can move the deadline.
    nanoseconds remaining = deadline() - clock.Now();
    if (remaining <= nanoseconds(0)) return true;
    if (clock.WaitOrCancel(ctx, std::min<nanoseconds>(kWakeEvery, remaining))) return false;
    if (early_wake && IndexMark(index_path) != mark) {
      on_local_change();
      return true;
    }
  }
}

Error WatchSync(const ctx::Context& ctx, const WatchRun& run) {
  WatchPace& pace = *run.Pace;
  const WatchClock& clock = run.Clock;
  size_t retries = 0;
  nanoseconds backoff{0};
  for (;;) {
    // Taken before the cycle, so an index change made while the cycle runs still wakes the paced
    // wait.
    std::string mark = IndexMark(run.IndexPath);
    SysClock::time_point start = clock.Now();
    Report report;
    Error err = run.Cycle(ctx, report);
    Error classified = run.Classify(err);
    int code = classified ? run.ExitCode(classified) : 0;
    bool retryRefusal = code == 14 && IsUnauthorizedRefusal(err) && retries < 4;
    bool stop = classified && IsStopCode(code) && !retryRefusal;
    if (stop || ctx.Done()) {
      // The last line carries no error because the stop error is returned instead, and it outranks
      // a failed write.
      if (report.NeedsAttention() || Moved(report)) {
        Error w = run.WriteLine(clock.Now() - start, {}, report);
        if (w && !stop) return w;
      }
      return stop ? classified : Error{};
    }
    if (Moved(report)) pace.Touch();
    if (Error w = run.WriteLine(clock.Now() - start, classified, report)) return w;

    SysClock::time_point now = clock.Now();
    std::function<SysClock::time_point()> deadline;
    bool earlyWake = false;
    if (retryRefusal) {
      // Successive refusals wait 5, 10, 20 and 30 seconds; the fifth finds retries at 4 and stops
      // the loop.
      SysClock::time_point at = now + kRefusalRetries[retries++];
      deadline = [at] { return at; };
    } else {
      if (code == 11) {
        backoff = backoff == nanoseconds(0) ? nanoseconds(kBackoffFirst) : backoff * 2;
        backoff = std::min<nanoseconds>(backoff, kBackoffMax);
        // Applied after the cap, so the waits run 15, 30, 60, 120, 240, 300 seconds, but a
        // Retry-After of 400 gives 400.
        backoff = std::max(backoff, RetryAfterOf(err));
      } else {
        backoff = nanoseconds(0);
      }
      if (backoff > nanoseconds(0)) {
        SysClock::time_point at = now + backoff;
        deadline = [at] { return at; };
      } else {
        double factor = pace.DrawJitter();
        // The factor is drawn once per wait; a fresh draw at each poll would make the deadline
        // jump about.
        deadline = [&pace, now, factor] { return pace.Deadline(now, factor); };
        earlyWake = true;
      }
      // Only a cycle without error gives the refusal retries back; a back-off in between does not.
      if (!classified) retries = 0;
    }
    if (!WaitForNextCycle(ctx, clock, deadline, run.IndexPath, mark, earlyWake, [&pace] { pace.Touch(); }))
      return {};
  }
}

}  // namespace zv::secretsync
