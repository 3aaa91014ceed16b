/*
 * Checks the journal that records a legacy transition: one JSON file for each plan id, kept in the
 * .zolvane folder of a home directory. SamplePlan builds a plan, FullJournal wraps a journal
 * around it, and the tests write it, read it back by plan id or let FindPendingLegacyTransition
 * search the folder, often after changing the file by hand in between. The plan id is computed
 * from the operations and gives the file its name, so one plan overwrites one file and a different
 * leaf makes a second. The test clock lives outside the fixture and has to be reset after use.
 */
#include "state/migrate/legacyjournal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "base/json/json.h"
#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

LegacyFilesystemIdentity Identity(const std::string& rel) {
  LegacyFilesystemIdentity id;
  id.Runtime = "codex";
  id.Scope = "global";
  id.Root = "/home/u/.codex";
  id.RelativePath = rel;
  id.Platform = "linux";
  id.Status = "verified";
  id.PathType = "directory";
  id.Unix = LegacyUnixIdentity{"64769", "12", "64769", "99"};
  return id;
}

// A plan with every kind of member the journal must carry back.
LegacyPlan SamplePlan(const std::string& leaf) {
  // The leaf goes into the artifact paths and identities, and so into the plan id computed below.
  // Tests pass torvik-a, torvik-b and so on to get different ids, hence journals that lie side by
  // side.
  LegacyOperation archive;
  archive.Op = "archive";
  archive.FindingID = "codex:global:torvik";
  archive.Runtime = "codex";
  archive.Scope = "global";
  archive.Root = "/home/u/.codex/skills";
  archive.Family = "torvik";
  archive.ArtifactKind = "native-skill";
  archive.ArtifactPath = "/home/u/.codex/skills/" + leaf;
  archive.TrustedRoot = "/home/u/.codex/skills";
  archive.ArchivePath = "/home/u/.zolvane/archives/legacy-kit-migration/20270102T000000Z/x";
  archive.MutationState = "pristine";
  archive.PreimageSHA256 = std::string(64, 'a');
  archive.FilesystemIdentity = Identity("skills/" + leaf);
  // Starts as a copy, so both operations share the artifact, archive path and identity and differ
  // in the members set below.
  LegacyOperation quarantine = archive;
  quarantine.Op = "quarantine";
  quarantine.QuarantinePath = "/home/u/.codex/.zolvane-quarantine/s/abc-" + leaf;
  quarantine.PreparedOutputRoots = {"/home/u/.codex/skills/zv-a"};
  quarantine.RequiredParsedNames = {"torvik:a"};
  LegacyOperation install;
  install.Op = "install-zv-kit";
  install.FindingID = "codex:global:torvik";
  install.Runtime = "codex";
  install.Scope = "global";
  install.Family = "torvik";
  install.TargetKit = "torvik";
  install.ReplacementClaims = {LegacyZolvaneClaim{
      "/home/u/.codex/skills/zv-a/SKILL.md", std::string(64, 'b'), 42,
      std::make_shared<LegacyFilesystemIdentity>(Identity("skills/zv-a/SKILL.md"))}};
  LegacyPlan p;
  p.ArchiveRoot = "/home/u/.zolvane/archives/legacy-kit-migration/20270102T000000Z";
  p.Operations = {archive, quarantine, install};
  // Summary and id are derived from the finished operation list, so they come after it. A made-up
  // id would not do: the reader refuses a journal whose operations no longer give the recorded id.
  p.Summary = SummarizeLegacyOperations(p.Operations);
  p.Warnings = {"one warning"};
  p.PlanID = ComputeLegacyPlanID(p.Operations).value();
  return p;
}

// Fills the seven members that the file form leaves out when empty, so one lost in writing or
// reading shows up as a difference. PlanID repeats the id inside the plan because the reader
// compares the two.
LegacyTransitionJournal FullJournal(const std::string& state) {
  LegacyTransitionJournal j;
  j.Plan = SamplePlan("torvik-a");
  j.PlanID = j.Plan.PlanID;
  j.State = state;
  j.CompletedOps = {0, 1};
  j.InstallResults = {LegacyInstallResult{"torvik", "codex", "global", "/o", 3, {"w"}, {"n"}}};
  j.InstallReceipts = {LegacyInstallReceipt{"/o/zv-a", std::string(64, 'c'), 7}};
  LegacyFinalizeEntry fe;
  fe.OperationIndex = 1;
  fe.IsolatedPath = "/home/u/.codex/.zolvane-quarantine/s/.delete-abc";
  fe.Isolated = true;
  fe.FilesystemIdentity = Identity("skills/torvik-a");
  j.FinalizeEntries = {fe};
  j.PendingOp = -1;
  j.LastError = "step failed";
  j.RestoreDirModes = {{"/home/u/.codex/skills", 0755}, {"/home/u/.codex", 0700}};
  return j;
}

