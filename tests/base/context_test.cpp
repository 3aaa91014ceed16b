/*
 * Checks how cancellation, deadlines, values and a signal flag travel down a chain of contexts.
 * Tests build a parent, derive children from it, end one of them and look at Done, Err and
 * SleepFor on the others. Some cancel from a second thread while the main one sleeps, and join it
 * before the test's locals go away.
 */
#include "base/ctx/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace zv::ctx {
namespace {
using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToDescendants) {
  auto root = WithCancel(Context::Background());
  // Values are keyed by address, so the address of root serves as a key that nothing else shares.
  // The value node also sits between parent and child, which the cancellation must cross.
  Context valued = root.ctx.WithValue(&root, std::make_shared<int>(7));
  auto child = WithCancel(valued);
  EXPECT_FALSE(child.ctx.Done());
  root.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(errors::Is(child.ctx.Err(), errors::ErrCanceled()));
  EXPECT_EQ(*child.ctx.Value<int>(&root), 7);
}

TEST(Context, ChildOfCancelledIsBornCancelled) {
  auto root = WithCancel(Context::Background());
  root.cancel();
  // The hour is far from over, so Done can only come from the parent.
  auto child = WithTimeout(root.ctx, 1h);
  EXPECT_TRUE(child.ctx.Done());
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto c = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto start = Clock::now();
  Error e = c.ctx.SleepFor(10s);
  t.join();
  EXPECT_TRUE(errors::Is(e, errors::ErrCanceled()));
  // The wide limit tells an early wake at about 20ms from the full 10s without depending on exact
  // timing.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, DeadlineEndsSleep) {
  auto c = WithTimeout(Context::Background(), 30ms);
  Error e = c.ctx.SleepFor(10s);
  EXPECT_TRUE(errors::Is(e, errors::ErrDeadlineExceeded()));
  // The child asks for an hour, but the parent's 30ms deadline is earlier and wins.
  auto inner = WithTimeout(c.ctx, 1h);
  EXPECT_EQ(inner.ctx.Deadline(), c.ctx.Deadline()) << "a child never outlives its parent's deadline";
}

TEST(Context, BackgroundNeverEnds) {
  EXPECT_FALSE(Context::Background().Done());
  // A sleep that runs its full time returns an empty error, which tests false.
  EXPECT_FALSE(Context::Background().SleepFor(1ms));
}

}  // namespace
}  // namespace zv::ctx

namespace zv::ctx {
namespace {
using namespace std::chrono_literals;

TEST(Context, SignalFlagCancelsTheWholeChain) {
  // The context is given the address of this flag, so the flag is declared first and outlives it.
  std::atomic<int> seen{0};
  Context root = WithSignalFlag(Context::Background(), &seen);
  // A value node and a timeout lie between the flag and the sleeper, so the signal has to be seen
  // through both.
  auto child = WithTimeout(root.WithValue(&seen, nullptr), 1h);
  EXPECT_FALSE(child.ctx.Done());
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    seen.store(1);
  });
  auto start = Clock::now();
  Error e = child.ctx.SleepFor(10s);
  t.join();
  EXPECT_TRUE(errors::Is(e, errors::ErrCanceled()));
  EXPECT_LT(Clock::now() - start, 5s) << "a raised flag wakes a waiting descendant";
  EXPECT_TRUE(root.Done());
}

TEST(Context, WithoutCancelKeepsValuesButNotTheEnd) {
  // Only the address is used as the key; the int itself is not read.
  static int key;
  auto root = WithTimeout(Context::Background().WithValue(&key, std::make_shared<int>(3)), 1h);
  Context kept = WithoutCancel(root.ctx);
  auto below = WithCancel(kept);
  // Ends the original, while kept and the child made from it before this call must stay open.
  root.cancel();
  EXPECT_TRUE(root.ctx.Done());
  EXPECT_FALSE(kept.Done());
  EXPECT_FALSE(kept.Err());
  EXPECT_FALSE(kept.Deadline().has_value());
  EXPECT_FALSE(below.ctx.Done());
  ASSERT_NE(kept.Value<int>(&key), nullptr);
  EXPECT_EQ(*kept.Value<int>(&key), 3);
  // Cancelling below the cut still ends what hangs below it.
  below.cancel();
  EXPECT_TRUE(below.ctx.Done());
  EXPECT_FALSE(kept.Done());
}

}  // namespace
}  // namespace zv::ctx
