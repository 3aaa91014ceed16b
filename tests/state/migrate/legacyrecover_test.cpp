/*
 * Checks how an interrupted or failed legacy migration is settled, using real folders, archives
 * and journals in a temporary directory. The fixture builds a plan, archives both folders and
 * prepares a journal in memory; the tests then move that state forward or disturb the disk and
 * call a recovery function. Results are read back from the saved journal as well as from the
 * folders, because a later run has to work from what is on disk. Archiving has to come before
 * quarantine, since the archive is the fallback when a quarantined copy is lost.
 */
#include "state/migrate/legacyrecover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/digest/sha256.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/legacyquarantine.h"
#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Two archived legacy skill folders of one Codex skills root, each with its
// archive and quarantine operation.
class LegacyRecoverTest : public ::testing::Test {
 public:
  void SetUp() override {
    base_ = fs::canonical(tmp_.path()).string();
    home_ = base_ + "/home";
    skills_ = base_ + "/codex/skills";
    fs::create_directories(home_);
    plan_.ArchiveRoot = home_ + "/archives/legacy-kit-migration/20270103T000000Z";
    for (const char* name : {"qm-plan", "qm-review"}) {
      const std::string dir = skills_ + "/" + name;
      // `name + 3` skips the three characters of "qm-", so the folder qm-plan holds a skill named
      // qm:plan.
      WriteFile(dir + "/SKILL.md", std::string("---\nname: qm:") + (name + 3) + "\n---\n");
      LegacyOperation a;
      a.Op = "archive";
      a.FindingID = "codex:global:torvik";
      a.Runtime = "codex";
      a.Scope = "global";
      a.Root = skills_;
      a.TrustedRoot = skills_;
      a.Family = "torvik";
      a.ArtifactKind = "native-skill";
      a.ArtifactPath = dir;
      a.MutationState = "modified";
      a.MutationAuthorization = "owner_policy";
      a.ArchivePath = plan_.ArchiveRoot + "/codex/global/torvik/x-" + name;
      // Digest and identity are taken while the folder still stands in its first place. The
      // quarantine operation copies them below, so both operations of a folder carry the same
      // preimage, and the tests compare restored folders with it.
      a.PreimageSHA256 = HashLegacyArtifactDigest(dir).value().SHA256;
      a.FilesystemIdentity = CaptureLegacyFilesystemIdentity("codex", "global", skills_, dir, skills_);
      LegacyOperation q = a;
      q.Op = "quarantine";
      q.QuarantinePath = base_ + "/codex/.zolvane-quarantine/20270103T000000Z/" +
                         digest::Sha256Hex(dir).substr(0, 12) + "-" + name;
      // Each folder adds its archive operation and then its quarantine, which gives indexes 0 and
      // 1 to qm-plan and 2 and 3 to qm-review. Q() and the operation numbers written to the
      // journal depend on this order.
      plan_.Operations.push_back(a);
      plan_.Operations.push_back(q);
    }
    // The id is computed from the operations, so it has to wait until the last one is added. The
    // saved journal is looked up by it.
    plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
    for (const auto& op : plan_.Operations) {
      if (op.Op == "archive") {
        ASSERT_TRUE(ArchiveLegacyArtifact(plan_, op).ok());
      }
    }
    journal_.PlanID = plan_.PlanID;
    journal_.Plan = plan_;
    journal_.State = "archived";
    journal_.PendingOp = -1;
  }
  const LegacyOperation& Q(int n) const { return plan_.Operations[static_cast<size_t>(2 * n + 1)]; }
  std::string Dir(int n) const { return Q(n).ArtifactPath; }
  // Each move is announced in the journal before the folder is touched, so a stop in between can
  // be settled from the disk. The move is not given the journal, so the finished index is added by
  // hand; at the end CompletedOps holds 1 and 3 and nothing is pending.
  void QuarantineBoth() {
    for (int n : {0, 1}) {
      ASSERT_FALSE(WriteAheadLegacyOperation(home_, journal_, 2 * n + 1, Q(n)));
      ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q(n)));
      journal_.CompletedOps.push_back(2 * n + 1);
    }
    journal_.State = "quarantined";
    journal_.PendingOp = -1;
    ASSERT_FALSE(WriteLegacyTransitionJournal(home_, journal_));
  }
  // Reads the journal from disk and not from journal_, so a test sees what was really saved.
  // ASSERT cannot be used in a function that returns a value, so a failed read is reported by
  // EXPECT and an empty journal comes back.
  LegacyTransitionJournal Saved() const {
    auto j = ReadLegacyTransitionJournal(home_, plan_.PlanID);
    EXPECT_TRUE(j.ok() && j->Found);
    return j.ok() ? j->Journal : LegacyTransitionJournal{};
  }

  TempDir tmp_;
  std::string base_, home_, skills_;
  LegacyPlan plan_;
  LegacyTransitionJournal journal_;
};

