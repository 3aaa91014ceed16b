// The refresh of a project's tracked kits/ tree: what is written, skipped,
// pruned and kept; the refusals before any write; the snapshot; and a
// failure midway that puts every file and the manifest back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/updatecmd/project.h"
#include "platform/fsutil/atomic.h"
#include "project_fixture.h"
#include "support/dirlist.h"
#include "state/backups/store.h"
#include "state/backups/verify.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Runs kitupdate::RunUpdate on projects whose files were first recorded with Tracked and then
// edited, deleted or replaced by links, and compares the result, the disk and the manifest with
// what was there before. Failures are injected through FileRefreshHooksSlot, whose callbacks run
// just before a single write or removal. The fixtures do not save that slot, so each test that
// sets it clears it right after the run. The last tests call the path, diff and snapshot root
// helpers directly.
class ProjectRefresh : public ProjectTest {};


TEST_F(ProjectRefresh, WritesCleanSkipsEditedRewritesMissingAndPrunesStale) {
  Tracked("kits/a/clean.md", "old clean\n");
  Tracked("kits/a/edited.md", "old edited\n");
  Tracked("kits/a/gone.md", "old gone\n");
  Tracked("kits/a/skills/x/stale.md", "stale\n");
  Tracked("kits/a/stale-edited.md", "stale edited\n");
  Tracked("kits/a/same.md", "same\n");
  Tracked("kits/b/other.md", "kit b\n");
  WriteFile(abs("kits/a/edited.md"), "my edit\n");
  WriteFile(abs("kits/a/stale-edited.md"), "my stale edit\n");
  // The file is gone from disk but keeps its manifest entry, so it is written again and counted as
  // updated, not as new.
  ASSERT_EQ(::unlink(abs("kits/a/gone.md").c_str()), 0);

  kitupdate::IncomingTree in{{"kits/a/clean.md", "new clean\n"},
                  {"kits/a/edited.md", "new edited\n"},
                  {"kits/a/gone.md", "new gone\n"},
                  {"kits/a/same.md", "same\n"},
                  {"kits/a/fresh/new.md", "brand new\n"}};
  auto r = kitupdate::RunUpdate(ctx_, Opts(in));
  ASSERT_TRUE(r.ok()) << r.error().Message();

  EXPECT_EQ(ReadFile(abs("kits/a/clean.md")), "new clean\n");
  // The replaced file keeps the mode 0640 it was tracked with.
  EXPECT_EQ(ModeOf("kits/a/clean.md"), 0640u);
  EXPECT_EQ(ReadFile(abs("kits/a/gone.md")), "new gone\n");
  EXPECT_EQ(ReadFile(abs("kits/a/fresh/new.md")), "brand new\n");
  EXPECT_EQ(ModeOf("kits/a/fresh"), 0750u);
  EXPECT_EQ(ReadFile(abs("kits/a/edited.md")), "my edit\n");
  // same.md is not listed here: a file that already has the incoming bytes is neither skipped nor
  // updated.
  EXPECT_EQ(r->Skipped, std::vector<std::string>{"kits/a/edited.md"});
  EXPECT_EQ(r->FilesUpdated, 2);  // clean and missing
  EXPECT_EQ(r->FilesNew, 1);
  EXPECT_EQ(r->FilesSkipped, 1);

  // The stale file and its emptied folders go, never the kit's own folder;
  // the edited stale file stays; kit b, which nothing brought in, is untouched.
  EXPECT_FALSE(Exists("kits/a/skills/x/stale.md"));
  EXPECT_FALSE(Exists("kits/a/skills"));
  EXPECT_TRUE(Exists("kits/a"));
  EXPECT_EQ(r->Pruned, std::vector<std::string>{"kits/a/skills/x/stale.md"});
  EXPECT_EQ(r->StalePreserved, std::vector<std::string>{"kits/a/stale-edited.md"});
  EXPECT_EQ(ReadFile(abs("kits/a/stale-edited.md")), "my stale edit\n");
  EXPECT_TRUE(Exists("kits/b/other.md"));

  const std::vector<std::string> tracked = ManifestPaths();
  // The new file has gained an entry and the pruned one has lost its own. The edited stale file
  // stays tracked, so a later refresh still recognises it as stale.
  EXPECT_EQ(tracked, (std::vector<std::string>{"kits/a/clean.md", "kits/a/edited.md",
                                               "kits/a/fresh/new.md", "kits/a/gone.md",
                                               "kits/a/same.md", "kits/a/stale-edited.md",
                                               "kits/b/other.md"}));
  // The changed-files snapshot of the kits folder, restorable in place.
  EXPECT_FALSE(r->SnapshotID.empty());
  // The changes all lie in kits/a, yet the root is the kits folder and not the single kit.
  EXPECT_EQ(r->SnapshotRoot, abs("kits"));
  EXPECT_EQ(r->SnapshotRestoreInScope, std::optional<bool>(true));
  EXPECT_NE(r->SnapshotRestoreCommand.find(r->SnapshotID), std::string::npos);
  EXPECT_TRUE(r->ProjectConfigCreated);

  // A second run finds nothing to do.
  auto again = kitupdate::RunUpdate(ctx_, Opts(in));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // FilesSkipped is left out of the sum because edited.md still differs and is skipped again on
  // every such run.
  EXPECT_EQ(again->FilesUpdated + again->FilesNew + again->FilesPruned, 0);
  EXPECT_TRUE(again->SnapshotID.empty());
}

