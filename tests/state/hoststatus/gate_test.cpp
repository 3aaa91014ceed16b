#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/io/writer.h"
#include "state/hoststatus/gate.h"
#include "support/procstat.h"
#include "support/testenv.h"

namespace zv::hoststatus {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Collects the progress lines; safe from the pause task.
class Sink : public io::Writer {
 public:
  Error Write(std::string_view s) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(s);
    return {};
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

Report Verdict(std::string v) {
  Report r;
  r.Verdict = std::move(v);
  return r;
}

// A clock that moves only when the code under test sleeps, plus 1 ms for
// each status read, as a real read takes a little time.
struct FakeTime {
  std::atomic<Clock::time_point> now{Clock::time_point(std::chrono::hours(24 * 365 * 57))};
  std::vector<nanoseconds> slept;
  SysClock Clock_() {
    return [this] { return now.load(); };
  }
  SleepFn Sleep() {
    return [this](const ctx::Context& c, nanoseconds d) -> Error {
      if (c.Done()) return c.Err();
      slept.push_back(d);
      now.store(now.load() + d);
      return {};
    };
  }
  void Tick(nanoseconds d) { now.store(now.load() + d); }
};

TEST(GateWait, BackoffThenMaxWaitWarning) {
  FakeTime t;
  Sink sink;
  int reads = 0;
  StatusFn status = [&](const ctx::Context&) -> Result<Report> {
    ++reads;
    t.Tick(milliseconds(1));
    Report r = Verdict("hold");
    r.Reasons = {"disk hold: active 95%"};
    return r;
  };
  WaitForHost(ctx::Context::Background(), status, nullptr, t.Sleep(), t.Clock_(), sink, std::chrono::minutes(1));
  EXPECT_EQ(sink.Text(),
            "zv host gate: hold (disk hold: active 95%); waiting 15s (0s of 1m0s used); skip with `zv host "
            "gate --max-wait 0 -- <cmd>`\n"
            "zv host gate: hold (disk hold: active 95%); waiting 30s (15s of 1m0s used); skip with `zv host "
            "gate --max-wait 0 -- <cmd>`\n"
            "zv host gate: hold (disk hold: active 95%); waiting 14.997s (45s of 1m0s used); skip with `zv "
            "host gate --max-wait 0 -- <cmd>`\n"
            "zv host gate: warning: still hold after waiting 1m0s (--max-wait); running anyway (disk hold: "
            "active 95%)\n");
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(Backoff(0), seconds(15));
  EXPECT_EQ(Backoff(1), seconds(30));
  EXPECT_EQ(Backoff(2), seconds(60));
  EXPECT_EQ(Backoff(9), seconds(60));
}

TEST(GateWait, VerdictsAndFailuresThatDoNotBlock) {
  struct Case {
    const char* name;
    Result<Report> status;
    std::string want;
  };
  std::vector<Case> cases;
  for (const char* v : {"go", "throttle", "unknown"}) cases.push_back({v, Verdict(v), ""});
  cases.push_back({"unavailable", Error::New("no counters"),
                   "zv host gate: warning: host status unavailable (no counters); running without waiting\n"});
  for (const Case& c : cases) {
    FakeTime t;
    Sink sink;
    WaitForHost(ctx::Context::Background(), [&](const ctx::Context&) { return c.status; }, nullptr, t.Sleep(),
                t.Clock_(), sink, std::chrono::minutes(30));
    EXPECT_EQ(sink.Text(), c.want) << c.name;
    EXPECT_TRUE(t.slept.empty()) << c.name;
  }
}

TEST(GateWait, ZeroMaxWaitReadsNoStatusButTakesTheNotice) {
  FakeTime t;
  Sink sink;
  int reads = 0, taken = 0;
  NoticeFn notice = [&]() -> std::optional<InboxEntry> {
    ++taken;
    InboxEntry e;
    e.Verdict = "hold";
    e.SampledAt = "2027-01-02T10:00:00Z";
    e.Action = "pause heavy jobs";
    e.Processes = {{42, "cargo", 12.34, 0}, {43, "rg", 0, 5.55}};
    e.IOScope = "storage";
    return e;
  };
  WaitForHost(ctx::Context::Background(),
              [&](const ctx::Context&) -> Result<Report> {
                ++reads;
                return Verdict("hold");
              },
              notice, t.Sleep(), t.Clock_(), sink, nanoseconds(0));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(sink.Text(),
            "zv host gate: notice for this worktree (hold, 2027-01-02T10:00:00Z): pause heavy jobs [cargo pid 42 "
            "I/O write 12.3 MB/s, rg pid 43 I/O read 5.5 MB/s] (storage)\n");
}

TEST(GateWait, InterruptEndsTheWait) {
  auto c = ctx::WithCancel(ctx::Context::Background());
  FakeTime t;
  Sink sink;
  int reads = 0;
  WaitForHost(c.ctx,
              [&](const ctx::Context&) -> Result<Report> {
                if (++reads == 2) c.cancel();
                return Verdict("clean");
              },
              nullptr, t.Sleep(), t.Clock_(), sink, std::chrono::minutes(30));
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(c.ctx.Done());
}

TEST(GateText, DetailAndQuoting) {
  Report r = Verdict("clean");
  r.Reasons = {"space low", "cpu throttle"};
  r.TopIO = std::vector<ProcIO>{{7, "npm", 0, 2.25, "/w/a", "/w/a", "claude"}};
  r.IOScope = "storage";
  EXPECT_EQ(GateDetail(r),
            " (space low; cpu throttle); top I/O npm pid 7 I/O read 2.2 MB/s in /w/a (claude) (storage); free "
            "space: see `zv host status --caches`");
  r.Verdict = "hold";
  r.Reasons.clear();
  (*r.TopIO)[0].Runtime = "unknown";
  (*r.TopIO)[0].Worktree = "";
  r.IOScope = "";
  EXPECT_EQ(GateDetail(r), "; top I/O npm pid 7 I/O read 2.2 MB/s");
  EXPECT_EQ(IORate(0, 0), "I/O write 0.0 MB/s");

  struct Q {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Q& q : std::vector<Q>{
           {{"go", "test", "./..."}, "go test ./..."},
           {{"echo", "two words"}, "echo 'two words'"},
           {{"echo", "it's"}, "echo 'it'\\''s'"},
           {{"echo", ""}, "echo ''"},
           {{"a\\b", "x=1,y@h:%+"}, "'a\\b' x=1,y@h:%+"},
       }) {
    EXPECT_EQ(QuoteArgv(q.args), q.want);
  }
}

// A status script for the pause task: each read takes the next entry; past
// the end it reads "go".
struct Script {
  std::mutex mu;
  std::deque<std::function<Result<Report>()>> steps;
  StatusFn Fn() {
    return [this](const ctx::Context&) -> Result<Report> {
      std::function<Result<Report>()> f;
      {
        std::lock_guard<std::mutex> l(mu);
        if (steps.empty()) return Verdict("go");
        f = std::move(steps.front());
        steps.pop_front();
      }
      return f();
    };
  }
  void Add(std::function<Result<Report>()> f) { steps.push_back(std::move(f)); }
  void Add(const char* v) {
    std::string s = v;
    Add([s] { return Result<Report>(Verdict(s)); });
  }
};

char State(int pid) {
  auto f = testing::ProcStatFields(pid);
  return f && !f->empty() ? (*f)[0][0] : '?';
}

class GatePause : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::execl("/bin/sleep", "sleep", "30", nullptr);
      _exit(127);
    }
  }
  void TearDown() override {
    ::kill(child_, SIGKILL);
    ::kill(child_, SIGCONT);
    ::waitpid(child_, nullptr, 0);
  }
  pid_t child_ = 0;
};

