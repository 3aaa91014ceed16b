/*
 * Checks how the auto-update state document is stored and how a recorded runner is judged to be
 * alive. SaveState and LoadState handle the JSON file, and WithStateLock wraps a load, a mutation
 * and a save in the state lock. A separate run lock covers a whole run. The runner's pid and start
 * time in the document form a lease, which AcquireRunLock falls back on when file locking does not
 * work.
 */
#include "state/autoupdate/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/lockhome/lockhome.h"
#include "platform/procx/liveness.h"
#include "state/autoupdate/runlock.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A fixed moment, 56 years of 365 days after the epoch of Time, so the lease limits can be tested
// to the minute without the wall clock.
const Time kNow = Time{} + hours(24 * 365 * 56);

// Returns the pid of a child that has ended and been waited for. Without the wait it would stay a
// zombie, whose pid still looks alive to a signal probe.
int64_t ReapedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(AutoUpdatePaths, Places) {
  Paths p = PathsFor("/h");
  EXPECT_EQ(p.Home, "/h");
  EXPECT_EQ(p.StateFile, "/h/state/auto-update.json");
  EXPECT_EQ(p.LogFile, "/h/state/auto-update.log");
  EXPECT_EQ(p.RunLock, "/h/locks/auto-update.lock");
  EXPECT_EQ(p.StateLock, "/h/locks/auto-update-state.lock");
  EXPECT_EQ(p.HeartbeatsDir, "/h/state/session-heartbeats");

  testing::ScopedHome home;
  // An empty argument falls back on the home set up by ScopedHome, while a given path is taken as
  // it is.
  auto resolved = ResolvePaths("");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->StateFile, home.zolvane_home() + "/state/auto-update.json");
  EXPECT_EQ(ResolvePaths("/other")->Home, "/other");
}

