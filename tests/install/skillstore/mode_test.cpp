/*
 * Checks how the store's on/off state is decided for a scope, and how the mode document and the
 * pending upgrade record are kept on disk. An environment value or process override decides first,
 * then the preference in config.yaml, then the scopes committed to the home. The environment,
 * process mode and operation scope are shared by the whole process, so tests clear the variable
 * around each run and call the restore functions they are given.
 */
#include "install/skillstore/mode.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "install/skillstore/errors.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

class ModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZOLVANE_SKILL_STORE");
    home_ = scoped_.zolvane_home();
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    // Mixed case in the path lets a later test look the project up as work/proj.
    project_ = scoped_.home() + "/Work/Proj";
    ASSERT_EQ(::system(("mkdir -p '" + project_ + "/sub'").c_str()), 0);
  }
  void TearDown() override { ::unsetenv("ZOLVANE_SKILL_STORE"); }

  void Commit(std::vector<ModeScope> scopes) {
    auto doc = CommitMode(home_, scopes);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
  }
  static ModeScope Project(std::string root) {
    return ModeScope{"project", std::move(root), "2026-01-01T00:00:00Z", "1.2.3", "", ""};
  }
  static ModeScope Global() { return ModeScope{"global", "", "2026-01-01T00:00:00Z", "", "", ""}; }

  ScopedHome scoped_;
  std::string home_, project_;
};

TEST_F(ModeTest, NewHomeIsOffUntilSwitched) {
  EXPECT_FALSE(EnabledFor(true, ""));
  EXPECT_FALSE(EnabledFor(false, project_));
  EXPECT_FALSE(AnyScopeEnabled());
  EXPECT_FALSE(FeatureEnabled(SkillStoreFlag()));
  ::setenv("ZOLVANE_SKILL_STORE", "1", 1);
  EXPECT_TRUE(EnabledFor(false, project_));
  EXPECT_TRUE(AnyScopeEnabled());
  {
    // The process override beats the variable, which is still "1". Without restore() it would stay
    // in force for later tests in this process.
    auto restore = SetProcessMode(false);
    EXPECT_FALSE(EnabledFor(false, project_));
    restore();
  }
  EXPECT_TRUE(EnabledFor(false, project_));
  // Only the text "1" turned the store on above; "true" does not count as on, and neither does a
  // variable that is set but empty.
  for (const char* v : {"true", "0", ""}) {
    ::setenv("ZOLVANE_SKILL_STORE", v, 1);
    EXPECT_FALSE(EnabledFor(true, "")) << v;
  }
}

TEST_F(ModeTest, MigratedHomeFollowsTheCommittedScopes) {
  Commit({Project(project_)});
  EXPECT_TRUE(EnabledFor(false, project_));
  EXPECT_TRUE(EnabledFor(false, scoped_.home() + "/work/proj"));  // letter case folds
  // A committed project covers its own root and not the directories below it.
  EXPECT_FALSE(EnabledFor(false, project_ + "/sub"));
  EXPECT_FALSE(EnabledFor(true, ""));
  // The lookup resolves links, so a link to the project root finds the same committed scope.
  ASSERT_EQ(::symlink(project_.c_str(), (scoped_.home() + "/alias").c_str()), 0);
  EXPECT_TRUE(EnabledFor(false, scoped_.home() + "/alias"));
  // The context's scope wins over the process-wide one.
  auto restore = SetOperationScope(true, "");
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(EnabledContext(WithOperationScope(ctx::Context::Background(), false, project_)));
  restore();
  // An explicit off still wins over the committed mode.
  ::setenv("ZOLVANE_SKILL_STORE", "0", 1);
  EXPECT_FALSE(EnabledFor(false, project_));
}

TEST_F(ModeTest, GlobalOnlyTurnsStoreFeaturesOnButNotTheProjectStore) {
  Commit({Global()});
  EXPECT_TRUE(EnabledFor(true, ""));
  EXPECT_FALSE(EnabledFor(false, project_));
  // Although the operation runs in a project that was not committed, the committed global scope is
  // enough to enable the dependent feature. ExplainMode reports the two facts separately.
  auto restore = SetOperationScope(false, project_);
  EXPECT_TRUE(FeatureEnabled(*featureflags::Find("vendra")));
  ModeExplanation e = ExplainMode();
  EXPECT_TRUE(e.GlobalCommitted);
  EXPECT_FALSE(e.ScopeCommitted);
  EXPECT_EQ(e.Dir, project_);
  EXPECT_EQ(e.HomeDir, home_);
  restore();
}

