/*
 * Exercises the snapshots taken before installed files are replaced: by a forced refresh, by new
 * hook runtime files and by a fresh reset. Each of these tests writes files under a test home,
 * asks for a snapshot, and compares the returned records with what backups::List finds in the
 * store. That way a snapshot that is reused, skipped or retaken shows up in the count as well as
 * in the result. One more test settles which paths count as file targets.
 */
#include "install/installtxn/presnapshots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/backups/restore.h"
#include "state/backups/store.h"
#include "support/backups_fixture.h"
#include "support/faults.h"

namespace zv::installtxn {
namespace {

using backups::testing::Bg;
using zv::testing::WriteFile;

// The test framework builds a new fixture object for each test, so each starts with its own Home.
// The tests expect exact snapshot counts and rely on a store that begins empty.
class PreSnapshotsTest : public ::testing::Test {
 protected:
  // A listing that fails is recorded as a test failure and counted as 0, so the caller goes on
  // without reading a missing result.
  size_t SnapshotCount() {
    auto list = backups::List(Bg());
    EXPECT_TRUE(list.ok());
    return list.ok() ? list->size() : 0;
  }
  backups::testing::Home home;
};

TEST_F(PreSnapshotsTest, ForcedRefreshGroupsOccupiedFoldersByRestoreScopeAndReusesSnapshots) {
  std::string in_scope = home.claude() + "/agents";
  std::string outside = home.Join("project/.claude");
  std::string empty = home.claude() + "/empty";
  WriteFile(in_scope + "/a.md", "a");
  WriteFile(outside + "/b.md", "b");
  ::mkdir(empty.c_str(), 0750);
  // Four folders give two snapshots. The empty and the missing one hold nothing to save and are
  // passed over without an error. The other two get a record each, because RestoreInScope is true
  // under the home's Claude folder and false for the project.
  std::vector<std::string> dirs = {in_scope, outside, empty, home.Join("missing")};

  auto first = ForceRefreshSnapshots(Bg(), dirs, "demo", {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_TRUE((*first)[0].RestoreInScope);
  EXPECT_EQ((*first)[0].Dirs, std::vector<std::string>{in_scope});
  EXPECT_FALSE((*first)[1].RestoreInScope);
  EXPECT_EQ((*first)[1].Dirs, std::vector<std::string>{outside});
  EXPECT_FALSE((*first)[0].Reused);
  EXPECT_NE((*first)[0].ID, (*first)[1].ID);
  auto list = backups::List(Bg());
  ASSERT_TRUE(list.ok());
  for (const auto& rec : *list) EXPECT_EQ(rec.Label, "pre-kit-init --force refresh: demo");

  // Nothing changed on disk, so both groups hand back their earlier IDs and the store still holds
  // two snapshots.
  auto again = ForceRefreshSnapshots(Bg(), dirs, "demo", {});
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_TRUE((*again)[0].Reused);
  EXPECT_EQ((*again)[0].ID, (*first)[0].ID);
  EXPECT_EQ((*again)[1].ID, (*first)[1].ID);
  EXPECT_EQ(SnapshotCount(), 2u);

  // Reuse depends on content: after this write the old snapshot no longer matches the folder, so
  // the first group needs a new one.
  WriteFile(in_scope + "/a.md", "changed");
  auto changed = ForceRefreshSnapshots(Bg(), dirs, "demo", {});
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE((*changed)[0].Reused);
  EXPECT_NE((*changed)[0].ID, (*first)[0].ID);
}

TEST_F(PreSnapshotsTest, ForcedRefreshStopsOnAFolderItCannotList) {
  WriteFile(home.Join("plain"), "x");
  // A plain file is neither missing nor empty, so it is not passed over: listing it fails, and the
  // call returns before it stores a snapshot.
  auto r = ForceRefreshSnapshots(Bg(), {home.Join("plain")}, "demo", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("init: --force: checking target before snapshot: ", 0), 0u)
      << r.error().Message();
  EXPECT_EQ(SnapshotCount(), 0u);
}

TEST_F(PreSnapshotsTest, FileTargets) {
  WriteFile(home.Join("t/file"), "x");
  ::mkdir(home.Join("t/dir").c_str(), 0750);
  // Relative link targets resolve from the folder that holds the link, here t.
  ASSERT_EQ(::symlink("file", home.Join("t/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("dir", home.Join("t/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("gone", home.Join("t/dangling").c_str()), 0);
  struct {
    const char* name;
    bool file;
  } cases[] = {{"file", true},    {"dir", false},     {"to-file", true},
               {"to-dir", false}, {"dangling", true}, {"missing", false}};
  // Links are followed, so to-dir is no file target. A dangling link is one, since something
  // occupies the name, while a missing path is not.
  for (const auto& c : cases) EXPECT_EQ(IsFileTarget(home.Join(std::string("t/") + c.name)), c.file) << c.name;
}

TEST_F(PreSnapshotsTest, HookRuntimeSnapshotter) {
  // The snapshotter adds the ID of each snapshot it takes to this shared list. The skipped call
  // and the one without files add nothing, so the list holds one ID after the first real snapshot
  // and two at the end.
  auto run = std::make_shared<std::vector<std::string>>();
  std::string hook = home.claude() + "/hooks/zv-session.cjs";
  WriteFile(hook, "old runtime");

  auto skipped = NewHookRuntimeSnapshotter(true, "demo", run, kClaudeHookRuntimeRestoreHint)(
      Bg(), {hook});
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->ID, "");
  EXPECT_EQ(skipped->Recovery, "--no-backup skipped the recovery snapshot of the old copies");

  auto snap = NewHookRuntimeSnapshotter(false, "demo", run, kClaudeHookRuntimeRestoreHint);
  // With no files there is no snapshot and also no recovery text, unlike the skipped case above,
  // which explains itself.
  auto none = snap(Bg(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->ID, "");
  EXPECT_EQ(none->Recovery, "");
  EXPECT_EQ(SnapshotCount(), 0u);

  auto taken = snap(Bg(), {hook});
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  ASSERT_FALSE(taken->ID.empty());
  EXPECT_EQ(*run, std::vector<std::string>{taken->ID});
  // The hook lies under the home's Claude folder, so the advice is the restore command. The
  // project file further down gets the snapshot's data folder to copy from by hand.
  EXPECT_EQ(taken->Recovery, "`zv backups restore " + taken->ID + "` puts them back, " +
                                 kClaudeHookRuntimeRestoreHint);
  auto list = backups::List(Bg());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, "pre-kit-init hook runtime snapshot: demo");

  std::string outside = home.Join("project/.codex/hooks/run.sh");
  WriteFile(outside, "old");
  auto out = snap(Bg(), {outside});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto data = backups::SnapshotDataDir(out->ID);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(out->Recovery, "copy them back from " + *data + " to restore them, " +
                               kClaudeHookRuntimeRestoreHint);
  EXPECT_EQ(run->size(), 2u);
}

// A fresh reset's snapshot is verified, taken once more when that fails,
// and kept flagged unverified only when the second one fails too; a first
// copy that failed is not reported.
TEST_F(PreSnapshotsTest, AFreshSnapshotIsRetakenOnceWhenItsVerificationFails) {
  const std::string dir = home.claude() + "/agents";
  WriteFile(dir + "/a.md", "a");
  struct Case {
    const char* fault;  // empty: none
    size_t stored;      // snapshots in the store afterwards
    bool verified;
  } cases[] = {
      {"", 1, true},
      {"installtxn.fresh-snapshot.verify=fail:1", 2, true},
      {"installtxn.fresh-snapshot.verify=fail", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Snapshots of earlier rows stay in the store, so each row is judged by the difference.
    const size_t before = SnapshotCount();
    std::pair<std::vector<FreshSnapshotTaken>, Error> taken;
    {
      // The fault covers only this block. With fail:1 the first verification fails and the retake
      // passes; with plain fail both do.
      zv::testing::ScopedFault fault(c.fault);
      // Both arguments name one folder, with and without a slash, and must yield a single
      // snapshot.
      taken = TakeFreshSnapshots(Bg(), "demo", {dir, dir + "/"}, {});
    }
    auto& [kept, err] = taken;
    EXPECT_EQ(SnapshotCount() - before, c.stored);
    ASSERT_EQ(kept.size(), 1u);
    // The comparison with index 0 relies on List putting the newest snapshot first.
    auto list = backups::List(Bg());
    ASSERT_TRUE(list.ok());
    // The kept one is the last taken.
    EXPECT_EQ(kept[0].id, std::string((*list)[0].ID));
    EXPECT_EQ(kept[0].dir, dir);
    EXPECT_EQ(kept[0].record.Unverified, !c.verified);
    if (c.verified) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // The error arrives together with the kept record, so a caller has to look at both halves of
    // the pair.
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrFreshSnapshotVerification()));
    EXPECT_NE(err.Message().find(" twice: " + kept[0].id + "; nothing was reset"), std::string::npos)
        << err.Message();
  }
}

}  // namespace
}  // namespace zv::installtxn