TEST_F(LegacyRecoverTest, AnInterruptedQuarantineIsSettledFromTheDisk) {
  // Announced, never moved: back to archived, not completed.
  ASSERT_FALSE(WriteAheadLegacyOperation(home_, journal_, 1, Q(0)));
  EXPECT_EQ(Saved().State, "quarantine_pending");
  EXPECT_EQ(Saved().PendingOp, 1);
  ASSERT_FALSE(ReconcileLegacyTransitionJournal(home_, journal_));
  EXPECT_EQ(journal_.State, "archived");
  EXPECT_EQ(journal_.PendingOp, -1);
  EXPECT_TRUE(journal_.CompletedOps.empty());

  // Announced and moved: quarantined and completed.
  ASSERT_FALSE(WriteAheadLegacyOperation(home_, journal_, 1, Q(0)));
  ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q(0)));
  ASSERT_FALSE(ReconcileLegacyTransitionJournal(home_, journal_));
  EXPECT_EQ(journal_.State, "quarantined");
  EXPECT_EQ(journal_.CompletedOps, std::vector<int64_t>{1});

  // Both places filled: a person has to look.
  ASSERT_FALSE(WriteAheadLegacyOperation(home_, journal_, 1, Q(0)));
  // The folder was moved away above, so this write makes the source exist again while the
  // quarantined copy still stands.
  WriteFile(Dir(0) + "/SKILL.md", "someone put it back\n");
  Error err = ReconcileLegacyTransitionJournal(home_, journal_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "legacy transition recovery required: quarantine source/destination state is ambiguous");
  EXPECT_EQ(Saved().State, "recovery_required");
  // The saved reason lacks the "legacy transition recovery required" prefix that the returned
  // error carries.
  EXPECT_EQ(Saved().LastError, "quarantine source/destination state is ambiguous");
}

// An install cut short is settled by its own journal under the kit
// lifecycle lock: what stands is nothing or a whole install, and either way
// one rollback puts the legacy folders back beside it.
TEST_F(LegacyRecoverTest, AnInstallOfUnknownOutcomeIsRolledBackInOneGo) {
  QuarantineBoth();
  for (const bool output : {false, true}) {
    SCOPED_TRACE(output ? "replacement written" : "nothing written");
    // The first round ends with the journal back at "quarantined", so the second has to set
    // "installing" again.
    journal_.State = "installing";
    if (output) WriteFile(skills_ + "/zv-plan/SKILL.md", "replacement\n");
    ASSERT_FALSE(ReconcileLegacyTransitionJournal(home_, journal_));
    EXPECT_EQ(Saved().State, "quarantined");
  }
  ASSERT_FALSE(RollbackLegacyQuarantines(home_, journal_));
  for (int n : {0, 1}) EXPECT_EQ(HashLegacyArtifactDigest(Dir(n)).value().SHA256, Q(n).PreimageSHA256);
  // The replacement survives the rollback unchanged, next to the restored folders.
  EXPECT_EQ(ReadFile(skills_ + "/zv-plan/SKILL.md"), "replacement\n");
  EXPECT_EQ(Saved().State, "rolled_back");
}