TEST_F(ModeTest, RolledBackHomeIgnoresCommittedModeAndOnPreference) {
  Commit({Global()});
  WriteFile(home_ + "/config.yaml", "features:\n  skill_store: true\n");
  EXPECT_TRUE(EnabledFor(true, ""));
  // The presence of this file marks the home as rolled back; its content here is an empty object.
  // The committed scope and the "true" preference both stop counting, and PrefHeld reports that
  // the preference is being held back.
  WriteFile(home_ + "/backups/rollback/journal.json", "{}");
  EXPECT_FALSE(EnabledFor(true, ""));
  EXPECT_TRUE(PrefHeld(SkillStoreFlag()));
  EXPECT_FALSE(ExplicitMode().is_explicit);
  EXPECT_FALSE(FeatureEnabled(*featureflags::Find("vendra")));
  // Only an "on" preference is held back. An "off" still counts as explicit, with "pref" as its
  // source.
  WriteFile(home_ + "/config.yaml", "features:\n  skill_store: false\n");
  EXPECT_FALSE(EnabledFor(true, ""));
  EXPECT_EQ(ExplicitMode().source, "pref");
  ::setenv("ZOLVANE_SKILL_STORE", "1", 1);
  // The environment still wins in a rolled back home.
  EXPECT_TRUE(EnabledFor(true, ""));
}

TEST_F(ModeTest, CommitReplacesSortsAndRefusesNewerDocuments) {
  Commit({Project(project_), Global()});
  // Same scope and root as the entry already stored, so the commit replaces that entry: two scopes
  // remain, not three. Global sorts first although it was passed second.
  ModeScope again = Project(project_);
  again.CLIVersion = "2.0.0";
  Commit({again});
  auto doc = ReadMode(home_);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ((*doc)->Scopes.size(), 2u);
  EXPECT_EQ((*doc)->Scopes[0].Scope, "global");
  EXPECT_EQ((*doc)->Scopes[1].CLIVersion, "2.0.0");
  std::string text = ReadFile(home_ + "/state/skill-store-mode.json");
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema\": \"zolvane.skill-store-mode/v1\",\n  \"scopes\": [\n"));
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/state/skill-store-mode.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A relative root is refused before anything is written, so the file must stay byte for byte the
  // same.
  auto bad = CommitMode(home_, {ModeScope{"project", "rel/dir", "", "", "", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().Message(),
      "skillstore: commit store mode: project root \"rel/dir\" is not an absolute clean path");
  EXPECT_EQ(ReadFile(home_ + "/state/skill-store-mode.json"), text);

  // The document lists the global scope but has a newer schema. Reading fails, the scope counts as
  // off, and a commit must fail too, since writing would replace data this code cannot interpret.
  WriteFile(home_ + "/state/skill-store-mode.json",
            R"({"schema":"zolvane.skill-store-mode/v2","scopes":[{"scope":"global"}]})");
  auto newer = ReadMode(home_);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(CodeOf(newer.error()), kCodeUnsupportedVersion);
  EXPECT_FALSE(EnabledFor(true, ""));
  EXPECT_FALSE(CommitMode(home_, {Global()}).ok());
  EXPECT_NE(ReadFile(home_ + "/state/skill-store-mode.json").find("/v2"), std::string::npos);
  EXPECT_EQ(ReadMode("relative").error().Message(),
            "skillstore: ZOLVANE_HOME must be an absolute clean path");
}

TEST_F(ModeTest, PendingUpgradeRecord) {
  auto none = ReadPendingUpgrade(home_);
  ASSERT_TRUE(none.ok());
  // A missing record is a successful read with no value, not an error.
  EXPECT_FALSE(none->has_value());
  PendingUpgrade p;
  p.StartedAt = "2026-01-01T00:00:00Z";
  p.CheckpointID = "cp-1";
  p.Scopes = {Global()};
  p.Migrated = {"global"};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  // Schema is not set above, yet it reads back as kPendingSchema.
  ASSERT_FALSE(WritePendingUpgrade(home_, p));
  auto back = ReadPendingUpgrade(home_);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->Migrated, std::vector<std::string>{"global"});
  EXPECT_EQ((*back)->Schema, kPendingSchema);
  ASSERT_FALSE(ClearPendingUpgrade(home_));
  // Clearing a record that is already gone succeeds, so the call can be repeated.
  ASSERT_FALSE(ClearPendingUpgrade(home_));
  EXPECT_FALSE(ReadPendingUpgrade(home_)->has_value());
}

TEST_F(ModeTest, HasProjectInstall) {
  ModeExplanation e;
  e.Dir = project_;
  EXPECT_FALSE(e.HasProjectInstall());
  ASSERT_EQ(::mkdir((project_ + "/.zolvane").c_str(), 0755), 0);
  EXPECT_TRUE(e.HasProjectInstall());
  // The .zolvane directory still exists, but a global explanation has no project install to
  // report.
  e.Global = true;
  EXPECT_FALSE(e.HasProjectInstall());
  ModeExplanation atHome;
  // The user's home directory must not be taken for a project when HomeDir names the store home.
  atHome.Dir = scoped_.home();
  atHome.HomeDir = home_;
  EXPECT_FALSE(atHome.HasProjectInstall());
}

}  // namespace
}  // namespace zv::skillstore
