/*
 * Turns the schedule's interval, the recorded state and the time into a yes or no with a reason
 * word. Due tests the running lease and the spawn grace first, then shares DueBySchedule with
 * DueForRunner, so both apply the same back-off and interval rules. ApplyOutcome closes the loop:
 * it writes the LastSuccess and BackoffUntil that DueBySchedule reads at the next check.
 */
#include "state/autoupdate/due.h"

#include <algorithm>

#include "state/autoupdate/schedule.h"
#include "state/autoupdate/summary.h"

namespace zv::autoupdate {
namespace {

using std::chrono::nanoseconds;

// An unset time, or one ahead of now, lies outside the window, so a clock set back cannot hold a
// pass off. The end is exclusive: with 10 minutes, an age of 9:59 is inside and 10:00 is not.
bool WithinWindow(Time t, Time now, nanoseconds window) {
  if (t == Time{}) return false;
  const nanoseconds age = now - t;
  return age >= nanoseconds::zero() && age < window;
}

DueAnswer DueBySchedule(nanoseconds interval, Time now, const State& state) {
  if (state.BackoffUntil != Time{}) {
    const nanoseconds left = state.BackoffUntil - now;
    // A back-off further away than one interval is stale (written under a
    // longer schedule, or before the clock was set back) and is ignored.
    if (left > nanoseconds::zero() && left <= interval) return {false, "backoff"};
  }
  if (state.LastSuccess == Time{}) return {true, "first_run"};
  // A success in the future makes the elapsed time negative, which the next test would call not
  // due until the clock caught up.
  if (state.LastSuccess > now) return {true, "clock_skew"};
  if (now - state.LastSuccess < interval) return {false, "not_due"};
  return {true, "overdue"};
}

// With a 2 h interval the steps are 1 h, 2 h and 2 h, because the 4 h step is cut to the interval.
nanoseconds DeferralBackoff(int64_t earlier, nanoseconds interval) {
  if (earlier == 0) return std::min<nanoseconds>(std::chrono::hours(1), interval);
  if (earlier == 1) return std::min<nanoseconds>(std::chrono::hours(4), interval);
  return interval;
}

}  // namespace

DueAnswer Due(std::string_view schedule, Time now, const State& state, const Paths& paths,
              const AliveFunc& alive) {
  const nanoseconds interval = Interval(schedule);
  if (interval <= nanoseconds::zero()) return {false, "disabled"};
  if (state.RunStartedAt != Time{} && LeaseLive(now, alive, state, paths))
    return {false, "running"};
  if (WithinWindow(state.SpawnedAt, now, kSpawnGrace)) return {false, "spawn_grace"};
  return DueBySchedule(interval, now, state);
}

DueAnswer DueForRunner(std::string_view schedule, Time now, const State& state) {
  const nanoseconds interval = Interval(schedule);
  if (interval <= nanoseconds::zero()) return {false, "disabled"};
  return DueBySchedule(interval, now, state);
}

void ApplyOutcome(State& state, const std::string& result, const std::string& reason,
                  const std::string& detail, nanoseconds interval, Time now) {
  if (interval < nanoseconds(1)) interval = std::chrono::hours(24);
  state.Result = result;
  state.Reason = reason;
  state.Detail = detail;
  if (result == "success" || result == "partial") {
    state.LastSuccess = now;
    state.ConsecutiveDeferrals = 0;
    state.BackoffUntil = Time{};
  } else if (result == "deferred") {
    const int64_t earlier = state.ConsecutiveDeferrals;
    state.ConsecutiveDeferrals = earlier + 1;
    state.BackoffUntil =
        now + std::chrono::duration_cast<Time::duration>(DeferralBackoff(earlier, interval));
  } else {
    state.ConsecutiveDeferrals = 0;
    state.BackoffUntil = now + std::chrono::duration_cast<Time::duration>(interval);
  }
  state.Acknowledged = false;
  state.Summary = Summarize(state);
}

}  // namespace zv::autoupdate
