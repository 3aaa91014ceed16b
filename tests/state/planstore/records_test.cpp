// Plan and phase records, and projecting plan directories into them.
#include <filesystem>

#include "platform/sqlitedb/sqlitedb.h"
#include "state/planstore/internal.h"
#include "state/planstore/plan_fixture.h"

namespace zv::planstore {
namespace {

namespace fs = std::filesystem;
using testfix::At;
using testfix::PlanFixture;

// Puts records straight into the index, with no plan folder on disk, so these tests see the
// store's own rules apart from anything parsed out of files.
class Records : public PlanFixture {
 protected:
  // Goes through the legacy import with an empty phase list, because that path lets a test choose
  // both the id and the starting state. Times come from the fixture clock, so set *now_ before the
  // call when order matters. A failed import is recorded but doesn't stop the test, which then
  // goes on with an empty Plan.
  Plan Insert(Store& s, const std::string& id, const std::string& state = "active") {
    Plan p;
    p.ProjectSlug = "app";
    p.TaskTitle = "Title of " + id;
    p.State = state;
    auto r = s.ImportLegacyPlan(ctx_, id, {}, p);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->first : Plan{};
  }
};

// Absent text and absent times are stored as NULL, and reading turns them back into empty values,
// so callers don't meet NULL.
TEST_F(Records, EmptyTextsStoreNullAndTimesAreUTC) {
  Store s = OpenStore();
  *now_ = At("2026-07-22T14:00:05.250+02:00");
  Insert(s, "app/one");
  // The five conditions are joined with AND, so the count is 1 when the single row has NULL in all
  // five columns; one empty string among them would make it 0.
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plans WHERE repo_url IS NULL AND branch IS NULL "
                             "AND worktree IS NULL AND plan_dir IS NULL AND synced_file_mtime IS NULL"),
            1);
  // The clock was set to 14:00:05.250 at +02:00, so the stored text is two hours earlier, in UTC,
  // and the fraction loses its trailing zero: .250 becomes .25.
  EXPECT_EQ(*s.DB().QueryText("SELECT updated_at FROM plans"), "2026-07-22T12:00:05.25Z");
  auto got = s.GetPlan(ctx_, "app/one");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RepoURL, "");
  EXPECT_EQ(got->SyncedFileMtime, TimePoint{});
  EXPECT_EQ(got->Provenance, "zolvane");
  EXPECT_EQ(got->Backend, "local");
  // A whole second is written with no fraction at all. The text therefore varies in length, which
  // is why stored times can't be ordered as plain strings.
  EXPECT_EQ(FormatTime(At("2026-07-22T12:00:00Z")), "2026-07-22T12:00:00Z");
  EXPECT_TRUE(errors::Is(s.GetPlan(ctx_, "app/none").error(), ErrPlanNotFound()));
}

// The full message is compared, doubled prefix included, so a change in how errors are wrapped
// shows up here even when the error kind stays the same.
TEST_F(Records, VocabularyRefusalsShowThePrefixTwice) {
  auto bad = ParsePlanStatus("done");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "planstore: planstore: invalid value: unknown plan status \"done\"");
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidValue()));
  // Matching is exact: a capital letter, a leading space and the empty string are refused, not
  // tidied up.
  for (const char* s : {"Pending", " pending", ""}) EXPECT_FALSE(ParsePlanStatus(s).ok()) << s;
  // Plans and phases have separate vocabularies. "completed" is a plan status in the mapping
  // below, yet a phase refuses it.
  EXPECT_TRUE(ParsePhaseStatus("in-progress").ok());
  EXPECT_FALSE(ParsePhaseStatus("completed").ok());
  // Reading a status out of a file is lenient where parsing input is strict: a word outside the
  // vocabulary becomes "unknown" instead of an error.
  EXPECT_EQ(PhaseStatusFromFile("blocked"), "unknown");
  // Each row is input, stored status, stored state. Completed and cancelled plans come out closed.
  // Words outside the vocabulary, here "done" and the empty string, fall back to pending and
  // active, while a literal "unknown" is kept as it is.
  const std::vector<std::tuple<std::string, std::string, std::string>> mapping = {
      {"pending", "pending", "active"},     {"in-progress", "in-progress", "active"},
      {"unknown", "unknown", "active"},     {"completed", "completed", "closed"},
      {"cancelled", "cancelled", "closed"}, {"done", "pending", "active"},
      {"", "pending", "active"}};
  for (const auto& [in, status, state] : mapping)
    EXPECT_EQ(LegacyStatusToStore(in), std::make_pair(status, state)) << in;
}

