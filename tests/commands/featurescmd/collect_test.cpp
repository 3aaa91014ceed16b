/*
 * Checks what Collect reports for skill_store, vendra and skill_overlays when committed store
 * modes, preferences, environment variables and a rollback hold compete. Each test sets up some of
 * these through RolledBack, Commit, a config file or setenv, then reads the result through Row.
 * The environment, the operation scope and the rollback function outlive a single test, so SetUp
 * saves or replaces state and TearDown puts it back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "commands/featurescmd/featurescmd.h"
#include "install/skillstore/mode.h"
#include "support/testenv.h"

namespace zv::featurescmd {
namespace {

using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// The store-backed rows follow the committed store mode of the scope they
// are asked for, and a rollback hold overrides an "on" preference.
class FeaturesCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ZOLVANE_SKILL_STORE", "ZOLVANE_VENDRA", "CI", "ZV_NO_AUTO_UPDATE"}) {
      const char* old = std::getenv(v);
      // An unset variable is kept as nullopt and an empty one as an empty string, so TearDown can
      // tell whether to set or unset it.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    project_ = home_.home() + "/work/app";
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(home_.zolvane_home());
    restore_scope_ = skillstore::SetOperationScope(false, project_);
  }
  void TearDown() override {
    restore_scope_();
    skillstore::SwapRolledBackTest(previous_rolled_back_);
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Row runs Collect again on each call, so a test can change the environment or the hold and see
  // the effect at once. An unknown name fails the test and yields a default Feature.
  Feature Row(const std::string& name) {
    auto list = Collect();
    EXPECT_TRUE(list.ok());
    for (const Feature& f : list->Features)
      if (f.Name == name) return f;
    ADD_FAILURE() << name;
    return {};
  }
  void Commit(std::vector<skillstore::ModeScope> scopes) {
    auto doc = skillstore::CommitMode(home_.zolvane_home(), scopes);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
  }
  void RolledBack(bool on) {
    auto prev = skillstore::SwapRolledBackTest([on](const std::string&) { return on; });
    // Only the first swap sees the function that was there before the test.
    // RollbackHoldOverridesAnOnPreference swaps twice; without this check TearDown would put back
    // its first lambda.
    if (!swapped_) previous_rolled_back_ = prev;
    swapped_ = true;
  }

  ScopedHome home_;
  std::string project_;
  std::function<void()> restore_scope_;
  skillstore::RolledBackFunc previous_rolled_back_;
  bool swapped_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FeaturesCollect, NothingCommittedIsOffEverywhere) {
  RolledBack(false);
  Feature store = Row("skill_store");
  EXPECT_FALSE(store.Enabled);
  EXPECT_EQ(store.Source, "default");
  ASSERT_TRUE(store.Scope.has_value());
  EXPECT_FALSE(store.Scope->Global);
  EXPECT_FALSE(store.Scope->Project);
  EXPECT_FALSE(Row("vendra").Enabled);
}

TEST_F(FeaturesCollect, GlobalCommitShowsGlobalOnBesideTheProjectScope) {
  RolledBack(false);
  Commit({skillstore::ModeScope{"global", "", "2026-01-01T00:00:00Z", "", "", ""}});
  Feature store = Row("skill_store");
  EXPECT_FALSE(store.Enabled);
  ASSERT_TRUE(store.Scope.has_value());
  EXPECT_TRUE(store.Scope->Global);
  EXPECT_FALSE(store.Scope->Project);
  EXPECT_EQ(store.Source, "default");
  // vendra turns on from the global commit alone, while skill_store stays off for the project
  // scope and shows the global state only beside it.
  EXPECT_TRUE(Row("vendra").Enabled);
  auto list = Collect();
  ASSERT_TRUE(list.ok());
  EXPECT_NE(FormatTable(*list).find("skill_store        off (global on)"), std::string::npos)
      << FormatTable(*list);
}

TEST_F(FeaturesCollect, ProjectCommitTurnsTheProjectScopeOn) {
  RolledBack(false);
  Commit({skillstore::ModeScope{"project", project_, "2026-01-01T00:00:00Z", "", "", ""}});
  Feature store = Row("skill_store");
  EXPECT_TRUE(store.Enabled);
  EXPECT_TRUE(store.Scope->Project);
  EXPECT_FALSE(store.Scope->Global);
  EXPECT_TRUE(Row("vendra").Enabled);
  // The environment still wins over the committed mode.
  ::setenv("ZOLVANE_SKILL_STORE", "0", 1);
  ::setenv("ZOLVANE_VENDRA", "", 1);
  EXPECT_FALSE(Row("skill_store").Enabled);
  EXPECT_EQ(Row("skill_store").Source, "env");
  EXPECT_FALSE(Row("vendra").Enabled);
}

TEST_F(FeaturesCollect, RollbackHoldOverridesAnOnPreference) {
  WriteFile(home_.zolvane_home() + "/config.yaml",
            "features:\n  skill_store: true\n  vendra: true\n  skill_overlays: true\n");
  RolledBack(true);
  Commit({skillstore::ModeScope{"global", "", "2026-01-01T00:00:00Z", "", "", ""}});
  for (const char* name : {"skill_store", "vendra"}) {
    Feature f = Row(name);
    EXPECT_EQ(f.Source, "hold") << name;
    EXPECT_FALSE(f.Enabled) << name;
  }
  // The hold covers skill_store and vendra; skill_overlays, set to true in the same file, keeps
  // its preference.
  EXPECT_EQ(Row("skill_overlays").Source, "pref");
  // Without the hold the preference counts.
  RolledBack(false);
  // The global commit is still in place, yet the source is now pref and skill_store is on for the
  // project, which such a commit alone does not achieve.
  EXPECT_EQ(Row("skill_store").Source, "pref");
  EXPECT_TRUE(Row("skill_store").Enabled);
  EXPECT_TRUE(Row("vendra").Enabled);
}

}  // namespace
}  // namespace zv::featurescmd
