/*
 * Checks how a kit install into Codex looks for legacy skills, has them moved aside and reports
 * it, or refuses to go on. The first tests call the helpers directly with fixed paths; the later
 * ones run a whole install below a scoped home. Where a transition is needed, the discoverer and
 * preparer are replaced through setters by callbacks that record what they were given, and the
 * transition handed out logs its steps and moves no files. The callbacks must therefore be in
 * place before the call under test, and the assertions read the recorded options, request and step
 * list afterwards.
 */
#include "adapters/codex/legacyhandover.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "kits/kitengine/apply.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/errors.h"
#include "state/migrate/legacy.h"
#include "support/dirlist.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using legacytransition::Operation;
using legacytransition::PreparedLegacyTransition;
using codex::CodexLegacyReplacementRoots;
using codex::ErrLegacyCodexConflict;
using codex::ErrLegacyCodexRefreshNeedsMigration;
using codex::LegacyCodexArchivalWarning;
using codex::PrepareInstallLegacyCodexTransition;
using framework::ErrFreshLegacyLayoutFirst;
using framework::LegacyPreflightServices;

// A transition that records what the install asked of it.
// A plan of operations given as runtime, kind and path.
legacytransition::Plan MakePlan(std::string archive_root,
                                const std::vector<std::array<std::string, 3>>& ops) {
  legacytransition::Plan plan;
  plan.ArchiveRoot = std::move(archive_root);
  for (const auto& [runtime, kind, path] : ops) {
    Operation op;
    op.Runtime = runtime;
    op.Op = kind;
    op.ArtifactPath = path;
    plan.Operations.push_back(std::move(op));
  }
  return plan;
}

// Every lifecycle step goes through Call, so the order of entries in calls is the order in which
// the install drove the transition. The plan is fixed at construction and is what the archival
// warning is counted from.
class StandinTransition : public PreparedLegacyTransition {
 public:
  explicit StandinTransition(legacytransition::Plan plan) : plan_(std::move(plan)) {}
  const legacytransition::Plan& plan() const override { return plan_; }
  Error Quarantine(const ctx::Context&) override { return Call("quarantine"); }
  Error MarkInstalling() override { return Call("installing"); }
  Error MarkInstalled() override { return Call("installed"); }
  Error Commit(const ctx::Context&) override { return Call("commit"); }
  Error Rollback(const ctx::Context&) override { return Call("rollback"); }

  Strings calls;
  // The step that is to fail, spelled as Call receives it, such as "rollback". Left unset it
  // matches no step and all of them succeed.
  std::string failAt;

 private:
  Error Call(const std::string& what) {
    // Recorded before the outcome is decided, so a step that fails still appears in calls.
    calls.push_back(what);
    return what == failAt ? Error::New(what + " failed") : Error();
  }
  legacytransition::Plan plan_;
};

// Puts the default discoverer and preparer back after a test.
class StandinSlots {
 public:
  StandinSlots() = default;
  ~StandinSlots() {
    // The callbacks set below capture this object, so they have to be gone before it is destroyed;
    // a later test would otherwise call into a dead object.
    migrate::SetLegacyDiscoverer(nullptr);
    legacytransition::SetLegacyTransitionPreparer(nullptr);
  }
  // Discovers the findings, counting the calls and keeping the options.
  void Discover(std::vector<migrate::LegacyFinding> findings) {
    // The findings are copied into the callback and handed out again on each discovery. A second
    // call to Discover replaces the callback but does not reset the count.
    migrate::SetLegacyDiscoverer([this, findings](const ctx::Context&,
                                                  const migrate::LegacyDiscoverOptions& o) {
      ++discoveries;
      options = o;
      migrate::LegacyDiscovery d;
      d.Findings = findings;
      return Result<migrate::LegacyDiscovery>(d);
    });
  }
  // Prepares the transition, or fails with err.
  void Prepare(std::shared_ptr<StandinTransition> t, Error err = {}) {
    // The callback shares ownership of the transition, so a test can keep its own pointer and read
    // the recorded steps after the run.
    legacytransition::SetLegacyTransitionPreparer(
        [this, t, err](const ctx::Context&, const legacytransition::PrepareRequest& r)
            -> Result<std::shared_ptr<PreparedLegacyTransition>> {
          // Stored before the error is returned, so a test of a refusal can still check what the
          // preparer was asked for.
          request = r;
          // A default Error counts as no error, which is why Prepare(t) alone succeeds. With an
          // error set the transition is not looked at and may be null.
          if (err) return err;
          return std::shared_ptr<PreparedLegacyTransition>(t);
        });
  }
  int discoveries = 0;
  // The options and the request hold the latest call only, while discoveries adds up over the life
  // of the object.
  migrate::LegacyDiscoverOptions options;
  legacytransition::PrepareRequest request;
};

