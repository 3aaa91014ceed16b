// Crash tests: a process killed at each named point of capture, commit,
// prune and restore leaves every earlier snapshot verifiable and every
// destination at its earlier or its restored content, and the next run
// cleans up what it left.
#include <signal.h>

#include <gtest/gtest.h>

#include "state/backups/anchored.h"
#include "state/backups/capture.h"
#include "state/backups/prune.h"
#include "state/backups/restore.h"
#include "state/backups/verify.h"
#include "support/backups_fixture.h"
#include "support/child.h"
#include "support/faults.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;
using zv::testing::RunInChild;
using zv::testing::ScopedFault;

// Runs body in a child that is killed at point; true when it died so.
bool KilledAt(const std::string& point, const std::function<void()>& body) {
  ScopedFault fault(point + "=kill");
  zv::testing::ChildStatus st = RunInChild([&] {
    body();
    return 0;
  });
  return st.signaled && st.signal == SIGKILL;
}

void ExpectAllVerify(const std::vector<BackupID>& ids) {
  for (const BackupID& id : ids) {
    VerifyResult v = Verify(Bg(), id);
    EXPECT_EQ(v.status, Status::OK) << id << ": " << v.err.Message();
  }
}

std::vector<std::string> Leftovers(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& n : Names(dir))
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

TEST(BackupsCrashDuringCapture, EarlierSnapshotsSurviveAndTheNextCaptureSweeps) {
  struct Case {
    const char* point;
    bool committed;
  } cases[] = {
      // Killed with the staging folder made, empty and not yet locked.
      {kCaptureStagingMadePoint, false},
      {"fsutil.durable.after-create", false}, {"fsutil.durable.before-rename", false},
      {kCaptureStagedPoint, false},           {kCaptureBeforeCommitPoint, false},
      {kCaptureAfterCommitPoint, true},
  };
  for (const Case& c : cases) {
    Home home;
    WriteFile(home.claude() + "/settings.json", "{\"v\":1}");
    WriteFile(home.claude() + "/agents/a.md", "a");
    std::vector<BackupID> earlier = {*SnapshotDir(Bg(), home.claude(), {}),
                                     *SnapshotDir(Bg(), home.claude(), {})};
    WriteFile(home.claude() + "/settings.json", "{\"v\":2}");
    ASSERT_TRUE(KilledAt(c.point, [&] { (void)SnapshotDir(Bg(), home.claude(), {}); })) << c.point;

    auto listed = List(Bg());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), earlier.size() + (c.committed ? 1 : 0)) << c.point;
    std::vector<BackupID> all;
    for (const BackupRecord& r : *listed) all.push_back(r.ID);
    ExpectAllVerify(all);
    EXPECT_EQ(Leftovers(home.backups(), ".tmp-").size(), c.committed ? 0u : 1u) << c.point;
    // The lock died with its holder: the next capture commits at once and
    // removes the leftover staging folder.
    auto next = SnapshotDir(Bg(), home.claude(), {});
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_TRUE(Leftovers(home.backups(), ".tmp-").empty()) << c.point;
    all.push_back(*next);
    ExpectAllVerify(all);
  }
}

TEST(BackupsCrashDuringPrune, TombstonesAreNeverListedAndTheNextPruneFinishes) {
  for (const char* point : {kPruneAfterTombstonePoint, kPruneBetweenRemovalsPoint}) {
    Home home;
    WriteFile(home.zolvane() + "/config.yaml", "backups:\n  keep_last: 0\n");
    WriteFile(home.claude() + "/a.txt", "a");
    std::vector<BackupID> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(*SnapshotDir(Bg(), home.claude(), {}));
    ASSERT_TRUE(KilledAt(point, [&] {
      (void)Prune(Bg(), 2, std::chrono::nanoseconds(0), {}, false);
    })) << point;
    auto listed = List(Bg());
    ASSERT_TRUE(listed.ok());
    // Every listed snapshot is whole; the two newest are among them.
    std::vector<BackupID> shown;
    for (const BackupRecord& r : *listed) shown.push_back(r.ID);
    ExpectAllVerify(shown);
    EXPECT_EQ(shown.size(), 2u) << point;
    EXPECT_FALSE(Leftovers(home.backups(), ".pruning-").empty()) << point;
    PruneResult r = Prune(Bg(), 100, std::chrono::nanoseconds(0), {}, /*dry_run=*/true);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(Leftovers(home.backups(), ".pruning-").empty()) << point;
    EXPECT_EQ(List(Bg())->size(), 2u);
  }
}

