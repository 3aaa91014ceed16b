/*
 * Runs MaybeRun against a temporary home and checks when it starts the background runner, what it
 * records and what it prints. The fixture supplies a fake Spawn and a debug sink, so a run is
 * judged by the recorded calls, the logged messages, the state file and the text on standard
 * error. State carries over between runs through that file, and time moves only through the Now
 * option. The tests therefore chain several runs with chosen times to cross the ten-minute claim
 * and the back-off.
 */
#include "state/autoupdate/trigger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/io/writer.h"
#include "state/autoupdate/state.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The arguments of one Spawn call, held by value so that they can be checked after the call has
// returned.
struct SpawnCall {
  std::string exe;
  std::vector<std::string> args, environ;
  std::string cwd;
};

class Trigger : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown must put the previous one back before the
    // fixture is destroyed. The lock is needed because one test runs MaybeRun on several threads.
    previous_ = SetDebugSink([this](const DebugRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
    paths_ = PathsFor(home_.zolvane_home());
    Config("auto_update:\n  schedule: daily\n");
  }
  void TearDown() override { SetDebugSink(previous_); }

  void Config(const std::string& text) {
    testing::WriteFile(home_.zolvane_home() + "/config.yaml", text);
  }
  // A run that is due to start the runner; tests change single fields from here.
  TriggerOptions Options(Time now) {
    TriggerOptions o;
    o.Input.Words = {"zv", "doctor"};
    o.Input.ProgramPath = "/opt/zv/bin/zv";
    // Reports every variable as unset, so the environment of the test process cannot switch the
    // trigger off or on.
    o.Input.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.Home = home_.zolvane_home();
    o.Now = now;
    o.ParentPID = 4242;
    // A mix of entries to keep and entries to drop, with one of the Git names in lower case.
    o.Environ = std::vector<std::string>{"PATH=/bin", "GIT_DIR=/x", "ZOLVANE_HOME=/elsewhere",
                                         "git_work_tree=/y", "ZV_AUTO_UPDATE_CHILD=0"};
    o.Spawn = [this](const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& environ, const std::string& cwd) -> Error {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({exe, args, environ, cwd});
      // A default Error means success; a test sets spawn_result_ to make the start fail.
      return spawn_result_;
    };
    return o;
  }
  // A state that cannot be loaded fails the test but still yields an empty State, so the caller's
  // own checks go on.
  State Load() {
    auto s = LoadState(paths_.StateFile);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : State{};
  }
  std::vector<std::string> Messages() {
    // Reads the records without the lock, so call it when no other thread is running the trigger.
    std::vector<std::string> out;
    for (const DebugRecord& r : records_) out.push_back(r.Message + ": " + r.Value);
    return out;
  }

  testing::ScopedHome home_;
  Paths paths_;
  DebugSink previous_;
  std::mutex mu_;
  std::vector<DebugRecord> records_;
  std::vector<SpawnCall> calls_;
  Error spawn_result_;
  // Taken once per test, so saved times can be compared for equality with it.
  const Time now_ = std::chrono::system_clock::now();
};

TEST_F(Trigger, StartsTheRunnerWithItsArgumentsAndEnvironment) {
  MaybeRun(Options(now_));
  ASSERT_EQ(calls_.size(), 1u) << ::testing::PrintToString(Messages());
  const SpawnCall& c = calls_[0];
  EXPECT_EQ(c.exe, "/opt/zv/bin/zv");
  EXPECT_EQ(c.args, (std::vector<std::string>{"auto-update-run", "--parent-pid", "4242"}));
  // Both Git variables are gone, whatever their case. Entries the caller already had stay in
  // place, and the runner's own two values are appended after them.
  EXPECT_EQ(c.environ, (std::vector<std::string>{"PATH=/bin", "ZOLVANE_HOME=/elsewhere",
                                                 "ZV_AUTO_UPDATE_CHILD=0", "ZV_AUTO_UPDATE_CHILD=1",
                                                 "ZOLVANE_HOME=" + home_.zolvane_home()}));
  EXPECT_EQ(c.cwd, home_.zolvane_home());
  EXPECT_EQ(Load().SpawnedAt, now_);
  EXPECT_TRUE(records_.empty());

  // Eleven minutes on, the first claim has run out and a second start is allowed. A parent of 0
  // stands for the current process.
  TriggerOptions own = Options(now_ + minutes(11));
  own.ParentPID = 0;
  MaybeRun(own);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].args[2], std::to_string(::getpid()));
}

