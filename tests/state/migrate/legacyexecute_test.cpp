#include "state/migrate/legacyexecute.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/digest/sha256.h"
#include "state/migrate/execute.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyrecover.h"
#include "state/migrate/paths.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Writes one file per request into out/<kit>-<runtime>-<scope>, or fails.
class StandInInstaller : public LegacyZolvaneInstaller {
 public:
  explicit StandInInstaller(std::string out) : out_(std::move(out)) {}
  Result<LegacyInstallResult> InstallZolvane(const ctx::Context&,
                                             const LegacyInstallRequest& r) override {
    // Recorded before the failure check, so installs counts attempts and not successes.
    installs.push_back(r);
    // Fails before the file is written, so a failed install leaves no replacement behind in out_.
    if (fail) return Error::New("stand-in install failed");
    const std::string dir = out_ + "/" + r.Kit + "-" + r.Runtime + "-" + r.Scope;
    WriteFile(dir + "/SKILL.md", "replacement\n");
    // The braces fill the result by position: the fourth value is OutputPath and the last is
    // Notices, which the success test reads back as "installed torvik".
    LegacyInstallResult res{r.Kit, r.Runtime, r.Scope, dir, 1, {}, {"installed " + r.Kit}};
    return res;
  }
  // An empty Error means success, so preflight accepts every request here and a run with fail set
  // gets as far as InstallZolvane.
  Error PreflightZolvane(const ctx::Context&, const LegacyInstallRequest& r) override {
    preflights.push_back(r);
    return {};
  }
  std::vector<LegacyInstallRequest> installs, preflights;
  bool fail = false;

 protected:
  std::string out_;
};

// The same, with the all-or-nothing batch.
class StandInBatch : public StandInInstaller, public LegacyZolvaneBatchInstaller {
 public:
  using StandInInstaller::StandInInstaller;
  // Goes through InstallZolvane for each request, so two kits give one batch call but two entries
  // in installs. The first error is returned in place of the results gathered so far.
  Result<std::vector<LegacyInstallResult>> InstallZolvanes(
      const ctx::Context& ctx, const std::vector<LegacyInstallRequest>& reqs) override {
    ++batch_calls;
    std::vector<LegacyInstallResult> out;
    for (const auto& r : reqs) {
      auto one = InstallZolvane(ctx, r);
      if (!one.ok()) return one.error();
      out.push_back(*one);
    }
    // Turned round only after all installs are done: the set of results stays right and just their
    // positions no longer match the requests.
    if (reverse) std::reverse(out.begin(), out.end());
    return out;
  }
  Error PreflightZolvanes(const ctx::Context&, const std::vector<LegacyInstallRequest>&) override {
    return {};
  }
  int batch_calls = 0;
  bool reverse = false;
};

