/*
 * Runs Execute on small trees and checks what is on disk after it finishes, fails, is cancelled or
 * is killed. The usual path is Reconcile() to turn both trees into a plan, sometimes an edit that
 * makes the plan out of date, then Exec() with a Recorder collecting progress. An unfinished run
 * can leave a checkpoint to resume from and a journal to roll back with, so tests that reuse a
 * target clear or resume that state. The last two tests kill child processes at numbered fault
 * points and compare snapshots of the target.
 */
#include "state/migrate/execute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "state/migrate/journal.h"
#include "state/migrate/paths.h"
#include "state/migrate/reconcile.h"
#include "support/child.h"
#include "support/killpoint.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// A tree's files (the metadata folder left out): path -> mode and bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  // The iterator is advanced by hand because skipping the metadata folder needs
  // disable_recursion_pending() on the iterator itself. Folders are recorded too, so a rollback
  // that leaves an empty one behind changes the snapshot.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == ".zolvane") {
      it.disable_recursion_pending();
      continue;
    }
    // lstat describes a link itself, not its target, and st_mode carries the file type along with
    // the permissions.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + ReadFile(it->path().string());
    out[rel] = v;
  }
  return out;
}

struct Recorder {
  std::vector<Progress> events;
  // The sink keeps a pointer to this Recorder, which must stay in place until the run ends.
  ProgressSink Sink() {
    return [this](const Progress& p) { events.push_back(p); };
  }
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const Progress& p : events)
      out.push_back(p.Terminal ? "end:" + p.Terminal->Status
                               : std::to_string(p.OpIndex) + ":" + p.Status);
    return out;
  }
  const TerminalEvent& End() const { return *events.back().Terminal; }
};

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  // Builds a one-candidate discovery by hand and plans against the trees as they are now. Tests
  // edit files after this call to make the plan stale. On failure it records the error and returns
  // an empty plan instead of reading a failed result.
  Plan Reconcile() {
    Discovery d;
    d.Host.DefaultProjectDir = tmp_.path();
    d.Candidates.push_back(ProbeCandidate("src", kKindProject, src_));
    ReconcileRequest req;
    req.CandidateID = "src";
    req.TargetDir = dst_;
    auto p = ReconcilePlan(ctx::Context::Background(), d, req);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : Plan{};
  }
  Error Exec(const Plan& plan, Recorder* rec, ExecuteRequest req = {}) {
    return Execute(ctx::Context::Background(), dst_, rec->Sink(), plan, req);
  }
  std::string LockPath() { return dst_ + "/.zolvane/.migration.lock"; }
  // Declared before src_ and dst_, whose initialisers use it.
  TempDir tmp_;
  std::string src_ = tmp_.Join("parent/src");
  std::string dst_ = tmp_.Join("dst");
};

TEST_F(ExecuteTest, EditedSourceFailsThatOperationAndTheRerunResumes) {
  WriteFile(src_ + "/a.md", "a");
  WriteFile(src_ + "/b.md", "b");
  WriteFile(src_ + "/c.md", "c");
  const Plan plan = Reconcile();
  WriteFile(src_ + "/b.md", "edited after reconcile");
  Recorder first;
  Error err = Exec(plan, &first);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPartialApply()));
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  // Operation 0 is installed, 1 stops the run and 2 is not started. The checkpoint therefore lists
  // just 0, and the lock is released even though the run failed.
  EXPECT_EQ(first.Steps(),
            (std::vector<std::string>{"0:started", "0:completed", "1:started", "1:failed", "end:failed"}));
  EXPECT_NE(first.events[3].Error.find("(rollback journal: "), std::string::npos);
  EXPECT_EQ(first.End().Summary.Install, 1);
  EXPECT_EQ(ReadCheckpoint(dst_, plan.PlanID).CompletedOps, std::vector<int>{0});
  EXPECT_EQ(ReadFile(dst_ + "/a.md"), "a");
  EXPECT_FALSE(fs::exists(dst_ + "/b.md"));
  EXPECT_FALSE(fs::exists(LockPath()));

  WriteFile(src_ + "/b.md", "b");
  Recorder again;
  // With b.md back to its planned content, the same plan picks up at operation 1. Operation 0
  // sends no events this time, but the final summary still counts it, giving 3.
  ASSERT_FALSE(Exec(plan, &again, {.PlanID = plan.PlanID}));
  EXPECT_EQ(again.Steps(), (std::vector<std::string>{"1:started", "1:completed", "2:started",
                                                     "2:completed", "end:completed"}));
  EXPECT_EQ(again.End().Summary.Install, 3);
  EXPECT_EQ(ReadFile(dst_ + "/c.md"), "c");
  // Done: no checkpoint, no journal, no lock.
  EXPECT_EQ(Snapshot(dst_).size(), 3u);
  EXPECT_FALSE(fs::exists(dst_ + "/.zolvane/.migration-state.json"));
  EXPECT_FALSE(FindLatestJournal(dst_)->found);
}