TEST_F(Trigger, CommandsStartedTogetherStartOneRunner) {
  constexpr int kStarts = 8;
  // Releases the threads together, so that they compete for the claim instead of running one after
  // the other.
  std::barrier start(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      // Gives the threads different times, from now_ to now_ + 7 ms.
      TriggerOptions o = Options(now_ + std::chrono::milliseconds(i));
      start.arrive_and_wait();
      MaybeRun(o);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(calls_.size(), 1u);
  // Which thread wins is open, so the saved time is checked against the range of times handed out.
  const Time spawned = Load().SpawnedAt;
  EXPECT_GE(spawned, now_);
  EXPECT_LT(spawned, now_ + std::chrono::milliseconds(kStarts));
}

TEST_F(Trigger, AClaimStampedMinutesAheadIsAClockSetBack) {
  State s;
  // Inside ten minutes but in the future: it must not hold the runner back, and the run stamps its
  // own time over it.
  s.SpawnedAt = now_ + minutes(5);
  ASSERT_FALSE(SaveState(paths_.StateFile, s));
  MaybeRun(Options(now_));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(Load().SpawnedAt, now_);
}

TEST_F(Trigger, AFailedStartKeepsTheClaimForTenMinutes) {
  spawn_result_ = Error::New("auto-update: spawn /opt/zv/bin/zv: No such file or directory");
  MaybeRun(Options(now_));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "auto-update: trigger skipped: auto-update: spawn /opt/zv/bin/zv: No "
                            "such file or directory"}));
  EXPECT_EQ(Load().SpawnedAt, now_);
  // The claim is written even though the start failed, so nine minutes later it still blocks; at
  // exactly ten it no longer does.
  MaybeRun(Options(now_ + minutes(9)));
  EXPECT_EQ(calls_.size(), 1u);
  MaybeRun(Options(now_ + minutes(10)));
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(Load().Result, "");  // an ordinary failure records no outcome
}

TEST_F(Trigger, ARefusingJobDefersAndTellsOnce) {
  // Built on ErrCallerJob, which turns the failure into a recorded deferral; the plain error in
  // the test above leaves Result empty.
  spawn_result_ = Errorf("{}: {}", ErrCallerJob(), Error::New("Access is denied."));
  io::StringWriter err;
  TriggerOptions o = Options(now_);
  o.StderrTTY = true;
  o.Stderr = &err;
  MaybeRun(o);
  State s = Load();
  EXPECT_EQ(s.Result, "deferred");
  EXPECT_EQ(s.Reason, "spawn_in_job");
  EXPECT_EQ(s.Global, "deferred");
  EXPECT_EQ(s.Schedule, "daily");
  EXPECT_EQ(s.LastAttempt, now_);
  EXPECT_EQ(s.ConsecutiveDeferrals, 1);
  EXPECT_EQ(s.BackoffUntil, now_ + hours(1));
  EXPECT_FALSE(s.Acknowledged);
  EXPECT_EQ(s.Summary, "[!] zv auto-update deferred (spawn_in_job); details: zv update --status");
  // The run that records the deferral stays silent, although its standard error is a terminal.
  EXPECT_EQ(err.str(), "");

  // The next command announces it; inside the back-off nothing starts.
  o.Now = now_ + minutes(30);
  MaybeRun(o);
  EXPECT_EQ(err.str(), s.Summary + "\n");
  EXPECT_EQ(calls_.size(), 1u);

  // The same deferral again after the back-off: not announced again, and
  // the back-off grows.
  err.clear();
  // Two hours is past the one-hour back-off and the ten-minute claim, so the start is tried again.
  o.Now = now_ + hours(2);
  MaybeRun(o);
  EXPECT_EQ(calls_.size(), 2u);
  s = Load();
  EXPECT_EQ(s.ConsecutiveDeferrals, 2);
  // The second deferral in a row waits four hours instead of one: from now_ + 2 h until now_ + 6
  // h.
  EXPECT_EQ(s.BackoffUntil, now_ + hours(2) + hours(4));
  // The repeat keeps the acknowledgement, which is why the run at three hours prints nothing.
  EXPECT_TRUE(s.Acknowledged);
  o.Now = now_ + hours(3);
  MaybeRun(o);
  EXPECT_EQ(err.str(), "");
}

// Reads the state as it stands when the summary is written.
class CheckingWriter : public io::Writer {
 public:
  explicit CheckingWriter(std::string path) : path_(std::move(path)) {}
  Error Write(std::string_view s) override {
    auto st = LoadState(path_);
    // Stays false if the state cannot be loaded, so the check in the test fails then too.
    acknowledged_when_printed = st.ok() && st->Acknowledged;
    text.append(s);
    return {};
  }
  std::string text;
  bool acknowledged_when_printed = false;