// In the stored text, "05.5Z" sorts before "05Z" because '.' comes before 'Z' in ASCII, although
// it is the later moment. Newest-first ordering on the raw text would put app/later last, so the
// store has to compare the times themselves.
TEST_F(Records, ListOrderFollowsTimeNotTextWithinASecond) {
  Store s = OpenStore();
  *now_ = At("2026-07-22T12:00:05.5Z");
  Insert(s, "app/later");
  *now_ = At("2026-07-22T12:00:05Z");
  Insert(s, "app/earlier");
  *now_ = At("2026-07-22T12:00:05Z");
  // Shares its time with app/earlier, to pin down the order of a tie: this one is expected first.
  Insert(s, "app/earlier-inserted-last");
  // The closed and archived records are there to be filtered out. A default listing leaves out
  // both, and each has its own flag to bring it back.
  Insert(s, "app/closed", "closed");
  Insert(s, "app/archived", "archived");
  auto list = s.ListPlans(ctx_, {});
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const Plan& p : *list) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"app/later", "app/earlier-inserted-last", "app/earlier"}));
  auto all = s.ListPlans(ctx_, {.IncludeClosed = true, .IncludeArchived = true});
  EXPECT_EQ(all->size(), 5u);
}

// The bare stamp is tried first and numbering then starts at 2, as the unsuffixed record counts as
// the first.
TEST_F(Records, IdAllocationTakesTheFirstFreeSuffix) {
  Store s = OpenStore();
  auto free = AllocatePlanID(s.DB(), "app", "260101-0930");
  EXPECT_EQ(*free, "app/260101-0930");
  Insert(s, "app/260101-0930");
  EXPECT_EQ(*AllocatePlanID(s.DB(), "app", "260101-0930"), "app/260101-0930-2");
  // Fills suffixes 2 to 1000, which makes 1000 records for this stamp with the bare one. The next
  // allocation has to give up with an error instead of going on to 1001.
  for (int i = 2; i <= 1000; ++i) Insert(s, "app/260101-0930-" + std::to_string(i));
  auto full = AllocatePlanID(s.DB(), "app", "260101-0930");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), "planstore: exhausted id suffixes for \"app/260101-0930\"");
}

// An update carries optional fields: one left out keeps its stored value, while one given as an
// empty string is a real value that clears the text.
TEST_F(Records, UpdateMergesPresentFieldsAndRefusesAnEmptyTitle) {
  Store s = OpenStore();
  Insert(s, "app/p");
  ASSERT_TRUE(s.UpdatePlan(ctx_, "app/p", {.Branch = "feat", .IssueNumber = 7}).ok());
  Advance(std::chrono::seconds(5));
  // IssueNumber is left out here, so the 7 from the first update must survive, while the empty
  // Branch replaces "feat" and goes to the database as NULL.
  auto cleared = s.UpdatePlan(ctx_, "app/p", {.Branch = "", .LinkedPR = 9});
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->Branch, "");
  EXPECT_EQ(cleared->IssueNumber, 7);
  EXPECT_EQ(cleared->LinkedPR, 9);
  // The clock moved five seconds between the updates, so this fails if an update leaves the old
  // time in place.
  EXPECT_EQ(cleared->UpdatedAt, *now_);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plans WHERE branch IS NULL"), 1);
  // A valid status travels with the refused title. If fields were written one by one before the
  // title was checked, the status would already be "completed" below.
  auto empty = s.UpdatePlan(ctx_, "app/p", {.TaskTitle = "", .Status = "completed"});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(s.GetPlan(ctx_, "app/p")->Status, "pending") << "nothing written";
  auto renamed = s.UpdatePlan(ctx_, "app/p", {.TaskTitle = "Quasar rollout"});
  ASSERT_TRUE(renamed.ok());
  // The full-text table keeps its own copy of the title, so a rename has to refresh it too. The
  // row with a NULL phase_n is the plan's own; phase rows carry their number.
  EXPECT_EQ(*s.DB().QueryText("SELECT task_title FROM plan_fts WHERE plan_id = 'app/p' AND phase_n IS NULL"),
            "Quasar rollout");
}