TEST_F(GatePause, TwoHoldReadingsPauseUntilTheHoldEnds) {
  FakeTime t;
  Sink sink;
  Script script;
  auto c = ctx::WithCancel(ctx::Context::Background());
  char while_paused = '?';
  script.Add("hold");
  script.Add("hold");
  script.Add([&] {
    // SIGSTOP lands asynchronously: give it a bounded moment.
    for (int i = 0; i < 2000 && State(child_) != 'T'; ++i) std::this_thread::sleep_for(milliseconds(1));
    while_paused = State(child_);
    return Result<Report>(Verdict("hold"));
  });
  script.Add([&] {
    c.cancel();  // end the task once it has resumed
    return Result<Report>(Verdict("throttle"));
  });
  PauseDeps d{script.Fn(), t.Sleep(), t.Clock_()};
  PauseWhileHold(c.ctx, d, sink, child_, std::chrono::minutes(10));
  EXPECT_EQ(while_paused, 'T');
  EXPECT_NE(State(child_), 'T');
  EXPECT_EQ(sink.Text(),
            "zv host gate: host on hold; paused 1 process(es) for up to 10m0s\n"
            "zv host gate: resumed after 30s (host throttle)\n");
}

TEST_F(GatePause, OneHoldThenGoNeverPauses) {
  FakeTime t;
  Sink sink;
  Script script;
  auto c = ctx::WithCancel(ctx::Context::Background());
  script.Add("hold");
  script.Add("go");
  script.Add("hold");
  script.Add([&] {
    c.cancel();
    return Result<Report>(Verdict("go"));
  });
  PauseWhileHold(c.ctx, PauseDeps{script.Fn(), t.Sleep(), t.Clock_()}, sink, child_, std::chrono::minutes(10));
  EXPECT_EQ(sink.Text(), "");
}