TEST_F(ProjectRefresh, APreviewCountsTheSameAndWritesNothing) {
  Tracked("kits/a/clean.md", "old\n");
  Tracked("kits/a/stale.md", "stale\n");
  const std::string before = ManifestBytes();
  auto o = Opts({{"kits/a/clean.md", "new\n"}, {"kits/a/n.md", "n\n"}});
  o.DryRun = true;
  o.ShowDiff = true;
  auto r = kitupdate::RunUpdate(ctx_, o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->DryRun);
  EXPECT_EQ(r->FilesUpdated, 1);
  EXPECT_EQ(r->FilesNew, 1);
  // Pruned names what a real run would remove; the unchanged manifest bytes below show that the
  // entry is still there.
  EXPECT_EQ(r->Pruned, std::vector<std::string>{"kits/a/stale.md"});
  // Two files would be written but there is one diff, for the file that already exists; n.md adds
  // none.
  ASSERT_EQ(r->Diffs.size(), 1u);
  // Each text ends in a newline and is split into two pieces, "old" and an empty one. That is why
  // the header says 1,2 and a bare - and + line appear.
  EXPECT_EQ(r->Diffs[0].Unified,
            "--- a/kits/a/clean.md\n+++ b/kits/a/clean.md\n@@ -1,2 +1,2 @@\n-old\n-\n+new\n+\n");
  EXPECT_EQ(ReadFile(abs("kits/a/clean.md")), "old\n");
  EXPECT_FALSE(Exists("kits/a/n.md"));
  EXPECT_FALSE(Exists(".zolvane/config.yaml"));
  EXPECT_EQ(ManifestBytes(), before);
}

TEST_F(ProjectRefresh, RefusalsBeforeAnyWrite) {
  Tracked("kits/a/edited.md", "old\n");
  WriteFile(abs("kits/a/edited.md"), "mine\n");
  Tracked("kits/a/clean.md", "old\n");
  ASSERT_EQ(::mkdir(abs("kits/a/dir.md").c_str(), 0755), 0);
  zv::testing::TempDir outside;
  // The link leads out of the project, so a write to kits/a/linked/f.md would land in the other
  // folder if links in the parent path were followed.
  ASSERT_EQ(::symlink(outside.path().c_str(), abs("kits/a/linked").c_str()), 0);
  const std::string before = ManifestBytes();

  struct Case {
    const char* name;
    kitupdate::IncomingTree in;
    bool force, no_backup;
    std::string want;
  } cases[] = {
      {"directory at a planned path with --force",
       {{"kits/a/clean.md", "new\n"}, {"kits/a/dir.md", "x\n"}}, true, false,
       "update: refusing to overwrite non-regular file kits/a/dir.md"},
      {"write below a linked folder",
       {{"kits/a/clean.md", "new\n"}, {"kits/a/linked/f.md", "x\n"}}, false, false,
       "update: prepare parent for kits/a/linked/f.md: " + abs("kits/a/linked") + " is a symlink"},
      {"--force --no-backup over a modified file",
       {{"kits/a/clean.md", "new\n"}, {"kits/a/edited.md", "x\n"}}, true, true,
       "update: --no-backup cannot overwrite modified file kits/a/edited.md; omit --no-backup or "
       "drop --force"},
      {"a path that cleans outside", {{"kits/../../etc/x", "x\n"}}, false, false,
       "update: classify kits/../../etc/x: invalid path"},
  };
  // In the first three cases clean.md could be written without trouble, so its old bytes show that
  // the whole tree is checked before the first write. In the last, kits/../../etc/x cleans to
  // ../etc/x, one level above the project.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Opts(c.in);
    o.Force = c.force;
    o.NoBackup = c.no_backup;
    auto r = kitupdate::RunUpdate(ctx_, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(CodeOf(r.error()), 1);
    EXPECT_EQ(ReadFile(abs("kits/a/clean.md")), "old\n");
    EXPECT_EQ(ManifestBytes(), before);
  }
  // Only the last part of the path is not followed by lstat, so this looks through the link into
  // the outside folder.
  EXPECT_FALSE(Exists("kits/a/linked/f.md"));
  // The refusals come before the snapshot as well, so no backup record is left behind.
  EXPECT_TRUE(backups::List(ctx_).value_or(std::vector<backups::BackupRecord>{}).empty());
}