// Starting from "archived" shows that closing doesn't depend on the present state: an archived
// plan can go back to closed and be archived again.
TEST_F(Records, StateChangesTakeASnapshotFirst) {
  Store s = OpenStore();
  Insert(s, "app/p", "archived");
  auto closed = s.ClosePlan(ctx_, "app/p");
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->State, "closed");
  auto archived = s.ArchivePlan(ctx_, "app/p");
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(s.GetPlan(ctx_, "app/p")->State, "archived");
  std::vector<std::string> labels;
  // Folder iteration has no fixed order, hence the sort below. Twelve characters are enough to
  // tell the labels apart and cut off the varying rest: "plans-close-" fits exactly, and
  // "plans-archive-" is cut to "plans-archiv".
  for (const auto& e : fs::directory_iterator(s.Paths().Snapshots))
    labels.push_back(e.path().filename().string().substr(0, 12));
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"plans-archiv", "plans-close-"}));
  EXPECT_TRUE(errors::Is(s.ClosePlan(ctx_, "app/none").error(), ErrPlanNotFound()));
}

TEST_F(Records, PhaseUpsertCountsRevisionsAndChecksInput) {
  Store s = OpenStore();
  Insert(s, "app/p");
  Phase ph;
  ph.N = 1;
  ph.Title = "One";
  ph.Notes = "careful";
  auto first = s.UpsertPhase(ctx_, "app/p", ph);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Rev, 0);
  EXPECT_EQ(first->Status, "todo");
  auto second = s.UpsertPhase(ctx_, "app/p", ph);
  EXPECT_EQ(second->Rev, 1);
  // Ordinals start at 1, and zero is turned away by the input check with a message that names the
  // value.
  ph.N = 0;
  auto zero = s.UpsertPhase(ctx_, "app/p", ph);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Message(), "planstore: planstore: invalid value: phase n must be positive, got 0");
  // Back to a valid ordinal, so that the next failure comes from the missing plan and not from the
  // check just tested.
  ph.N = 2;
  EXPECT_FALSE(s.UpsertPhase(ctx_, "app/missing", ph).ok()) << "foreign key";
  EXPECT_TRUE(errors::Is(s.GetPhase(ctx_, "app/p", 9).error(), ErrPhaseNotFound()));
  // Neither refused upsert left a phase behind, so the one from the start is still alone.
  EXPECT_EQ(s.ListPhases(ctx_, "app/p")->size(), 1u);
  // Notes are part of the searchable content of a phase, so an upsert has to write the full-text
  // row as well.
  EXPECT_EQ(*s.DB().QueryText("SELECT content FROM plan_fts WHERE plan_id = 'app/p' AND phase_n = 1"),
            "careful");
}

// The import returns the plan and a flag that is true when the id was already there. An existing
// record is handed back untouched, which makes it possible to run the same import again.
TEST_F(Records, LegacyImportInsertsOnce) {
  Store s = OpenStore();
  Plan p;
  p.ProjectSlug = "app";
  p.TaskTitle = "T";
  Phase a;
  a.N = 1;
  a.Title = "A";
  auto first = s.ImportLegacyPlan(ctx_, "app/folder", {a}, p);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->second);
  // The list repeats ordinal 1, which would fail for a new plan, as app/dup shows below. Here it
  // passes because the record exists and the phases given aren't written.
  auto again = s.ImportLegacyPlan(ctx_, "app/folder", {a, a}, p);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->second);
  EXPECT_EQ(s.ListPhases(ctx_, "app/folder")->size(), 1u);
  // The second copy of ordinal 1 fails the import, and the plan must go with it: a plan row left
  // behind would make the next attempt report the id as already imported.
  auto dup = s.ImportLegacyPlan(ctx_, "app/dup", {a, a}, p);
  EXPECT_FALSE(dup.ok());
  EXPECT_TRUE(errors::Is(s.GetPlan(ctx_, "app/dup").error(), ErrPlanNotFound())) << "all or nothing";
  EXPECT_FALSE(s.ImportLegacyPlan(ctx_, "", {}, p).ok());
}