TEST_F(ExecuteTest, DryRunChangesNothingAndMakesNoFolder) {
  WriteFile(src_ + "/a.md", "a");
  WriteFile(src_ + "/same.md", "s");
  WriteFile(dst_ + "/same.md", "s");
  const std::string fresh = tmp_.Join("fresh");
  const std::string keep = dst_;
  // Reconcile() and Exec() both read dst_, so it points at a folder that does not exist while they
  // run. There same.md is missing as well, which makes both files installs.
  dst_ = fresh;
  const Plan plan = Reconcile();
  Recorder rec;
  ASSERT_FALSE(Exec(plan, &rec, {.DryRun = true}));
  EXPECT_EQ(rec.Steps(), (std::vector<std::string>{"0:started", "0:skipped", "1:started",
                                                   "1:skipped", "end:completed"}));
  EXPECT_EQ(rec.End().Summary.Install, 2);
  EXPECT_FALSE(fs::exists(fresh));
  dst_ = keep;
}

TEST_F(ExecuteTest, PlanAndTargetMismatchChangeNothing) {
  WriteFile(src_ + "/a.md", "a");
  const Plan plan = Reconcile();
  Recorder rec;
  Error other = Exec(plan, &rec, {.PlanID = "other"});
  EXPECT_TRUE(errors::Is(other, ErrPlanStale()));
  Error root = Execute(ctx::Context::Background(), tmp_.Join("elsewhere"), rec.Sink(), plan, {});
  EXPECT_TRUE(errors::Is(root, ErrPlanStale()));
  // Both mismatches are caught before the first event, the metadata folder or the target folder is
  // made.
  EXPECT_TRUE(rec.events.empty());
  EXPECT_FALSE(fs::exists(dst_ + "/.zolvane"));
  EXPECT_FALSE(fs::exists(tmp_.Join("elsewhere")));
}

TEST_F(ExecuteTest, MigrationLockLivenessAndForceUnlock) {
  WriteFile(src_ + "/a.md", "a");
  const Plan plan = Reconcile();
  fs::create_directories(dst_ + "/.zolvane");
  // A live holder: this test's parent process.
  WriteFile(LockPath(), LockContent(::getppid()));
  Recorder rec;
  EXPECT_TRUE(errors::Is(Exec(plan, &rec), ErrConcurrentMigration()));
  EXPECT_TRUE(fs::exists(LockPath()));
  // ForceUnlock takes the lock even though its holder is alive, and the run removes it at the end.
  ASSERT_FALSE(Exec(plan, &rec, {.ForceUnlock = true}));
  EXPECT_FALSE(fs::exists(LockPath()));

  // A holder that is gone, and a lock that names nobody, are reclaimed.
  const pid_t dead = zv::testing::ForkChild([] { return 0; });
  // The child has to be waited for first: until then its process ID still exists, even though it
  // has exited.
  zv::testing::WaitChild(dead);
  for (const std::string& body : {LockContent(dead), std::string("not a pid\n"), std::string()}) {
    // The plan is to install a.md, so the copy from the previous round goes and each round has the
    // work to do again.
    fs::remove(dst_ + "/a.md");
    WriteFile(LockPath(), body);
    Recorder r;
    ASSERT_FALSE(Exec(plan, &r)) << body;
    EXPECT_EQ(ReadFile(dst_ + "/a.md"), "a");
  }
  WriteFile(LockPath(), "x\n");
  auto bad = ParseLockPID(LockPath());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("migrate: malformed lock PID \"x\"", 0), 0u);
}