TEST_F(GatePause, MaxPauseThenCoolDown) {
  FakeTime t;
  Sink sink;
  Script script;
  auto c = ctx::WithCancel(ctx::Context::Background());
  // A lasting hold: pause, hit the one-minute limit, then a minute of hold
  // readings that must not pause again, then a pause once the minute is up.
  for (int i = 0; i < 12; ++i) script.Add("hold");
  script.Add([&] {
    c.cancel();
    return Result<Report>(Verdict("hold"));
  });
  PauseWhileHold(c.ctx, PauseDeps{script.Fn(), t.Sleep(), t.Clock_()}, sink, child_, std::chrono::minutes(1));
  const std::string text = sink.Text();
  EXPECT_EQ(text.rfind("zv host gate: host on hold; paused 1 process(es) for up to 1m0s\n"
                       "zv host gate: resumed after 1m0s (max pause reached)\n",
                       0),
            0u)
      << text;
  // Readings during the cool-down do not count: the second pause starts
  // only after two readings past it.
  size_t pauses = 0;
  for (size_t at = text.find("paused 1"); at != std::string::npos; at = text.find("paused 1", at + 1)) ++pauses;
  EXPECT_EQ(pauses, 2u) << text;
  EXPECT_NE(State(child_), 'T');
}

TEST(GateRun, InterruptWhilePausedResumesFirstAndTheChildSeesOne) {
  testing::TempDir dir;
  const std::string log = dir.Join("ints");
  const std::string ready = dir.Join("ready");
  Sink sink;
  Script script;
  script.Add("hold");
  script.Add("hold");
  ChildOptions o;
  o.Args = {"/bin/sh", "-c",
            "trap 'echo int >> " + log + "; exit 9' INT; : > " + ready + "; while :; do sleep 0.02; done"};
  o.LowPriority = false;
  o.MaxPause = std::chrono::minutes(10);
  // Instant until the tree is paused; then the pause waits for the signal.
  o.Pause.Sleep = [&](const ctx::Context& c, nanoseconds d) -> Error {
    if (c.Done()) return c.Err();
    // The pause line is written before the paused wait begins.
    if (sink.Text().find("paused") != std::string::npos) return c.SleepFor(std::chrono::hours(1));
    while (::access(ready.c_str(), F_OK) != 0) std::this_thread::sleep_for(milliseconds(5));
    (void)d;
    return {};
  };
  o.Pause.Clock = [] { return Clock::now(); };
  StatusFn base = script.Fn();
  o.Pause.Status = [&](const ctx::Context& c) {
    auto r = base(c);
    return r;
  };
  std::thread interrupter([&] {
    // Wait for the shell to be stopped, then send the gate an interrupt.
    for (int i = 0; i < 4000; ++i) {
      std::string text = sink.Text();
      if (text.find("paused") != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ::kill(::getpid(), SIGINT);
  });
  auto code = RunChild(o, sink);
  interrupter.join();
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 9);
  EXPECT_EQ(testing::ReadFile(log), "int\n");
  const std::string text = sink.Text();
  EXPECT_NE(text.find("zv host gate: host on hold; paused"), std::string::npos) << text;
  EXPECT_NE(text.find("(command ending)\n"), std::string::npos) << text;
}

TEST(GateRun, ExitStatusesAndStartFailure) {
  Sink sink;
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  for (const Case& c : std::vector<Case>{{{"true"}, 0}, {{"sh", "-c", "exit 3"}, 3}, {{"sh", "-c", "kill -TERM $$"}, 143}}) {
    ChildOptions o;
    o.Args = c.args;
    auto code = RunChild(o, sink);
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.want) << c.args.back();
  }
  ChildOptions missing;
  missing.Args = {"zv-no-such-command-here"};
  EXPECT_FALSE(RunChild(missing, sink).ok());
  EXPECT_EQ(sink.Text(), "");
}

}  // namespace
}  // namespace zv::hoststatus
