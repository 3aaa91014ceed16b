/*
 * Exercises restoring in two steps: PrepareRestore works out a list of effects without touching
 * the disk, and RestorePrepared carries out that list only if the world still matches it. The
 * tests take a snapshot, change the folder, prepare a plan, sometimes interfere, then run it and
 * compare both the error text and the files left behind. RestoreBundle, which does the job in one
 * call, is held to the same plugin, lock and scope rules. Each test needs its Home before any
 * library call, since the snapshots and the lock live there.
 */
#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "base/strutil/strutil.h"
#include "state/backups/anchored.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// Turns a plan into short strings in plan order, so comparing them checks the order as well.
// Effects without a relative path, such as whole-folder removals and the absent files of a bundle,
// show the absolute path instead.
std::vector<std::string> Rows(const PreparedRestore& plan) {
  std::vector<std::string> out;
  for (const PreparedRestoreEffect& e : plan.Effects())
    out.push_back(e.Action + " " + (e.RelPath.empty() ? e.Path : e.RelPath));
  return out;
}

// The two JSON files are the markers that together make a folder removable as a plugin. The skill
// file is written in either case, so a folder with one marker or none still has content to lose.
void PluginDir(const std::string& dir, bool manifest, bool plugin_json) {
  if (manifest) WriteFile(dir + "/.zolvane/install-manifest.json", "{}");
  if (plugin_json) WriteFile(dir + "/.claude-plugin/plugin.json", "{}");
  WriteFile(dir + "/skills/s/SKILL.md", "# s");
}

TEST(BackupsPreparedRestore, PlansEveryEffectAndChangesNothing) {
  Home home;
  const std::string c = home.claude();
  WriteFile(c + "/same.txt", "same");
  WriteFile(c + "/edited.txt", "original");
  WriteFile(c + "/deleted.txt", "gone later");
  PluginDir(c + "/plugins/zv-old", true, true);
  auto id = SnapshotDir(Bg(), c, {.Excludes = {c + "/plugins/cache"}});
  ASSERT_TRUE(id.ok());
  WriteFile(c + "/edited.txt", "edited");
  ::unlink((c + "/deleted.txt").c_str());
  PluginDir(c + "/plugins/zv-new", true, true);           // ours, after the snapshot
  PluginDir(c + "/plugins/user-plugin", false, true);     // one marker only
  PluginDir(c + "/plugins/cache/zv-cached", true, true);  // inside an exclude
  WriteFile(c + "/plugins/zv-old/added.txt", "added");    // captured folder: never a candidate
  // Taken after the edits and before planning, so the later comparison proves that PrepareRestore
  // itself wrote nothing.
  auto before = Tree(home.path());

  auto plan = PrepareRestore(Bg(), *id, {});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // File rows come sorted by path and the folder removal follows them. user-plugin, the cached
  // plugin and added.txt get no row at all, which is why they survive the run below.
  EXPECT_EQ(Rows(*plan), (std::vector<std::string>{
                             "restore root/deleted.txt", "restore root/edited.txt",
                             "keep root/plugins/zv-old/.claude-plugin/plugin.json",
                             "keep root/plugins/zv-old/.zolvane/install-manifest.json",
                             "keep root/plugins/zv-old/skills/s/SKILL.md", "keep root/same.txt",
                             "remove-tree " + c + "/plugins/zv-new"}));
  // The absolute destination is filled in even where a relative path exists; deleted.txt is gone
  // at this point, so a row may name a file that has to be created.
  EXPECT_EQ(plan->Effects()[0].Path, c + "/deleted.txt");
  EXPECT_EQ(Tree(home.path()), before);

  ASSERT_FALSE(RestorePrepared(Bg(), &*plan));
  EXPECT_EQ(ReadFile(c + "/edited.txt"), "original");
  EXPECT_EQ(ReadFile(c + "/deleted.txt"), "gone later");
  EXPECT_FALSE(Exists(c + "/plugins/zv-new"));
  EXPECT_TRUE(Exists(c + "/plugins/user-plugin/.claude-plugin/plugin.json"));
  EXPECT_TRUE(Exists(c + "/plugins/cache/zv-cached"));
  EXPECT_TRUE(Exists(c + "/plugins/zv-old/added.txt"));
  // Running the same plan again finds the approved folder gone and stops.
  Error again = RestorePrepared(Bg(), &*plan);
  // Only the start of the message is pinned, as the text after the folder name may vary.
  EXPECT_TRUE(strutil::HasPrefix(
      again.Message(), "backups: recursive removal target is not a real directory: zv-new"))
      << again.Message();
  EXPECT_EQ(ReadFile(c + "/edited.txt"), "original");
}