TEST_F(ExecuteTest, ConflictResolutionsAndChangedTargets) {
  WriteFile(src_ + "/c.md", "source");
  WriteFile(dst_ + "/c.md", "mine");
  const Plan plan = Reconcile();
  // The two versions differ and no manifest claims the target's copy, so the plan leaves the
  // choice to the caller.
  ASSERT_EQ(plan.Operations[0].Op, "conflict");
  struct Case {
    std::string name;
    std::map<std::string, std::string> res;
    const Error* want;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"none", {}, &ErrUnresolvedConflict(), ""},
      {"unknown", {{"c.md", "both"}}, &ErrUnresolvedConflict(), "unknown resolution \"both\""},
      {"merge", {{"c.md", "merge"}}, nullptr, "'merge' is not supported"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    Error err = Exec(plan, &rec, {.ConflictResolutions = c.res});
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(errors::Is(err, ErrPartialApply())) << c.name;
    if (c.want) {
      EXPECT_TRUE(errors::Is(err, *c.want)) << c.name;
    }
    EXPECT_NE(err.Message().find(c.want_text), std::string::npos) << err.Message();
    EXPECT_EQ(ReadFile(dst_ + "/c.md"), "mine");
    // The failed run's checkpoint goes, so the next case starts the plan from the beginning.
    RemoveCheckpoint(dst_);
  }
  Recorder keep;
  // Keeping the local file writes no bytes but still counts as a handled conflict, and its content
  // is journaled. The journal has to be preserved on request, because a successful run otherwise
  // removes it.
  ASSERT_FALSE(Exec(plan, &keep,
                    {.ConflictResolutions = {{"c.md", "keep-local"}}, .PreserveJournalOnSuccess = true}));
  EXPECT_EQ(keep.events[1].BytesWritten, 0);
  EXPECT_EQ(keep.End().Summary.Conflict, 1);
  EXPECT_EQ(ReadFile(dst_ + "/c.md"), "mine");
  auto j = ReadJournal(FindLatestJournal(dst_)->path);
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->Entries.size(), 1u);
  EXPECT_EQ(j->Entries[0].Content, "mine");

  // The target edited again after reconcile: taking the source is stale.
  WriteFile(dst_ + "/c.md", "mine, edited again");
  Recorder take;
  Error stale = Exec(plan, &take, {.ConflictResolutions = {{"c.md", "take-source"}}});
  EXPECT_TRUE(errors::Is(stale, ErrPlanStale()));
  EXPECT_EQ(ReadFile(dst_ + "/c.md"), "mine, edited again");
}