TEST_F(ProjectRefresh, NoManifestIsRefused) {
  zv::testing::TempDir bare;
  auto o = Opts({{"kits/a/x.md", "x\n"}});
  // Opts points at the fixture's project, which has a manifest, so the folder has to be replaced.
  o.ProjectDir = bare.path();
  auto r = kitupdate::RunUpdate(ctx_, o);
  ASSERT_FALSE(r.ok());
  // The match is exact: in a folder without installed runtimes the message ends here, with no hint
  // on how installs are refreshed.
  EXPECT_EQ(r.error().Message(), "update: open manifest: ownership: manifest not found");
  EXPECT_TRUE(errors::Is(r.error(), projects::ErrManifestNotFound()));
}

// A failure after the k-th write, in each snapshot mode: every kit file is
// back at its old bytes, the manifest is the old one, and the named
// snapshot verifies.
TEST_F(ProjectRefresh, AFailureMidwayPutsEverythingBack) {
  // fail_at is the zero-based index passed to beforeWrite. A value of 2 lets the calls for 0 and 1
  // pass and fails the third, so two writes have to be undone, while 0 fails before anything was
  // written.
  struct Mode {
    const char* name;
    bool force, backup, no_backup;
    size_t fail_at;
  } modes[] = {{"changed files", false, false, false, 2},
               {"whole root", false, true, false, 1},
               {"no backup", false, false, true, 2},
               {"first write", false, false, false, 0}};
  // The files are recorded once and used by every mode, so each rollback also has to restore the
  // starting state of the next round.
  Tracked("kits/a/one.md", "one\n");
  Tracked("kits/a/two.md", "two\n");
  Tracked("kits/a/three.md", "three\n");
  Tracked("kits/a/sub/stale.md", "stale\n");
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    const std::string before = ManifestBytes();
    kitupdate::FileRefreshHooksSlot().beforeWrite = [&](const std::string&, size_t i) {
      return i == m.fail_at ? Error::New("injected") : Error();
    };
    auto o = Opts({{"kits/a/one.md", "ONE\n"},
                   {"kits/a/three.md", "THREE\n"},
                   {"kits/a/two.md", "TWO\n"},
                   {"kits/a/new/n.md", "N\n"}});
    o.Force = m.force;
    o.Backup = m.backup;
    o.NoBackup = m.no_backup;
    auto r = kitupdate::RunUpdate(ctx_, o);
    // The hook refers to this round's m, and a failed ASSERT leaves the test at once, so it is
    // cleared before the first check.
    kitupdate::FileRefreshHooksSlot().beforeWrite = nullptr;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), 1);
    EXPECT_NE(r.error().Message().find("put back"), std::string::npos) << r.error().Message();
    EXPECT_EQ(ReadFile(abs("kits/a/one.md")), "one\n");
    EXPECT_EQ(ReadFile(abs("kits/a/two.md")), "two\n");
    EXPECT_EQ(ReadFile(abs("kits/a/three.md")), "three\n");
    EXPECT_EQ(ReadFile(abs("kits/a/sub/stale.md")), "stale\n");
    EXPECT_FALSE(Exists("kits/a/new/n.md"));
    // The folder made for n.md has to go too, not just the file.
    EXPECT_FALSE(Exists("kits/a/new"));
    // The files staged beside their destinations and not renamed are gone.
    EXPECT_EQ(zv::testing::ListNames(abs("kits/a")),
              (std::vector<std::string>{"one.md", "sub", "three.md", "two.md"}));
    EXPECT_EQ(ManifestBytes(), before);
    if (!m.no_backup) {
      const std::string msg = r.error().Message();
      const size_t at = msg.find("(snapshot ");
      ASSERT_NE(at, std::string::npos) << msg;
      // The opening "(snapshot " is 10 characters long, so the id starts at at + 10 and runs up to
      // the closing bracket. In "(snapshot ab)" at is 0 and the bracket is at 12, which leaves 12
      // - 0 - 10 = 2 characters, "ab".
      const std::string id = msg.substr(at + 10, msg.find(')', at) - at - 10);
      backups::VerifyResult v = backups::Verify(ctx_, id);
      EXPECT_FALSE(v.err) << v.err.Message();
      // The same id is verified once more through the zv program, started with the test's private
      // home so that it looks in the same store.
      zv::testing::RunResult run = zv::testing::RunZv(home_.home(), {"backups", "verify", id});
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    }
  }
}

