/*
 * Tests a file lock from several sides: two handles in one process, a forked child, a killed
 * holder, and waits ended by a time limit or by a context. The usual shape is that a holder takes
 * the lock, a second attempt runs against it, and the kind of error and the time taken are
 * checked. Holders have to stay in scope, because a Lock lets go when it is destroyed. Later tests
 * cover the two values a context can carry for the kit lifecycle lock, and the byte-range form of
 * the lock.
 */
#include "platform/lockhome/lockhome.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/child.h"
#include "support/testenv.h"

namespace zv::lockhome {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::testing::TempDir;

// Returns fractional milliseconds, so a wait of 99.9 ms is not rounded before it is compared with
// 100.0. The steady clock keeps changes of the system time out of the result.
double MillisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(AcquirePath, SecondHandleInSameProcessGetsErrLockedAfterLimit) {
  TempDir dir;
  std::string path = dir.Join("state.lock");
  // This result owns the lock until the end of the test, so the second attempt meets a live
  // holder.
  auto first = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->held());

  auto start = Clock::now();
  auto second = AcquirePath(ctx::Context::Background(), path, 100ms);
  double waited = MillisSince(start);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(errors::Is(second.error(), ErrLocked()));
  EXPECT_EQ(second.error().Message(),
            "lockhome: home directory is locked by another Zolvane process");
  // The start is taken before the call, so a full wait cannot measure less than the limit. The
  // upper bound is generous to allow for a busy machine.
  EXPECT_GE(waited, 100.0);
  EXPECT_LT(waited, 1000.0);
}

TEST(AcquirePath, HolderInAnotherProcessBlocksUntilItReleases) {
  TempDir dir;
  std::string path = dir.Join("locks/x.lock");
  // Two signals in opposite directions: the child reports on ready that it holds the lock, and the
  // parent asks on release for it to let go.
  zv::testing::ReadyPipe ready;
  zv::testing::ReadyPipe release;
  pid_t pid = zv::testing::ForkChild([&] {
    auto lock = AcquirePath(ctx::Context::Background(), path, 0s);
    // The child reports through its exit code: 1 if it could not take the lock, 2 if Unlock
    // returned an error, 0 if all went well.
    if (!lock.ok()) return 1;
    ready.Signal();
    // Hold until the parent asks for release (or give up after 10 s).
    (void)release.Wait(10000);
    return lock->Unlock() ? 2 : 0;
  });
  // Without this wait the parent could try before the child has the lock, and win it.
  ASSERT_TRUE(ready.Wait(5000));

  auto blocked = AcquirePath(ctx::Context::Background(), path, 100ms);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(errors::Is(blocked.error(), ErrLocked()));

  // Released while we wait: the next 25 ms attempt takes it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(80ms);
    release.Signal();
  });
  auto start = Clock::now();
  // The limit of 5 s is far above the 80 ms after which the child is told to let go, so success
  // shows that the waiter keeps trying. The 2 s bound below shows that it does not sit out its
  // limit.
  auto got = AcquirePath(ctx::Context::Background(), path, 5s);
  releaser.join();
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Message());
  EXPECT_LT(MillisSince(start), 2000.0);
  // Collects the child, and its exit code 0 confirms that the release in the other process gave no
  // error.
  auto st = zv::testing::WaitChild(pid);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.exit_code, 0);
}

TEST(AcquirePath, SigkilledHolderReleasesAtOnce) {
  TempDir dir;
  std::string path = dir.Join("held.lock");
  zv::testing::ReadyPipe ready;
  pid_t pid = zv::testing::ForkChild([&] {
    auto lock = AcquirePath(ctx::Context::Background(), path, 0s);
    if (!lock.ok()) return 1;
    ready.Signal();
    // pause returns after a handled signal, so the loop keeps the child alive with the lock until
    // it is killed. It never unlocks by itself.
    for (;;) ::pause();
  });
  ASSERT_TRUE(ready.Wait(5000));
  auto blocked = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(errors::Is(blocked.error(), ErrLocked()));

  ::kill(pid, SIGKILL);
  // Waits until the child has really ended, since the kernel gives up its lock as the process goes
  // away. The next attempt has a zero limit and would not forgive a delay.
  auto st = zv::testing::WaitChild(pid);
  EXPECT_TRUE(st.signaled);
  auto got = AcquirePath(ctx::Context::Background(), path, 0s);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Message());
}