// The instant is constant and falls on a whole second, so UpdatedAt has the same length on each
// write and the size of the payload can be worked out beforehand.
std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(1798848000);
}

class LegacyJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }
  // Without this the fixed time of the size test would stay in force for tests that run later in
  // the same process.
  void TearDown() override { SetLegacyJournalClockForTesting(nullptr); }
  std::string JournalFile(const std::string& id) {
    return home_ + "/.zolvane/legacy-transition-" + id + ".json";
  }
  // The search ranks journals by modification time, and files written in quick succession may be
  // too close to tell apart, so the time is set by hand.
  void SetMtime(const std::string& path, int64_t secs) {
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  std::string home_ = tmp_.Join("home");
};

// The eleven states use the same plan and so the same file. Each pass after the first overwrites
// the journal of the pass before, which also shows that a write may replace an existing one.
TEST_F(LegacyJournalTest, RoundTripsEveryState) {
  for (std::string_view state :
       {kLegacyStatePrepared, kLegacyStateArchived, kLegacyStateQuarantinePending,
        kLegacyStateQuarantined, kLegacyStateInstalling, kLegacyStateInstalled,
        kLegacyStateFinalizePending, kLegacyStateFinalized, kLegacyStateRestoring,
        kLegacyStateRolledBack, kLegacyStateRecoveryRequired}) {
    SCOPED_TRACE(std::string(state));
    ASSERT_TRUE(IsLegacyTransitionState(state));
    LegacyTransitionJournal j = FullJournal(std::string(state));
    j.SchemaVersion = 7;  // the writer always writes 1
    ASSERT_FALSE(WriteLegacyTransitionJournal(home_, j));
    auto got = ReadLegacyTransitionJournal(home_, j.PlanID);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->Found);
    const LegacyTransitionJournal& r = got->Journal;
    EXPECT_EQ(r.SchemaVersion, 1);
    EXPECT_EQ(r.State, state);
    // Compared as text because a claim holds its identity through a shared_ptr, whose own ==
    // compares addresses and not contents.
    EXPECT_EQ(json::Compact(LegacyPlanToJSON(r.Plan)), json::Compact(LegacyPlanToJSON(j.Plan)));
    EXPECT_EQ(r.CompletedOps, j.CompletedOps);
    EXPECT_EQ(r.InstallResults, j.InstallResults);
    EXPECT_EQ(r.InstallReceipts, j.InstallReceipts);
    EXPECT_EQ(r.FinalizeEntries, j.FinalizeEntries);
    EXPECT_EQ(r.PendingOp, -1);
    EXPECT_EQ(r.LastError, j.LastError);
    EXPECT_EQ(r.RestoreDirModes, j.RestoreDirModes);
    EXPECT_FALSE(r.UpdatedAt.empty());
    EXPECT_EQ(r.UpdatedAt.back(), 'Z');
    struct stat st {};
    // The owner alone may read and write the journal. The mask 0777 drops the file type bits that
    // st_mode also carries.
    ASSERT_EQ(::stat(JournalFile(j.PlanID).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(IsLegacyTransitionState("done"));
}

TEST_F(LegacyJournalTest, FileFormKeepsMemberOrderAndOmitsEmptyMembers) {
  LegacyTransitionJournal j;
  j.Plan = SamplePlan("torvik-a");
  j.PlanID = j.Plan.PlanID;
  j.State = "prepared";
  // Zero is the value left out of the file, and a missing member reads back as zero. That is why
  // -1 has to be written out further down: dropped, it would come back as 0.
  j.PendingOp = 0;
  ASSERT_FALSE(WriteLegacyTransitionJournal(home_, j));
  const std::string text = ReadFile(JournalFile(j.PlanID));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (const char* absent : {"pendingOp", "completedOps", "installResults", "installReceipts",
                             "finalizeEntries", "lastError", "restoreDirModes"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  // The plan has a planId of its own, so the first match must be the outer one, ahead of the plan.
  // The closing quote keeps "plan" from matching "planId", and rfind takes the last updatedAt.
  const size_t schema = text.find("\"schemaVersion\""), plan_id = text.find("\"planId\""),
               plan = text.find("\"plan\""), state = text.find("\"state\": \"prepared\""),
               updated = text.rfind("\"updatedAt\"");
  EXPECT_LT(schema, plan_id);
  EXPECT_LT(plan_id, plan);
  EXPECT_LT(plan, state);
  EXPECT_LT(state, updated);
  auto got = ReadLegacyTransitionJournal(home_, j.PlanID);
  ASSERT_TRUE(got.ok() && got->Found);
  EXPECT_EQ(got->Journal.PendingOp, 0);

  j.PendingOp = -1;
  j.RestoreDirModes = {{"/b", 0700}, {"/a", 0755}};
  ASSERT_FALSE(WriteLegacyTransitionJournal(home_, j));
  const std::string again = ReadFile(JournalFile(j.PlanID));
  EXPECT_NE(again.find("\"pendingOp\": -1"), std::string::npos);
  // Modes are written in decimal: 0755 is 7*64 + 5*8 + 5 = 493 and 0700 is 7*64 = 448. The paths
  // come out sorted, although /b was given first.
  EXPECT_LT(again.find("\"/a\": 493"), again.find("\"/b\": 448"));
}

TEST_F(LegacyJournalTest, SizeBoundIsExactOnBothSides) {
  SetLegacyJournalClockForTesting(&FixedNow);
  LegacyTransitionJournal j;
  j.Plan = SamplePlan("torvik-a");
  j.PlanID = j.Plan.PlanID;
  j.State = "prepared";
  j.LastError = "x";
  j.UpdatedAt = "2027-01-01T00:00:00Z";  // what the fixed clock writes
  // Measured with one letter in LastError, which the longer string then replaces, hence the + 1.
  // Were this 5000, the string would get 16772217 letters and the payload 4999 + 16772217 =
  // 16777216 bytes. The letter x needs no escape in JSON, so one letter is one byte.
  const size_t one = json::Indented(LegacyTransitionJournalToJSON(j)).size();
  j.LastError = std::string(static_cast<size_t>(kLegacyJournalMaxBytes) - one + 1, 'x');
  ASSERT_EQ(json::Indented(LegacyTransitionJournalToJSON(j)).size(),
            static_cast<size_t>(kLegacyJournalMaxBytes));

  ASSERT_FALSE(WriteLegacyTransitionJournal(home_, j));
  EXPECT_EQ(fs::file_size(JournalFile(j.PlanID)), static_cast<uintmax_t>(kLegacyJournalMaxBytes));
  auto got = ReadLegacyTransitionJournal(home_, j.PlanID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Journal.LastError.size(), j.LastError.size());
  auto pending = FindPendingLegacyTransition(home_);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_TRUE(pending->Found);

  // One byte more: the writer refuses and the file on disk stays as it was.
  const std::string before = ReadFile(JournalFile(j.PlanID));
  LegacyTransitionJournal big = j;
  big.LastError.push_back('x');
  Error w = WriteLegacyTransitionJournal(home_, big);
  ASSERT_TRUE(w);
  // 16777216 is 16 * 1024 * 1024. The refusal must come before the old file is touched, or a
  // failed write would cost the last good journal.
  EXPECT_EQ(w.Message(), "legacy transition journal: payload exceeds 16777216 bytes");
  EXPECT_EQ(ReadFile(JournalFile(j.PlanID)), before);

  // And the reader refuses a file of that size, by plan id and in the search.
  std::string bigger = before;
  // The space goes in before the final newline, where JSON allows it, so the text still parses and
  // its size alone is the reason to refuse it.
  bigger.insert(bigger.size() - 1, " ");
  WriteFile(JournalFile(j.PlanID), bigger);
  auto r = ReadLegacyTransitionJournal(home_, j.PlanID);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrPlanStale()));
  EXPECT_NE(r.error().Message().find("invalid legacy transition journal"), std::string::npos);
  auto s = FindPendingLegacyTransition(home_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(errors::Is(s.error(), ErrPlanStale()));
  EXPECT_NE(s.error().Message().find("oversized legacy transition journal " + JournalFile(j.PlanID) +
                                     "; run `zv migrate rollback` to set it aside"),
            std::string::npos)
      << s.error().Message();
}

// Needs two journals: the search has to step over what is planted at one name and still find the
// good one at the other.
TEST_F(LegacyJournalTest, LinkOrDirectoryInPlaceIsInvalidAndSkipped) {
  LegacyTransitionJournal good = FullJournal("quarantined");
  ASSERT_FALSE(WriteLegacyTransitionJournal(home_, good));
  LegacyTransitionJournal other = FullJournal("quarantined");
  other.Plan = SamplePlan("torvik-b");
  other.PlanID = other.Plan.PlanID;
  const std::string elsewhere = tmp_.Join("elsewhere.json");
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const std::string& target);
  };
  const Case cases[] = {
      {"link", [](const std::string& at, const std::string& target) {
         fs::create_symlink(target, at);
       }},
      {"directory", [](const std::string& at, const std::string&) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link points at a valid journal of the same plan: following it
    // would accept it.
    ASSERT_FALSE(WriteLegacyTransitionJournal(home_, other));
    // Moving the real file away gives the link a valid target and frees the name for the link or
    // directory.
    fs::rename(JournalFile(other.PlanID), elsewhere);
    c.plant(JournalFile(other.PlanID), elsewhere);
    auto r = ReadLegacyTransitionJournal(home_, other.PlanID);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrPlanStale()));
    EXPECT_EQ(r.error().Message(),
              "migrate: plan stale — host filesystem changed since reconcile: invalid legacy "
              "transition journal");
    // A damaged regular file stops the search, but a link or directory under a journal name is
    // passed over.
    auto s = FindPendingLegacyTransition(home_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(s->Found);
    EXPECT_EQ(s->Journal.PlanID, good.PlanID);
    // remove_all deletes the link itself and not its target, and handles the directory too. The
    // name must be free before the next case writes there.
    fs::remove_all(JournalFile(other.PlanID));
    fs::remove(elsewhere);
  }
}

TEST_F(LegacyJournalTest, NewestPendingWinsAndClosedOnesNever) {
  LegacyTransitionJournal a = FullJournal("installing");
  LegacyTransitionJournal b = FullJournal("archived");
  b.Plan = SamplePlan("torvik-b");
  b.PlanID = b.Plan.PlanID;
  LegacyTransitionJournal fin = FullJournal("finalized");
  fin.Plan = SamplePlan("torvik-c");
  fin.PlanID = fin.Plan.PlanID;
  LegacyTransitionJournal back = FullJournal("rolled_back");
  back.Plan = SamplePlan("torvik-d");
  back.PlanID = back.Plan.PlanID;
  for (const auto* j : {&a, &b, &fin, &back}) ASSERT_FALSE(WriteLegacyTransitionJournal(home_, *j));
  // Both closed journals get later times than the open ones, so a search going by time alone would
  // pick rolled_back at 9500. Among the open ones, b at 2000 beats a at 1000.
  SetMtime(JournalFile(a.PlanID), 1000);
  SetMtime(JournalFile(b.PlanID), 2000);
  SetMtime(JournalFile(fin.PlanID), 9000);
  SetMtime(JournalFile(back.PlanID), 9500);
  auto s = FindPendingLegacyTransition(home_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(s->Found);
  EXPECT_EQ(s->Journal.PlanID, b.PlanID);

  SetMtime(JournalFile(a.PlanID), 3000);
  s = FindPendingLegacyTransition(home_);
  ASSERT_TRUE(s.ok() && s->Found);
  EXPECT_EQ(s->Journal.PlanID, a.PlanID);

  // Equal times: the lexically first name stays.
  SetMtime(JournalFile(b.PlanID), 3000);
  s = FindPendingLegacyTransition(home_);
  ASSERT_TRUE(s.ok() && s->Found);
  // The file names differ in the plan id alone, so the lower id is the lower name. Which one that
  // is depends on the computed ids, hence the min.
  EXPECT_EQ(s->Journal.PlanID, std::min(a.PlanID, b.PlanID));

  // Only closed journals: nothing pending.
  ASSERT_FALSE(RemoveLegacyTransitionJournal(home_, a.PlanID));
  ASSERT_FALSE(RemoveLegacyTransitionJournal(home_, b.PlanID));
  ASSERT_FALSE(RemoveLegacyTransitionJournal(home_, b.PlanID));  // absent: no error
  s = FindPendingLegacyTransition(home_);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->Found);
}

// On a home without a .zolvane folder, reading and searching find nothing and removing succeeds,
// and none of them may create the folder on the way.
TEST_F(LegacyJournalTest, ReadingAndSearchingCreateNothing) {
  const LegacyPlan p = SamplePlan("torvik-a");
  auto r = ReadLegacyTransitionJournal(home_, p.PlanID);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Found);
  auto s = FindPendingLegacyTransition(home_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->Found);
  EXPECT_FALSE(RemoveLegacyTransitionJournal(home_, p.PlanID));
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane"));
}