 private:
  std::string path_;
};

TEST_F(Trigger, SummaryIsPrintedOnceToTheFirstInteractiveCommand) {
  State done;
  done.Result = "failed";
  done.Detail = std::string(500, 'd');
  done.LastAttempt = now_ - hours(1);
  done.BackoffUntil = now_ + hours(20);
  // Exactly 200 characters: 27 before the detail, 143 letters, the ellipsis and 29 for the closing
  // hint.
  done.Summary = "[!] zv auto-update failed: " + std::string(143, 'd') +
                 "\u2026; details: zv update --status";
  ASSERT_FALSE(SaveState(paths_.StateFile, done));

  CheckingWriter first(paths_.StateFile);
  TriggerOptions o = Options(now_);
  o.Stderr = &first;
  MaybeRun(o);  // standard error is not a terminal
  o.StderrTTY = true;
  o.Input.Quiet = true;
  MaybeRun(o);
  // Neither run was allowed to print, so neither may use up the one announcement.
  EXPECT_EQ(first.text, "");
  EXPECT_FALSE(Load().Acknowledged);

  o.Input.Quiet = false;
  MaybeRun(o);
  ASSERT_EQ(first.text, done.Summary + "\n");
  // The acknowledgement is on disk before the text goes out.
  EXPECT_TRUE(first.acknowledged_when_printed);
  size_t chars = 0;
  for (unsigned char b : done.Summary) chars += (b & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);

  CheckingWriter second(paths_.StateFile);
  o.Stderr = &second;
  MaybeRun(o);
  EXPECT_EQ(second.text, "");
  EXPECT_TRUE(calls_.empty());  // inside the failure's back-off
}

TEST_F(Trigger, ScheduleOffReadsOnlyTheConfiguration) {
  // Anything beyond config.yaml would trip over these.
  ASSERT_EQ(::mkdir((home_.zolvane_home() + "/state").c_str(), 0700), 0);
  // A folder in place of the state file makes reading it fail, and a plain file named locks cannot
  // serve as a folder.
  ASSERT_EQ(::mkdir(paths_.StateFile.c_str(), 0700), 0);
  testing::WriteFile(home_.zolvane_home() + "/locks", "not a folder");
  io::StringWriter err;
  // No file at all, "off" in capitals with blanks around it, no auto_update key, and YAML that
  // does not parse: each means off, without a message.
  for (const char* config :
       {"", "auto_update:\n  schedule: ' OFF '\n", "other: 1\n", "broken: [\n"}) {
    if (*config == '\0') {
      ::unlink((home_.zolvane_home() + "/config.yaml").c_str());
    } else {
      Config(config);
    }
    TriggerOptions o = Options(now_);
    o.StderrTTY = true;
    o.Stderr = &err;
    MaybeRun(o);
    EXPECT_TRUE(records_.empty()) << config << ::testing::PrintToString(Messages());
  }
  EXPECT_TRUE(calls_.empty());
  // The counter-check: with a schedule set, the same obstacles do produce a record, so the silence
  // above means that the state was not touched.
  Config("auto_update:\n  schedule: daily\n");
  MaybeRun(Options(now_));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_NE(records_[0].Value.find("auto-update: read state"), std::string::npos);
}

TEST_F(Trigger, BadInputIsLoggedAndNothingIsWritten) {
  Config("auto_update:\n  schedule: hourly\n");
  MaybeRun(Options(now_));
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "auto-update: trigger skipped: invalid auto-update schedule "
                            "\"hourly\": use daily, weekly, or off"}));
  // The schedule is rejected before any claim is written.
  EXPECT_NE(::access(paths_.StateFile.c_str(), F_OK), 0);

  // A malformed state counts as empty and is replaced by the claim.
  Config("auto_update:\n  schedule: weekly\n");
  testing::WriteFile(paths_.StateFile, "{oops");
  records_.clear();
  MaybeRun(Options(now_));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(Load().SpawnedAt, now_);
  EXPECT_TRUE(records_.empty());
}

TEST_F(Trigger, AFaultInsideIsCaught) {
  TriggerOptions o = Options(now_);
  o.Spawn = [](const std::string&, const std::vector<std::string>&,
               const std::vector<std::string>&, const std::string&) -> Error {
    // The exception must stop inside MaybeRun, since the user's command goes on after it; its text
    // becomes the Value of the record.
    throw std::runtime_error("boom");
  };
  MaybeRun(o);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].Message, "auto-update: trigger recovered from panic");
  EXPECT_EQ(records_[0].Key, "panic");
  EXPECT_EQ(records_[0].Value, "boom");
}

}  // namespace
}  // namespace zv::autoupdate
