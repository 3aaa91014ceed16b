#include <gtest/gtest.h>

#include "kits/skilltransition/transition_fixture.h"

namespace zv::skilltransition {
namespace {

using zv::testing::ReadFile;

class LockedSyncTest : public TransitionTest {
 protected:
  // n releases installed into the project and then taken out of the roots,
  // so that only the lock and the store still know them.
  void Pin(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "@acme/pin" + std::to_string(i);
      provider_->Add(Release(id, "1.0.0", "# " + id + "\n"));
      auto got = Install(id);
      ASSERT_TRUE(got.ok()) << got.error().Message();
    }
  }
};

TEST_F(LockedSyncTest, IntactPinsNeedNoRegistryEvenOffline) {
  Pin(2);
  provider_->offline = true;
  const int before = provider_->requests;
  auto got = Sync();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(provider_->requests, before) << "no request";
  EXPECT_FALSE(got->Changed);
  EXPECT_EQ(got->Packages.size(), 2u);
  for (const VendraPlanPackage& p : got->Packages) {
    EXPECT_TRUE(p.FromStore);
    EXPECT_EQ(p.Trust, "local-unverified");
  }
}

TEST_F(LockedSyncTest, OfflineStoreCopyRepairsADeletedFile) {
  Pin(1);
  fs::remove(ClaudeRoot() + "/pin0/SKILL.md");
  provider_->offline = true;
  auto got = Sync();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Applied);
  EXPECT_EQ(got->Targets[0].Action, "repair");
  EXPECT_EQ(ReadFile(ClaudeRoot() + "/pin0/SKILL.md"), "# @acme/pin0\n");
  EXPECT_EQ(got->Warnings, std::vector<std::string>{"offline_stale"});
  EXPECT_EQ(Scope().lock.Generation(), 1u) << "sync never writes the lock";
}

TEST_F(LockedSyncTest, OfflinePinMissingFromTheStoreStopsTheRun) {
  Pin(1);
  fs::remove_all(home_ + "/store/sha256");
  fs::remove_all(ClaudeRoot() + "/pin0");
  provider_->offline = true;
  const auto before = Snapshot(scoped_.home());
  auto got = Sync();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ExitOf(got.error()), 1);
  EXPECT_EQ(JSONCodeOf(got.error()), "network_error");
  EXPECT_NE(got.error().Message().find("locked @acme/pin0@1.0.0: "), std::string::npos)
      << got.error().Message();
  EXPECT_EQ(Snapshot(scoped_.home()), before);
}

TEST_F(LockedSyncTest, TwoOfFiveRevokedWriteNothingAndNameBoth) {
  Pin(5);
  for (int i = 0; i < 5; ++i) fs::remove_all(ClaudeRoot() + "/pin" + std::to_string(i));
  provider_->releases[1].revoked = true;
  provider_->releases[3].revoked = true;
  const auto before = Snapshot(scoped_.home());
  auto got = Sync();
  ASSERT_FALSE(got.ok());
  const std::string msg = got.error().Message();
  EXPECT_EQ(ExitOf(got.error()), 7) << msg;
  EXPECT_NE(msg.find("2 of 5 locked Vendra packages could not be resolved"), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("  - @acme/pin1@1.0.0: source.revoked"), std::string::npos) << msg;
  EXPECT_NE(msg.find("  - @acme/pin3@1.0.0: source.revoked"), std::string::npos) << msg;
  EXPECT_EQ(Snapshot(scoped_.home()), before) << "every pin or none";
}

TEST_F(LockedSyncTest, ChangedDigestForAPinnedVersionFails) {
  Pin(1);
  fs::remove_all(ClaudeRoot() + "/pin0");
  provider_->releases[0].digestOverride = "sha256:" + std::string(64, 'e');
  const auto before = Snapshot(scoped_.home());
  auto got = Sync();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ExitOf(got.error()), 7);
  EXPECT_NE(got.error().Message().find("now resolves to sha256:eeee"), std::string::npos)
      << got.error().Message();
  EXPECT_EQ(Snapshot(scoped_.home()), before);
}

TEST_F(LockedSyncTest, PinFollowsItsRecordedRuntime) {
  provider_->Add(Release("@acme/codexonly", "1.0.0"));
  ASSERT_TRUE(Install("@acme/codexonly", "project", {"codex"}).ok());
  fs::remove_all(CodexRoot() + "/codexonly");
  auto got = Sync();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Targets.size(), 1u);
  EXPECT_EQ(got->Targets[0].Runtime, "codex");
  EXPECT_TRUE(fs::exists(CodexRoot() + "/codexonly/SKILL.md"));
  EXPECT_FALSE(fs::exists(ClaudeRoot() + "/codexonly"));
}

TEST_F(LockedSyncTest, EmptyLockPlansNothing) {
  auto got = Sync();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->Changed);
  EXPECT_TRUE(got->Packages.empty());
}

}  // namespace
}  // namespace zv::skilltransition