TEST_F(ExecuteTest, UpdateAndDeleteRequireTheReconciledTarget) {
  WriteFile(src_ + "/u.md", "v2");
  WriteFile(dst_ + "/u.md", "v1");
  WriteFile(dst_ + "/gone.md", "old");
  // The manifest records the hashes the target has now. That makes u.md, whose source differs, an
  // update, and gone.md, which has no source, a delete; without the manifest u.md would be a
  // conflict.
  WriteFile(dst_ + "/.zolvane/ownership.json",
            "{\"files\": [{\"relPath\": \"u.md\", \"sha256\": \"" + Sha256File(dst_ + "/u.md") +
                "\"}, {\"relPath\": \"gone.md\", \"sha256\": \"" + Sha256File(dst_ + "/gone.md") +
                "\"}]}");
  const Plan plan = Reconcile();
  ASSERT_EQ(plan.Summary.Update, 1);
  ASSERT_EQ(plan.Summary.Delete, 1);
  WriteFile(dst_ + "/gone.md", "edited");
  WriteFile(dst_ + "/u.md", "edited too");
  Recorder rec;
  Error err = Exec(plan, &rec);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  EXPECT_EQ(ReadFile(dst_ + "/gone.md"), "edited");
  RemoveCheckpoint(dst_);
  // With gone.md back to its planned content the delete goes through, and the run then stops at
  // u.md, which is still edited.
  WriteFile(dst_ + "/gone.md", "old");
  Recorder rec2;
  err = Exec(plan, &rec2);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  EXPECT_FALSE(fs::exists(dst_ + "/gone.md"));  // the delete came first
  EXPECT_EQ(ReadFile(dst_ + "/u.md"), "edited too");
}

TEST_F(ExecuteTest, LinkedTargetsAndPlantedPathsWriteNothingOutside) {
  const std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  WriteFile(src_ + "/sub/f.md", "payload");
  const Plan plan = Reconcile();
  // The link is put in place after planning and sits in the middle of the path, so following it
  // would write the payload into the outside folder.
  fs::create_directory_symlink(outside, dst_ + "/sub");
  Recorder rec;
  Error err = Exec(plan, &rec);
  EXPECT_TRUE(IsPathTraversal(err)) << err.Message();
  EXPECT_TRUE(fs::is_empty(outside));

  fs::remove(dst_ + "/sub");
  RemoveCheckpoint(dst_);
  Plan planted = plan;
  // Here the plan itself names a target outside the root, so the path is checked at execution as
  // well.
  planted.Operations[0].TargetPath = outside + "/f.md";
  planted.PlanID = "planted";
  Recorder rec2;
  err = Exec(planted, &rec2);
  EXPECT_TRUE(IsPathTraversal(err)) << err.Message();
  EXPECT_TRUE(fs::is_empty(outside));

  fs::create_directories(dst_ + "/sub");
  // This time the last part of the path is a link to a file that does not exist; writing through
  // it would create that file outside.
  fs::create_symlink(outside + "/f.md", dst_ + "/sub/f.md");
  Recorder rec3;
  err = Exec(plan, &rec3);
  EXPECT_TRUE(IsPathTraversal(err)) << err.Message();
  EXPECT_FALSE(fs::exists(outside + "/f.md"));
}

TEST_F(ExecuteTest, CancelledBetweenOperationsIsAborted) {
  WriteFile(src_ + "/a.md", "a");
  WriteFile(src_ + "/b.md", "b");
  const Plan plan = Reconcile();
  auto c = ctx::WithCancel(ctx::Context::Background());
  Recorder rec;
  ProgressSink sink = [&](const Progress& p) {
    rec.events.push_back(p);
    // Cancelling from inside the sink takes effect before operation 1 starts. The run reports
    // aborted, not an error, and its checkpoint keeps operation 0 so that it can be resumed.
    if (p.Status == "completed") c.cancel();
  };
  ASSERT_FALSE(Execute(c.ctx, dst_, sink, plan, {}));
  EXPECT_EQ(rec.Steps(), (std::vector<std::string>{"0:started", "0:completed", "end:aborted"}));
  EXPECT_EQ(rec.End().Summary.Install, 1);
  EXPECT_EQ(ReadCheckpoint(dst_, plan.PlanID).CompletedOps, std::vector<int>{0});
}

