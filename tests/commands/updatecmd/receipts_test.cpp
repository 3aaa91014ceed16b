// After a batch of refreshes the skill store records the refreshed skill
// projections again; it never fails the update, and writes one line only
// when something was re-recorded or could not be.
#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "commands/updatecmd/update.h"
#include "hooks_fixture.h"
#include "install/skillstore/mode.h"
#include "support/testenv.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ScopedHome;

class UpdateReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    HooksSlot().migrateLegacySkills = [this](const ctx::Context&, const kitupdate::SkillMigrationRequest& r)
        -> Result<kitupdate::SkillMigrationReport> {
      requests_.push_back(r);
      if (fail_) return Error::New("store journal busy");
      return changes_;
    };
  }
  void TearDown() override {
    if (restore_) restore_();
  }
  void StoreOn(bool on) { restore_ = skillstore::SetProcessMode(on); }
  std::string Run(const std::vector<kitupdate::GlobalKitUpdateResult>& rows,
                  const std::string& project = "") {
    io::StringWriter w;
    kitupdate::ReconcileSkillReceipts(ctx::Context::Background(), rows, project, &w,
                           HooksSlot().migrateLegacySkills);
    return w.str();
  }

  ScopedHome home_;
  ScopedHooks hooks_;
  std::function<void()> restore_;
  std::vector<kitupdate::SkillMigrationRequest> requests_;
  kitupdate::SkillMigrationReport changes_;
  bool fail_ = false;
};

const std::vector<kitupdate::GlobalKitUpdateResult> kUpdated = {{.Kit = "a", .Status = "updated"}};

TEST_F(UpdateReceipts, NothingHappensWithoutAnUpdatedRowOrWithTheStoreOff) {
  StoreOn(true);
  EXPECT_EQ(Run({{.Kit = "a", .Status = "skipped"}, {.Kit = "b", .Status = "failed"}}), "");
  EXPECT_TRUE(requests_.empty());
  restore_();
  StoreOn(false);
  EXPECT_EQ(Run(kUpdated), "");
  EXPECT_TRUE(requests_.empty());
}

TEST_F(UpdateReceipts, ChangesAreCountedAndFailuresNameTheRepair) {
  StoreOn(true);
  EXPECT_EQ(Run(kUpdated), "");  // nothing changed: no line
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].scope, "global");
  EXPECT_FALSE(requests_[0].projectDir.empty());

  changes_.Changes = {"a/skill-1", "a/skill-2"};
  EXPECT_EQ(Run(kUpdated), "[i] skill store: re-recorded 2 refreshed skill projection(s)\n");

  fail_ = true;
  EXPECT_EQ(Run(kUpdated, home_.home() + "/proj"),
            "[!] skill store: could not re-record the refreshed skill projections (store journal "
            "busy); run `zv skills migrate --scope project` to repair them\n");
  EXPECT_EQ(requests_.back().scope, "project");
  EXPECT_EQ(requests_.back().projectDir, home_.home() + "/proj");
}

TEST_F(UpdateReceipts, WithoutTheMigrationTheRepairLineIsWritten) {
  StoreOn(true);
  HooksSlot().migrateLegacySkills = nullptr;
  const std::string line = Run(kUpdated);
  EXPECT_EQ(line.rfind("[!] skill store: could not re-record the refreshed skill projections (", 0), 0u)
      << line;
  EXPECT_NE(line.find("run `zv skills migrate --scope global` to repair them"), std::string::npos)
      << line;
}

// Left at its default, the re-recording is the skill store's own adoption
// of kit-installed skills: a refreshed kit's skill gets into the store.
TEST(UpdateReceiptsByTheStore, ARefreshedKitsInstalledSkillIsRecordedInTheStore) {
  ScopedHome home;
  ScopedHooks hooks;
  auto restore = skillstore::SetProcessMode(true);
  zv::testing::WriteFile(home.zolvane_home() + "/adapters/claude-code/kit1/.zolvane/install-manifest.json",
                         "{\"kit\":\"kit1\",\"files\":[{\"rel_path\":\"skills/alpha/SKILL.md\"}]}");
  const std::string skill = home.home() + "/.claude/skills/alpha/SKILL.md";
  zv::testing::WriteFile(skill, "alpha\n");
  io::StringWriter w;
  kitupdate::ReconcileSkillReceipts(ctx::Context::Background(), kUpdated, "", &w,
                         HooksSlot().migrateLegacySkills);
  EXPECT_EQ(w.str(), "[i] skill store: re-recorded 1 refreshed skill projection(s)\n");
  EXPECT_EQ(zv::testing::ReadFile(skill), "alpha\n");
  restore();
}

}  // namespace
}  // namespace zv::updatecmd