// Groups the tests that start from a folder on disk. The helpers for writing folders and building
// an identity come from PlanFixture.
class Sync : public PlanFixture {};

// The id is the project slug plus the date and time at the front of the folder name. Both folders
// start with 260101-0930, so the second one synced gets the suffix -2.
TEST_F(Sync, NewRecordTakesStampAndSuffix) {
  Store s = OpenStore();
  std::string a = WritePlan("260101-0930-auth", "Auth", "in-progress", {{"01-start", "- [ ] x"}});
  std::string b = WritePlan("260101-0930-other", "", "completed", {});
  auto first = s.SyncPlanDir(ctx_, a, Ident());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->ID, "app/260101-0930");
  // The folder is stored relative to the working tree, which lets it be found again through the
  // identity of whoever asks.
  EXPECT_EQ(first->PlanDir, "plans/260101-0930-auth");
  EXPECT_EQ(first->State, "active");
  EXPECT_NE(first->SyncedFileMtime, TimePoint{});
  auto second = s.SyncPlanDir(ctx_, b, Ident());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, "app/260101-0930-2");
  EXPECT_EQ(second->TaskTitle, "260101-0930-other") << "folder name for an empty title";
  // A new record takes its state from the file's status, so "completed" arrives closed.
  EXPECT_EQ(second->State, "closed");
  // The three names have no stamp, month 13 and minute 60. A stamp has to be a real date and time;
  // otherwise the time passed in is used, and 12:34 on 22 July 2026 gives 260722-1234.
  for (const char* bad : {"no-stamp", "261301-0930-x", "260101-0960-x"})
    EXPECT_EQ(PlanIDStamp(bad, At("2026-07-22T12:34:00Z")), "260722-1234") << bad;
}

// The files own the title, status and phase content. State, issue, pull request, current phase,
// notes and comment id live in the index alone, and a resync that overwrote them would lose data
// that no file holds.
TEST_F(Sync, ResyncKeepsIndexOwnedFieldsAndDropsOnlyVanishedPhases) {
  Store s = OpenStore();
  std::string dir = WritePlan("260101-0930-auth", "Auth", "pending",
                              {{"01-a", "alpha"}, {"02-b", "beta"}, {"03-c", "gamma"}});
  Plan p = s.SyncPlanDir(ctx_, dir, Ident()).value();
  ASSERT_TRUE(s.UpdatePlan(ctx_, p.ID, {.CurrentPhase = 2, .LinkedPR = 5, .IssueNumber = 44}).ok());
  // The phase is read first and sent back with the added fields, so the content from the files
  // goes along with the upsert. Phase 3 is left without notes, for comparison.
  for (int64_t n : {1, 2}) {
    Phase ph = s.GetPhase(ctx_, p.ID, n).value();
    ph.Notes = "note " + std::to_string(n);
    ph.Evidence = "ev";
    ph.Acceptance = "acc";
    ph.CommentID = 100 + n;
    ASSERT_TRUE(s.UpsertPhase(ctx_, p.ID, ph).ok());
  }
  // Closed in the index while the file will say in-progress: a resync must not reopen it.
  ASSERT_TRUE(s.ClosePlan(ctx_, p.ID).ok());
  const TimePoint created = s.GetPlan(ctx_, p.ID)->CreatedAt;
  testing::WriteFile(dir + "/plan.md", "---\ntitle: Auth renamed\nstatus: in-progress\n---\n");
  fs::remove(dir + "/phase-02-b.md");
  Advance(std::chrono::seconds(60));
  // The first round applies the changed files. The second finds the same files and must end in the
  // same record, so a repeated sync neither adds rows nor picks a new id.
  for (int round = 0; round < 2; ++round) {
    auto again = s.SyncPlanDir(ctx_, dir, Ident());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->ID, p.ID);
    EXPECT_EQ(again->TaskTitle, "Auth renamed");
    EXPECT_EQ(again->Status, "in-progress");
    EXPECT_EQ(again->State, "closed");
    EXPECT_EQ(again->IssueNumber, 44);
    EXPECT_EQ(again->LinkedPR, 5);
    // Stays at 2 although the file of phase 2 is gone; the sync doesn't adjust this pointer.
    EXPECT_EQ(again->CurrentPhase, 2);
    EXPECT_EQ(again->CreatedAt, created);
    EXPECT_EQ(again->UpdatedAt, *now_);
  }
  auto phases = s.ListPhases(ctx_, p.ID).value();
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].N, 1);
  EXPECT_EQ(phases[0].Notes, "note 1");
  EXPECT_EQ(phases[0].CommentID, 101);
  // The sync inserted the phase at 0 and the upsert above made it 1. Two more syncs left it there,
  // so a resync doesn't count as a revision of an unchanged phase.
  EXPECT_EQ(phases[0].Rev, 1);
  EXPECT_NE(phases[0].Content.find("alpha"), std::string::npos);
  EXPECT_EQ(phases[1].N, 3);
  EXPECT_EQ(phases[1].Notes, "");
  // A vanished phase has to leave the full-text table too, or a search could still hit it. The
  // three rows left are the plan itself and phases 1 and 3.
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plan_fts WHERE plan_id = ? AND phase_n = 2", {p.ID}), 0);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plan_fts WHERE plan_id = ?", {p.ID}), 3);
}

