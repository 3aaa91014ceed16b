/*
 * Takes the run lock twice from one process under a temporary home: the second attempt must fail
 * with ErrRunLockHeld, and a third succeeds once the release function returned by the first has
 * been called.
 */
#include "state/autoupdate/runlock.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

TEST(AutoUpdateRunLock, OneRunAtATime) {
  zv::testing::ScopedHome home;
  auto paths = ResolvePaths(home.zolvane_home());
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->RunLock, home.zolvane_home() + "/locks/auto-update.lock");
  auto first = AcquireRunLock(ctx::Context::Background(), *paths);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = AcquireRunLock(ctx::Context::Background(), *paths);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(errors::Is(second.error(), ErrRunLockHeld()));
  (*first)();
  auto third = AcquireRunLock(ctx::Context::Background(), *paths);
  EXPECT_TRUE(third.ok());
}

}  // namespace
}  // namespace zv::autoupdate