// A link put at a planned path after the files were staged is refused at
// the last look before its rename, never followed: its target keeps its
// bytes and the files renamed before it are put back.
TEST_F(ProjectRefresh, ALinkPlantedBeforeARenameIsRefused) {
  Tracked("kits/a/one.md", "one\n");
  Tracked("kits/a/two.md", "two\n");
  zv::testing::TempDir outside;
  const std::string target = outside.Join("target.md");
  WriteFile(target, "outside\n");
  // The swap happens inside the hook because a link already there at the start would meet the
  // earlier checks and never reach the one before the rename.
  kitupdate::FileRefreshHooksSlot().beforeWrite = [&](const std::string& rel, size_t) {
    if (rel == "kits/a/two.md") {
      EXPECT_EQ(::unlink(abs(rel).c_str()), 0);
      EXPECT_EQ(::symlink(target.c_str(), abs(rel).c_str()), 0);
    }
    return Error();
  };
  auto r = kitupdate::RunUpdate(ctx_, Opts({{"kits/a/one.md", "ONE\n"}, {"kits/a/two.md", "TWO\n"}}));
  kitupdate::FileRefreshHooksSlot().beforeWrite = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("update: write kits/a/two.md: refusing to overwrite symlink " +
                                     abs("kits/a/two.md")),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(ReadFile(target), "outside\n");
  EXPECT_EQ(ReadFile(abs("kits/a/one.md")), "one\n");
  for (const std::string& n : zv::testing::ListNames(abs("kits/a")))
    EXPECT_FALSE(fsutil::IsAtomicTempName(n)) << n;
}

TEST_F(ProjectRefresh, AFailedRemovalPutsTheWritesBack) {
  Tracked("kits/a/one.md", "one\n");
  Tracked("kits/a/stale1.md", "s1\n");
  Tracked("kits/a/stale2.md", "s2\n");
  const std::string before = ManifestBytes();
  // Index 1 lets the first removal go through and stops the second, so the rollback has to bring
  // back a removed file as well as the old bytes of one.md.
  kitupdate::FileRefreshHooksSlot().beforeRemove = [](const std::string&, size_t i) {
    return i == 1 ? Error::New("injected") : Error();
  };
  auto r = kitupdate::RunUpdate(ctx_, Opts({{"kits/a/one.md", "ONE\n"}}));
  kitupdate::FileRefreshHooksSlot().beforeRemove = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReadFile(abs("kits/a/one.md")), "one\n");
  EXPECT_EQ(ReadFile(abs("kits/a/stale1.md")), "s1\n");
  EXPECT_EQ(ReadFile(abs("kits/a/stale2.md")), "s2\n");
  EXPECT_EQ(ManifestBytes(), before);
}

