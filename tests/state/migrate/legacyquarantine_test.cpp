/*
 * Runs the quarantine, finalize and restore steps for a legacy skill directory against real
 * folders under a temporary directory. The fixture writes the skill, archives it, and builds a
 * plan with the archive at index 0 and the quarantine at index 1, both bound to the same digest
 * and filesystem identity. A test then moves the directory aside and either puts it back or
 * finalizes it, which renames it to an isolated path and deletes it there. Several tests change
 * the tree or the plan between two steps to show that the next step refuses. An Error is true when
 * set, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "state/migrate/legacyquarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/digest/sha256.h"
#include "state/migrate/legacyarchive.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Reads the mode with lstat, so a link reports its own bits and not those of its target. The mask
// drops the file type: a directory mode of 040700 gives 0700.
uint32_t Perm(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The members are public because the case lambdas further down receive the fixture by reference
// and reach into its paths.
class LegacyQuarantineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Resolving links first means a temporary folder reached through a link does not affect the
    // path comparisons and link checks below.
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
    // Digest and identity describe the files just written. A test that edits dir_ before
    // quarantining it must hash it again, or the plan counts as stale.
    archive.PreimageSHA256 = HashLegacyArtifactDigest(dir_).value().SHA256;
    archive.FilesystemIdentity =
        CaptureLegacyFilesystemIdentity("codex", "global", skills_, dir_, skills_);
    ASSERT_EQ(archive.FilesystemIdentity->Status, "verified");
    // Copying the archive operation gives the quarantine the same digest, identity and archive
    // path.
    LegacyOperation q = archive;
    q.Op = "quarantine";
    // The namespace folder sits beside the skills root, not in it:
    // <base>/codex/.zolvane-quarantine/20270103T000000Z/<12 hex digits>-qm-plan. The digits come
    // from hashing the path string of dir_, not its contents.
    q.QuarantinePath = base_ + "/codex/.zolvane-quarantine/" + stamp + "/" +
                       digest::Sha256Hex(dir_).substr(0, 12) + "-qm-plan";
    // The order is fixed: Q() and the journal's OperationIndex both rely on the quarantine being
    // at index 1.
    plan_.Operations = {archive, q};
    // The ID is computed from the operations, so it has to follow the last change to them.
    plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
    ASSERT_TRUE(ArchiveLegacyArtifact(plan_, archive).ok());
  }
  // A fresh tree inside the same temporary folder.
  void Reset() {
    // Only the children are removed, because base_ itself belongs to tmp_. SetUp then captures a
    // new identity, since recreated folders need not get their old inodes back.
    for (const auto& e : fs::directory_iterator(base_)) fs::remove_all(e.path());
    SetUp();
  }
  // Refers into plan_, so the result must not be kept across Reset, which replaces the operations.
  const LegacyOperation& Q() const { return plan_.Operations[1]; }
  // Builds an in-memory journal with one finalize entry for the quarantine. It copies plan_ as it
  // is at the time of the call, so changes to the plan have to come first.
  LegacyTransitionJournal Journal() const {
    LegacyTransitionJournal j;
    j.Plan = plan_;
    j.PlanID = plan_.PlanID;
    j.State = "finalize_pending";
    LegacyFinalizeEntry e;
    e.OperationIndex = 1;
    e.IsolatedPath = LegacyFinalizeIsolatedPath(Q()).value();
    j.FinalizeEntries = {e};
    return j;
  }

  TempDir tmp_;
  std::string base_, home_, skills_, dir_;
  LegacyPlan plan_;
};

TEST_F(LegacyQuarantineTest, MovesAsideThenIsolatesAndDeletes) {
  ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q()));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(ReadFile(Q().QuarantinePath + "/refs/a.md"), "a");
  // SetUp creates neither the namespace folder nor the timestamp folder, so these modes come from
  // the quarantine call itself.
  EXPECT_EQ(Perm(base_ + "/codex/.zolvane-quarantine"), 0700u);
  EXPECT_EQ(Perm(fs::path(Q().QuarantinePath).parent_path().string()), 0700u);

  LegacyTransitionJournal j = Journal();
  const std::string iso = j.FinalizeEntries[0].IsolatedPath;
  // Two different digests meet in this name: "<path digits>-qm-plan" becomes ".<path
  // digits>-qm-plan.delete-<first 12 digits of the content digest>".
  EXPECT_EQ(fs::path(iso).filename().string(),
            "." + fs::path(Q().QuarantinePath).filename().string() + ".delete-" +
                Q().PreimageSHA256.substr(0, 12));
  // One call isolates, deletes and updates the entry inside j, so the checks below can read the
  // result from j.
  ASSERT_FALSE(FinalizeLegacyQuarantineEntry(home_, j, 0));
  EXPECT_FALSE(fs::exists(iso));
  EXPECT_FALSE(fs::exists(Q().QuarantinePath));
  EXPECT_TRUE(j.FinalizeEntries[0].Isolated);
  EXPECT_TRUE(j.FinalizeEntries[0].Completed);
  ASSERT_TRUE(j.FinalizeEntries[0].FilesystemIdentity.has_value());
  EXPECT_EQ(j.FinalizeEntries[0].FilesystemIdentity->PathType, "directory");
  // Reading the journal back from home_ shows that completion reached the disk and not just the
  // copy in memory.
  auto saved = ReadLegacyTransitionJournal(home_, plan_.PlanID);
  ASSERT_TRUE(saved.ok() && saved->Found) << (saved.ok() ? "" : saved.error().Message());
  EXPECT_TRUE(saved->Journal.FinalizeEntries[0].Completed);
  // Run again: a completed entry does nothing.
  EXPECT_FALSE(FinalizeLegacyQuarantineEntry(home_, j, 0));
  // The journal has one entry, so index 3 must give an error instead of an access past the end.
  EXPECT_EQ(FinalizeLegacyQuarantineEntry(home_, j, 3).Message(),
            "legacy quarantine: finalize entry is out of range");
}

// Swaps the folder between isolation and deletion. The delete step has to compare what is at the
// path now with the identity bound during isolation, since the path alone still looks right.
TEST_F(LegacyQuarantineTest, SwappedDirectoryIsRefusedWithNothingDeleted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& iso, const std::string& base)> swap;
  };
  const Case cases[] = {
      {"another inode",
       [](const std::string& iso, const std::string&) {
         // The original is renamed, not removed, so its inode stays in use and the new folder
         // cannot receive the same number.
         fs::rename(iso, iso + ".kept");
         fs::create_directories(iso);
         fs::copy(iso + ".kept", iso, fs::copy_options::recursive);
       }},
      {"a link",
       [](const std::string& iso, const std::string&) {
         // Following this link would delete the contents of the real folder, now at iso.kept.
         fs::rename(iso, iso + ".kept");
         fs::create_directory_symlink(iso + ".kept", iso);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q()));
    LegacyTransitionJournal j = Journal();
    // Isolation is called on its own here because FinalizeLegacyQuarantineEntry would go straight
    // on to delete, leaving no moment for the swap.
    ASSERT_FALSE(IsolateLegacyQuarantineForFinalize(j.FinalizeEntries[0], Q()));
    const std::string iso = j.FinalizeEntries[0].IsolatedPath;
    c.swap(iso, base_);
    Error err = DeleteBoundLegacyFinalizeDirectory(j.FinalizeEntries[0], Q());
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrPlanStale())) << err.Message();
    EXPECT_EQ(ReadFile(iso + ".kept/refs/a.md"), "a");
    // In the link case this read goes through the link to the kept tree; in the other it reads the
    // copy.
    EXPECT_EQ(ReadFile(iso + "/refs/a.md"), "a");
  }
}

TEST_F(LegacyQuarantineTest, QuarantineRefusesWhatNoLongerMatches) {
  // The change runs on a fresh tree just before the call and may edit the operation, the disk or
  // both. The text in want is matched as a part of the message, and no case expects both stale and
  // traversal.
  struct Case {
    const char* name;
    std::function<void(LegacyQuarantineTest&, LegacyOperation&)> change;
    std::string want;
    bool stale, traversal;
  };
  const Case cases[] = {
      {"not owner-authorized",
       [](LegacyQuarantineTest&, LegacyOperation& op) {
         op.MutationAuthorization = "qm_prefix_product_policy";
       },
       "legacy quarantine: operation is not owner-authorized", false, false},
      {"inside the skills root",
       [](LegacyQuarantineTest& t, LegacyOperation& op) {
         op.QuarantinePath = t.skills_ + "/.zolvane-quarantine/s/x";
       },
       "quarantine path is outside the private sibling namespace", false, true},
      {"outside the parent",
       [](LegacyQuarantineTest& t, LegacyOperation& op) {
         // The folder name is right but its parent is not the parent of the skills root, so the
         // name alone is not enough.
         op.QuarantinePath = t.base_ + "/elsewhere/.zolvane-quarantine/s/x";
       },
       "quarantine path is outside the private sibling namespace", false, true},
      {"no namespace root",
       [](LegacyQuarantineTest& t, LegacyOperation& op) {
         // Here the parent is right and the namespace folder is absent from the path. This is
         // refused without being classed as a traversal.
         op.QuarantinePath = t.base_ + "/codex/plain/s/x";
       },
       "legacy quarantine: private namespace root is missing", false, false},
      {"linked ancestor",
       [](LegacyQuarantineTest& t, LegacyOperation&) {
         // A move through this link would land in <base>/away although the path text looks
         // correct.
         fs::create_directories(t.base_ + "/away");
         fs::create_directory_symlink(t.base_ + "/away", t.base_ + "/codex/.zolvane-quarantine");
       },
       "legacy quarantine: ancestor is not a direct directory", false, false},
      {"occupied destination",
       [](LegacyQuarantineTest&, LegacyOperation& op) {
         // Even an empty directory at the destination counts as occupied.
         fs::create_directories(op.QuarantinePath);
       },
       "quarantine destination is occupied", true, false},
      {"edited since planning",
       [](LegacyQuarantineTest& t, LegacyOperation&) { WriteFile(t.dir_ + "/refs/a.md", "b"); },
       "preimage changed for", true, false},
      {"folder swapped for another inode",
       [](LegacyQuarantineTest& t, LegacyOperation&) {
         // Keeping the old folder under another name holds its inode, so the replacement is sure
         // to have a different one.
         fs::rename(t.dir_, t.base_ + "/old");
         fs::create_directories(t.dir_);
         fs::copy(t.base_ + "/old", t.dir_, fs::copy_options::recursive);
         // The same names, bytes and modes: only the identity tells.
         for (const char* d : {"", "/refs"})
           fs::permissions(t.dir_ + d, fs::status(t.base_ + "/old" + d).permissions());
       },
       "filesystem identity for", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // A copy is changed, so plan_ keeps the original operation.
    LegacyOperation op = Q();
    c.change(*this, op);
    // Read after the change, so the comparison below shows what the refused call did and not what
    // the case did.
    const std::string before = ReadFile(dir_ + "/SKILL.md");
    Error err = QuarantineLegacyDirectory(plan_, op);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    // Comparing with the flag also fails a case that is wrongly reported as stale.
    EXPECT_EQ(errors::Is(err, ErrPlanStale()), c.stale) << err.Message();
    EXPECT_EQ(IsPathTraversal(err), c.traversal) << err.Message();
    EXPECT_EQ(ReadFile(dir_ + "/SKILL.md"), before);
  }
}

TEST_F(LegacyQuarantineTest, RestorePutsItBackWithRecordedModes) {
  LegacyTransitionJournal j = Journal();
  ::chmod(skills_.c_str(), 0750);
  // Modes must be recorded while skills_ still exists, as the restore below depends on them after
  // the folder is gone.
  RecordLegacyRestoreDirModes(j, Q());
  ASSERT_EQ(j.RestoreDirModes.count(skills_), 1u);
  EXPECT_EQ(j.RestoreDirModes[skills_], 0750u);
  ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q()));
  // Occupied target: refused, still in quarantine.
  fs::create_directories(dir_);
  Error occ = RestoreLegacyQuarantine(j.RestoreDirModes, Q());
  EXPECT_EQ(occ.Message(), "legacy quarantine: restore target is occupied: " + dir_);
  // fs::remove throws on a directory that is not empty, so this also shows that the refused
  // restore left nothing in dir_.
  fs::remove(dir_);
  // The skills root itself was removed meanwhile: recreated with its bits.
  fs::remove(skills_);
  // The parent folder has to be rebuilt before the skill can move back, and its 0750 comes from
  // RestoreDirModes.
  ASSERT_FALSE(RestoreLegacyQuarantine(j.RestoreDirModes, Q()));
  EXPECT_EQ(ReadFile(dir_ + "/refs/a.md"), "a");
  EXPECT_EQ(Perm(skills_), 0750u);
  EXPECT_FALSE(fs::exists(Q().QuarantinePath));
}

TEST_F(LegacyQuarantineTest, RestoreRefusesALinkedComponent) {
  LegacyTransitionJournal j = Journal();
  RecordLegacyRestoreDirModes(j, Q());
  ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q()));
  // The skills root became a link to somewhere else meanwhile.
  fs::remove(skills_);
  fs::create_directories(base_ + "/elsewhere");
  fs::create_directory_symlink(base_ + "/elsewhere", skills_);
  Error err = RestoreLegacyQuarantine(j.RestoreDirModes, Q());
  ASSERT_TRUE(err);
  // Nothing may be written through the link, and the quarantined copy must survive the refusal.
  EXPECT_TRUE(fs::is_empty(base_ + "/elsewhere"));
  EXPECT_EQ(ReadFile(Q().QuarantinePath + "/refs/a.md"), "a");
}

TEST_F(LegacyQuarantineTest, UnverifiedDestinationIsMovedBack) {
  // The fault stays armed until the end of the test and makes the check after the move fail. The
  // call must then undo its own rename, leaving the skill in place and the destination free.
  zv::testing::ScopedFault fault("migrate.quarantine.moved=fail");
  Error err = QuarantineLegacyDirectory(plan_, Q());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy quarantine: destination verification failed");
  EXPECT_EQ(ReadFile(dir_ + "/refs/a.md"), "a");
  EXPECT_FALSE(fs::exists(Q().QuarantinePath));
}

TEST_F(LegacyQuarantineTest, FinalizeResumesAfterAnUnrecordedIsolation) {
  ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q()));
  LegacyTransitionJournal j = Journal();
  // The process died after the isolating rename and before the journal write.
  fs::rename(Q().QuarantinePath, j.FinalizeEntries[0].IsolatedPath);
  // The entry does not yet say it was isolated, so finalize has to accept the folder already
  // waiting at the isolated path.
  ASSERT_FALSE(FinalizeLegacyQuarantineEntry(home_, j, 0));
  EXPECT_FALSE(fs::exists(j.FinalizeEntries[0].IsolatedPath));
  // An isolated entry whose folder is gone counts as deleted.
  LegacyTransitionJournal again = j;
  // Clearing just this flag imitates a stop after the deletion but before completion was recorded.
  again.FinalizeEntries[0].Completed = false;
  EXPECT_FALSE(FinalizeLegacyQuarantineEntry(home_, again, 0));
}

TEST_F(LegacyQuarantineTest, LargeFoldersAreDeletedInBatches) {
  for (int i = 0; i < 600; ++i) WriteFile(dir_ + "/many/f" + std::to_string(i), "");
  // The target is relative to the many folder and leads to the skill's own SKILL.md, so the
  // deletion also meets a link.
  fs::create_symlink("../SKILL.md", dir_ + "/many/link");
  // The added files made the digest from SetUp stale. Both operations need the new one before the
  // plan ID is computed, and Journal() must come later still because the isolated path contains
  // digest digits.
  plan_.Operations[0].PreimageSHA256 = HashLegacyArtifactDigest(dir_).value().SHA256;
  plan_.Operations[1].PreimageSHA256 = plan_.Operations[0].PreimageSHA256;
  plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
  // The archive from SetUp holds the smaller tree at the same ArchivePath, so it is cleared before
  // archiving again.
  fs::remove_all(home_ + "/archives");
  ASSERT_TRUE(ArchiveLegacyArtifact(plan_, plan_.Operations[0]).ok());
  ASSERT_FALSE(QuarantineLegacyDirectory(plan_, Q()));
  LegacyTransitionJournal j = Journal();
  ASSERT_FALSE(FinalizeLegacyQuarantineEntry(home_, j, 0));
  EXPECT_FALSE(fs::exists(j.FinalizeEntries[0].IsolatedPath));
  // Finalizing removes the isolated folder but leaves the shared namespace root standing.
  EXPECT_TRUE(fs::exists(skills_ + "/../.zolvane-quarantine"));
}

TEST_F(LegacyQuarantineTest, ShortDigestNamesNothing) {
  LegacyOperation op = Q();
  // The isolated name needs 12 digest digits and this has 3, so an error is returned instead of a
  // shortened name.
  op.PreimageSHA256 = "abc";
  auto p = LegacyFinalizeIsolatedPath(op);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(errors::Is(p.error(), ErrPlanStale()));
  LegacyTransitionJournal j = Journal();
  // The entry keeps the path built from the good digest; just the plan inside the journal is
  // damaged, which shows that finalize derives the path again.
  j.Plan.Operations[1].PreimageSHA256 = "abc";
  Error err = FinalizeLegacyQuarantineEntry(home_, j, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  // A mismatched isolated path is refused too.
  LegacyTransitionJournal k = Journal();
  k.FinalizeEntries[0].IsolatedPath += "x";
  EXPECT_NE(FinalizeLegacyQuarantineEntry(home_, k, 0).Message().find(
                "finalize entry does not match its quarantine operation"),
            std::string::npos);
  // No quarantine ran in this test, so the skill must still be at its first location.
  EXPECT_TRUE(fs::exists(dir_));
}

}  // namespace
}  // namespace zv::migrate
