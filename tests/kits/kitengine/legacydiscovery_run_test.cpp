// The install run over a real legacy discovery: the Codex hand-over is given
// what the discovery found in a legacy skills root, and a project that still
// holds the legacy product is refused before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/builtin/legacydiscovery.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/run.h"
#include "kits/kitpreflight/kitpreflight.h"
#include "state/legacytransition/transition.h"
#include "state/migrate/legacy.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;

// A transition that only says what it would move.
class NoMoves : public legacytransition::PreparedLegacyTransition {
 public:
  // The plan is default-built and stays empty; the tests look at the request the preparer
  // received, not at this answer.
  const legacytransition::Plan& plan() const override { return plan_; }
  // An empty Error means success. Each step reports it and touches no file, so the install run can
  // pass through the whole transition and finish.
  Error Quarantine(const ctx::Context&) override { return {}; }
  Error MarkInstalling() override { return {}; }
  Error MarkInstalled() override { return {}; }
  Error Commit(const ctx::Context&) override { return {}; }
  Error Rollback(const ctx::Context&) override { return {}; }

 private:
  legacytransition::Plan plan_;
};

// Runs the install with the real discovery services but a recording preparer. The run's discovery
// result lands in request_, where a test can read it after RunInstall returns.
class LegacyDiscoveryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setter hands back the services that were in place. They are shared by the process, so
    // they are kept for TearDown to restore.
    old_services_ = migrate::SetLegacyServices(builtin::LegacyDiscoveryServices());
    migrate::SetLegacyDiscoverer(nullptr);
    // Counts the calls and copies the request. The lambda holds this, so it must not outlive the
    // fixture object.
    legacytransition::SetLegacyTransitionPreparer(
        [this](const ctx::Context&, const legacytransition::PrepareRequest& r)
            -> Result<std::shared_ptr<legacytransition::PreparedLegacyTransition>> {
          ++prepared_;
          request_ = r;
          return std::shared_ptr<legacytransition::PreparedLegacyTransition>(
              std::make_shared<NoMoves>());
        });
    kits_ = home_.home() + "/kits";
    proj_ = home_.home() + "/proj";
    testing::WriteFile(kits_ + "/torvik/kit.yaml",
                       "name: torvik\nversion: \"1.0.0\"\ndescription: t\nexports:\n  skills:\n"
                       "    - {path: skills/hello/, name: hello}\n");
    testing::WriteFile(kits_ + "/torvik/skills/hello/SKILL.md",
                       "---\nname: hello\ndescription: Greets\n---\nSay hello.\n");
    fs::create_directories(home_.zolvane_home());
    fs::create_directories(proj_);
  }
  void TearDown() override {
    // Drops the lambda that points at this fixture before the fixture is destroyed; a later
    // install in the same process would otherwise call into a dead object.
    legacytransition::SetLegacyTransitionPreparer(nullptr);
    migrate::SetLegacyServices(std::move(old_services_));
  }
  // A request that needs no network or prompt: the kit is read from the folder written in SetUp,
  // and yes is already given.
  InstallRequest Install(std::vector<std::string> targets) {
    InstallRequest p;
    p.kitName = "torvik";
    p.kitsDir = kits_;
    p.targets = std::move(targets);
    p.yes = true;
    p.baseDir = proj_;
    return p;
  }

  testing::ScopedHome home_;
  migrate::LegacyDiscoveryServices old_services_;
  // Zero after a run means that it ended before the legacy transition was prepared.
  int prepared_ = 0;
  legacytransition::PrepareRequest request_;
  std::string kits_, proj_;
};

// Puts a legacy skill and a user's skill side by side in one skills root and checks that only the
// legacy one is handed over.
TEST_F(LegacyDiscoveryRunTest, TheCodexHandOverGetsTheOwnerClassifiedSkills) {
  const std::string skills = proj_ + "/.agents/skills";
  testing::WriteFile(skills + "/old-plan/SKILL.md", "---\nname: qm:plan\n---\nlegacy\n");
  // A second skill nested in the first folder. It must not become a finding of its own: the
  // hand-over covers old-plan as a whole.
  testing::WriteFile(skills + "/old-plan/deep/SKILL.md", "---\nname: qm:deep\n---\nlegacy\n");
  // Has no qm: name, so it must be missing from the findings; listing it would hand the user's own
  // skill to the transition.
  testing::WriteFile(skills + "/mine/SKILL.md", "---\nname: mine\n---\nthe user's\n");
  auto r = RunInstall(ctx::Context::Background(), Install({"codex"}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // request_ is filled by the preparer alone, so the checks below mean nothing unless it was
  // called.
  ASSERT_EQ(prepared_, 1);
  EXPECT_EQ(request_.kitFamily, "torvik");
  std::vector<migrate::LegacyArtifact> skills_found;
  for (const auto& f : request_.discovery.Findings) {
    EXPECT_EQ(f.Runtime, "codex");
    EXPECT_EQ(f.ID, "codex:project:torvik");
    for (const auto& a : f.Artifacts) skills_found.push_back(a);
  }
  // Three SKILL.md files were written, yet one artifact is expected: the two legacy ones share a
  // folder and the user's is left out.
  ASSERT_EQ(skills_found.size(), 1u);
  const migrate::LegacyArtifact& a = skills_found[0];
  EXPECT_EQ(a.Path, fs::path(skills + "/old-plan").lexically_normal().string());
  EXPECT_EQ(a.Kind, "native-skill");
  EXPECT_EQ(a.MutationAuthorization, "owner_policy");
  EXPECT_EQ(a.TransitionAction, "transition_torvik");
  EXPECT_TRUE(a.Mutable);
  // Both names found in the folder, in sorted order: deep comes before plan although plan was
  // written first and lies higher up.
  EXPECT_EQ(a.RequiredParsedNames, (std::vector<std::string>{"qm:deep", "qm:plan"}));
  // Each file of the folder is classified; Codex has no checksum record.
  ASSERT_EQ(a.Entries.size(), 2u);
  EXPECT_EQ(a.Entries[0].MutationState, "indeterminate");
}

TEST_F(LegacyDiscoveryRunTest, AProjectHoldingTheLegacyKitIsRefusedBeforeAnyWrite) {
  testing::WriteFile(proj_ + "/.claude/plugins/quillmere-torvik/plugin.json", "{}");
  // Paths and bytes of the project before the run; comparing them afterwards shows that the
  // refusal came before any write there.
  const auto before = testing::TreeContents(proj_);
  auto r = RunInstall(ctx::Context::Background(), Install({"claude-code"}));
  ASSERT_FALSE(r.ok());
  // Checks the error's identity as well as its text, because callers can test for the kind while
  // the user reads the command to run.
  EXPECT_TRUE(errors::Is(r.error(), kitpreflight::ErrQuillmereProject())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Quillmere project detected; run zv migrate --from=qm --yes");
  EXPECT_EQ(testing::TreeContents(proj_), before);
  EXPECT_EQ(prepared_, 0);

  // The migration's own install is not refused by the guard.
  InstallRequest owned = Install({"claude-code"});
  // The project and the target are the same as in the refused run; this intent is the one field
  // that differs.
  owned.installLifecycleIntent = "migration-owned";
  auto again = RunInstall(ctx::Context::Background(), owned);
  // The run may still fail for another reason. What is ruled out is the guard's own error, which
  // would leave a migration unable to install its replacement.
  if (!again.ok()) {
    EXPECT_FALSE(errors::Is(again.error(), kitpreflight::ErrQuillmereProject()))
        << again.error().Message();
  }
}

}  // namespace
}  // namespace zv::kitengine