// Kills a run at each fault point it passes in turn; after each kill the
// journal rolls the target back byte for byte, and a second run resumes to
// the full result, which the journal (extended, not replaced) still undoes.
TEST_F(ExecuteTest, CrashAtEveryStepResumesOrRollsBack) {
  // Resets both trees to the same bytes before each run, which lets one plan serve the whole
  // sweep. It covers a nested install, an update, a conflict and a delete; mode 0640 on u.md shows
  // whether rollback restores permissions too.
  auto fixture = [this] {
    fs::remove_all(dst_);
    fs::remove_all(src_);
    WriteFile(src_ + "/new/deep/a.md", "install me");
    WriteFile(src_ + "/u.md", "v2");
    WriteFile(src_ + "/c.md", "theirs");
    WriteFile(src_ + "/z.md", "last");
    WriteFile(dst_ + "/u.md", "v1");
    ::chmod((dst_ + "/u.md").c_str(), 0640);
    WriteFile(dst_ + "/c.md", "mine");
    WriteFile(dst_ + "/gone.md", "old");
    WriteFile(dst_ + "/.zolvane/ownership.json",
              "{\"files\": [{\"relPath\": \"u.md\", \"sha256\": \"" + Sha256File(dst_ + "/u.md") +
                  "\"}, {\"relPath\": \"gone.md\", \"sha256\": \"" + Sha256File(dst_ + "/gone.md") +
                  "\"}]}");
  };
  fixture();
  const auto before = Snapshot(dst_);
  const Plan plan = Reconcile();
  const ExecuteRequest req{.PlanID = plan.PlanID,
                           .ConflictResolutions = {{"c.md", "take-source"}},
                           .PreserveJournalOnSuccess = true};
  // The kill is armed inside the child, so the test process survives it. Exit code 0 means that
  // the run got to its end without reaching point n.
  auto run_child = [&](size_t n) {
    return zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      Error e = Execute(ctx::Context::Background(), dst_, [](const Progress&) {}, plan, req);
      return e ? 1 : 0;
    });
  };
  // The finished result, for comparison.
  Recorder full;
  ASSERT_FALSE(Exec(plan, &full, req));
  const auto after = Snapshot(dst_);
  ASSERT_NE(after, before);

  size_t kills = 0;
  // The number of fault points is not known beforehand: the sweep ends at the first n that lets
  // the child finish, and 500 is just an upper bound.
  for (size_t n = 1; n < 500; ++n) {
    fixture();
    auto status = run_child(n);
    if (!status.signaled) {
      ASSERT_TRUE(status.exited);
      ASSERT_EQ(status.exit_code, 0);
      break;
    }
    ++kills;
    SCOPED_TRACE("killed at point " + std::to_string(n));
    // First half: undo straight after the kill. The returned value is not checked here, as it is
    // further down once a whole run has completed.
    auto rolled = RollbackLatest(dst_);
    ASSERT_TRUE(rolled.ok()) << rolled.error().Message();
    EXPECT_EQ(Snapshot(dst_), before);

    // Second half: the same kill on fresh trees, then a resume in this process. The final rollback
    // has to undo the changes of both runs, not just those of the second.
    fixture();
    status = run_child(n);
    ASSERT_TRUE(status.signaled);
    Recorder resumed;
    ASSERT_FALSE(Exec(plan, &resumed, req));
    EXPECT_EQ(Snapshot(dst_), after);
    rolled = RollbackLatest(dst_);
    ASSERT_TRUE(rolled.ok()) << rolled.error().Message();
    EXPECT_NE(*rolled, "");
    EXPECT_EQ(Snapshot(dst_), before);
  }
  EXPECT_GT(kills, 5u);
}

// The points of a run worth a kill: every point of a step that happens a
// few times (journal and checkpoint writes, flushes), and of a per-file
// step (staging, renaming) the first two and last two of each batch of
// 1,024: the states between are the same as theirs.
std::vector<size_t> DistinctKillPoints(const std::vector<std::string>& names) {
  std::map<std::string, size_t> total, seen;
  for (const auto& n : names) ++total[n];
  std::vector<size_t> out;
  for (size_t i = 0; i < names.size(); ++i) {
    // k counts earlier points with the same name. For a name seen 1,100 times this keeps k = 0, 1,
    // 1022, 1023, 1024, 1025, 1098 and 1099, eight points in all. Results are i + 1 because fault
    // points are numbered from 1.
    const size_t k = seen[names[i]]++, in_batch = k % 1024, t = total[names[i]];
    if (t <= 8 || in_batch < 2 || in_batch >= 1022 || k + 2 >= t) out.push_back(i + 1);
  }
  return out;
}

