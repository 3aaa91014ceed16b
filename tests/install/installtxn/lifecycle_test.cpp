/*
 * Tests the kit lifecycle lock through AcquireKitLifecycleLock and its longer variant, against
 * lock files in temporary home directories. Contention comes from a forked child that takes the
 * lock and sleeps until killed, so waits and messages are measured against another process. The
 * skill store is replaced by hooks that switch it on or off and record recovery calls, and an
 * injected fault imitates a filesystem without locks. A successful acquisition yields a release
 * function, and the tests check that calling it, dropping it, or failing during recovery leaves
 * the lock free for the next taker.
 */
#include "install/installtxn/lifecycle.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/lockhome/lockhome.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Restores the skill-store hooks a test installs.
class ScopedHooks {
 public:
  // Installing the new hooks hands back the previous set, which the destructor puts back. The
  // tests' hooks capture locals by reference, so hooks left installed after a test would refer to
  // dead variables.
  explicit ScopedHooks(SkillStoreHooks h) : old_(SetSkillStoreHooks(std::move(h))) {}
  ~ScopedHooks() { SetSkillStoreHooks(std::move(old_)); }

 private:
  SkillStoreHooks old_;
};

// A child process that holds the lifecycle lock of home until killed.
class Holder {
 public:
  // Returns once the child has signalled that it owns the lock, or records a failure after the
  // 5000 timeout. Without this handshake a test could take the lock before the child does and see
  // no contention. EXPECT is used because gtest's fatal assertions cannot be used in a
  // constructor.
  explicit Holder(const std::string& home) {
    testing::ReadyPipe ready;
    pid_ = testing::ForkChild([&] {
      auto lock = lockhome::AcquirePath(ctx::Context::Background(),
                                        lockhome::KitLifecycleLockPath(home), seconds(0));
      // A child that cannot get the lock leaves without signalling. On success the lock object
      // stays in scope for as long as the pause loop runs, so only the child's death ends the
      // hold.
      if (!lock.ok()) return 3;
      ready.Signal();
      for (;;) ::pause();
    });
    EXPECT_TRUE(ready.Wait(5000));
  }
  ~Holder() { Kill(); }
  void Kill() {
    // Makes Kill repeatable, since the destructor calls it again after a test has done so. It also
    // keeps -1 away from kill(), where it would address every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waits for the child to end, so that a caller may count on the lock being free when Kill
    // returns.
    testing::WaitChild(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Only the lock path and the waited time vary. The "lock.busy: " prefix used while the skill store
// is on is added by the caller.
std::string ExpectedBusy(const std::string& lock, const std::string& waited) {
  return "another Zolvane operation is already modifying kit installs (lock: " + lock +
         "; waited " + waited +
         "). If the Zolvane desktop app is running an install or update, or a background "
         "auto-update is running (see `zv update --status`), let it finish; otherwise retry in a "
         "few seconds";
}

TEST(KitLifecycleLock, BusyLockWaitsTwoSecondsThenFailsWithExitCodeFour) {
  testing::TempDir home;
  Holder holder(home.path());
  // One holder serves both passes, so the full wait happens twice. The store setting changes the
  // message prefix and the contract flag, while the exit code and both error codes stay the same.
  for (bool store_on : {false, true}) {
    SkillStoreHooks hooks;
    hooks.enabled = [store_on](const ctx::Context&) { return store_on; };
    ScopedHooks scoped(hooks);
    auto start = steady_clock::now();
    auto r = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(), nullptr);
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    // The 100 ms below two seconds is slack for timer granularity. There is no upper bound, so a
    // slow machine does not fail the test.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    std::string want = ExpectedBusy(lockhome::KitLifecycleLockPath(home.path()), "2s");
    EXPECT_EQ(r.error().Message(), store_on ? "lock.busy: " + want : want);
    EXPECT_TRUE(errors::Is(r.error(), ErrKitLifecycleBusy()));
    EXPECT_EQ(errors::ExitCodeFor(r.error()), 4);
    EXPECT_EQ(errors::JSONErrorCode(r.error()), "lock_held");
    EXPECT_EQ(errors::ContractCode(r.error()), "lock.busy");
    ASSERT_NE(errors::As<KitLifecycleLockBusyError>(r.error()), nullptr);
    EXPECT_EQ(errors::As<KitLifecycleLockBusyError>(r.error())->contract, store_on);
  }
}

TEST(KitLifecycleLock, KilledHolderFreesTheLockAtOnce) {
  testing::TempDir home;
  Holder holder(home.path());
  // SIGKILL gives the child no chance to release anything itself, so the lock can only come free
  // because its owner died.
  holder.Kill();
  auto start = steady_clock::now();
  auto r = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Far below the two-second wait, so success here cannot come from sitting out most of the
  // patience.
  EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(500));
  (*r)();
}

TEST(KitLifecycleLock, PastDeadlineMakesNoSecondAttempt) {
  testing::TempDir home;
  Holder holder(home.path());
  int notified = 0;
  // Patience is set but its deadline has already passed. The ordinary two-second attempt still
  // runs, then nothing remains to wait for: the callback stays silent and the error reports 2s.
  ctx::Context c = lockhome::WithKitLifecycleLockPatience(
      ctx::Context::Background(), ctx::Clock::now() - seconds(1),
      [&](const std::string&) { ++notified; });
  auto r = AcquireKitLifecycleLock(c, home.path(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(r.error().Message(), ExpectedBusy(lockhome::KitLifecycleLockPath(home.path()), "2s"));
}

TEST(KitLifecycleLock, PatienceNotifiesOnceWaitsAndReportsTheWholeWait) {
  testing::TempDir home;
  Holder holder(home.path());
  std::vector<std::string> lines;
  // The deadline is a point in time and the first attempt counts against it, so four seconds here
  // do not come on top of the usual two.
  ctx::Context c = lockhome::WithKitLifecycleLockPatience(
      ctx::Context::Background(), ctx::Clock::now() + seconds(4),
      [&](const std::string& l) { lines.push_back(l); });
  auto start = steady_clock::now();
  auto r = AcquireKitLifecycleLock(c, home.path(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(3900));
  const std::string lock = lockhome::KitLifecycleLockPath(home.path());
  // Fatal because lines[0] is read next. One line also shows that the notice is not repeated while
  // the wait goes on.
  ASSERT_EQ(lines.size(), 1u);
  // Two of the four seconds went into the first attempt.
  EXPECT_EQ(lines[0],
            "another Zolvane operation (for example the desktop app, another terminal, or a "
            "background auto-update; see `zv update --status`) is modifying kit installs; waiting "
            "up to 2s for it to finish (lock: " +
                lock + ")");
  // The error counts both attempts, 2s + 2s = 4s, whereas the notice quoted only the remaining 2s.
  EXPECT_EQ(r.error().Message(), ExpectedBusy(lock, "4s"));
}

TEST(KitLifecycleLock, RecoveryRunsUnderTheHeldMarkAndWarningsPrecedeItsError) {
  testing::TempDir home;
  testing::TempDir work;
  bool saw_held = false;
  std::string saw_home, saw_work;
  SkillStoreHooks hooks;
  // Reports a line and fails in the same call, which shows that the lines reach the warning
  // callback even when recovery then ends the acquisition with an error.
  hooks.recover_for_command = [&](const ctx::Context& c, const std::string& h,
                                  const std::string& w, std::vector<std::string>* lines) {
    saw_held = lockhome::KitLifecycleLockHeld(c);
    saw_home = h;
    saw_work = w;
    lines->push_back("skill store: rolled back interrupted transaction abc");
    return Error::New("skill store recovery: broken journal");
  };
  ScopedHooks scoped(hooks);
  std::vector<std::string> warned;
  ctx::Context caller = ctx::Context::Background();
  auto r = AcquireKitLifecycleLockWith(caller, home.path(),
                                       [&](const std::string& l) { warned.push_back(l); },
                                       work.path(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "skill store recovery: broken journal");
  EXPECT_EQ(errors::ExitCodeFor(r.error()), 1);
  EXPECT_TRUE(saw_held);
  // The held mark travels in the context given to the hook; the caller's own context stays
  // unmarked.
  EXPECT_FALSE(lockhome::KitLifecycleLockHeld(caller));
  EXPECT_EQ(saw_home, home.path());
  EXPECT_EQ(saw_work, work.path());
  EXPECT_EQ(warned, std::vector<std::string>{"skill store: rolled back interrupted transaction abc"});
  // The failed acquisition released the lock again.
  auto again = lockhome::AcquirePath(ctx::Context::Background(),
                                     lockhome::KitLifecycleLockPath(home.path()), seconds(0));
  EXPECT_TRUE(again.ok());
}

TEST(KitLifecycleLock, SkipRecoveryLeavesTheSkillStoreAlone) {
  testing::TempDir home;
  int calls = 0;
  SkillStoreHooks hooks;
  hooks.recover_for_command = [&](const ctx::Context&, const std::string&, const std::string&,
                                  std::vector<std::string>*) {
    ++calls;
    return Error();
  };
  ScopedHooks scoped(hooks);
  // The final true skips recovery but still takes the lock, as the failing attempt below proves.
  auto r = AcquireKitLifecycleLockWith(ctx::Context::Background(), home.path(), nullptr, "", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(calls, 0);
  auto plain = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(), nullptr);
  // Still held by the first acquisition: locks are not re-entrant, which is
  // why nested code reads the held mark instead of locking again.
  EXPECT_FALSE(plain.ok());
  (*r)();
  (*r)();  // a second release does nothing
  auto after = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(), nullptr);
  ASSERT_TRUE(after.ok());
  // Only the last acquisition reaches recovery: the first skipped it, and the second never got the
  // lock.
  EXPECT_EQ(calls, 1);
}

TEST(KitLifecycleLock, DroppingTheReleaseFunctionReleases) {
  testing::TempDir home;
  {
    // The release function is deliberately not called. Leaving the block destroys it, and that
    // alone must free the lock or the next acquisition would time out.
    auto r = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(), nullptr);
    ASSERT_TRUE(r.ok());
  }
  auto again = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(), nullptr);
  EXPECT_TRUE(again.ok());
}

TEST(KitLifecycleLock, WithoutFileLocksGoesOnUnprotectedUnlessTheSkillStoreIsOn) {
  testing::TempDir home;
  testing::ScopedFault no_locks("lockhome.flock=fail");
  const std::string lock = lockhome::KitLifecycleLockPath(home.path());
  bool store_on = false;
  int recoveries = 0;
  SkillStoreHooks hooks;
  // Reads store_on by reference, so the assignment further down switches the store on without
  // installing new hooks.
  hooks.enabled = [&](const ctx::Context&) { return store_on; };
  hooks.skipped_warning = [](const std::string&) {
    return std::string("skill store recovery skipped because the lifecycle lock is unsupported; "
                       "open journals: j1");
  };
  hooks.recover_for_command = [&](const ctx::Context&, const std::string&, const std::string&,
                                  std::vector<std::string>*) {
    ++recoveries;
    return Error();
  };
  ScopedHooks scoped(hooks);

  std::vector<std::string> warned;
  auto r = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(),
                                   [&](const std::string& l) { warned.push_back(l); });
  ASSERT_TRUE(r.ok());
  (*r)();
  // Recovery must not run without the lock, as another process could be changing the same
  // journals. The skipped_warning text is passed on instead, after the warning about the lock
  // itself.
  EXPECT_EQ(recoveries, 0);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "this filesystem cannot lock " + lock +
                            "; continuing without protection against a concurrent Zolvane run",
                        "skill store recovery skipped because the lifecycle lock is unsupported; "
                        "open journals: j1"}));

  store_on = true;
  auto refused = AcquireKitLifecycleLock(ctx::Context::Background(), home.path(), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "lock.unsupported: this filesystem cannot lock " + lock +
                ", and the skill store (ZOLVANE_SKILL_STORE=1) needs the lock; nothing was "
                "written. Move ZOLVANE_HOME to a local filesystem, or unset ZOLVANE_SKILL_STORE");
  // Shares exit code 4 with a busy lock; the JSON code, "tool_missing" against "lock_held", tells
  // the two apart.
  EXPECT_EQ(errors::ExitCodeFor(refused.error()), 4);
  EXPECT_EQ(errors::JSONErrorCode(refused.error()), "tool_missing");
  EXPECT_NE(errors::As<KitLifecycleLockUnsupportedError>(refused.error()), nullptr);
}

TEST(KitLifecycleLock, EmptyHomeFailsBeforeTouchingAnything) {
  auto r = AcquireKitLifecycleLock(ctx::Context::Background(), "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "kit lifecycle lock: empty Zolvane home");
  // No explicit exit code is attached to this error, unlike the busy and unsupported cases, which
  // map to 4.
  EXPECT_FALSE(errors::ExitCode(r.error()).has_value());
}

TEST(KitLifecycleLock, DurationsAreWholeSecondsInCompactForm) {
  // Rounds to the nearest second: 29600 ms is 29.6 s and prints as 30s. 92000 ms is 60 + 32
  // seconds, hence 1m32s. A zero between larger and smaller units is kept, as in 1h0m5s, and zero
  // itself prints as 0s.
  struct Case {
    std::chrono::milliseconds in;
    const char* want;
  } cases[] = {{std::chrono::milliseconds(2000), "2s"},
               {std::chrono::milliseconds(29600), "30s"},
               {std::chrono::milliseconds(92000), "1m32s"},
               {std::chrono::milliseconds(3605000), "1h0m5s"},
               {std::chrono::milliseconds(0), "0s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatWholeSeconds(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace zv::installtxn