TEST(BackupsPreparedRestore, ChangesAfterApprovalStopItBeforeAnyWrite) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture and get the home and the snapshot
    // folder as arguments.
    void (*change)(const Home& home, const std::string& snapshot_dir);
  } cases[] = {
      {"destination edited",
       [](const Home& h, const std::string&) { WriteFile(h.claude() + "/b.txt", "user edit"); }},
      {"destination created",
       [](const Home& h, const std::string&) { WriteFile(h.claude() + "/new.txt", "x"); }},
      {"manifest label edited",
       [](const Home&, const std::string& dir) {
         // The label affects no restored file, yet editing it must still stop the run: the plan is
         // tied to the manifest as it was read, not just to the destinations.
         EditManifest(
             dir, [](BackupRecord& r) { r.Label = "relabelled"; }, false);
       }},
      {"approved plugin folder changed",
       [](const Home& h, const std::string&) {
         // The folder is due to be removed anyway, but its content is no longer what was approved,
         // so removing it would destroy an unseen change.
         WriteFile(h.claude() + "/plugins/zv-new/skills/s/SKILL.md", "# changed");
       }},
  };
  for (const Case& c : cases) {
    Home home;
    WriteFile(home.claude() + "/a.txt", "a");
    WriteFile(home.claude() + "/b.txt", "b");
    // Captured here and deleted after the snapshot, so the plan has a row that expects nothing at
    // this path. The "destination created" case then breaks that expectation.
    WriteFile(home.claude() + "/new.txt", "temporary");
    auto id = SnapshotDir(Bg(), home.claude(), {});
    ASSERT_TRUE(id.ok());
    ::unlink((home.claude() + "/new.txt").c_str());
    // Gives the plan a pending write that none of the cases touches. If the run wrote anything
    // before its check, a.txt would return to "a" and the tree comparison would fail.
    WriteFile(home.claude() + "/a.txt", "a2");
    PluginDir(home.claude() + "/plugins/zv-new", true, true);
    auto plan = PrepareRestore(Bg(), *id, {});
    ASSERT_TRUE(plan.ok()) << c.name;
    c.change(home, home.backups() + "/" + *id);
    // Taken after the interference, so any difference found later comes from RestorePrepared
    // alone.
    auto before = Tree(home.claude());
    Error e = RestorePrepared(Bg(), &*plan);
    EXPECT_TRUE(errors::Is(e, ErrSnapshotCorrupt())) << c.name;
    EXPECT_EQ(e.Message(),
              "backups: snapshot corrupt: prepared restore effects changed before execution")
        << c.name;
    EXPECT_EQ(Tree(home.claude()), before) << c.name;
  }
}

TEST(BackupsPreparedRestore, KeepRowsGetTheRecordedModeBack) {
  Home home;
  WriteMode(home.claude() + "/run.sh", "#!/bin/sh\n", 0755);
  auto id = SnapshotDir(Bg(), home.claude(), {});
  ::chmod((home.claude() + "/run.sh").c_str(), 0600);
  auto plan = PrepareRestore(Bg(), *id, {});
  ASSERT_TRUE(plan.ok());
  // Equal content makes this a keep row although the mode has changed to 0600. Keep therefore does
  // not mean skip: the run still has to set the recorded 0755.
  EXPECT_EQ(Rows(*plan), (std::vector<std::string>{"keep root/run.sh"}));
  ASSERT_FALSE(RestorePrepared(Bg(), &*plan));
  EXPECT_EQ(ModeOf(home.claude() + "/run.sh"), 0755u);
}

TEST(BackupsPreparedRestore, ADirectoryWhereAFileWasStopsAtThatRow) {
  Home home;
  WriteFile(home.claude() + "/a.txt", "a");
  WriteFile(home.claude() + "/b.txt", "b");
  auto id = SnapshotDir(Bg(), home.claude(), {});
  WriteFile(home.claude() + "/a.txt", "edited");
  ::unlink((home.claude() + "/b.txt").c_str());
  // The folder is already there when the plan is made, so nothing changes between plan and run.
  // Planning accepts it as a restore row, and the refusal comes only when the run reaches that
  // row.
  ASSERT_EQ(::mkdir((home.claude() + "/b.txt").c_str(), 0700), 0);
  auto plan = PrepareRestore(Bg(), *id, {});
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(Rows(*plan), (std::vector<std::string>{"restore root/a.txt", "restore root/b.txt"}));
  Error e = RestorePrepared(Bg(), &*plan);
  EXPECT_EQ(e.Message(),
            "backups: snapshot corrupt: approved destination changed before mutation: " +
                home.claude() + "/b.txt");
  // Rows are applied in order and are not rolled back, so a failure at the second row leaves the
  // first one restored.
  EXPECT_EQ(ReadFile(home.claude() + "/a.txt"), "a");  // the row before it is done
}