TEST_F(Sync, DuplicateOrdinalsAndUnparseableFoldersWriteNothing) {
  Store s = OpenStore();
  std::string dir = WritePlan("260101-0930-auth", "Auth", "pending", {{"01-a", "a"}});
  Plan p = s.SyncPlanDir(ctx_, dir, Ident()).value();
  // Both files claim ordinal 3 under different names, so the clash comes from the number and not
  // from the file system.
  testing::WriteFile(dir + "/phase-03-x.md", "---\ntitle: X\n---\n");
  testing::WriteFile(dir + "/phase-03-y.md", "---\ntitle: Y\n---\n");
  auto dup = s.SyncPlanDir(ctx_, dir, Ident());
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(errors::Is(dup.error(), ErrDuplicatePhaseOrdinal()));
  const std::string msg = dup.error().Message();
  // The folder must first appear right after "in ". If it were missing, the left side would be
  // npos and the right side npos + 3, which wraps round to 2, so the check still fails as it
  // should.
  EXPECT_EQ(msg.find(dir), msg.find("in " + dir) + 3);
  EXPECT_NE(msg.rfind("zv plan validate '" + dir + "'"), std::string::npos);
  // Phase 1 from the good sync is still there and neither phase 3 was written.
  EXPECT_EQ(s.ListPhases(ctx_, p.ID)->size(), 1u);
  // A folder with no plan.md can't be parsed, and the failure comes before a record is made for
  // it.
  fs::create_directories(project_ + "/plans/empty");
  auto bad = s.SyncPlanDir(ctx_, project_ + "/plans/empty", Ident());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("planstore: parse plan dir: ", 0), 0u);
  EXPECT_EQ(*s.DB().QueryInt("SELECT count(*) FROM plans"), 1);
}

