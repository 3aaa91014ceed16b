/*
 * Covers the host watcher from the snapshot it writes to the way it ends. Watch takes a lock,
 * records its pid, then samples in a loop and writes a status file that ReadSnapshot accepts only
 * while it is recent. Stop and RunningPID reach the watcher through files in the same directory,
 * so the tests seed or inspect those files directly. The fixture replaces sampling, agent checks
 * and the clock, which lets a minute of idling pass quickly. A last test covers finding a
 * worktree's root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "platform/lockhome/lockhome.h"
#include "state/hoststatus/watch.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::hoststatus {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;
namespace fs = std::filesystem;

const Clock::time_point kT0 = *timefmt::ParseRFC3339("2027-01-02T10:00:00Z");

// Supplies a complete report stamped with the given time. The process name contains <, & and > so
// that the encoding test has something to escape.
Report Sampled(Clock::time_point at, std::string verdict = "go") {
  Report r;
  r.Verdict = std::move(verdict);
  r.SampledAt = FormatSampledAt(at);
  r.Source = "sampled";
  r.OS = "linux";
  r.CPU = CPUInfo{12.5, 8};
  r.Space = {{"/", 40, 100, false}};
  r.TopIO = std::vector<ProcIO>{{9, "cc <&>", 1.5, 0.25, "/w", "/w", "terminal"}};
  r.IOScope = "storage";
  return r;
}

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Creates the parent directory too, so a test can plant a file before any watcher has run.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, text);
}

TEST(HostSnapshot, EncodesTheEnvelopeWithHTMLEscapes) {
  const std::string text = EncodeSnapshot(Sampled(kT0));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check on the envelope, its key order and its indentation.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n  \"kind\": \"host.status\",\n  \"data\": {", 0), 0u) << text;
  EXPECT_NE(text.find("cc \\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("notices"), std::string::npos);
}

TEST(HostSnapshot, FreshnessAndShape) {
  testing::TempDir dir;
  const std::string path = dir.Join("status.json");
  struct Case {
    const char* name;
    std::string text;
    Clock::time_point now;
    bool fresh;
  };
  const std::string good = EncodeSnapshot(Sampled(kT0));
  std::string v2 = good;
  // The count 19 is the length of the text being replaced, as 11 and 20 are below. If the
  // encoder's layout changes, find returns npos and replace throws, so a variant cannot silently
  // stay identical to the good text.
  v2.replace(v2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  std::string watch_kind = good;
  watch_kind.replace(watch_kind.find("host.status"), 11, "host.watch");
  std::string bad_time = good;
  bad_time.replace(bad_time.find("2027-01-02T10:00:00Z"), 20, "yesterday at ten");
  // The age limit applies both ways: 15 seconds old still passes, 16 does not, and a snapshot from
  // 16 seconds ahead is refused as well. A different schema number is accepted, but the kind must
  // match and the data and its time must be readable.
  const std::vector<Case> cases = {
      {"exactly 15 s old", good, kT0 + seconds(15), true},
      {"16 s old", good, kT0 + seconds(16), false},
      {"10 s ahead", good, kT0 - seconds(10), true},
      {"16 s ahead", good, kT0 - seconds(16), false},
      {"schema 2", v2, kT0, true},
      {"other kind", watch_kind, kT0, false},
      {"no data", R"({"schema_version":1,"kind":"host.status"})", kT0, false},
      {"bad sampled_at", bad_time, kT0, false},
      {"not json", "{", kT0, false},
  };
  for (const Case& c : cases) {
    testing::WriteFile(path, c.text);
    auto got = ReadSnapshot(path, kSnapshotMaxAge, c.now);
    EXPECT_EQ(got.has_value(), c.fresh) << c.name;
    if (got) {
      // The encoded report says "sampled"; reading it back replaces the source and fills in the
      // path it came from.
      EXPECT_EQ(got->Source, "watcher") << c.name;
      EXPECT_EQ(got->SnapshotPath, path) << c.name;
    }
  }
  EXPECT_FALSE(ReadSnapshot(dir.Join("missing.json"), kSnapshotMaxAge, kT0));
}

TEST(HostSnapshot, ReadsBackWhatWasWritten) {
  testing::TempDir dir;
  const std::string path = dir.Join("status.json");
  Report r = Sampled(kT0, "hold");
  r.Reasons = {"disk hold: active 95%"};
  r.Disk = DiskInfo{"vda", 95.0, 3.5, 80.25, std::nullopt, std::nullopt, "host"};
  r.Memory = MemoryInfo{50, 8, 16};
  testing::WriteFile(path, EncodeSnapshot(r));
  auto got = ReadSnapshot(path, kSnapshotMaxAge, kT0);
  ASSERT_TRUE(got);
  // These two fields are the only expected differences. Comparing the JSON of both reports then
  // covers everything else, including the absent disk rates.
  r.Source = "watcher";
  r.SnapshotPath = path;
  EXPECT_EQ(json::Compact(ReportJSON(*got)), json::Compact(ReportJSON(r)));
}

TEST(HostWatchPaths, Layout) {
  Paths p = PathsIn("/h/host");
  EXPECT_EQ(p.LockFile, "/h/host/watch.lock");
  EXPECT_EQ(p.PIDFile, "/h/host/watch.pid");
  EXPECT_EQ(p.StatusFile, "/h/host/status.json");
  EXPECT_EQ(p.StopFile, "/h/host/watch.stop");
  EXPECT_EQ(p.InboxDir, "/h/host/inbox");
  testing::ScopedEnv env;
  // The variable names the home itself, and the default paths add "host" beneath it.
  env.Set("ZOLVANE_HOME", "/z/home");
  auto d = DefaultWatchPaths();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Dir, "/z/home/host");
}

// The option callbacks capture this fixture, so a Watch started on another thread has to finish
// before the test body returns.
class HostWatcher : public ::testing::Test {
 protected:
  void SetUp() override { paths_ = PathsIn(dir_.Join("host")); }
  // A watcher with an instant sample and a fake clock that advances a
  // second a cycle.
  WatchOptions Options(std::function<Result<bool>()> alive) {
    WatchOptions o;
    o.Paths = paths_;
    o.Interval = std::chrono::milliseconds(10);
    // Sixty readings of the fake clock add up to this minute, while the real wait between cycles
    // is just 10 ms.
    o.IdleExit = std::chrono::minutes(1);
    o.Out = [this](const std::string& s) {
      std::lock_guard<std::mutex> l(mu_);
      out_ += s;
    };
    // Reads the clock without advancing it, so sampling does not use up idle time.
    o.Sample = [this](const ctx::Context&) -> Result<Report> { return Sampled(now_.load()); };
    o.AgentAlive = std::move(alive);
    o.Now = [this] {
      // Returns the time from before the step, so the first reading is exactly kT0. The pid
      // record's started_at check depends on that.
      auto t = now_.load();
      now_.store(t + seconds(1));
      return t;
    };
    return o;
  }
  testing::TempDir dir_;
  Paths paths_;
  std::atomic<Clock::time_point> now_{kT0};
  std::mutex mu_;
  std::string out_;
};

TEST_F(HostWatcher, IdleExitWithNoAgentAndStaysWhileAgentsFail) {
  auto out = Watch(ctx::Context::Background(), Options([] { return Result<bool>(false); }));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "idle");
  EXPECT_FALSE(Exists(paths_.PIDFile));  // removed on the way out
  // The hour's allowance makes this a test of a valid snapshot being left behind, not of its
  // freshness on a clock that has moved on.
  auto snap = ReadSnapshot(paths_.StatusFile, std::chrono::hours(1), now_.load());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Source, "watcher");
  struct stat st {};
  ASSERT_EQ(::stat(paths_.StatusFile.c_str(), &st), 0);
  // The mask drops the file type bits. What remains has to let other users read the snapshot.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A failing liveness check counts as alive: only the stop ends it.
  auto c = ctx::WithCancel(ctx::Context::Background());
  std::atomic<int> checks{0};
  auto fut = std::async(std::launch::async, [&] {
    return Watch(c.ctx, Options([&]() -> Result<bool> {
                   ++checks;
                   return Error::New("no /proc");
                 }));
  });
  while (checks.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.cancel();
  auto res = fut.get();
  ASSERT_TRUE(res.ok());
  // Cancellation is a normal outcome with its own word, not an error.
  EXPECT_EQ(*res, "canceled");
}

TEST_F(HostWatcher, OneWatcherPerHomeAndStop) {
  // A stale stop request left by an earlier Stop must not end this watcher.
  Write(paths_.StopFile, "123");
  auto c = ctx::WithCancel(ctx::Context::Background());
  auto fut = std::async(std::launch::async, [&] { return Watch(c.ctx, Options([] { return Result<bool>(true); })); });
  while (!Exists(paths_.StatusFile)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Exists(paths_.StopFile));
  // The watcher is a thread of this process, so the recorded pid is the test's own.
  EXPECT_EQ(RunningPID(paths_), ::getpid());
  const std::string pid_record = testing::ReadFile(paths_.PIDFile);
  EXPECT_EQ(pid_record.find("{\"pid\":" + std::to_string(::getpid()) + ",\"started_at\":\"2027-01-02T10:00:00Z\"}"), 0u)
      << pid_record;

  // The second watcher is refused even within the same process, and it must give up before writing
  // its own pid record.
  auto second = Watch(ctx::Context::Background(), Options([] { return Result<bool>(true); }));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(errors::Is(second.error(), ErrWatcherRunning()));
  EXPECT_EQ(second.error().Message(), "a host watcher is already running");
  EXPECT_EQ(testing::ReadFile(paths_.PIDFile), pid_record);  // the first one's files untouched

  // Stop returns without an error once the watcher has gone, and still reports which pid it ended.
  StopResult s = Stop(seconds(10), paths_);
  EXPECT_FALSE(s.Err) << s.Err.Message();
  EXPECT_EQ(s.PID, ::getpid());
  auto res = fut.get();
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, "stopped");
  // RunningPID gives 0 when no watcher runs, the pid when one is recorded, and -1 when the lock is
  // held without a record.
  EXPECT_EQ(RunningPID(paths_), 0);
  EXPECT_FALSE(Exists(paths_.StopFile));
}

TEST_F(HostWatcher, StopWithoutWatcherRemovesAStalePIDRecord) {
  // Nobody holds the lock here, so a pid record alone does not count as a running watcher, and
  // Stop clears it away.
  Write(paths_.PIDFile, R"({"pid":999999,"started_at":"2027-01-02T10:00:00Z"})");
  StopResult s = Stop(seconds(1), paths_);
  EXPECT_TRUE(errors::Is(s.Err, ErrNoWatcher()));
  EXPECT_EQ(s.PID, 0);
  EXPECT_FALSE(Exists(paths_.PIDFile));
}

TEST_F(HostWatcher, UnrecordedPIDIsNeverKilled) {
  // Someone holds the lock but left no pid record: Stop asks, waits, and
  // gives up without ending anything.
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), paths_.LockFile, seconds(0));
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(RunningPID(paths_), -1);
  StopResult s = Stop(std::chrono::milliseconds(300), paths_);
  EXPECT_EQ(s.PID, -1);
  EXPECT_EQ(s.Err.Message(), "host watcher (pid not recorded) did not exit within 300ms");
  // The request carries the pid it was meant for, here -1, and stays behind after the timeout.
  // Such leftovers are why a new watcher clears the stop file when it starts.
  EXPECT_EQ(testing::ReadFile(paths_.StopFile), "-1");
}

TEST_F(HostWatcher, RefusesNonPositiveDurations) {
  WatchOptions o = Options([] { return Result<bool>(true); });
  o.Interval = std::chrono::nanoseconds(0);
  auto r = Watch(ctx::Context::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "interval and idle exit must be positive");
  // The durations are checked before the pid record is written, so a refused start leaves none
  // behind.
  EXPECT_FALSE(Exists(paths_.PIDFile));
}

TEST_F(HostWatcher, SamplingFailureKeepsTheOldSnapshot) {
  // "old" is not a valid snapshot, so finding it unchanged proves that no cycle wrote the file.
  // The failing samples yield warnings, and the watcher still reaches its idle exit successfully.
  Write(paths_.StatusFile, "old");
  WatchOptions o = Options([] { return Result<bool>(false); });
  o.Sample = [](const ctx::Context&) -> Result<Report> { return Error::New("no counters"); };
  auto r = Watch(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testing::ReadFile(paths_.StatusFile), "old");
  EXPECT_NE(out_.find("warning: sampling failed: no counters\n"), std::string::npos);
}

TEST(HostWorktreeRoot, LinkedAndPlainWorktrees) {
  testing::TempDir dir;
  fs::create_directories(dir.Join("repo/.git"));
  fs::create_directories(dir.Join("repo/src/deep"));
  fs::create_directories(dir.Join("linked/sub"));
  // A linked worktree has a .git file instead of a directory. Either kind marks the root, and the
  // folder holding it is returned, not the place that gitdir points to.
  testing::WriteFile(dir.Join("linked/.git"), "gitdir: /elsewhere\n");
  fs::create_directories(dir.Join("outside"));
  EXPECT_EQ(WorktreeRoot(dir.Join("repo/src/deep")), dir.Join("repo"));
  EXPECT_EQ(WorktreeRoot(dir.Join("linked/sub")), dir.Join("linked"));
  // Outside any repository, unless the temp folder itself sits in one.
  const std::string above = WorktreeRoot(dir.path());
  EXPECT_EQ(WorktreeRoot(dir.Join("outside")), above);
}

}  // namespace
}  // namespace zv::hoststatus