// Fixed answers in place of the real home lookups, so the expected paths can be written out in
// full. The global skills root ignores the project: it is /h/.agents/skills, against
// /p/.agents/skills for project /p.
LegacyPreflightServices Homes() {
  LegacyPreflightServices s;
  s.skills_root = [](bool global, const std::string& project) {
    return Result<std::string>(global ? "/h/.agents/skills" : project + "/.agents/skills");
  };
  s.user_home = [] { return Result<std::string>(std::string("/h")); };
  s.product_home = [] { return Result<std::string>(std::string("/h/.zolvane")); };
  return s;
}

// One Codex route. The global case passes an empty project folder.
std::vector<installtxn::InstallTargetRoute> Routes(const std::string& project) {
  installtxn::InstallTargetRoute r;
  r.Target = "codex";
  r.ProjectDir = project;
  return {r};
}

// A request with just a kit and its targets, enough for calling the preparation directly. It names
// no kits folder, so the tests that run a real install build their own request.
InstallRequest Params(const std::string& kit, Strings targets = {"codex"}) {
  InstallRequest p;
  p.kitName = kit;
  p.targets = std::move(targets);
  return p;
}

TEST(CodexLegacyTransition, ReplacementRootsAreTheFoldersBelowTheSkillsRoot) {
  const std::string root = "/p/.agents/skills";
  // The root itself, its parent and a path elsewhere give nothing. The two paths below a give one
  // entry for a, and the path with ".." is resolved first, so it counts as c below the root.
  EXPECT_EQ(CodexLegacyReplacementRoots(root, {root, "/p/.agents", "/elsewhere/x",
                                               root + "/a/SKILL.md", root + "/a/scripts",
                                               root + "/b", root + "/../skills/c/x"}),
            (Strings{root + "/a", root + "/b", root + "/c"}));
  EXPECT_TRUE(CodexLegacyReplacementRoots(root, {}).empty());
}

TEST(CodexLegacyTransition, ArchivalWarningCountsTheCodexMoves) {
  EXPECT_EQ(LegacyCodexArchivalWarning(nullptr), "");
  // Three archive and one quarantine operation for codex make 4. The keep operation and the one
  // for claude-code are not counted, and the blanks around the archive root are trimmed.
  StandinTransition t(MakePlan(" /h/.zolvane/archive ", {{"codex", "archive", ""},
                                                         {"codex", "archive", ""},
                                                         {"codex", "archive", ""},
                                                         {"codex", "quarantine", ""},
                                                         {"codex", "keep", ""},
                                                         {"claude-code", "archive", ""}}));
  EXPECT_EQ(LegacyCodexArchivalWarning(&t),
            "legacy Codex: archived 4 legacy Quillmere skill artifact(s) before refresh "
            "(/h/.zolvane/archive)");
  // An archive root of blanks alone counts as none, so the parenthesis is dropped.
  StandinTransition no_root(MakePlan("  ", {{"codex", "quarantine", ""}}));
  EXPECT_EQ(LegacyCodexArchivalWarning(&no_root),
            "legacy Codex: archived 1 legacy Quillmere skill artifact(s) before refresh");
  // No codex move means no warning text at all, the same as for a null transition.
  StandinTransition none(MakePlan("/a", {{"claude-code", "archive", ""}}));
  EXPECT_EQ(LegacyCodexArchivalWarning(&none), "");
}

