/*
 * Checks how the rollback journal in the home holds back updates of a newer major version, and
 * when that hold can be released. One journal is taken from absent through in_progress to done and
 * released, so the steps depend on their order.
 */
#include <gtest/gtest.h>

#include "platform/fsutil/file.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "support/testenv.h"

namespace zv::binarylifecycle {
namespace {

using zv::testing::ScopedHome;

TEST(RollbackHold, MajorVersionsAndRelease) {
  // A leading v and a prerelease suffix do not matter; text that is no version gives -1.
  EXPECT_EQ(ReleaseMajor("2.3.1"), 2);
  EXPECT_EQ(ReleaseMajor("v2.3.1"), 2);
  EXPECT_EQ(ReleaseMajor("3.0.0-beta.1"), 3);
  EXPECT_EQ(ReleaseMajor("dev"), -1);
  ScopedHome home;
  const std::string journal = home.zolvane_home() + "/backups/rollback/journal.json";
  EXPECT_FALSE(HeldByRollback("3.0.0"));
  zv::testing::WriteFile(journal, "{\"checkpoint_id\":\"c1\",\"status\":\"in_progress\"}");
  EXPECT_TRUE(HeldByRollback("3.0.0"));
  // Major 2 is not held by the v2 rollback, nor is text without a major.
  EXPECT_FALSE(HeldByRollback("2.9.0"));
  EXPECT_FALSE(HeldByRollback("three"));
  Error busy = ReleaseRollbackHold(home.zolvane_home(), "");
  EXPECT_TRUE(errors::Is(busy, ErrRollbackChanged()));
  EXPECT_EQ(busy.Message(), "the v2 rollback changed while updating: checkpoint c1 is in_progress");
  zv::testing::WriteFile(journal,
                         "{\"checkpoint_id\":\"c1\",\"status\":\"done\",\"update_pin\":{"
                         "\"registry_url\":\"https://r.example/binaries/2.4.0/binary-update.json\","
                         "\"previous_registry_url\":\"https://mine.example\"}}");
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml",
                         "updates:\n  registry_url: https://r.example/binaries/2.4.0/binary-update.json\n");
  // The rollback is done, but the journal names c1. The refusal leaves the journal in place, so
  // the right id still works below.
  EXPECT_TRUE(errors::Is(ReleaseRollbackHold(home.zolvane_home(), "c2"), ErrRollbackChanged()));
  EXPECT_TRUE(fsutil::Lstat(journal).ok());
  EXPECT_FALSE(ReleaseRollbackHold(home.zolvane_home(), "c1"));
  EXPECT_FALSE(fsutil::Lstat(journal).ok());
  // Releasing swaps the pinned registry_url for the previous one recorded in the journal.
  EXPECT_NE(zv::testing::ReadFile(home.zolvane_home() + "/config.yaml").find("https://mine.example"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::binarylifecycle
