// The watch loop, its pace and the rate-limit waits on a fixed clock: the
// replaceable wait moves the clock instead of sleeping.
#include <gtest/gtest.h>

#include <fstream>

#include "base/io/writer.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_now.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/watchpace.h"
#include "secrets/zvvhttp/errors.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
using std::chrono::nanoseconds;
using secretsync::WatchPace;

// Replaces the clock and the wait in Ops, so time moves only when a test adds to now or the code
// under test waits. The tests can therefore compare durations exactly and finish without sleeping.
class FixedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first change. The replacements capture this fixture, so TearDown has to put
    // the old ones back before the fixture is destroyed.
    saved_ = Ops();
    Ops().now = [this] { return now; };
    // The order matters: the wait is recorded, the clock moves, onWait runs, and only then is the
    // context asked. A change made in onWait thus happens during the wait, and a cancellation made
    // there would be returned from the same wait.
    Ops().waitOrCancel = [this](const ctx::Context& c, nanoseconds d) -> Error {
      waits.push_back(d);
      now += std::chrono::duration_cast<SysClock::duration>(d);
      // Empty in the tests that need no event during a wait; calling an empty std::function would
      // throw.
      if (onWait) onWait();
      return c.Err();
    };
  }
  void TearDown() override { Ops() = saved_; }

  // 480000 hours are 20000 days after the epoch: an arbitrary but constant start, far enough from
  // zero to step back from.
  SysClock::time_point now = SysClock::time_point{} + std::chrono::hours(480000);
  std::vector<nanoseconds> waits;
  std::function<void()> onWait;

 private:
  SyncOps saved_;
};

// Leaving out retry_after gives zero, which stands for a refusal that names no waiting time. The
// cast to milliseconds drops anything finer; 10min becomes 600000.
Error VaultRefusal(int status, const char* code, nanoseconds retry_after = 0s) {
  zvvhttp::APIError e;
  e.Status = status;
  e.Code = code;
  e.RetryAfter = std::chrono::duration_cast<std::chrono::milliseconds>(retry_after);
  return zvvhttp::APIErrorValue(e);
}

// The pace is 9min 50s old when the cycle ends, so at first the next cycle is due after the 30s
// interval. Ten seconds into the wait the pace turns idle and the due time moves out to 300s after
// the end. This works because the deadline is passed as a function that can be asked again, not as
// a fixed time.
TEST_F(FixedClock, AWaitTurnsIdleWhenTheWindowPassesDuringIt) {
  WatchPace pace(30s, Ops().now);
  now += 9min + 50s;  // the cycle ends here
  // A copy, because now keeps moving during the wait while the deadline must be counted from the
  // end of the cycle.
  const SysClock::time_point end = now;
  bool next = WaitForNextCycle(ctx::Context::Background(), OpsClock(), [&] { return pace.Deadline(end, 1.0); },
                               "/nonexistent/index.json", "absent", true, [&] { pace.Touch(); });
  EXPECT_TRUE(next);
  EXPECT_EQ(now - end, 300s);
  // The long wait is cut into slices of at most two seconds, which bounds how late a change of the
  // index can be noticed.
  for (nanoseconds w : waits) EXPECT_LE(w, 2s);
}

TEST_F(FixedClock, ALocalChangeWakesTheWaitAndTouchesThePace) {
  testing::TempDir dir;
  const std::string index = dir.Join("index.json");
  testing::WriteFile(index, "{}");
  WatchPace pace(60s, Ops().now);
  now += 20min;  // idle
  // Taken before the wait begins; the rewrite in onWait then makes the file differ from this mark.
  const std::string mark = secretsync::IndexMark(index);
  onWait = [&] { testing::WriteFile(index, "{\"changed\":true}"); };
  const SysClock::time_point end = now;
  EXPECT_TRUE(WaitForNextCycle(ctx::Context::Background(), OpsClock(),
                               [&] { return pace.Deadline(end, 1.0); }, index, mark, true,
                               [&] { pace.Touch(); }));
  // The change falls into the first slice, so the wait ends after 2s instead of running to the
  // idle deadline. The interval is back at 60s only because the wait called the touch callback;
  // twenty minutes without one had made the pace idle.
  EXPECT_EQ(now - end, 2s);
  EXPECT_EQ(pace.Interval(), 60s);
}