TEST(CodexLegacyTransition, OnlyTheSuccessorKitsIntoCodexRunTheDiscovery) {
  StandinSlots slots;
  slots.Discover({});
  // Each request misses the discovery for a different reason: the kit, the target, a build without
  // an install, and an intent that says the migration owns the lifecycle.
  InstallRequest other = Params("demo");
  InstallRequest not_codex = Params("torvik", {"claude-code"});
  InstallRequest build = Params("torvik");
  build.buildOnly = true;
  InstallRequest migration = Params("velcana");
  migration.installLifecycleIntent = "migration-owned";
  for (const InstallRequest& p : {other, not_codex, build, migration}) {
    auto r = PrepareInstallLegacyCodexTransition(ctx::Context::Background(), Routes("/p"), {}, p,
                                                 Homes());
    // Skipping is a success with a null transition, so callers have to test the pointer as well as
    // the result.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, nullptr);
  }
  EXPECT_EQ(slots.discoveries, 0);
}

TEST(CodexLegacyTransition, AnUnknownIntentFailsForAnyKit) {
  // The demo kit is skipped without an error when its intent is left unset, so this failure shows
  // that the intent is checked before the kit is considered.
  InstallRequest p = Params("demo");
  p.installLifecycleIntent = "sideways";
  auto r =
      PrepareInstallLegacyCodexTransition(ctx::Context::Background(), Routes("/p"), {}, p, Homes());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "init: unsupported install lifecycle intent \"sideways\"");
}

TEST(CodexLegacyTransition, TheKitIdIsNormalisedForTheDecisionAndTheFamily) {
  StandinSlots slots;
  slots.Discover({});
  auto t = std::make_shared<StandinTransition>(legacytransition::Plan{});
  slots.Prepare(t);
  // The leading blank and the capital must not hide the kit: " Torvik" is handled as "torvik",
  // both for the decision to run and for the family passed to the preparer.
  InstallRequest p = Params(" Torvik");
  p.userForce = true;
  auto r = PrepareInstallLegacyCodexTransition(ctx::Context::Background(), Routes("/p"),
                                               {"/p/.agents/skills/x/SKILL.md"}, p, Homes());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The discovery found nothing, yet a transition is still prepared. Only a refresh makes that
  // depend on the findings, as the refresh test below shows.
  EXPECT_EQ(r->get(), t.get());
  EXPECT_EQ(slots.discoveries, 1);
  EXPECT_EQ(slots.request.kitFamily, "torvik");
  EXPECT_TRUE(slots.request.forced);
  EXPECT_EQ(slots.request.home, "/h/.zolvane");
  // The planned file SKILL.md is reduced to its skill folder, the unit a transition replaces.
  EXPECT_EQ(slots.request.replacementRoots, (Strings{"/p/.agents/skills/x"}));
  // A project install looks at the project's skills root alone; the global scope stays out of the
  // discovery.
  ASSERT_EQ(slots.options.CodexSkillsRoots.size(), 1u);
  EXPECT_EQ(slots.options.CodexSkillsRoots[0].Scope, "project");
  EXPECT_EQ(slots.options.CodexSkillsRoots[0].Root, "/p/.agents/skills");
  EXPECT_TRUE(slots.options.IncludeProject);
  EXPECT_FALSE(slots.options.IncludeGlobal);
  EXPECT_EQ(slots.options.ProjectDir, "/p");
}