TEST_F(LegacyRecoverTest, RollbackRestoresEveryQuarantineAndReportsEachFailure) {
  QuarantineBoth();
  // The second folder's quarantine copy is gone and its archive was edited:
  // it cannot come back, the first still does.
  fs::remove_all(Q(1).QuarantinePath);
  // Both sources have to be spoiled for a failure: with just the quarantine copy missing, the
  // archive would be used, as the next test shows.
  WriteFile(Q(1).ArchivePath + "/SKILL.md", "tampered\n");
  Error err = RollbackLegacyQuarantines(home_, journal_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  EXPECT_NE(err.Message().find("verified archive fallback is unavailable for " + Dir(1)),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(HashLegacyArtifactDigest(Dir(0)).value().SHA256, Q(0).PreimageSHA256);
  // The edited archive is not put in place of the folder either; its path stays empty.
  EXPECT_FALSE(fs::exists(Dir(1)));
  EXPECT_EQ(Saved().State, "recovery_required");
  EXPECT_EQ(Saved().LastError, err.Message());
}

TEST_F(LegacyRecoverTest, AVanishedFolderComesBackFromItsVerifiedArchive) {
  QuarantineBoth();
  // The archive is left as it was, so the rebuilt folder must hash to the preimage taken in SetUp.
  fs::remove_all(Q(1).QuarantinePath);
  ASSERT_FALSE(RollbackLegacyQuarantines(home_, journal_));
  for (int n : {0, 1}) EXPECT_EQ(HashLegacyArtifactDigest(Dir(n)).value().SHA256, Q(n).PreimageSHA256);
  EXPECT_EQ(Saved().State, "rolled_back");
  EXPECT_EQ(Saved().LastError, "");
  LegacyOperation incomplete = Q(0);
  incomplete.ArchivePath.clear();
  EXPECT_EQ(RestoreLegacyDirectoryFromArchive(incomplete).Message(),
            "legacy quarantine: archive fallback paths are incomplete");
}

TEST_F(LegacyRecoverTest, TheLatestPendingTransitionIsFinishedOrReversedByItsState) {
  struct Case {
    const char* state;
    bool finalized;
  };
  for (const Case& c : {Case{"quarantined", false}, Case{"installed", true},
                        Case{"finalize_pending", true}}) {
    SCOPED_TRACE(c.state);
    for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
    // SetUp appends to plan_.Operations. Without this reset the second round would carry eight
    // operations instead of four, with both folders listed twice.
    plan_ = {};
    journal_ = {};
    SetUp();
    QuarantineBoth();
    journal_.State = c.state;
    ASSERT_FALSE(WriteLegacyTransitionJournal(home_, journal_));
    // The call gets no plan and no journal, just home_, so it has to find the transition through
    // what was saved there.
    LegacyRollbackOutcome out = RollbackLatestLegacyTransitionLocked(home_);
    EXPECT_TRUE(out.Handled);
    ASSERT_FALSE(out.Err) << out.Err.Message();
    // The journal is gone whichever way the transition went, while RollbackLegacyQuarantines keeps
    // it with the state "rolled_back".
    EXPECT_FALSE(ReadLegacyTransitionJournal(home_, plan_.PlanID).value().Found);
    for (int n : {0, 1}) {
      // A "quarantined" transition is reversed and its folders return; the two later states are
      // carried through, so the folders stay away. The quarantine copies are gone in both
      // outcomes.
      EXPECT_EQ(fs::exists(Dir(n)), !c.finalized);
      EXPECT_FALSE(fs::exists(Q(n).QuarantinePath));
    }
  }
  // Nothing pending: nothing handled.
  LegacyRollbackOutcome none = RollbackLatestLegacyTransitionLocked(home_);
  EXPECT_FALSE(none.Handled);
  EXPECT_FALSE(none.Err);
}

TEST_F(LegacyRecoverTest, RecoveryRequiredIsRecordedAndReported) {
  Error err = MarkLegacyRecoveryRequired(home_, journal_, "disk changed");
  EXPECT_EQ(err.Message(), "legacy transition recovery required: disk changed");
  EXPECT_EQ(Saved().State, "recovery_required");
  // A finalization failure keeps the journal resumable.
  QuarantineBoth();
  fs::remove_all(Q(0).QuarantinePath);
  Error fin = FinalizeLegacyQuarantines(home_, journal_);
  ASSERT_TRUE(fin);
  EXPECT_EQ(Saved().State, "finalize_pending");
  EXPECT_EQ(Saved().LastError, fin.Message());
  // Both folders have an entry although one copy is missing, so the failure did not cost the
  // record of the other.
  EXPECT_EQ(Saved().FinalizeEntries.size(), 2u);
}

}  // namespace
}  // namespace zv::migrate