// Holds one three-operation plan over a single Codex skill. Everything except tmp_ is filled in by
// SetUp, so a test that needs another plan edits plan_ afterwards.
class LegacyExecuteTest : public ::testing::Test {
 public:
  // Also called by Reset, so it must assign each value afresh and not rely on a newly built
  // fixture.
  void SetUp() override {
    // Resolves links in the temporary folder's own path, so the paths put in the plan have no link
    // above the fixture's folders.
    base_ = fs::canonical(tmp_.path()).string();
    home_ = base_ + "/home";
    skills_ = base_ + "/codex/skills";
    dir_ = skills_ + "/qm-plan";
    WriteFile(dir_ + "/SKILL.md", "---\nname: qm:plan\n---\n");
    WriteFile(dir_ + "/refs/a.md", "a");
    fs::create_directories(home_);
    LegacyOperation archive;
    archive.Op = "archive";
    archive.FindingID = "codex:global:torvik";
    archive.Runtime = "codex";
    archive.Scope = "global";
    archive.Root = skills_;
    archive.TrustedRoot = skills_;
    archive.Family = "torvik";
    archive.ArtifactKind = "native-skill";
    archive.ArtifactPath = dir_;
    archive.MutationState = "modified";
    archive.MutationAuthorization = "owner_policy";
    const std::string stamp = "20270103T000000Z";
    plan_.ArchiveRoot = home_ + "/archives/legacy-kit-migration/" + stamp;
    archive.ArchivePath = plan_.ArchiveRoot + "/codex/global/torvik/x-qm-plan";
    // Has to come after the files above are written, because the digest covers the content of the
    // folder as it is now.
    archive.PreimageSHA256 = HashLegacyArtifactDigest(dir_).value().SHA256;
    archive.FilesystemIdentity =
        CaptureLegacyFilesystemIdentity("codex", "global", skills_, dir_, skills_);
    // Copied after the preimage and identity are set, so archive and quarantine describe exactly
    // the same artifact.
    LegacyOperation q = archive;
    q.Op = "quarantine";
    // The folder name starts with the first 12 hex digits of the SHA-256 of the artifact's path,
    // not of its content, followed by the skill's name. The same stamp groups it with the archive
    // root.
    q.QuarantinePath = base_ + "/codex/.zolvane-quarantine/" + stamp + "/" +
                       digest::Sha256Hex(dir_).substr(0, 12) + "-qm-plan";
    LegacyOperation install;
    install.Op = "install-zv-kit";
    install.FindingID = "codex:global:torvik";
    install.Runtime = "codex";
    install.Scope = "global";
    install.Root = skills_;
    install.Family = "torvik";
    install.TargetKit = "torvik";
    // The positions matter: archive is 0, quarantine 1 and install 2. Tests index plan_.Operations
    // by them and the expected statuses carry them, as in "2:failed". Summary and id are computed
    // next, from the finished list.
    plan_.Operations = {archive, q, install};
    plan_.Summary = SummarizeLegacyOperations(plan_.Operations);
    plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
    // The digest before any run, kept apart from the plan so that tests can compare a restored
    // folder or a stored archive with it.
    pre_ = HashLegacyArtifactDigest(dir_).value().SHA256;
  }
  // Empties base_ but keeps the folder itself, since tmp_ lives as long as the fixture and the
  // paths stay the same. SetUp then replaces plan_.Operations, so operations a test had appended
  // are gone and must be added again.
  void Reset() {
    for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
    events_.clear();
    SetUp();
  }
  // Events are appended to those already in events_. A second run in one test therefore needs
  // events_ cleared first if the earlier run closed with an event, or Terminal reports two of
  // them.
  Error Run(LegacyZolvaneInstaller* installer, LegacyExecuteRequest req = {},
            const ctx::Context& ctx = ctx::Context::Background()) {
    return ExecuteLegacyKitTransition(
        ctx, home_, installer,
        [this](const LegacyProgress& p) {
          events_.push_back(p);
          return true;
        },
        plan_, req);
  }
  // Returns null when no closing event was seen. The pointer goes into events_, so it is valid
  // only until the next Run, clear or Reset. If there are several closing events the test fails
  // and the last one is returned.
  const LegacyTerminalEvent* Terminal() const {
    const LegacyTerminalEvent* t = nullptr;
    int n = 0;
    for (const auto& e : events_)
      if (e.Terminal) {
        t = &*e.Terminal;
        ++n;
      }
    EXPECT_LE(n, 1) << "more than one closing event";
    return t;
  }
  // Gives the other events as "index:status" in the order they came, for example "0:started".
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (!e.Terminal) out.push_back(std::to_string(e.OpIndex) + ":" + e.Status);
    return out;
  }
  // True only when the lookup succeeds and finds a journal that still needs recovery; a
  // rolled-back journal left on disk does not count.
  bool JournalPending() const {
    auto p = FindPendingLegacyTransition(home_);
    return p.ok() && p->Found;
  }

  TempDir tmp_;
  std::string base_, home_, skills_, dir_, pre_;
  LegacyPlan plan_;
  std::vector<LegacyProgress> events_;
};