// A run of two batches killed at each of its steps: the next run first
// puts the interrupted run's files back and keeps the only journal, so one
// rollback returns the target to its state before the first run; and one
// rollback straight after the kill does the same.
class TwoBatchSweep : public ExecuteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoBatchSweep, EachKillLeavesOneJournalThatOneRollbackUndoes) {
  const bool rerun = GetParam();
  auto fixture = [this] {
    fs::remove_all(dst_);
    fs::remove_all(src_);
    // 1,100 installs fill one batch of 1,024 and leave 76 for a second.
    for (int i = 0; i < 1100; ++i)
      WriteFile(src_ + "/skills/s" + std::to_string(i) + ".md", "new " + std::to_string(i));
    WriteFile(dst_ + "/mine.md", "mine");
  };
  fixture();
  const auto before = Snapshot(dst_);
  const ExecuteRequest keep{.PreserveJournalOnSuccess = true};
  std::vector<std::string> names;
  {
    const Plan plan = Reconcile();
    ASSERT_GT(plan.Operations.size(), 1024u);
    // Point 0 kills nothing; the run completes and fills names with the fault points it passes, in
    // order. That list picks the kills below. Disarming before the assertion keeps the recorder
    // from staying active if the run failed.
    zv::testing::KillAtFaultPoint(0, {"", &names});
    Recorder full;
    Error e = Exec(plan, &full, keep);
    zv::testing::DisarmKillPoint();
    ASSERT_FALSE(e) << e.Message();
  }
  const auto after = Snapshot(dst_);
  const std::vector<size_t> points = DistinctKillPoints(names);
  for (size_t n : points) {
    SCOPED_TRACE("killed at point " + std::to_string(n) + " of " + std::to_string(names.size()) +
                 " (" + names[n - 1] + ")");
    fixture();
    const Plan plan = Reconcile();
    auto status = zv::testing::RunInChild([&] {
      zv::testing::KillAtFaultPoint(n);
      Error e = Execute(ctx::Context::Background(), dst_, [](const Progress&) {}, plan, keep);
      return e ? 1 : 0;
    });
    ASSERT_TRUE(status.signaled);
    if (rerun) {
      // Unlike the resume in the previous test, this puts the interrupted run's files back first
      // and then plans again from the restored target, so the new plan matches what is on disk.
      auto undone = RollbackInterruptedRun(ctx::Context::Background(), dst_);
      ASSERT_TRUE(undone.ok()) << undone.error().Message();
      const Plan again = Reconcile();
      Recorder r;
      Error e = Exec(again, &r, keep);
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(Snapshot(dst_), after);
    }
    auto rolled = RollbackLatest(dst_);
    ASSERT_TRUE(rolled.ok()) << rolled.error().Message();
    EXPECT_EQ(Snapshot(dst_), before);
    // A journal still present here would mean that the two runs had been recorded separately and
    // needed a second rollback.
    auto left = FindLatestJournal(dst_);
    ASSERT_TRUE(left.ok());
    EXPECT_FALSE(left->found) << left->path;
    // Stops at the first failing point, since each round rewrites 1,100 files.
    if (HasFailure()) return;
  }
  EXPECT_GT(points.size(), 10u);
  RecordProperty("killPoints", static_cast<int>(points.size()));
  RecordProperty("faultPointsOfARun", static_cast<int>(names.size()));
}

// The parameter becomes the test name's suffix: Rerun for true, Rollback for false.
INSTANTIATE_TEST_SUITE_P(Next, TwoBatchSweep, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Rerun" : "Rollback"; });

}  // namespace
}  // namespace zv::migrate
