#include "state/autoupdate/due.h"

#include <gtest/gtest.h>

#include "state/autoupdate/schedule.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

const Time kNow = Time{} + hours(24 * 365 * 56);

TEST(ParseSchedule, Words) {
  struct Case {
    std::string in, want;
    bool err;
  };
  for (const Case& c : std::vector<Case>{{" Weekly ", "weekly", false},
                                         {"OFF", "off", false},
                                         {"", "off", false},
                                         {"daily", "daily", false},
                                         {" Monthly ", "off", true}}) {
    ParsedSchedule p = ParseSchedule(c.in);
    EXPECT_EQ(p.Value, c.want) << c.in;
    EXPECT_EQ(static_cast<bool>(p.Err), c.err) << c.in;
  }
  ParsedSchedule bad = ParseSchedule("  Monthly\t");
  EXPECT_TRUE(errors::Is(bad.Err, ErrInvalidSchedule()));
  EXPECT_EQ(bad.Err.Message(), "invalid auto-update schedule \"Monthly\": use daily, weekly, or off");
  EXPECT_EQ(Interval("daily"), hours(24));
  EXPECT_EQ(Interval("weekly"), hours(168));
  EXPECT_EQ(Interval("Daily"), hours(0));
}

// The trigger's and the runner's due tests over the states a home goes
// through. The run lock is never held here, so the lease rests on the
// recorded runner.
TEST(Due, Rules) {
  testing::TempDir home;
  const Paths paths = PathsFor(home.path());
  struct Case {
    std::string name;
    std::string schedule;
    State state;
    bool runner_alive;
    DueAnswer trigger;
    DueAnswer runner;
  };
  auto with = [](auto f) {
    State s;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"first run", "daily", {}, false, {true, "first_run"}, {true, "first_run"}},
      {"off", "off", {}, false, {false, "disabled"}, {false, "disabled"}},
      {"23h59m after success", "daily",
       with([](State& s) { s.LastSuccess = kNow - hours(23) - minutes(59); }), false,
       {false, "not_due"}, {false, "not_due"}},
      {"24h after success", "daily", with([](State& s) { s.LastSuccess = kNow - hours(24); }),
       false, {true, "overdue"}, {true, "overdue"}},
      {"weekly, 3 days after success", "weekly",
       with([](State& s) { s.LastSuccess = kNow - hours(72); }), false, {false, "not_due"},
       {false, "not_due"}},
      {"clock went back", "daily", with([](State& s) { s.LastSuccess = kNow + hours(2); }), false,
       {true, "clock_skew"}, {true, "clock_skew"}},
      {"back-off inside one interval", "daily",
       with([](State& s) { s.BackoffUntil = kNow + hours(2); }), false, {false, "backoff"},
       {false, "backoff"}},
      {"back-off beyond one interval", "daily",
       with([](State& s) { s.BackoffUntil = kNow + hours(30); }), false, {true, "first_run"},
       {true, "first_run"}},
      {"back-off ending now", "daily", with([](State& s) { s.BackoffUntil = kNow; }), false,
       {true, "first_run"}, {true, "first_run"}},
      {"spawned 9 minutes ago", "daily", with([](State& s) { s.SpawnedAt = kNow - minutes(9); }),
       false, {false, "spawn_grace"}, {true, "first_run"}},
      {"spawned 10 minutes ago", "daily",
       with([](State& s) { s.SpawnedAt = kNow - minutes(10); }), false, {true, "first_run"},
       {true, "first_run"}},
      {"spawned 5 minutes ahead", "daily",
       with([](State& s) { s.SpawnedAt = kNow + minutes(5); }), false, {true, "first_run"},
       {true, "first_run"}},
      {"live runner", "daily",
       with([](State& s) {
         s.RunStartedAt = kNow - minutes(30);
         s.RunnerPID = 42;
       }),
       true, {false, "running"}, {true, "first_run"}},
      {"dead runner", "daily",
       with([](State& s) {
         s.RunStartedAt = kNow - minutes(30);
         s.RunnerPID = 42;
       }),
       false, {true, "first_run"}, {true, "first_run"}},
  };
  for (const Case& c : cases) {
    const bool alive = c.runner_alive;
    auto alive_fn = [alive](int64_t pid) { return alive && pid == 42; };
    EXPECT_EQ(Due(c.schedule, kNow, c.state, paths, alive_fn), c.trigger) << c.name;
    EXPECT_EQ(DueForRunner(c.schedule, kNow, c.state), c.runner) << c.name;
  }
}

TEST(ApplyOutcome, BackOffs) {
  struct Step {
    std::string result;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds backoff;  // from now; zero: cleared
    int64_t deferrals;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"daily deferrals", {{"deferred", hours(24), hours(1), 1},
                           {"deferred", hours(24), hours(4), 2},
                           {"deferred", hours(24), hours(24), 3},
                           {"deferred", hours(24), hours(24), 4}}},
      {"weekly deferrals", {{"deferred", hours(168), hours(1), 1},
                            {"deferred", hours(168), hours(4), 2},
                            {"deferred", hours(168), hours(168), 3}}},
      {"deferrals capped by a short interval", {{"deferred", minutes(30), minutes(30), 1}}},
      {"failure resets deferrals", {{"deferred", hours(24), hours(1), 1},
                                    {"failed", hours(24), hours(24), 0}}},
      {"failure without an interval", {{"failed", hours(0), hours(24), 0}}},
      {"success clears", {{"failed", hours(24), hours(24), 0},
                          {"deferred", hours(24), hours(1), 1},
                          {"success", hours(24), hours(0), 0}}},
      {"partial clears", {{"deferred", hours(24), hours(1), 1},
                          {"partial", hours(24), hours(0), 0}}},
  };
  for (const Case& c : cases) {
    State s;
    s.Acknowledged = true;
    Time now = kNow;
    for (const Step& step : c.steps) {
      now += hours(1);
      ApplyOutcome(s, step.result, "why", "detail", step.interval, now);
      const Time want_backoff =
          step.backoff == hours(0) ? Time{}
                                   : now + std::chrono::duration_cast<Time::duration>(step.backoff);
      EXPECT_EQ(s.BackoffUntil, want_backoff) << c.name << " " << step.result;
      EXPECT_EQ(s.ConsecutiveDeferrals, step.deferrals) << c.name << " " << step.result;
      const bool succeeded = step.result == "success" || step.result == "partial";
      EXPECT_EQ(s.LastSuccess, succeeded ? now : Time{}) << c.name;
      EXPECT_FALSE(s.Acknowledged);
      EXPECT_EQ(s.Result, step.result);
      EXPECT_FALSE(s.Summary.empty());
    }
  }
}

TEST(ApplyOutcome, ClearsWhatItIsNotGivenAndKeepsTheRest) {
  State s;
  s.LastSuccess = kNow - hours(48);
  s.Detail = "old";
  s.FromVersion = "1.2.0";
  ApplyOutcome(s, "failed", "network", "", hours(24), kNow);
  EXPECT_EQ(s.Detail, "");
  EXPECT_EQ(s.LastSuccess, kNow - hours(48));
  EXPECT_EQ(s.FromVersion, "1.2.0");
  EXPECT_EQ(s.Summary, "[!] zv auto-update failed (network): zv 1.2.0; details: zv update --status");
}

}  // namespace
}  // namespace zv::autoupdate