// The hook is a bare function and cannot capture, so the path to edit reaches it through this
// global. Empty means there is nothing to do.
std::string g_concurrent_edit;

Error EditDuringWrite(std::string_view point) {
  // Acts once, when the temporary file has been written but the destination has not yet been
  // replaced. Clearing the path keeps later hits of the same point from writing again.
  if (point == kRestoreTempWrittenPoint && !g_concurrent_edit.empty()) {
    WriteFile(g_concurrent_edit, "concurrent edit");
    g_concurrent_edit.clear();
  }
  // An empty error tells the fault point to carry on, so the restore goes ahead and must notice
  // the edit by itself.
  return {};
}

TEST(BackupsPreparedRestore, AnEditBetweenTheFingerprintAndItsOwnWriteIsKept) {
  Home home;
  WriteFile(home.claude() + "/a.txt", "a");
  auto id = SnapshotDir(Bg(), home.claude(), {});
  WriteFile(home.claude() + "/a.txt", "edited");
  auto plan = PrepareRestore(Bg(), *id, {});
  ASSERT_TRUE(plan.ok());
  // Set only after planning, so the plan records "edited" and the hook's write is a change that
  // the first check of the run cannot have seen.
  g_concurrent_edit = home.claude() + "/a.txt";
  fault::SetHook(&EditDuringWrite);
  Error e = RestorePrepared(Bg(), &*plan);
  // The hook is shared by the whole process; left in place, it would also be called by later
  // tests.
  fault::SetHook(nullptr);
  EXPECT_EQ(e.Message(),
            "backups: snapshot corrupt: approved destination changed before mutation: " +
                home.claude() + "/a.txt");
  // The destination has to be checked again after the temporary is written. With only the check at
  // the start, the rename would replace this text with "a".
  EXPECT_EQ(ReadFile(home.claude() + "/a.txt"), "concurrent edit");
  EXPECT_EQ(Names(home.claude()), (std::vector<std::string>{"a.txt"}));  // no temporary left
}

TEST(BackupsPreparedRestore, AbsentFilesOfABundle) {
  Home home;
  std::string p = home.Join("proj");
  ASSERT_FALSE(fsutil::MkdirAll(p, 0750));
  WriteFile(home.Join("target.txt"), "link target");
  // None of the three files exists yet, so the snapshot records them as absent, and restoring it
  // means deleting whatever has appeared there since.
  auto id = SnapshotBundle(Bg(), {.FileRoots = {p}, .ExactFiles = {p + "/f", p + "/d", p + "/l"}});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The link points outside the bundle root. Removal must delete the link itself and not follow
  // it, which the check of target.txt after the run confirms.
  ASSERT_EQ(::symlink(home.Join("target.txt").c_str(), (p + "/l").c_str()), 0);
  WriteFile(p + "/f", "created");
  // Sound, but outside the folders restored without asking: the refusal
  // says how to authorise it instead of calling the snapshot corrupt.
  Error unasked = PrepareRestore(Bg(), *id, {}).error();
  EXPECT_FALSE(errors::Is(unasked, ErrSnapshotCorrupt()));
  EXPECT_EQ(unasked.Message(), "backups: this snapshot restores into " + p +
                                   ", outside the folders zv restores into without asking; re-run "
                                   "with --allow-root " + p + " to restore it");
  // Naming some allowed root is not enough; the list has to equal the captured roots, here just p.
  EXPECT_EQ(PrepareRestore(Bg(), *id, {home.Join("other")}).error().Message(),
            "backups: allowed roots do not exactly match captured bundle roots");
  auto plan = PrepareRestore(Bg(), *id, {p});
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // d is still absent, so there is nothing to do and it is a keep row, while f and l have appeared
  // and are to be removed. The rows are sorted by path, not in the order f, d, l given at capture.
  EXPECT_EQ(Rows(*plan), (std::vector<std::string>{"keep " + p + "/d", "remove " + p + "/f",
                                                   "remove " + p + "/l"}));
  EXPECT_EQ(plan->BundleRoots(), (std::vector<std::string>{p}));
  ASSERT_FALSE(RestorePrepared(Bg(), &*plan));
  EXPECT_FALSE(Exists(p + "/f"));
  EXPECT_FALSE(Exists(p + "/l"));
  EXPECT_EQ(ReadFile(home.Join("target.txt")), "link target");

  // A folder where an absent file was recorded is planned, then refused.
  ASSERT_EQ(::mkdir((p + "/d").c_str(), 0700), 0);
  auto plan2 = PrepareRestore(Bg(), *id, {p});
  ASSERT_TRUE(plan2.ok());
  // The plan does not tell a folder from a file here; the refusal comes from the run, which would
  // otherwise have to delete a folder the snapshot never described.
  EXPECT_EQ(Rows(*plan2)[0], "remove " + p + "/d");
  EXPECT_EQ(RestorePrepared(Bg(), &*plan2).Message(),
            "backups: refuse to remove directory recorded as absent file: " + p + "/d");
  EXPECT_TRUE(Exists(p + "/d"));
}