TEST_F(LegacyExecuteTest, DryRunReportsEveryOperationAndWritesNothing) {
  LegacyExecuteRequest req;
  req.DryRun = true;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the run
  // succeeded. The null installer shows that a dry run needs none, although the plan contains an
  // install.
  ASSERT_FALSE(Run(nullptr, req));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"0:skipped", "1:skipped", "2:skipped"}));
  const LegacyTerminalEvent* t = Terminal();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status, "completed");
  EXPECT_EQ(t->RecoveryState, "");
  // The summary counts what the plan holds even though each operation was skipped.
  EXPECT_EQ(t->Summary.Archive, 1);
  EXPECT_EQ(t->Summary.Quarantine, 1);
  EXPECT_EQ(t->Summary.InstallZolvane, 1);
  EXPECT_TRUE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(plan_.ArchiveRoot));
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane"));
}

TEST_F(LegacyExecuteTest, RefusalsBeforeAnythingIsTouched) {
  StandInInstaller installer(base_ + "/out");
  // Another reviewed id: refused before any event.
  LegacyExecuteRequest other;
  other.PlanID = std::string(64, 'a');
  Error err = Run(&installer, other);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  EXPECT_TRUE(events_.empty());

  // No installer for a plan that installs.
  err = Run(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy migrate: install preflight: legacy migrate: Zolvane installer is required");
  ASSERT_NE(Terminal(), nullptr);
  // Unlike the refusal of a different id, this one does close with an event. That is why events_
  // is cleared before the next run.
  EXPECT_EQ(Terminal()->Status, "failed");

  // A conflict operation: refused with the count, before any lock.
  events_.clear();
  // Starts from the valid archive operation and changes only Op, then refreshes the id, so that
  // the conflict is the one thing left to refuse.
  LegacyOperation c = plan_.Operations[0];
  c.Op = "conflict";
  plan_.Operations.push_back(c);
  plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
  err = Run(&installer);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrUnresolvedConflict()));
  EXPECT_NE(err.Message().find("legacy plan contains 1 unresolved conflict(s)"), std::string::npos);
  EXPECT_TRUE(installer.installs.empty());
  EXPECT_FALSE(fs::exists(home_ + "/locks"));
  EXPECT_TRUE(fs::exists(dir_));
  EXPECT_FALSE(JournalPending());
}

TEST_F(LegacyExecuteTest, ASuccessfulRunFinalizesAndRemovesItsRecords) {
  StandInInstaller installer(base_ + "/out");
  // The text after << is evaluated only if the assertion fails, so Terminal() is not dereferenced
  // on success.
  ASSERT_FALSE(Run(&installer)) << Terminal()->Error;
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"0:started", "0:completed", "1:started",
                                                  "1:completed", "2:started", "2:completed"}));
  const LegacyTerminalEvent* t = Terminal();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status, "completed");
  EXPECT_EQ(t->RecoveryState, "finalized");
  EXPECT_EQ(t->ArchiveRoot, plan_.ArchiveRoot);
  ASSERT_EQ(t->InstallResults.size(), 1u);
  EXPECT_EQ(t->InstallResults[0].Notices, std::vector<std::string>{"installed torvik"});
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(fs::exists(plan_.Operations[1].QuarantinePath));
  // With the original and the quarantine both gone, the archive is the only remaining copy, and it
  // must hash to the digest taken before the run.
  EXPECT_EQ(HashLegacyStoredArchive(plan_.Operations[0].ArchivePath).value().SHA256, pre_);
  EXPECT_FALSE(JournalPending());
  // Success removes the journal itself, whereas a rollback keeps it with the state "rolled_back".
  EXPECT_FALSE(ReadLegacyTransitionJournal(home_, plan_.PlanID).value().Found);
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane/.migration-state.json"));
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane/.migration.lock"));
  ASSERT_EQ(installer.installs.size(), 1u);
  EXPECT_EQ(installer.installs[0].Kit, "torvik");
  EXPECT_EQ(installer.installs[0].ProjectDir, "");
}