TEST(AutoUpdateState, SavesOnlyWhatIsSetAndReadsItBack) {
  testing::TempDir dir;
  const std::string path = dir.Join("state/auto-update.json");
  // The state folder does not exist yet, so SaveState has to create it. Error converts to true on
  // failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(SaveState(path, State{}));
  // Unset fields are left out, but acknowledged is written even when false, and the schema version
  // is filled in on saving.
  EXPECT_EQ(testing::ReadFile(path), "{\n  \"schema_version\": 1,\n  \"acknowledged\": false\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  State full;
  full.Schedule = "daily";
  full.SpawnedAt = kNow;
  // The extra 1500 nanoseconds are one and a half microseconds, so a time format that stops at
  // microseconds would fail the comparison below.
  full.RunStartedAt = kNow + std::chrono::nanoseconds(1500);
  full.RunnerPID = 77;
  full.LastAttempt = kNow;
  full.LastSuccess = kNow - hours(1);
  full.Result = "partial";
  full.Reason = "dirty";
  full.Detail = "a <b> & \"c\"";
  full.FromVersion = "1.2.0";
  full.ToVersion = "1.3.0";
  full.Global = "updated";
  full.Projects = {{"/p", "pending", "dirty"}, {"/q", "updated", ""}};
  full.PendingProjects = {"/p"};
  full.BackoffUntil = kNow + hours(1);
  full.ConsecutiveDeferrals = 2;
  full.Acknowledged = true;
  full.Summary = "line";
  ASSERT_FALSE(SaveState(path, full));
  auto back = LoadState(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Saving stamps version 1 into the file, so the expected value needs it too before the two are
  // compared.
  full.SchemaVersion = 1;
  EXPECT_EQ(*back, full);
  const std::string text = testing::ReadFile(path);
  // Comparing positions in the text pins the order in which the fields are written.
  EXPECT_LT(text.find("\"schema_version\""), text.find("\"schedule\""));
  EXPECT_LT(text.find("\"consecutive_deferrals\""), text.find("\"acknowledged\""));
  // Only the quotes are escaped. The angle brackets and the ampersand stay readable instead of
  // turning into unicode escapes.
  EXPECT_NE(text.find("a <b> & \\\"c\\\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"reason\": \"\""), std::string::npos);  // an empty reason is left out
}

TEST(AutoUpdateState, MissingEmptyAndMalformedDocuments) {
  testing::TempDir dir;
  auto missing = LoadState(dir.Join("none.json"));
  ASSERT_TRUE(missing.ok());
  // A file that does not exist is no error: it reads as the default State, as does an empty
  // object.
  EXPECT_EQ(*missing, State{});

  testing::WriteFile(dir.Join("empty.json"), "{}");
  auto empty = LoadState(dir.Join("empty.json"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, State{});

  // Unknown keys are ignored, so a document with extra fields still loads.
  testing::WriteFile(dir.Join("unknown.json"), "{\"later\": [1], \"result\": \"success\"}");
  EXPECT_EQ(LoadState(dir.Join("unknown.json"))->Result, "success");

  // Text that is no JSON, a wrong top-level type, a string for a number and an unparsable time all
  // give the same error kind, and the message names the file.
  for (const char* bad : {"not json", "[]", "{\"runner_pid\": \"7\"}", "{\"spawned_at\": \"x\"}"}) {
    testing::WriteFile(dir.Join("bad.json"), bad);
    auto r = LoadState(dir.Join("bad.json"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedState())) << bad;
    EXPECT_NE(r.error().Message().find(dir.Join("bad.json")), std::string::npos);
  }

  // A folder at that path makes the read itself fail. This must stay distinct from a malformed
  // document, which WithStateLock answers by starting over.
  ASSERT_EQ(::mkdir(dir.Join("folder.json").c_str(), 0700), 0);
  auto unreadable = LoadState(dir.Join("folder.json"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(errors::Is(unreadable.error(), ErrMalformedState()));
  EXPECT_EQ(unreadable.error().Message().rfind("auto-update: read state ", 0), 0u);
}

// A link planted at the state's name (say by another user of a shared
// home) is replaced by the state file; what it pointed at keeps its bytes.
TEST(AutoUpdateState, APlantedLinkIsReplacedNotWrittenThrough) {
  testing::TempDir dir;
  const std::string target = dir.Join("elsewhere.txt");
  testing::WriteFile(target, "not yours\n");
  const std::string path = dir.Join("state/auto-update.json");
  ASSERT_EQ(::mkdir(dir.Join("state").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  State s;
  s.Schedule = "daily";
  ASSERT_FALSE(SaveState(path, s));
  struct stat st{};
  // lstat looks at the name itself. stat would follow a surviving link and report its target as a
  // regular file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(target), "not yours\n");
  EXPECT_EQ(LoadState(path)->Schedule, "daily");
}

TEST(AutoUpdateState, LockedMutationStartsOverFromAMalformedDocument) {
  testing::TempDir home;
  const Paths paths = PathsFor(home.path());
  testing::WriteFile(paths.StateFile, "garbage");
  Error e = WithStateLock(ctx::Context::Background(), paths, [](State& s) -> Result<bool> {
    // The garbage never reaches the mutation: it gets a default State, and returning true has it
    // saved over the bad file.
    EXPECT_EQ(s, State{});
    s.Result = "failed";
    return true;
  });
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(LoadState(paths.StateFile)->Result, "failed");

  // No change reported: nothing is written.
  testing::WriteFile(paths.StateFile, "garbage");
  e = WithStateLock(ctx::Context::Background(), paths, [](State&) -> Result<bool> { return false; });
  EXPECT_FALSE(e);
  EXPECT_EQ(testing::ReadFile(paths.StateFile), "garbage");

  // The mutation's error comes back unchanged.
  const Error mine = Error::New("mine");
  e = WithStateLock(ctx::Context::Background(), paths,
                    [&](State&) -> Result<bool> { return mine; });
  EXPECT_EQ(e.Message(), "mine");
}

TEST(AutoUpdateState, BusyStateLockIsReportedWithoutRunningTheMutation) {
  testing::TempDir home;
  const Paths paths = PathsFor(home.path());
  // The zero wait means take it now or fail. The lock conflicts even within one process, so no
  // second process is needed.
  auto held = lockhome::AcquirePath(ctx::Context::Background(), paths.StateLock,
                                    std::chrono::nanoseconds(0));
  ASSERT_TRUE(held.ok());
  bool called = false;
  Error e = WithStateLock(ctx::Context::Background(), paths, [&](State&) -> Result<bool> {
    called = true;
    return true;
  });
  EXPECT_TRUE(errors::Is(e, ErrStateBusy()));
  // Running the mutation without the lock could overwrite another holder's change, so a busy lock
  // ends the call first.
  EXPECT_FALSE(called);
  EXPECT_TRUE(errors::Is(DeleteStateUnderLock(ctx::Context::Background(), paths), ErrStateBusy()));
  (void)held->Unlock();

  ASSERT_FALSE(SaveState(paths.StateFile, State{}));
  EXPECT_FALSE(DeleteStateUnderLock(ctx::Context::Background(), paths));
  EXPECT_EQ(::access(paths.StateFile.c_str(), F_OK), -1);
  EXPECT_FALSE(DeleteStateUnderLock(ctx::Context::Background(), paths));  // already gone
}

TEST(AutoUpdateState, WithoutLockingTheMutationRunsUnlocked) {
  testing::TempDir home;
  const Paths paths = PathsFor(home.path());
  // Makes flock itself fail, which differs from a busy lock: a held lock refuses the change, while
  // a home without working locks still gets it saved.
  testing::ScopedFault no_locks("lockhome.flock=fail");
  Error e = WithStateLock(ctx::Context::Background(), paths, [](State& s) -> Result<bool> {
    s.Schedule = "weekly";
    return true;
  });
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(LoadState(paths.StateFile)->Schedule, "weekly");
}

// The probe argument reads Held, then Probed. A lease is live if the pid is alive and either the
// start is under 90 minutes old or a successful probe found the run lock held.
TEST(AutoUpdateLease, Rule) {
  auto alive = [](int64_t pid) { return pid == 42; };
  State s;
  EXPECT_FALSE(LeaseLiveWith(kNow, alive, {true, true}, s));  // no recorded start
  s.RunnerPID = 42;
  // 89 minutes is inside the limit and 90 is already outside, so the limit itself does not count
  // as live.
  s.RunStartedAt = kNow - minutes(89);
  EXPECT_TRUE(LeaseLiveWith(kNow, alive, {false, true}, s));
  EXPECT_TRUE(LeaseLiveWith(kNow, alive, {false, false}, s));
  s.RunStartedAt = kNow - minutes(90);
  EXPECT_FALSE(LeaseLiveWith(kNow, alive, {false, true}, s));
  EXPECT_TRUE(LeaseLiveWith(kNow, alive, {true, true}, s));
  EXPECT_FALSE(LeaseLiveWith(kNow, alive, {true, false}, s));  // a failed probe tells nothing
  // The age is now minus one minute. A negative age is not taken as fresh, so only the held lock
  // can vouch for the runner.
  s.RunStartedAt = kNow + minutes(1);  // the clock went back
  EXPECT_FALSE(LeaseLiveWith(kNow, alive, {false, true}, s));
  EXPECT_TRUE(LeaseLiveWith(kNow, alive, {true, true}, s));
  s.RunStartedAt = kNow - minutes(5);
  // Pid 43 is not alive, so even a start five minutes ago does not help.
  s.RunnerPID = 43;
  EXPECT_FALSE(LeaseLiveWith(kNow, alive, {false, true}, s));
}

TEST(AutoUpdateLease, TwoHourOldRunnerIsLiveOnlyWhileTheRunLockIsHeld) {
  testing::TempDir home;
  const Paths paths = PathsFor(home.path());
  State s;
  s.RunnerPID = ::getpid();
  // Two hours is past the 90 minutes and the pid is this live process, so the run lock alone
  // decides.
  s.RunStartedAt = std::chrono::system_clock::now() - hours(2);
  const Time now = std::chrono::system_clock::now();
  // The probe must not keep the lock, or AcquireRunLock below would fail.
  EXPECT_EQ(ProbeRunLock(paths).Probed, true);
  EXPECT_FALSE(LeaseLive(now, procx::ProcessAlive, s, paths));
  auto run = AcquireRunLock(ctx::Context::Background(), paths);
  ASSERT_TRUE(run.ok());
  RunLockProbe probe = ProbeRunLock(paths);
  EXPECT_TRUE(probe.Held && probe.Probed);
  EXPECT_TRUE(LeaseLive(now, procx::ProcessAlive, s, paths));
  (*run)();
  (*run)();  // a second release does nothing
  EXPECT_FALSE(LeaseLive(now, procx::ProcessAlive, s, paths));
}

TEST(AutoUpdateLease, WithoutLockingTheRunLockFallsBackOnTheLease) {
  testing::TempDir home;
  const Paths paths = PathsFor(home.path());
  testing::ScopedFault no_locks("lockhome.flock=fail");
  EXPECT_EQ(ProbeRunLock(paths).Probed, false);

  State s;
  s.RunStartedAt = std::chrono::system_clock::now() - minutes(5);
  // The start is recent but the process is gone, so the lock is granted.
  s.RunnerPID = ReapedPid();
  ASSERT_FALSE(SaveState(paths.StateFile, s));
  auto over_dead = AcquireRunLock(ctx::Context::Background(), paths);
  EXPECT_TRUE(over_dead.ok());

  // The parent is a live process other than this one. With the same five-minute-old start it
  // blocks the lock, although no flock is held.
  s.RunnerPID = ::getppid();
  ASSERT_FALSE(SaveState(paths.StateFile, s));
  auto over_live = AcquireRunLock(ctx::Context::Background(), paths);
  ASSERT_FALSE(over_live.ok());
  EXPECT_TRUE(errors::Is(over_live.error(), ErrRunLockHeld()));

  // Just past 90 minutes the lease no longer counts, even though the parent is still alive.
  s.RunStartedAt = std::chrono::system_clock::now() - minutes(91);
  ASSERT_FALSE(SaveState(paths.StateFile, s));
  EXPECT_TRUE(AcquireRunLock(ctx::Context::Background(), paths).ok());

  // The runner finds its own record.
  s.RunStartedAt = std::chrono::system_clock::now();
  // The record is fresh and its process alive, yet it names the caller itself, so a runner that
  // saved its start before taking the lock is not blocked by it.
  s.RunnerPID = ::getpid();
  ASSERT_FALSE(SaveState(paths.StateFile, s));
  EXPECT_TRUE(AcquireRunLock(ctx::Context::Background(), paths).ok());
}

}  // namespace
}  // namespace zv::autoupdate