TEST(AcquirePath, WaiterTakesLockReleasedInSameProcess) {
  TempDir dir;
  std::string path = dir.Join("a.lock");
  auto first = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_TRUE(first.ok());
  std::thread t([&] {
    std::this_thread::sleep_for(60ms);
    // Unlock returns an error value, so false means success.
    EXPECT_FALSE(first->Unlock());
  });
  auto second = AcquirePath(ctx::Context::Background(), path, 3s);
  t.join();
  EXPECT_TRUE(second.ok());
}

TEST(AcquirePath, CancelledContextReturnsItsErrorNotErrLocked) {
  TempDir dir;
  std::string path = dir.Join("c.lock");
  // Keeps the lock through all three parts below, so none of the attempts can end by getting it.
  auto holder = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_TRUE(holder.ok());

  // Cancelled before the call: one attempt, then the context's error at once.
  auto cancelled = ctx::WithCancel(ctx::Context::Background());
  cancelled.cancel();
  auto start = Clock::now();
  // With a limit of 10 s, a return within 500 ms can come only from the cancelled context.
  auto r = AcquirePath(cancelled.ctx, path, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrCanceled()));
  EXPECT_FALSE(errors::Is(r.error(), ErrLocked()));
  EXPECT_LT(MillisSince(start), 500.0);

  // Cancelled during the wait.
  auto during = ctx::WithCancel(ctx::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(60ms);
    during.cancel();
  });
  // Measured anew for the second part. The cancel comes after about 60 ms, while the attempt is
  // already waiting.
  start = Clock::now();
  r = AcquirePath(during.ctx, path, 10s);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrCanceled()));
  EXPECT_LT(MillisSince(start), 1000.0);

  // A context deadline that ends first gives the deadline error.
  auto dl = ctx::WithTimeout(ctx::Context::Background(), 50ms);
  r = AcquirePath(dl.ctx, path, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrDeadlineExceeded()));
}

TEST(AcquirePath, ZeroLimitMakesOneAttempt) {
  TempDir dir;
  std::string path = dir.Join("z.lock");
  auto free_lock = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_TRUE(free_lock.ok());
  auto start = Clock::now();
  auto held = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(errors::Is(held.error(), ErrLocked()));
  EXPECT_LT(MillisSince(start), 250.0);
  // A negative limit acts like zero: the attempt is refused with ErrLocked rather than as a bad
  // argument.
  auto negative = AcquirePath(ctx::Context::Background(), path, -5s);
  EXPECT_TRUE(!negative.ok() && errors::Is(negative.error(), ErrLocked()));
}