// The failure comes at operation 2, after the archive and the quarantine have completed, so there
// is a moved folder for the rollback to bring back.
TEST_F(LegacyExecuteTest, AFailingInstallPutsTheQuarantineBack) {
  StandInInstaller installer(base_ + "/out");
  installer.fail = true;
  Error err = Run(&installer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy migrate: op 2 (install-zv-kit): stand-in install failed");
  const LegacyTerminalEvent* t = Terminal();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Status, "failed");
  EXPECT_EQ(t->RecoveryState, "rolled_back");
  EXPECT_EQ(Statuses().back(), "2:failed");
  EXPECT_EQ(HashLegacyArtifactDigest(dir_).value().SHA256, pre_);
  EXPECT_FALSE(fs::exists(plan_.Operations[1].QuarantinePath));
  // The record stays readable after a rollback but no longer counts as pending, so it does not
  // block a later plan.
  auto j = ReadLegacyTransitionJournal(home_, plan_.PlanID);
  ASSERT_TRUE(j.ok() && j->Found);
  EXPECT_EQ(j->Journal.State, "rolled_back");
  EXPECT_FALSE(JournalPending());
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane/.migration.lock"));
}

TEST_F(LegacyExecuteTest, APendingTransitionOfAnotherPlanBlocks) {
  LegacyTransitionJournal other;
  other.Plan = plan_;
  // Dropping the install leaves two operations, which gives the journal an id different from that
  // of plan_. The id must be computed after this step.
  other.Plan.Operations.pop_back();
  other.PlanID = ComputeLegacyPlanID(other.Plan.Operations).value();
  other.Plan.PlanID = other.PlanID;
  other.State = "quarantined";
  other.PendingOp = -1;
  // Only the journal is written; no folder is really moved. The skill must therefore still be in
  // place after the refused run.
  ASSERT_FALSE(WriteLegacyTransitionJournal(home_, other));
  StandInInstaller installer(base_ + "/out");
  Error err = Run(&installer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy transition " + other.PlanID + " requires recovery before starting " +
                               plan_.PlanID + "; run zv migrate rollback");
  EXPECT_TRUE(fs::exists(dir_));
  EXPECT_TRUE(installer.installs.empty());
}

TEST_F(LegacyExecuteTest, ABatchInstallerInstallsEveryKitAtTheFirstInstall) {
  // Only TargetKit differs from the first install; finding, runtime, scope and root stay the same.
  // The plan then has four operations, with installs at 2 and 3.
  LegacyOperation second = plan_.Operations[2];
  second.TargetKit = "velcana";
  plan_.Operations.push_back(second);
  plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
  {
    StandInBatch batch(base_ + "/out");
    ASSERT_FALSE(Run(&batch)) << Terminal()->Error;
    EXPECT_EQ(batch.batch_calls, 1);
    EXPECT_EQ(batch.installs.size(), 2u);
    // The second install is counted, never run again.
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"0:started", "0:completed", "1:started",
                                                    "1:completed", "2:started", "2:completed"}));
    // The installs at 2 and 3 are both counted, although only index 2 produced events.
    EXPECT_EQ(Terminal()->Summary.InstallZolvane, 2);
    EXPECT_EQ(Terminal()->InstallResults.size(), 2u);
  }
  // Results in another order than the requests are refused.
  Reset();
  // Reset rebuilt the three-operation plan, so the second install has to be appended again and the
  // id recomputed.
  plan_.Operations.push_back(second);
  plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
  StandInBatch reversed(base_ + "/out");
  reversed.reverse = true;
  Error err = Run(&reversed);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("legacy migrate: atomic installer result 0 does not match "
                               "torvik/codex/global"),
            std::string::npos)
      << err.Message();
  // The mismatch is noticed only after the installer has run, so the quarantine made before it
  // must be undone.
  EXPECT_EQ(HashLegacyArtifactDigest(dir_).value().SHA256, pre_);
}

// Plugin mode needs at least one project install. A plan with only a global one is refused, while
// in a mixed plan the flag reaches just the project request.
TEST(LegacyInstallModes, PluginModeIsProjectOnlyForClaudeCode) {
  auto op = [](std::string scope) {
    LegacyOperation o;
    o.Op = "install-zv-kit";
    o.Runtime = "claude-code";
    o.Scope = scope;
    // The folder name is in capitals on purpose: the project folder must still come out as its
    // parent, "/p".
    o.Root = "/p/.CLAUDE";
    o.TargetKit = "torvik";
    return o;
  };
  LegacyExecuteRequest req;
  req.PluginMode = true;
  LegacyPlan global_only;
  global_only.Operations = {op("global")};
  EXPECT_EQ(ValidateLegacyInstallModes(req, global_only).Message(),
            "legacy migrate: Claude Code plugin migration is project-only; global plugin intent "
            "is not supported");
  LegacyPlan both;
  both.Operations = {op("global"), op("project")};
  EXPECT_FALSE(ValidateLegacyInstallModes(req, both));
  auto reqs = LegacyInstallRequests(req, both);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].PluginMode);
  EXPECT_TRUE(reqs[1].PluginMode);
  EXPECT_EQ(reqs[1].ProjectDir, "/p");
  req.PluginMode = false;
  EXPECT_FALSE(ValidateLegacyInstallModes(req, global_only));
}