// Three destinations edited after the snapshot; the restore is killed at a
// point of its first row.
TEST(BackupsCrashDuringRestore, EveryDestinationIsBeforeOrAfterNeverTorn) {
  struct Case {
    const char* point;
    int restored_rows;  // rows holding the snapshot's content after the kill
  } cases[] = {
      {kRestoreAfterPreparePoint, 0},
      {kRestoreTempWrittenPoint, 0},
      {kRestoreBeforeRenamePoint, 0},
      {kRestoreAfterRenamePoint, 1},
  };
  for (const Case& c : cases) {
    Home home;
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt"};
    for (const std::string& f : files) WriteFile(home.claude() + "/" + f, "captured " + f);
    auto id = SnapshotDir(Bg(), home.claude(), {});
    ASSERT_TRUE(id.ok());
    for (const std::string& f : files) WriteFile(home.claude() + "/" + f, "edited " + f);

    ASSERT_TRUE(KilledAt(c.point, [&] {
      auto plan = PrepareRestore(Bg(), *id, {});
      if (plan.ok()) (void)RestorePrepared(Bg(), &*plan);
    })) << c.point;
    for (size_t i = 0; i < files.size(); ++i) {
      std::string now = ReadFile(home.claude() + "/" + files[i]);
      std::string want =
          (static_cast<int>(i) < c.restored_rows ? "captured " : "edited ") + files[i];
      EXPECT_EQ(now, want) << c.point << " " << files[i];
    }
    ExpectAllVerify({*id});
    // The next restore removes the interrupted one's temporary and finishes.
    auto plan = PrepareRestore(Bg(), *id, {});
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    ASSERT_FALSE(RestorePrepared(Bg(), &*plan)) << c.point;
    for (const std::string& f : files)
      EXPECT_EQ(ReadFile(home.claude() + "/" + f), "captured " + f);
    EXPECT_EQ(Names(home.claude()), files) << c.point;
  }
}

TEST(BackupsCrashDuringRestore, AbsentFileRemovalIsAllOrNothing) {
  Home home;
  std::string p = home.Join("proj");
  ASSERT_FALSE(fsutil::MkdirAll(p, 0750));
  auto id = SnapshotBundle(Bg(), {.FileRoots = {p}, .ExactFiles = {p + "/created.txt"}});
  ASSERT_TRUE(id.ok());
  WriteFile(p + "/created.txt", "made by a failed command");
  ASSERT_TRUE(KilledAt(kRestoreBeforeRemovePoint, [&] {
    auto plan = PrepareRestore(Bg(), *id, {p});
    if (plan.ok()) (void)RestorePrepared(Bg(), &*plan);
  }));
  EXPECT_EQ(ReadFile(p + "/created.txt"), "made by a failed command");
  ASSERT_FALSE(RestoreBundle(Bg(), *id, {p}));
  EXPECT_FALSE(Exists(p + "/created.txt"));
}

TEST(BackupsFailureDuringRestore, AFailedRowLeavesItsDestinationAndNoTemporary) {
  Home home;
  WriteFile(home.claude() + "/a.txt", "captured");
  auto id = SnapshotDir(Bg(), home.claude(), {});
  WriteFile(home.claude() + "/a.txt", "edited");
  ScopedFault fault(std::string(kRestoreBeforeRenamePoint) + "=fail");
  Error e = RestoreBundle(Bg(), *id, {});
  EXPECT_TRUE(errors::Is(e, zv::testing::ErrInjectedFault()));
  EXPECT_EQ(ReadFile(home.claude() + "/a.txt"), "edited");
  EXPECT_EQ(Names(home.claude()), (std::vector<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace zv::backups