TEST(CodexLegacyTransition, RefusalsAreWordedForTheInstall) {
  StandinSlots slots;
  slots.Discover({});
  struct Case {
    Error cause;
    bool global;
    std::string want;
  };
  // The prefix shared by the refusals that count as a conflict. Other failures carry just the
  // shorter "prepare" wording.
  const std::string conflict =
      "init: prepare legacy Codex transition: legacy Quillmere Codex skills conflict with the "
      "Zolvane install and cannot be archived automatically: ";
  // The suggested command repeats the kit name as it was given, blank included, hence the two
  // spaces after init, and adds --global for a global install. The unresolved conflict points to
  // the migration instead, since --force does not remove another family's skills. The first case
  // wraps its cause to show that the refusal is recognised through added context.
  const Case cases[] = {
      {Errorf("plan: {}", legacytransition::ErrReplacementRootNotOwned()), false,
       conflict + "plan: replacement skill root is not owned by Zolvane\nTo replace that content "
                  "with the Zolvane skill instead, run `zv kit init  Torvik --force`"},
      {legacytransition::ErrReplacementRootNotOwned(), true,
       conflict + "replacement skill root is not owned by Zolvane\nTo replace that content with "
                  "the Zolvane skill instead, run `zv kit init  Torvik --global --force`"},
      {legacytransition::ErrUnresolvedConflict(), false,
       conflict + "unresolved conflict requires resolution\nWhy: legacy Quillmere skills from "
                  "another kit family conflict with this kit install; --force preserves "
                  "unrelated skill families and does not delete them.\nNext: run `zv migrate "
                  "--from qm --dry-run=false --yes` to migrate and archive legacy skills, then "
                  "re-run this command"},
      {Error::New("disk full"), false, "init: prepare legacy Codex transition: disk full"},
  };
  for (const Case& c : cases) {
    slots.Prepare(nullptr, c.cause);
    InstallRequest p = Params(" Torvik");
    p.global = c.global;
    auto r = PrepareInstallLegacyCodexTransition(ctx::Context::Background(),
                                                 Routes(c.global ? "" : "/p"), {}, p, Homes());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    // Both the conflict and the engine's own refusal stay recognisable.
    if (c.want.starts_with(conflict)) {
      EXPECT_TRUE(errors::Is(r.error(), ErrLegacyCodexConflict()));
      EXPECT_TRUE(errors::Is(r.error(), legacytransition::ErrReplacementRootNotOwned()) ||
                  errors::Is(r.error(), legacytransition::ErrUnresolvedConflict()));
    } else {
      EXPECT_FALSE(errors::Is(r.error(), ErrLegacyCodexConflict()));
    }
  }
}

TEST(CodexLegacyTransition, ARefreshMovesLegacySkillsOnlyWhenAllowed) {
  StandinSlots slots;
  auto t = std::make_shared<StandinTransition>(legacytransition::Plan{});
  slots.Prepare(t);
  // The two findings differ in runtime and path; the codex one is what makes a refresh need a
  // transition.
  migrate::LegacyFinding movable{"codex", "project", "velcana",
                                 {{"native-skill", "/p/.agents/skills/x", "owner_policy"}}};
  migrate::LegacyFinding elsewhere{"claude-code", "project", "velcana",
                                   {{"native-skill", "/p/.claude/skills/x", "owner_policy"}}};
  // The same request goes through three stages: a finding outside Codex gives no transition, a
  // movable Codex finding is refused, and the same finding with migration allowed gives the
  // prepared transition.
  InstallRequest p = Params("velcana");
  p.refresh = true;

  slots.Discover({elsewhere});
  auto r =
      PrepareInstallLegacyCodexTransition(ctx::Context::Background(), Routes("/p"), {}, p, Homes());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, nullptr) << "nothing movable in Codex: no transition";

  slots.Discover({movable});
  r = PrepareInstallLegacyCodexTransition(ctx::Context::Background(), Routes("/p"), {}, p, Homes());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrLegacyCodexRefreshNeedsMigration()));

  p.capabilityOptions.LegacyLayouts.AllowMigration = true;
  r = PrepareInstallLegacyCodexTransition(ctx::Context::Background(), Routes("/p"), {}, p, Homes());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->get(), t.get());
}

// Through the install run: the transition goes aside before the emit, is
// committed after it, and is put back when the install fails; a conflict
// stops the install before anything is written.
class LegacyTransitionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    proj_ = home_.home() + "/proj";
    testing::WriteFile(kits_ + "/torvik/kit.yaml",
                       "name: torvik\nversion: \"1.0.0\"\ndescription: t\nexports:\n  skills:\n"
                       "    - {path: skills/hello/, name: hello}\n");
    testing::WriteFile(kits_ + "/torvik/skills/hello/SKILL.md",
                       "---\nname: hello\ndescription: Greets\n---\nSay hello.\n");
    // A legacy skill beside the one the kit installs, so the tree comparison and the quarantine
    // plan have something real to refer to.
    testing::WriteFile(proj_ + "/.agents/skills/old/SKILL.md", "legacy\n");
    fs::create_directories(home_.zolvane_home());
    // An empty discovery is enough, because these installs are not refreshes. Each test still has
    // to call Prepare before it runs the install.
    slots_.Discover({});
  }
  InstallRequest Install() {
    InstallRequest p;
    p.kitName = "torvik";
    p.kitsDir = kits_;
    p.targets = {"codex"};
    p.yes = true;
    p.baseDir = proj_;
    return p;
  }
  testing::ScopedHome home_;
  StandinSlots slots_;
  std::string kits_, proj_;
};