TEST(AcquirePath, CreatesMissingDirectoryAndEmptyLockFile) {
  TempDir dir;
  ::umask(022);
  std::string path = dir.Join("a/b/c.lock");
  {
    // The inner scope ends the lock's life before the checks that follow it, which need it
    // released.
    auto lock = AcquirePath(ctx::Context::Background(), path, 0s);
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    struct stat st;
    ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The umask set above fixes the expected mode: 0750 has no write bit for group or others, so
    // masking with 022 leaves 0750.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~022u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Access to the lock file is for the owner alone, stricter than its directory, which the group
    // may enter and read.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The file stays after release; a released lock is free again.
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  // The returned lock is a temporary and is released again at the end of this statement.
  EXPECT_TRUE(AcquirePath(ctx::Context::Background(), path, 0s).ok());
}

TEST(AcquirePath, ExistingContentIsNotTruncated) {
  TempDir dir;
  std::string path = dir.Join("keep.lock");
  // The content stands in for a file that something else wrote earlier. Taking the lock must open
  // it without emptying it.
  zv::testing::WriteFile(path, "pid 42\n");
  auto lock = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(zv::testing::ReadFile(path), "pid 42\n");
}

TEST(AcquirePath, ArgumentAndDirectoryFailures) {
  auto empty = AcquirePath(ctx::Context::Background(), "", 0s);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "lockhome: empty lock path");

  // The home directory is checked on its own, with its own message, rather than being joined into
  // a path first.
  auto no_home = Acquire(ctx::Context::Background(), "", 0s);
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error().Message(), "lockhome: empty home dir");

  TempDir dir;
  // A plain file where a directory is needed makes creation of the parent directories fail.
  zv::testing::WriteFile(dir.Join("file"), "x");
  auto under_file = AcquirePath(ctx::Context::Background(), dir.Join("file/sub/x.lock"), 0s);
  ASSERT_FALSE(under_file.ok());
  // rfind with position 0 tests whether the message starts with the prefix. What follows depends
  // on the system's error text and is left open.
  EXPECT_EQ(under_file.error().Message().rfind("lockhome: mkdir: ", 0), 0u)
      << under_file.error().Message();

  // Here the parent exists, so the directory step succeeds and the failure comes from opening a
  // directory as the lock file.
  ASSERT_EQ(::mkdir(dir.Join("adir").c_str(), 0700), 0);
  auto dir_as_lock = AcquirePath(ctx::Context::Background(), dir.Join("adir"), 0s);
  ASSERT_FALSE(dir_as_lock.ok());
  EXPECT_EQ(dir_as_lock.error().Message().rfind("lockhome: open: ", 0), 0u)
      << dir_as_lock.error().Message();
}

TEST(Acquire, UsesHomeLockFile) {
  TempDir dir;
  auto lock = Acquire(ctx::Context::Background(), dir.path(), 0s);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(HomeLockPath(dir.path()), dir.path() + "/.zolvane/.zv-home.lock");
  EXPECT_EQ(::access(HomeLockPath(dir.path()).c_str(), F_OK), 0);
  // Being refused on the path from HomeLockPath proves that Acquire locked that very file, not
  // merely that the file exists.
  auto again = AcquirePath(ctx::Context::Background(), HomeLockPath(dir.path()), 0s);
  EXPECT_FALSE(again.ok());
}

TEST(Lock, UnlockOfEmptyOrReleasedLockDoesNothing) {
  Lock empty;
  EXPECT_FALSE(empty.held());
  // False means no error: unlocking a Lock that holds nothing is allowed, so callers need not
  // check held() first.
  EXPECT_FALSE(empty.Unlock());
  TempDir dir;
  auto lock = AcquirePath(ctx::Context::Background(), dir.Join("u.lock"), 0s);
  ASSERT_TRUE(lock.ok());
  EXPECT_FALSE(lock->Unlock());
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(lock->Unlock());
}

TEST(Lock, ReleasedWhenItGoesOutOfScopeOrIsReplaced) {
  TempDir dir;
  std::string path = dir.Join("s.lock");
  {
    auto lock = AcquirePath(ctx::Context::Background(), path, 0s);
    ASSERT_TRUE(lock.ok());
  }
  auto again = AcquirePath(ctx::Context::Background(), path, 0s);
  ASSERT_TRUE(again.ok());
  // Moving hands over the ownership without a gap, and the refused attempt two lines down confirms
  // that the lock is still taken.
  Lock moved = std::move(again).value();
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(AcquirePath(ctx::Context::Background(), path, 0s).ok());
  // Assigning an empty Lock over a held one must release the old lock, or its file would stay
  // locked with no owner left to free it.
  moved = Lock();
  EXPECT_TRUE(AcquirePath(ctx::Context::Background(), path, 0s).ok());
}