TEST_F(LegacyJournalTest, PlanIdThatIsNoPlanIdFormsNoName) {
  // In turn: no characters, a path leading out of the folder, one character short at 63, the right
  // length in upper case, and the right length with a slash at the end.
  for (std::string id : {std::string(""), std::string("../../etc/x"), std::string(63, 'a'),
                         std::string(64, 'A'), std::string(63, 'a') + "/"}) {
    SCOPED_TRACE(id);
    auto p = LegacyTransitionJournalPath(home_, id, true);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(errors::Is(p.error(), ErrPlanStale()));
    EXPECT_FALSE(ReadLegacyTransitionJournal(home_, id).ok());
    LegacyTransitionJournal j;
    j.PlanID = id;
    EXPECT_TRUE(WriteLegacyTransitionJournal(home_, j));
  }
  EXPECT_FALSE(fs::exists(home_ + "/.zolvane"));
}

TEST_F(LegacyJournalTest, JournalThatNoLongerMatchesIsStale) {
  const LegacyTransitionJournal j = FullJournal("installing");
  struct Case {
    const char* name;
    std::string (*edit)(std::string text, const LegacyTransitionJournal& j);
    const char* want;
    bool stale;
  };
  const Case cases[] = {
      {"schema",
       [](std::string t, const LegacyTransitionJournal&) {
         // 18 is the length of both the old and the new text, so the rest of the file stays as it
         // was. The version alone makes the journal unfit.
         t.replace(t.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
         return t;
       },
       "legacy transition journal does not match plan", true},
      {"operation edited",
       [](std::string t, const LegacyTransitionJournal&) {
         // preserv has seven letters like archive, so the JSON stays whole and the two recorded
         // ids still agree. The change shows when the id is computed again from the operations.
         t.replace(t.find("\"op\": \"archive\""), 15, "\"op\": \"preserv\"");
         return t;
       },
       "legacy transition journal plan changed", true},
      {"inner plan id",
       [](std::string t, const LegacyTransitionJournal& j) {
         // Searching from "plan" onward skips the outer planId, which still fits the file name.
         // The inner one is what disagrees.
         const size_t inner = t.find(j.PlanID, t.find("\"plan\""));
         t.replace(inner, 64, std::string(64, '0'));
         return t;
       },
       "legacy transition journal does not match plan", true},
      {"not json", [](std::string t, const LegacyTransitionJournal&) { return t.substr(0, 40); },
       "legacy transition journal: parse", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteLegacyTransitionJournal(home_, j));
    WriteFile(JournalFile(j.PlanID), c.edit(ReadFile(JournalFile(j.PlanID)), j));
    auto r = ReadLegacyTransitionJournal(home_, j.PlanID);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    // Text cut off after 40 characters is a parse error and not a stale plan, so a caller can tell
    // the two apart.
    EXPECT_EQ(errors::Is(r.error(), ErrPlanStale()), c.stale);
    // The search stops at it too, naming the file and the way out.
    auto s = FindPendingLegacyTransition(home_);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find("legacy-transition-" + j.PlanID + ".json"),
              std::string::npos);
    EXPECT_NE(s.error().Message().find("zv migrate rollback"), std::string::npos);
    // Set aside, it blocks nothing, and a second pass finds nothing more.
    auto aside = SetAsideDamagedLegacyTransitionJournals(home_);
    ASSERT_TRUE(aside.ok()) << aside.error().Message();
    ASSERT_EQ(aside->size(), 1u);
    EXPECT_EQ((*aside)[0].AsidePath, JournalFile(j.PlanID) + ".damaged");
    EXPECT_FALSE(FindPendingLegacyTransition(home_).value().Found);
    EXPECT_TRUE(SetAsideDamagedLegacyTransitionJournals(home_).value().empty());
    fs::remove((*aside)[0].AsidePath);
  }
}

// Here the link takes the place of the whole folder. The search then reports an error, while a
// link at a single journal's name is passed over. The target must stay empty, which shows that the
// write did not go through the link.
TEST_F(LegacyJournalTest, MetadataFolderThatIsALinkIsRefused) {
  const std::string away = tmp_.Join("away");
  fs::create_directories(away);
  fs::create_directory_symlink(away, home_ + "/.zolvane");
  const LegacyTransitionJournal j = FullJournal("prepared");
  Error w = WriteLegacyTransitionJournal(home_, j);
  ASSERT_TRUE(w);
  EXPECT_TRUE(IsPathTraversal(w));
  EXPECT_TRUE(fs::is_empty(away));
  auto r = ReadLegacyTransitionJournal(home_, j.PlanID);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsPathTraversal(r.error()));
  auto s = FindPendingLegacyTransition(home_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(IsPathTraversal(s.error()));
}

}  // namespace
}  // namespace zv::migrate