TEST_F(LegacyTransitionRunTest, AConflictingTransitionStopsTheInstallBeforeAnyWrite) {
  slots_.Prepare(nullptr, legacytransition::ErrReplacementRootNotOwned());
  const auto before = testing::TreeContents(proj_);
  auto r = RunInstall(ctx::Context::Background(), Install());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrLegacyCodexConflict())) << r.error().Message();
  // The caller can tell that nothing was attempted, which the unchanged project tree confirms.
  EXPECT_TRUE(errors::Is(r.error(), kitengine::ErrInstallNotAttempted()));
  EXPECT_EQ(testing::TreeContents(proj_), before);
  // The roots come from what the kit is about to write, so hello is listed and the legacy folder
  // old is not.
  EXPECT_EQ(slots_.request.replacementRoots, (Strings{proj_ + "/.agents/skills/hello"}));
}

TEST_F(LegacyTransitionRunTest, ATransitionIsCarriedAroundTheInstall) {
  auto t = std::make_shared<StandinTransition>(
      MakePlan("/archive", {{"codex", "quarantine", proj_ + "/.agents/skills/old"}}));
  slots_.Prepare(t);
  auto r = RunInstall(ctx::Context::Background(), Install());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The legacy skills go aside before the install is marked as under way, and the commit comes
  // last, once the install is marked as done.
  EXPECT_EQ(t->calls, (Strings{"quarantine", "installing", "installed", "commit"}));
  EXPECT_NE(std::find(r->Warnings.begin(), r->Warnings.end(),
                      "legacy Codex: archived 1 legacy Quillmere skill artifact(s) before refresh "
                      "(/archive)"),
            r->Warnings.end());
}

TEST_F(LegacyTransitionRunTest, AFailedInstallRollsTheTransitionBack) {
  auto t = std::make_shared<StandinTransition>(legacytransition::Plan{});
  slots_.Prepare(t);
  // The hook refuses just before the commit, after the transition was marked as installing. The
  // steps therefore end in rollback, with neither installed nor commit among them.
  InstallPreCommitHook old = SetInstallPreCommitHook([] { return Error::New("caller refused"); });
  auto r = RunInstall(ctx::Context::Background(), Install());
  // Put back before the assertions, because a failing ASSERT leaves the test at once and the
  // refusing hook would stay set for later tests.
  SetInstallPreCommitHook(std::move(old));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(t->calls, (Strings{"quarantine", "installing", "rollback"}));
  EXPECT_FALSE(fs::exists(proj_ + "/.agents/skills/hello"));

  // A rollback that fails too is named beside the run's error.
  auto t2 = std::make_shared<StandinTransition>(legacytransition::Plan{});
  t2->failAt = "rollback";
  slots_.Prepare(t2);
  old = SetInstallPreCommitHook([] { return Error::New("caller refused"); });
  r = RunInstall(ctx::Context::Background(), Install());
  SetInstallPreCommitHook(std::move(old));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("init: restore legacy Codex skills: rollback failed"),
            std::string::npos)
      << r.error().Message();
}

TEST_F(LegacyTransitionRunTest, AFreshResetLeavesTheTransitionToAForcedInstall) {
  auto t = std::make_shared<StandinTransition>(legacytransition::Plan{});
  slots_.Prepare(t);
  InstallRequest p = Install();
  // A fresh reset without force is refused, and the empty step list shows that not even the
  // quarantine was started.
  p.fresh = true;
  auto r = RunInstall(ctx::Context::Background(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrFreshLegacyLayoutFirst())) << r.error().Message();
  EXPECT_TRUE(t->calls.empty());
}

}  // namespace
}  // namespace zv::kitengine