TEST(KitLifecycleLock, PathAndHeldMark) {
  EXPECT_EQ(KitLifecycleLockPath("/h/.zolvane"), "/h/.zolvane/locks/kit-lifecycle.lock");
  ctx::Context bg = ctx::Context::Background();
  EXPECT_FALSE(KitLifecycleLockHeld(bg));
  // Gives a new context with the mark, so code that holds the lock must pass this one on for
  // callees to see it.
  ctx::Context held = WithKitLifecycleLockHeld(bg);
  EXPECT_TRUE(KitLifecycleLockHeld(held));
  // Derived contexts carry the mark; the parent is unchanged.
  auto child = ctx::WithCancel(held);
  EXPECT_TRUE(KitLifecycleLockHeld(child.ctx));
  EXPECT_FALSE(KitLifecycleLockHeld(bg));
  // The patience record is a different value: it does not mark the lock held.
  EXPECT_FALSE(KitLifecycleLockHeld(WithKitLifecycleLockPatience(bg, Clock::now(), nullptr)));
}

TEST(KitLifecycleLock, PatienceNotifyDeliversOnlyTheFirstMessage) {
  std::vector<std::string> got;
  auto deadline = Clock::now() + 3s;
  // The callback writes to a local vector by reference, so the context and its record must not be
  // used after this test returns.
  ctx::Context c = WithKitLifecycleLockPatience(ctx::Context::Background(), deadline,
                                                [&](const std::string& m) { got.push_back(m); });
  auto p = KitLifecycleLockPatienceFrom(c);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Deadline, deadline);
  ASSERT_TRUE(p->Notify);
  p->Notify("one");
  p->Notify("two");
  // A second read of the record shares the same once-only delivery.
  KitLifecycleLockPatienceFrom(c)->Notify("three");
  EXPECT_EQ(got, std::vector<std::string>{"one"});

  EXPECT_FALSE(KitLifecycleLockPatienceFrom(ctx::Context::Background()).has_value());
  // A null callback still gives a record with its deadline, but with an empty Notify. Code that
  // reads the record has to test Notify before calling it.
  auto no_notify = KitLifecycleLockPatienceFrom(
      WithKitLifecycleLockPatience(ctx::Context::Background(), deadline, nullptr));
  ASSERT_TRUE(no_notify.has_value());
  EXPECT_FALSE(no_notify->Notify);
}

}  // namespace
}  // namespace zv::lockhome

namespace zv::lockhome {
namespace {

// The byte-range form: a second handle of the same file is refused, the
// file's byte 0 is what is locked (a whole-file flock does not meet it),
// and closing the holder frees it.
TEST(AcquirePath, ByteRangeLockIsPerHandleOnByteZero) {
  zv::testing::TempDir dir;
  const std::string path = dir.Join("zv.zv-update.lock");
  AcquireOptions range;
  // Both competing handles need this option, since the default form takes a different kind of lock
  // on the same file.
  range.byte_range = true;
  auto first = AcquirePath(ctx::Context::Background(), path, std::chrono::nanoseconds(0), range);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = AcquirePath(ctx::Context::Background(), path, std::chrono::nanoseconds(0), range);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(errors::Is(second.error(), ErrLocked()));
  // Succeeds while first still holds byte 0, so the two forms do not exclude each other. Processes
  // that must keep each other out have to use the same form.
  auto whole = AcquirePath(ctx::Context::Background(), path, std::chrono::nanoseconds(0));
  EXPECT_TRUE(whole.ok());
  ASSERT_FALSE(first->Unlock());
  // The whole-file lock above is still held here, and again it does not stand in the way of the
  // byte range.
  EXPECT_TRUE(AcquirePath(ctx::Context::Background(), path, std::chrono::nanoseconds(0), range).ok());
}

}  // namespace
}  // namespace zv::lockhome
