// The wizard's kit steps over the update command's refresh machinery, with
// the installs and the refresh itself stood in: the notes a step returns
// when it has nothing to do, the rows and marks of a step that ran, and
// that the runtime labels shown before the project question are the passes
// the project step then runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/io/writer.h"
#include "commands/updatecmd/wizard.h"
#include "project_fixture.h"

namespace zv::updatecmd {
namespace {

// Runs the test in dir as the working directory.
class InDir {
 public:
  // If the current folder cannot be read, "/" is used as the place to go back to. The target
  // folder must exist already, or the test fails here.
  explicit InDir(const std::string& dir) {
    char buf[4096];
    saved_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDir() { (void)::chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

// Runs the real step functions with discovery, refresh and skill migration replaced by hooks. The
// hooks read installs_ and fail_ at the time of the call, so a test may set them at any point
// before it starts a step.
class WizardKitSteps : public ProjectTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, so that the hooks set below are the ones in force when the test
    // runs.
    ProjectTest::SetUp();
    // Claude Code is the only runtime open to a global refresh here; a test that targets codex
    // relies on that.
    HooksSlot().globalRemoteTargetIDs = [] { return std::vector<std::string>{"claude-code"}; };
    HooksSlot().discoverGlobalKitInstalls = [this] { return installs_; };
    HooksSlot().refreshInstalledKit = [this](const ctx::Context&,
                                         const kitengine::RefreshInstalledKitParams& p)
        -> Result<kitengine::InstallOutcome> {
      // Noted before the failure check, so refreshed_ lists attempts, including the ones that
      // fail. The "kit [runtime]" form matches the labels that UnifiedProjectRuntimeLabels
      // returns.
      refreshed_.push_back(p.KitName + " [" + p.Targets.at(0) + "]");
      // An empty fail_ matches no named kit, so refreshes succeed unless a test sets it.
      if (fail_ == p.KitName) return Error::New("write failed: disk full");
      kitengine::InstallOutcome vm;
      vm.Result.ReceiptRecorded = true;
      return vm;
    };
    // An empty report lets the step go on without moving any skills.
    HooksSlot().migrateLegacySkills = [](const ctx::Context&, const kitupdate::SkillMigrationRequest&)
        -> Result<kitupdate::SkillMigrationReport> { return kitupdate::SkillMigrationReport{}; };
  }
  // Stays in the current directory, since the global step takes its kits from the discovery hook.
  WizardStepOutcome Global(ProjectUpdateOptions o) {
    auto cmd = NewCmdWith("1.4.0");
    cmd->SetOut(&out_);
    cmd->SetErr(&err_);
    auto r = render::NewForTest(render::ModePlain, out_, err_);
    return ApplyUnifiedGlobal(*cmd, *r, flags::UniversalFlags{}, o);
  }
  // The project step finds its project through the working directory, so the call is made from
  // inside dir(), and InDir goes back once the outcome is built.
  WizardStepOutcome Project(ProjectUpdateOptions o) {
    InDir in(dir());
    auto cmd = NewCmdWith("1.4.0");
    cmd->SetOut(&out_);
    cmd->SetErr(&err_);
    auto r = render::NewForTest(render::ModePlain, out_, err_);
    return ApplyUnifiedProject(*cmd, *r, flags::UniversalFlags{}, o);
  }
  // Options for a refresh from the local source, with the choice marked as made explicitly through
  // localSet.
  static ProjectUpdateOptions Local() {
    ProjectUpdateOptions o;
    o.local = o.localSet = true;
    o.remote = false;
    o.cliVersion = "1.4.0";
    return o;
  }

  std::vector<installtxn::GlobalKitInstall> installs_;
  std::vector<std::string> refreshed_;
  std::string fail_;
  io::StringWriter out_, err_;
};

TEST_F(WizardKitSteps, GlobalNotesWhenThereIsNothingToRefresh) {
  struct Case {
    const char* name;
    std::vector<installtxn::GlobalKitInstall> installs;
    std::string target;
    std::string note;
  };
  // The first two cases differ only in the target: naming one changes the note to say what did not
  // match. In the third an install exists, but plugin deliveries are not refreshed by this step,
  // so the note gives the command that does it.
  const std::vector<Case> cases = {
      {"nothing installed", {}, "", "no Zolvane-owned global kit installs; skipped"},
      {"nothing for the target",
       {},
       "claude-code",
       "no Zolvane-owned global installs matched --target claude-code; skipping global step"},
      {"plugin only",
       {{"torvik", "1.0.0", "plugin", "claude-code", "/h/.claude/plugins/torvik"}},
       "",
       "Claude Code user-plugin installs for [torvik] need `zv kit refresh <kit> --global "
       "--switch-to-plugin --yes`; skipping global step"},
  };
  for (const Case& c : cases) {
    installs_ = c.installs;
    // Cleared for each case, so a refresh in one is not blamed on the next.
    refreshed_.clear();
    ProjectUpdateOptions o;
    o.runtimeSpec = c.target;
    WizardStepOutcome g = Global(o);
    EXPECT_FALSE(g.err) << c.name << ": " << g.err.Message();
    EXPECT_EQ(g.note, c.note) << c.name;
    EXPECT_FALSE(g.applied) << c.name;
    EXPECT_TRUE(refreshed_.empty()) << c.name;
  }
}

TEST_F(WizardKitSteps, GlobalTargetOfProjectRuntimesOnlyIsSkipped) {
  // An install is present, so the skip comes from the target: codex is not among the runtimes the
  // hook allows globally.
  installs_ = {{"mira", "1.0.0", "native", "claude-code", "/h/.claude"}};
  ProjectUpdateOptions o;
  o.runtimeSpec = "codex";
  WizardStepOutcome g = Global(o);
  ASSERT_FALSE(g.err) << g.err.Message();
  EXPECT_EQ(g.note, "--target codex has no applicable global refresh runtime; skipping global step");
  EXPECT_TRUE(refreshed_.empty());
}

TEST_F(WizardKitSteps, GlobalRefreshAppliesAndMarksFailures) {
  installs_ = {{"mira", "1.0.0", "native", "claude-code", "/h/.claude"},
               {"vela", "1.0.0", "native", "claude-code", "/h/.claude"}};
  fail_ = "vela";
  WizardStepOutcome g = Global(Local());
  ASSERT_FALSE(g.err) << g.err.Message();
  // A kit that fails is not an error of the step: err stays empty while applied and failed are
  // both set. The wizard learns of the failure from the mark and from the row of "vela".
  EXPECT_TRUE(g.applied);
  EXPECT_TRUE(g.failed);
  EXPECT_EQ(g.note, "");
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"mira [claude-code]", "vela [claude-code]"}));
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_EQ(g.rows[1].Status, "failed");
  EXPECT_NE(out_.str().find("mira"), std::string::npos) << out_.str();
}