TEST(BackupsPreparedRestore, RequiresAPlanAndTheLock) {
  Home home;
  EXPECT_EQ(RestorePrepared(Bg(), nullptr).Message(), "backups: prepared restore is required");
  WriteFile(home.claude() + "/a.txt", "a");
  auto id = SnapshotDir(Bg(), home.claude(), {});
  auto plan = PrepareRestore(Bg(), *id, {});
  ASSERT_TRUE(plan.ok());
  // The plan is made before the lock is taken, so the failures below come from running it. held
  // has to stay in scope until both calls have returned.
  auto held = AcquireNamedLock(kRegistryLockName);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(errors::Is(RestorePrepared(Bg(), &*plan), ErrLockBusy()));
  EXPECT_TRUE(errors::Is(RestoreBundle(Bg(), *id, {}), ErrLockBusy()));
}

TEST(BackupsPreparedRestore, RefusesDestinationsOutsideTheScope) {
  Home home;
  WriteFile(home.Join("proj/a.txt"), "a");
  // Capturing a folder outside the usual ones succeeds; the limit applies to restoring. Unlike the
  // bundle above, this refusal counts as a corrupt snapshot and offers no --allow-root hint.
  auto id = SnapshotDir(Bg(), home.Join("proj"), {});
  ASSERT_TRUE(id.ok());
  Error e = PrepareRestore(Bg(), *id, {}).error();
  EXPECT_TRUE(errors::Is(e, ErrSnapshotCorrupt()));
  EXPECT_EQ(e.Message(), "backups: snapshot corrupt: src_abs outside snapshot scope: " +
                             home.Join("proj/a.txt"));
  // The one-step restore gives the same reason but puts the refused row in front of it.
  EXPECT_EQ(RestoreBundle(Bg(), *id, {}).Message(),
            "backups: refuse restore for root/a.txt: backups: snapshot corrupt: src_abs outside "
            "snapshot scope: " +
                home.Join("proj/a.txt"));
}

TEST(BackupsRestore, PlainRestoreRemovesOnlyMarkedPluginFoldersAppearedSince) {
  Home home;
  const std::string c = home.claude();
  PluginDir(c + "/plugins/zv-old", true, true);
  WriteFile(c + "/settings.json", "{}");
  auto id = SnapshotDir(Bg(), c, {.Excludes = {c + "/plugins/cache"}});
  PluginDir(c + "/plugins/zv-new", true, true);
  PluginDir(c + "/plugins/half", false, true);
  PluginDir(c + "/plugins/cache/zv-cached", true, true);
  // No plan is approved here, so the rules must hold inside the call itself: zv-new has both
  // markers and goes, half has one, cache is excluded and zv-old was captured, so those three
  // stay.
  ASSERT_FALSE(RestoreBundle(Bg(), *id, {}));
  EXPECT_FALSE(Exists(c + "/plugins/zv-new"));
  EXPECT_TRUE(Exists(c + "/plugins/half"));
  EXPECT_TRUE(Exists(c + "/plugins/cache/zv-cached"));
  EXPECT_TRUE(Exists(c + "/plugins/zv-old/skills/s/SKILL.md"));
}

TEST(BackupsRestore, DataFoldersOfASnapshot) {
  Home home;
  WriteFile(home.claude() + "/a/b.txt", "b");
  auto id = SnapshotDir(Bg(), home.claude(), {});
  std::string data = home.backups() + "/" + *id + "/data";
  EXPECT_EQ(*SnapshotDataDir(*id), data);
  EXPECT_EQ(*SnapshotRootDataDir(*id, home.claude()), data + "/root");
  // A folder the snapshot does not cover is not an error; the answer falls back to the data folder
  // as a whole, so a caller cannot use it to test whether a folder was captured.
  EXPECT_EQ(*SnapshotRootDataDir(*id, home.Join("elsewhere")), data);
  EXPECT_TRUE(errors::Is(SnapshotDataDir("x").error(), ErrInvalidBackupID()));
}

}  // namespace
}  // namespace zv::backups