TEST(LegacyBatchResults, EveryRequestHasExactlyItsResult) {
  std::vector<LegacyInstallRequest> reqs = {{"torvik", "codex", "global", "", false, false},
                                            {"velcana", "codex", "global", "", false, false}};
  std::vector<LegacyInstallResult> ok = {{"torvik", "codex", "global", "/a", 1, {}, {}},
                                         {"velcana", "codex", "global", "/b", 1, {}, {}}};
  auto indexed = IndexLegacyBatchResults(reqs, ok);
  ASSERT_TRUE(indexed.ok());
  EXPECT_EQ(indexed->at(LegacyInstallRequestKey(reqs[1])).OutputPath, "/b");
  struct Case {
    std::vector<LegacyInstallRequest> reqs;
    std::vector<LegacyInstallResult> results;
    const char* want;
  };
  // Each case breaks one rule: too few results, right results in the wrong places, and two equal
  // requests whose results match by position, so that only the duplicate check can refuse them.
  const Case cases[] = {
      {reqs, {ok[0]}, "legacy migrate: atomic installer returned 1 results for 2 requests"},
      {reqs, {ok[1], ok[0]}, "legacy migrate: atomic installer result 0 does not match torvik/codex/global"},
      {{reqs[0], reqs[0]}, {ok[0], ok[0]},
       "legacy migrate: atomic installer returned duplicate result for torvik/codex/global"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = IndexLegacyBatchResults(c.reqs, c.results);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Killed at each of the run's fault points, the next run's recovery (what
// `zv migrate` and `zv migrate rollback` do first) leaves the legacy folder
// either back as it was or finalized with its replacement, never lost, and
// no journal pending.
TEST_F(LegacyExecuteTest, AKillAtEveryStepIsSettledByTheNextRun) {
  // Counts the rounds that were really killed, so the test cannot pass without having exercised
  // any recovery.
  size_t kills = 0;
  // Round n dies at the nth fault point. The loop has no upper bound of its own: it ends when n is
  // past the last point and the child exits normally.
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    Reset();
    // The kill takes down the whole process, so the run happens in a child. The parent judges only
    // by what is left on disk, as the events recorded in the child do not come back.
    auto status = zv::testing::RunInChild([&] {
      StandInInstaller installer(base_ + "/out");
      zv::testing::KillAtFaultPoint(n);
      return Run(&installer) ? 1 : 0;
    });
    if (!status.signaled) {
      EXPECT_EQ(status.exit_code, 0);
      break;
    }
    ++kills;
    LegacyRollbackOutcome out = RollbackLatestLegacyTransitionLocked(home_);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_FALSE(JournalPending());
    // Either outcome is allowed, depending on how far the run got. The folder's presence decides
    // which set of checks applies.
    const bool back = fs::exists(dir_);
    if (back) {
      EXPECT_EQ(HashLegacyArtifactDigest(dir_).value().SHA256, pre_);
    } else {
      // Finalized: the replacement stands and the archive keeps the preimage.
      EXPECT_TRUE(fs::exists(base_ + "/out/torvik-codex-global/SKILL.md"));
      EXPECT_EQ(HashLegacyStoredArchive(plan_.Operations[0].ArchivePath).value().SHA256, pre_);
    }
    EXPECT_FALSE(fs::exists(plan_.Operations[1].QuarantinePath));
  }
  EXPECT_GT(kills, 3u);
}

}  // namespace
}  // namespace zv::migrate