// The first refusal is waited out for 10 minutes. A second wait of the same length would bring the
// total to 20, over the limit of 15, so the second refusal is returned: two tries, one wait.
TEST_F(FixedClock, RateLimitsAreWaitedForAtMostFifteenMinutes) {
  io::StringWriter announce;
  int tries = 0;
  secretsync::CycleFn cycle = [&](const ctx::Context&, secretsync::Report& r) {
    ++tries;
    r.Pushed = 3;
    return VaultRefusal(429, "rate_limited", 10min);
  };
  secretsync::Report merged;
  Error err = SyncNowThroughRateLimits(ctx::Context::Background(), cycle, &announce, merged);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(waits, std::vector<nanoseconds>{10min});
  // Reports of all tries are added up, 3 + 3. The announcement shows 3 because it is written
  // before the second try.
  EXPECT_EQ(merged.Pushed, 6);
  EXPECT_EQ(announce.str(),
            "secrets sync now: the vault server is rate limiting this device; 3 pushed so far, "
            "continuing in 10m0s\n");
  Error classified = ClassifySyncError(kSyncNowName, err);
  EXPECT_EQ(SyncExitCode(classified), 11);
  EXPECT_EQ(AsSyncFailure(classified)->reason, "rate_limited");
}

TEST_F(FixedClock, AMissingRetryAfterIsWaitedAsOneSecond) {
  int tries = 0;
  secretsync::CycleFn cycle = [&](const ctx::Context&, secretsync::Report&) -> Error {
    return ++tries == 1 ? VaultRefusal(429, "rate_limited") : Error{};
  };
  secretsync::Report merged;
  // Passing nullptr for the announcement writer is allowed here. The zero retry time is raised to
  // 1s, so the second try does not follow at once.
  EXPECT_FALSE(SyncNowThroughRateLimits(ctx::Context::Background(), cycle, nullptr, merged));
  EXPECT_EQ(waits, std::vector<nanoseconds>{1s});
}

// Runs the loop over scripted turns; the context ends after the last one.
struct Scripted {
  // Needs at least one entry, since RunWatch calls the current turn before it compares the count
  // with the size.
  std::vector<std::function<Error(secretsync::Report&)>> turns;
  std::vector<SysClock::time_point> starts;
  std::vector<Error> lines;
};

Error RunWatch(Scripted& s, WatchPace& pace) {
  auto cancel = ctx::WithCancel(ctx::Context::Background());
  size_t turn = 0;
  secretsync::CycleFn cycle = [&](const ctx::Context&, secretsync::Report& r) -> Error {
    s.starts.push_back(Ops().now());
    Error e = s.turns[turn](r);
    // Cancels from within the last cycle, so the loop finds its context ended as soon as that
    // cycle returns, and no turn past the end is asked for.
    if (++turn == s.turns.size()) cancel.cancel();
    return e;
  };
  secretsync::LineWriter write = [&](nanoseconds, const Error& e, const secretsync::Report&) -> Error {
    s.lines.push_back(e);
    return {};
  };
  // The index file does not exist, so no local change can cut a wait short and the gaps show the
  // pace and the backoff alone.
  return WatchSyncNow(cancel.ctx, cycle, pace, "/nonexistent/index.json", write);
}