TEST_F(ProjectRefresh, UntrackedAndForeignFiles) {
  // A file at a new path is skipped without --force, taken with it.
  WriteFile(abs("kits/a/untracked.md"), "mine\n");
  auto r = kitupdate::RunUpdate(ctx_, Opts({{"kits/a/untracked.md", "theirs\n"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Skipped, std::vector<std::string>{"kits/a/untracked.md"});
  EXPECT_EQ(ReadFile(abs("kits/a/untracked.md")), "mine\n");
  auto o = Opts({{"kits/a/untracked.md", "theirs\n"}});
  o.Force = true;
  r = kitupdate::RunUpdate(ctx_, o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // It counts as new although a file was overwritten, because the manifest had no entry for the
  // path.
  EXPECT_EQ(r->FilesNew, 1);
  EXPECT_EQ(ReadFile(abs("kits/a/untracked.md")), "theirs\n");
  // --force takes the whole-root snapshot.
  EXPECT_FALSE(r->SnapshotID.empty());
  // The snapshot of the whole root comes without a restore command, unlike the changed-files
  // snapshot of a plain run.
  EXPECT_TRUE(r->SnapshotRestoreCommand.empty());
}

TEST_F(ProjectRefresh, PathRulesAndDiffs) {
  // A .. inside the path is resolved and accepted as long as the result stays within the project.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"kits/a//b/./c", "kits/a/b/c"}, {"kits/a/../b/x", "kits/b/x"}}) {
    auto c = kitupdate::NormalizeUpdateRelPath(in);
    ASSERT_TRUE(c.ok()) << in;
    EXPECT_EQ(*c, want);
  }
  // Cleaning comes before the judgement: a/../.. becomes .. and is refused, although it starts
  // inside. A backslash, the project folder itself and an empty path are refused too.
  for (const char* bad : {"..", ".", "/etc/x", "../x", "a\\b", "a/../..", ""})
    EXPECT_FALSE(kitupdate::NormalizeUpdateRelPath(bad).ok()) << bad;
  // Empty text counts as one empty line, so the old side reads 1,1 with a bare - and not 0 lines.
  EXPECT_EQ(kitupdate::BuildUnifiedDiff("f", "", "x"), "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-\n+x\n");
  // An escape sequence in a file cannot reach the terminal.
  EXPECT_EQ(kitupdate::BuildUnifiedDiff("f", "a\x1b[2J", "b"),
            "--- a/f\n+++ b/f\n@@ -1,1 +1,1 @@\n-a\\x1b[2J\n+b\n");
  // Only the recorded side holds a NUL, given by the explicit length 3, and that is enough to
  // replace the diff with a marker.
  Tracked("kits/a/bin", std::string("a\0b", 3));
  auto o = Opts({{"kits/a/bin", "text\n"}});
  o.DryRun = o.ShowDiff = true;
  auto r = kitupdate::RunUpdate(ctx_, o);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Diffs.size(), 1u);
  EXPECT_EQ(r->Diffs[0].Unified, "(binary)\n");
}

TEST_F(ProjectRefresh, SnapshotRootAndPrunedLinks) {
  // The kits folder is the root only when each path lies below it. One path elsewhere, an empty
  // list, or kits itself widens the root to the project.
  EXPECT_EQ(kitupdate::UpdateSnapshotRoot(dir(), {"kits/a/x", "kits/b/y"}), abs("kits"));
  EXPECT_EQ(kitupdate::UpdateSnapshotRoot(dir(), {"kits/a/x", "other"}), dir());
  EXPECT_EQ(kitupdate::UpdateSnapshotRoot(dir(), {}), dir());
  EXPECT_EQ(kitupdate::UpdateSnapshotRoot(dir(), {"kits"}), dir());
  // A stale entry that is now a link stays and is listed.
  Tracked("kits/a/keep.md", "k\n");
  Tracked("kits/a/link.md", "l\n");
  ASSERT_EQ(::unlink(abs("kits/a/link.md").c_str()), 0);
  // The target is relative to the link's own folder, so link.md resolves to the tracked keep.md
  // beside it.
  ASSERT_EQ(::symlink("keep.md", abs("kits/a/link.md").c_str()), 0);
  auto r = kitupdate::RunUpdate(ctx_, Opts({{"kits/a/keep.md", "k\n"}}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The link's target is tracked content, so the entry reads as modified
  // (kept without --force).
  EXPECT_EQ(r->StalePreserved, std::vector<std::string>{"kits/a/link.md"});
  // Force lifts the protection of edited files, but a link in place of a stale file is still kept
  // and listed.
  auto f = Opts({{"kits/a/keep.md", "k\n"}});
  f.Force = true;
  r = kitupdate::RunUpdate(ctx_, f);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StalePreserved, std::vector<std::string>{"kits/a/link.md"});
  struct stat st;
  EXPECT_EQ(::lstat(abs("kits/a/link.md").c_str(), &st), 0);
}

}  // namespace
}  // namespace zv::updatecmd
