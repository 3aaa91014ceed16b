/*
 * Exercises MigrateLegacySkills, which takes skills that kit install manifests list into the skill
 * store, and the lock a real run needs. Install writes a manifest under a runtime's adapters
 * directory, the test writes the skill file itself, and Global builds the options for a dry or a
 * real run. A dry run returns the plan alone; the real run also records owners and store entries
 * but leaves the skill files as they were.
 */
#include "install/skillstore/migrate.h"

#include <gtest/gtest.h>

#include "install/skillstore/errors.h"
#include "platform/lockhome/lockhome.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

class Migrate : public zv::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    SkillStoreTest::SetUp();
    // Both runtime homes point into the scoped home, so the skills roots the migration reads are
    // the ones these tests write to.
    env_.Set("ZOLVANE_CLAUDE_HOME", scoped_.home() + "/.claude");
    env_.Set("CODEX_HOME", scoped_.home() + "/.codex");
  }
  // A kit install record naming the skills it shipped.
  void Install(const std::string& adapters, const std::string& runtime, const std::string& kit,
               const std::vector<std::string>& aliases) {
    // Each alias becomes one rel_path, so {"a", "b"} gives skills/a/SKILL.md and skills/b/SKILL.md
    // joined by a comma. Only the manifest is written; the skill must be created separately or it
    // counts as missing.
    std::string files;
    for (const std::string& a : aliases)
      files += std::string(files.empty() ? "" : ",") + "{\"rel_path\":\"skills/" + a + "/SKILL.md\"}";
    WriteFile(adapters + "/" + runtime + "/" + kit + "/.zolvane/install-manifest.json",
              "{\"kit\":\"" + kit + "\",\"files\":[" + files + "]}");
  }
  MigrateOptions Global(bool dry) {
    MigrateOptions o;
    o.Home = home_;
    o.Scope = "global";
    o.DryRun = dry;
    return o;
  }
  zv::testing::ScopedEnv env_;
};

TEST_F(Migrate, AdoptsUnchangedAndSkipsWithoutRewritingSkills) {
  // Both aliases are in the manifest, but only alpha gets a file below, so the plan must hold one
  // change and one skip.
  Install(home_ + "/adapters", "claude-code", "kit1", {"alpha", "gone"});
  Install(home_ + "/adapters", "cursor", "kit3", {"other"});  // not a store runtime
  const std::string skill = scoped_.home() + "/.claude/skills/alpha/SKILL.md";
  WriteFile(skill, "alpha v2\n");

  auto plan = MigrateLegacySkills(ctx_, Global(true));
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_EQ(plan->Changes.size(), 1u);
  EXPECT_EQ(plan->Changes[0].Alias, "alpha");
  EXPECT_EQ(plan->Changes[0].Kit, "kit1");
  ASSERT_EQ(plan->Skipped.size(), 1u);
  EXPECT_EQ(plan->Skipped[0].Alias, "gone");
  EXPECT_EQ(plan->Skipped[0].Reason, "not found in the skills root");
  // A dry run must not leave an owners file behind.
  EXPECT_FALSE(zv::testing::PathExists(home_ + "/" + std::string(kOwnersPath)));

  auto done = MigrateLegacySkills(ctx_, Global(false));
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_FALSE(done->TxID.empty());
  EXPECT_EQ(ReadFile(skill), "alpha v2\n");
  const std::string owners = ReadFile(home_ + "/" + std::string(kOwnersPath));
  EXPECT_NE(owners.find("\"owner\": \"kit:kit1\""), std::string::npos) << owners;
  // The digest reported by the run must lead to a complete entry that names the kit as its
  // provider.
  auto entry = store_->VerifyEntry(ctx_, done->Changes[0].Digest);
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
  EXPECT_EQ(entry->Providers, std::vector<std::string>{"kit:kit1"});

  // The adopted content still matches, so alpha moves from Changes to Unchanged.
  auto again = MigrateLegacySkills(ctx_, Global(true));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Changes.empty());
  EXPECT_EQ(again->Unchanged.size(), 1u);

  // A skill changed since is adopted again.
  WriteFile(skill, "alpha edited\n");
  auto changed = MigrateLegacySkills(ctx_, Global(true));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->Changes.size(), 1u);
}

TEST_F(Migrate, ARealRunNeedsTheLockAndTheStoreOn) {
  Install(home_ + "/adapters", "codex", "kit2", {"beta"});
  WriteFile(scoped_.home() + "/.codex/skills/beta/SKILL.md", "beta\n");
  // The background context carries no lock, unlike a context returned by AcquireSkillStoreLock, so
  // the run has to fail before it writes owners.
  auto unlocked = MigrateLegacySkills(ctx::Context::Background(), Global(false));
  EXPECT_FALSE(unlocked.ok());
  EXPECT_FALSE(zv::testing::PathExists(home_ + "/" + std::string(kOwnersPath)));
}

TEST_F(Migrate, TheStoreLockIsTheKitLifecycleLock) {
  auto first = AcquireSkillStoreLock(ctx::Context::Background(), home_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(lockhome::KitLifecycleLockHeld(first->Ctx));
  // The first lock is still held here, so the second attempt fails with a code instead of waiting
  // for it.
  auto second = AcquireSkillStoreLock(ctx::Context::Background(), home_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(CodeOf(second.error()), "lock_held");
  first->Release();
  auto third = AcquireSkillStoreLock(ctx::Context::Background(), home_);
  EXPECT_TRUE(third.ok());
}

}  // namespace
}  // namespace zv::skillstore