TEST_F(WizardKitSteps, ProjectNotesWhenThereIsNothingToRefresh) {
  // The fixture provides an ownership file that lists no kits. Once it is deleted below, the
  // folder no longer counts as a project at all, and the note changes accordingly.
  WizardStepOutcome empty = Project(Local());
  ASSERT_FALSE(empty.err) << empty.err.Message();
  EXPECT_EQ(empty.note, "no project kits in .zolvane/ownership.json; skipped");
  EXPECT_FALSE(empty.applied);

  ASSERT_EQ(::unlink(abs(".zolvane/ownership.json").c_str()), 0);
  WizardStepOutcome none = Project(Local());
  ASSERT_FALSE(none.err) << none.err.Message();
  EXPECT_EQ(none.note, "current directory is not a Zolvane project; skipped");
}

TEST_F(WizardKitSteps, ProjectPlanningFailureIsANote) {
  ProjectUpdateOptions o = Local();
  // An unknown runtime makes planning fail, but the message is returned as a note with err empty,
  // so the project step is reported as skipped.
  o.runtimeSpec = "no-such-runtime";
  WizardStepOutcome p = Project(o);
  EXPECT_FALSE(p.err) << p.err.Message();
  // rfind with position 0 returns 0 only if the note starts with this text.
  EXPECT_EQ(p.note.rfind("skipping project step: update: ", 0), 0u) << p.note;
}

TEST_F(WizardKitSteps, RuntimeLabelsAreThePassesTheProjectStepRuns) {
  // The ids are given out of alphabetical order and the kits differ in runtimes: mira is in two,
  // vela in one. Labels and passes must agree on both selection and order.
  ProjectHooksSlot().runtime.installedKitIDs = [](const std::string&) {
    return std::vector<std::string>{"vela", "mira"};
  };
  ProjectHooksSlot().runtime.detectRuntimeInstalls = [](const std::string&, const std::string& kit) {
    return Result<std::vector<std::string>>(
        kit == "mira" ? std::vector<std::string>{"claude-code", "codex"}
                      : std::vector<std::string>{"codex"});
  };
  ProjectUpdateOptions o = Local();
  std::vector<std::string> labels;
  {
    // The labels are worked out from the working directory too. The block ends this change before
    // Project() makes its own.
    InDir in(dir());
    labels = UnifiedProjectRuntimeLabels(ctx_, o);
  }
  // Without this check, two empty lists would compare equal and prove nothing.
  ASSERT_FALSE(labels.empty());
  fail_ = "vela";
  WizardStepOutcome p = Project(o);
  ASSERT_FALSE(p.err) << p.err.Message();
  // Compares the passes run with the labels shown, in order. The failing kit is included, since
  // attempts are recorded before they fail.
  EXPECT_EQ(refreshed_, labels);
  EXPECT_TRUE(p.applied);
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(p.note, "");
}

TEST_F(WizardKitSteps, ProjectTargetNotInstalledIsASkippedTarget) {
  ProjectHooksSlot().runtime.installedKitIDs = [](const std::string&) { return std::vector<std::string>{"mira"}; };
  ProjectHooksSlot().runtime.detectRuntimeInstalls = [](const std::string&, const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"claude-code"});
  };
  ProjectUpdateOptions o = Local();
  // Both runtimes are asked for, but mira is installed only for claude-code. The step refreshes
  // that one, mentions codex in its output and does not mark itself as failed.
  o.runtimeSpec = "claude-code,codex";
  WizardStepOutcome p = Project(o);
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(refreshed_, std::vector<std::string>{"mira [claude-code]"});
  EXPECT_FALSE(p.failed);
  EXPECT_NE(out_.str().find("codex"), std::string::npos) << out_.str();
}

}  // namespace
}  // namespace zv::updatecmd