std::vector<nanoseconds> Gaps(const std::vector<SysClock::time_point>& starts) {
  std::vector<nanoseconds> out;
  // Starting at 1 gives one gap fewer than there are starts, and an empty result for none or one.
  for (size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
  return out;
}

// The backoff doubles from 15s to 240s and is then held at 300s, where doubling would give 480s.
// These seven gaps add up to 1065s, which is why the success is followed by the idle interval and
// not by 60s. The next failure starts at 15s again, and the tenth turn ends the run without a gap.
TEST_F(FixedClock, UnreachableServerBacksOffAndASuccessResetsIt) {
  Scripted s;
  auto offline = [](secretsync::Report&) { return Errorf("{}: dial", zvvhttp::ErrServerUnreachable()); };
  for (int i = 0; i < 7; ++i) s.turns.push_back(offline);
  s.turns.push_back([](secretsync::Report&) { return Error{}; });
  s.turns.push_back(offline);
  s.turns.push_back(offline);
  WatchPace pace(60s, Ops().now, [] { return 1.0; });
  EXPECT_FALSE(RunWatch(s, pace));  // interrupted: success
  // After the success the pace has been idle for over ten minutes: 5m.
  EXPECT_EQ(Gaps(s.starts), (std::vector<nanoseconds>{15s, 30s, 60s, 120s, 240s, 300s, 300s,
                                                      300s, 15s}));
  EXPECT_EQ(SyncExitCode(s.lines[0]), 11);
  EXPECT_FALSE(s.lines[7]);
}

TEST_F(FixedClock, RetryAfterStretchesTheBackoff) {
  Scripted s;
  s.turns.push_back([](secretsync::Report&) { return VaultRefusal(503, "internal", 40s); });
  s.turns.push_back([](secretsync::Report&) { return Error{}; });
  WatchPace pace(60s, Ops().now, [] { return 1.0; });
  // Makes sure of the premise first: a 503 has exit code 11, the same as an unreachable server.
  // The first backoff step would be 15s, so the gap of 40s must come from the retry time.
  ASSERT_EQ(SyncExitCode(ClassifySyncError(kSyncNowName, VaultRefusal(503, "internal"))), 11);
  EXPECT_FALSE(RunWatch(s, pace));
  EXPECT_EQ(Gaps(s.starts), std::vector<nanoseconds>{40s});
}

TEST_F(FixedClock, TokenRefusalsAreRetriedFourTimesThenEndWithFourteen) {
  Scripted s;
  // Six turns are scripted but only five may run. That shows the loop ended by itself, since the
  // context is cancelled only in the sixth.
  for (int i = 0; i < 6; ++i)
    s.turns.push_back([](secretsync::Report&) { return VaultRefusal(401, "unauthorized"); });
  WatchPace pace(60s, Ops().now, [] { return 1.0; });
  Error err = RunWatch(s, pace);
  EXPECT_EQ(SyncExitCode(err), 14);
  EXPECT_EQ(s.starts.size(), 5u);
  EXPECT_EQ(Gaps(s.starts), (std::vector<nanoseconds>{5s, 10s, 20s, 30s}));
  EXPECT_EQ(s.lines.size(), 4u);  // the stopping turn moved nothing: no closing line
}

// The second turn applies a change and then raises an alarm. Its change still gets a line, while
// the alarm is what the loop returns. The third turn must not run, which the single gap confirms.
TEST_F(FixedClock, AStopCodeEndsTheWatchAfterAClosingLine) {
  Scripted s;
  s.turns.push_back([](secretsync::Report& r) {
    r.Pulled = 1;
    return Error{};
  });
  s.turns.push_back([](secretsync::Report& r) {
    r.Applied = 1;
    return secretsync::alarm("rollback");
  });
  s.turns.push_back([](secretsync::Report&) { return Error{}; });
  WatchPace pace(30s, Ops().now, [] { return 1.0; });
  Error err = RunWatch(s, pace);
  EXPECT_EQ(SyncExitCode(err), 13);
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_FALSE(s.lines[1]);  // the closing line reports the report, no error
  EXPECT_EQ(Gaps(s.starts), std::vector<nanoseconds>{30s});
}

TEST_F(FixedClock, ACycleThatMovedNothingLeavesThePaceIdle) {
  Scripted s;
  s.turns.push_back([](secretsync::Report&) { return Error{}; });
  s.turns.push_back([](secretsync::Report& r) {
    r.Applied = 1;
    return Error{};
  });
  s.turns.push_back([](secretsync::Report&) { return Error{}; });
  WatchPace pace(30s, Ops().now, [] { return 1.0; });
  now += 11min;  // the pace went idle before the watch's first cycle
  EXPECT_FALSE(RunWatch(s, pace));
  // The first cycle moves nothing, so the idle interval of 300s stays. The second applies one
  // change, which wakes the pace and brings the gap down to 30s.
  EXPECT_EQ(Gaps(s.starts), (std::vector<nanoseconds>{300s, 30s}));
}

}  // namespace
}  // namespace zv::secretscmd