// Filling in an empty branch on an existing record counts as an identity repair, so the database
// is copied first. An ordinary first sync needs no copy.
TEST_F(Sync, IdentityIsRepairedOnlyAfterASnapshot) {
  Store s = OpenStore();
  std::string dir = WritePlan("260101-0930-auth", "Auth", "pending", {});
  Plan p = s.SyncPlanDir(ctx_, dir, Ident("app", "host/team/app", "")).value();
  EXPECT_EQ(p.Branch, "");
  EXPECT_FALSE(fs::exists(s.Paths().Snapshots)) << "no repair, no snapshot";
  auto repaired = s.SyncPlanDir(ctx_, dir, Ident("app", "host/team/app", "feat/x"));
  ASSERT_TRUE(repaired.ok()) << repaired.error().Message();
  EXPECT_EQ(repaired->ID, p.ID);
  EXPECT_EQ(repaired->Branch, "feat/x");
  int snaps = 0;
  // The comparison gives 0 or 1, so the sum counts the files whose name begins with the repair
  // label.
  for (const auto& e : fs::directory_iterator(s.Paths().Snapshots))
    snaps += e.path().filename().string().rfind("plans-identity-repair-", 0) == 0;
  EXPECT_EQ(snaps, 1);

  // A failed snapshot stops the repair before anything is written.
  ASSERT_FALSE(s.DB().Exec("UPDATE plans SET branch = NULL"));
  // A plain file where the snapshot folder belongs makes the copy fail while the database itself
  // stays writable, so it must be the failed backup that stops the repair.
  fs::remove_all(s.Paths().Snapshots);
  testing::WriteFile(s.Paths().Snapshots, "not a folder");
  auto refused = s.SyncPlanDir(ctx_, dir, Ident("app", "host/team/app", "feat/y"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("planstore: identity repair skipped because backup failed: ", 0), 0u);
  EXPECT_EQ(s.GetPlan(ctx_, p.ID)->Branch, "");
}

TEST_F(Sync, ConflictingRepositoryIsRefused) {
  Store s = OpenStore();
  std::string dir = WritePlan("260101-0930-auth", "Auth", "pending", {});
  Plan p = s.SyncPlanDir(ctx_, dir, Ident()).value();
  // The record was kept against a sub-folder of the project.
  ASSERT_FALSE(s.DB().Exec("UPDATE plans SET project_path = ?, worktree = NULL, plan_dir = '260101-0930-auth'",
                           {project_ + "/plans"}));
  // The stored path and folder still join to the same directory on disk, so the record is found as
  // its owner. The repository differs, though, and two different values are a conflict for a
  // person to settle, not a gap to fill.
  auto conflict = s.SyncPlanDir(ctx_, dir, Ident("app", "host/team/other"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Message(),
            "planstore: conflicting project identity for plan \"" + p.ID +
                "\"; inspect the index identity before retrying sync");
}

TEST_F(Sync, TwoRecordsOwningOneFolderAreRefused) {
  Store s = OpenStore();
  std::string dir = WritePlan("260101-0930-auth", "Auth", "pending", {});
  Plan p = s.SyncPlanDir(ctx_, dir, Ident()).value();
  // Copies the row under a new id with the folder written as an absolute path, where the original
  // holds a relative one. Both lead to the same place, so owners are compared by resolved path and
  // not by stored text. With no column list, the SELECT must follow the table's column order
  // exactly, and a new column means changing this statement.
  ASSERT_FALSE(s.DB().Exec(
      "INSERT INTO plans SELECT 'app/copy', project_slug, repo_url, project_path, branch, worktree, "
      "task_title, backend, provenance, issue_number, root_comment_id, linked_pr, current_phase, "
      "status, state, created_at, updated_at, ?, synced_file_mtime FROM plans WHERE id = ?",
      {dir, p.ID}));
  auto both = s.SyncPlanDir(ctx_, dir, Ident());
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Message(),
            "planstore: multiple index rows own this plan directory; preserve the rows and inspect "
            "their metadata before repairing the index");
}

// Both clones share the slug, the repository and the folder name, so the path of the clone is what
// tells their records apart. Matching on the repository alone would move the first record over to
// the second clone.
TEST_F(Sync, SecondCloneNeverTakesOverTheFirstClonesRecords) {
  Store s = OpenStore();
  std::string first = WritePlan("260101-0930-auth", "Auth", "pending", {});
  Plan a = s.SyncPlanDir(ctx_, first, Ident()).value();
  std::string clone = root_ + "/clone";
  WritePlan("260101-0930-auth", "Auth", "pending", {}, clone + "/plans");
  PlanIdentity other{"app", "host/team/app", clone, "main", clone};
  auto b = s.SyncPlanDir(ctx_, clone + "/plans/260101-0930-auth", other);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // The stamp is the same as the first clone's, so the new record needs a suffix.
  EXPECT_EQ(b->ID, "app/260101-0930-2");
  EXPECT_EQ(b->ProjectPath, clone);
  Plan kept = s.GetPlan(ctx_, a.ID).value();
  EXPECT_EQ(kept.ProjectPath, project_);
  EXPECT_EQ(kept.Worktree, project_);
  // Each clone keeps finding its own record.
  EXPECT_EQ(s.SyncPlanDir(ctx_, first, Ident())->ID, a.ID);
  EXPECT_EQ(s.SyncPlanDir(ctx_, clone + "/plans/260101-0930-auth", other)->ID, b->ID);
}

// A path is shortened when it lies below the project root and kept absolute otherwise. The root
// itself stays absolute, and so does a folder whose relative path begins with two dots, like
// "..x/y".
TEST_F(Sync, StoredDirectoryForms) {
  PlanIdentity id{"app", "", project_, "", project_};
  EXPECT_EQ(PlanDirRelative(project_ + "/plans/x", id), "plans/x");
  EXPECT_EQ(PlanDirRelative(project_, id), project_);
  EXPECT_EQ(PlanDirRelative(root_ + "/outside", id), root_ + "/outside");
  EXPECT_EQ(PlanDirRelative(project_ + "/..x/y", id), project_ + "/..x/y");
  EXPECT_EQ(PlanDirRelative(project_ + "/x", PlanIdentity{}), project_ + "/x");
  EXPECT_EQ(ResolvePlanDirAbs("plans/x", id), project_ + "/plans/x");
  EXPECT_EQ(ResolvePlanDirAbs("/abs/x", PlanIdentity{}), "/abs/x");
  // A relative folder means nothing without a root to join it to, so the result is empty instead
  // of a path that would depend on the current directory.
  EXPECT_FALSE(ResolvePlanDirAbs("plans/x", PlanIdentity{}));
  EXPECT_FALSE(ResolvePlanDirAbs("", id));
}

// Freshness is judged by comparing the files' time with the one saved at the last sync. The result
// has a plan to use even when the folder can't be read; the trouble then goes into Warning.
TEST_F(Sync, EnsureFreshResyncsStaleRecordsAndWarnsOnUnreadableOnes) {
  Store s = OpenStore();
  std::string dir = WritePlan("260101-0930-auth", "Auth", "pending", {});
  Plan p = s.SyncPlanDir(ctx_, dir, Ident()).value();
  auto same = s.EnsureFresh(ctx_, Ident(), p);
  EXPECT_EQ(same.Warning, "");
  EXPECT_EQ(same.Plan.UpdatedAt, p.UpdatedAt) << "fresh records are not re-synced";
  testing::WriteFile(dir + "/plan.md", "---\ntitle: Changed\nstatus: pending\n---\n");
  // Pushed an hour ahead so that the new time differs from the saved one even where the file
  // system keeps coarse times.
  fs::last_write_time(dir + "/plan.md", fs::file_time_type::clock::now() + std::chrono::hours(1));
  auto fresh = s.EnsureFresh(ctx_, Ident(), p);
  EXPECT_EQ(fresh.Warning, "");
  EXPECT_EQ(fresh.Plan.TaskTitle, "Changed");
  fs::remove(dir + "/plan.md");
  auto broken = s.EnsureFresh(ctx_, Ident(), fresh.Plan);
  // With plan.md gone, the record passed in comes back unchanged, so a reader can still show the
  // last known plan.
  EXPECT_EQ(broken.Plan.TaskTitle, "Changed");
  EXPECT_EQ(broken.Warning.rfind("plan directory " + dir + " could not be read to check for changes: ", 0), 0u)
      << broken.Warning;
  // Lookup by folder works from the index alone: plan.md was removed above and the record is still
  // found.
  auto by_dir = s.GetPlanByDir(ctx_, "plans/260101-0930-auth", Ident());
  ASSERT_TRUE(by_dir.ok());
  EXPECT_EQ(by_dir->ID, p.ID);
  EXPECT_TRUE(errors::Is(s.GetPlanByDir(ctx_, "", Ident()).error(), ErrPlanNotFound()));
}

}  // namespace
}  // namespace zv::planstore
