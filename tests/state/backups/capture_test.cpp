/*
 * Takes snapshots of real temporary folders and checks what is copied, how the manifest describes
 * it and what a failure leaves behind. SnapshotDir captures one tree, Snapshot the default scope,
 * and SnapshotBundle a set of roots and exact files; the results are read back with ReadManifest,
 * checked with Verify and, in two tests, restored. Fault hooks change files in the middle of a
 * capture to reach its consistency checks. Those hooks and the callbacks they run are
 * process-wide, so a test sets them just before the capture and clears them right after.
 */
#include "state/backups/capture.h"

#include <stdio.h>

#include <climits>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "state/backups/restore.h"
#include "state/backups/verify.h"
#include "platform/fsutil/file.h"
#include "support/backups_fixture.h"
#include "support/filelook.h"
#include "support/nothreads.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// A Claude home with nested folders, modes, a link to a file and one to a
// folder, tool caches and a file that must never be copied.
void Populate(const Home& home) {
  // Four regular files with four different modes are what a capture should take from here. The
  // files below node_modules, .git and .zolvane and the two links should be left out.
  const std::string c = home.claude();
  WriteMode(c + "/settings.json", "{\"a\":1}\n", 0600);
  WriteMode(c + "/agents/reviewer.md", "# reviewer\n", 0644);
  WriteMode(c + "/hooks/deep/run.sh", "#!/bin/sh\necho hi\n", 0755);
  WriteMode(c + "/hooks/deep/empty", "", 0640);
  WriteFile(c + "/node_modules/pkg/index.js", "x");
  WriteFile(c + "/sub/.git/HEAD", "ref");
  WriteFile(c + "/.zolvane/.zv-home.lock", "");
  // The link targets are relative, so they resolve inside this folder wherever the temporary home
  // lies.
  ASSERT_EQ(::symlink("settings.json", (c + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink("agents", (c + "/link-to-dir").c_str()), 0);
}

TEST(BackupsSnapshotDir, CapturesTreeWithModesAndSkipsLinksCachesAndControlFiles) {
  Home home;
  Populate(home);
  auto id = SnapshotDir(Bg(), home.claude(), {.Label = "before install"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // An empty id would mean that there was nothing to capture, which is not an error.
  ASSERT_FALSE(id->empty());
  std::string dir = home.backups() + "/" + *id;
  auto rec = ReadManifest(dir);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Label, "before install");
  EXPECT_EQ(rec->ZolvaneHome, home.zolvane());
  std::vector<std::string> rels;
  for (const FileEntry& f : rec->Files) rels.push_back(f.RelPath);
  EXPECT_EQ(rels, (std::vector<std::string>{"root/agents/reviewer.md", "root/hooks/deep/empty",
                                            "root/hooks/deep/run.sh", "root/settings.json"}));
  for (const FileEntry& f : rec->Files) {
    // Cuts off "root/", the five characters under which the tree is stored.
    std::string src = home.claude() + "/" + f.RelPath.substr(5);
    EXPECT_EQ(f.SrcAbs, src);
    EXPECT_EQ(f.Mode, ModeOf(src));
    EXPECT_EQ(f.Size, static_cast<int64_t>(ReadFile(src).size()));
    EXPECT_EQ(f.SHA256, Sha256Hex(ReadFile(src)));
    EXPECT_EQ(ReadFile(dir + "/data/" + f.RelPath), ReadFile(src));
    // Copies are kept private whatever the source allows; the real mode lives in the manifest. For
    // run.sh the manifest says 0755 while the copy has 0600.
    EXPECT_EQ(ModeOf(dir + "/data/" + f.RelPath), 0600u);
  }
  EXPECT_EQ(ModeOf(dir + "/manifest.json"), 0600u);
  // Returns an Error, which is false when nothing is wrong.
  EXPECT_FALSE(VerifyManifestMetadata(*rec));
  VerifyResult v = Verify(Bg(), *id);
  EXPECT_EQ(v.status, Status::OK) << v.err.Message();
  // Nothing left behind but the snapshot and the lock file.
  EXPECT_EQ(Names(home.backups()), (std::vector<std::string>{".lock", ".prune.lock", *id}));
}

TEST(BackupsSnapshotDir, RestoreWritesBackBytesAndModesExactly) {
  Home home;
  Populate(home);
  // Taken before the damage, as the reference for the comparison after the restore.
  auto before = Tree(home.claude());
  auto id = SnapshotDir(Bg(), home.claude(), {});
  ASSERT_TRUE(id.ok());
  // Damage the tree: edit, change a mode, delete, and add a stray file.
  WriteFile(home.claude() + "/settings.json", "{\"edited\":true}");
  ::chmod((home.claude() + "/agents/reviewer.md").c_str(), 0600);
  ::unlink((home.claude() + "/hooks/deep/run.sh").c_str());
  ::unlink((home.claude() + "/hooks/deep/empty").c_str());
  ::rmdir((home.claude() + "/hooks/deep").c_str());
  WriteFile(home.claude() + "/new.txt", "user file");
  // A folder snapshot is restored with an empty root list; a bundle with roots must be given
  // exactly those roots, as a later test shows.
  ASSERT_FALSE(RestoreBundle(Bg(), *id, {}));
  auto after = Tree(home.claude());
  EXPECT_EQ(after.count("new.txt"), 1u);  // not in the snapshot, left alone
  after.erase("new.txt");
  EXPECT_EQ(after, before);
  EXPECT_EQ(ModeOf(home.claude() + "/agents/reviewer.md"), 0644u);
  EXPECT_EQ(ModeOf(home.claude() + "/hooks/deep/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(home.claude() + "/hooks/deep/empty"), 0640u);
  // A folder the restore had to make again: 0750 as the process mask allows.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask can be read only by setting it, hence the two calls. With a mask of 022 the folder
  // stays 0750, with 077 it becomes 0700.
  EXPECT_EQ(ModeOf(home.claude() + "/hooks/deep"), 0750u & ~mask);
}

TEST(BackupsSnapshotDir, NothingToTakeCreatesNothing) {
  Home home;
  // A missing root gives success with an empty id, so callers have to test both the result and the
  // id.
  auto missing = SnapshotDir(Bg(), home.Join("nope"), {});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  ASSERT_FALSE(fsutil::MkdirAll(home.Join("empty"), 0750));
  EXPECT_TRUE(SnapshotDir(Bg(), home.Join("empty"), {})->empty());
  // The only file lies under the exclude, so the tree counts as empty.
  WriteFile(home.Join("excl/skip/a"), "a");
  EXPECT_TRUE(
      SnapshotDir(Bg(), home.Join("excl"), {.Excludes = {home.Join("excl/skip")}})->empty());
  // The skip for cache folders applies to the root itself as well, not just to folders found below
  // it.
  WriteFile(home.Join("node_modules/a"), "a");
  EXPECT_TRUE(SnapshotDir(Bg(), home.Join("node_modules"), {})->empty());
  // Not even the two lock files that a committed snapshot leaves are there.
  EXPECT_TRUE(Names(home.backups()).empty());
}

TEST(BackupsSnapshotDir, AllowEmptyCommitsAndKeepsExcludesOfAMissingRoot) {
  Home home;
  // This folder is never created; the capture must still succeed because AllowEmpty is set.
  std::string root = home.Join("proj");
  auto id =
      SnapshotDir(Bg(), root, {.AllowEmpty = true, .Excludes = {root + "/projects", "/other"}});
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(id->empty());
  auto rec = ReadManifest(home.backups() + "/" + *id);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->Files.empty());
  EXPECT_FALSE(rec->FilesPresent);
  // Excludes are stored relative to the root, and "/other", which lies outside it, is dropped.
  EXPECT_EQ(rec->ExcludeRel, (std::vector<std::string>{"projects"}));
  // With no files the manifest holds null and not an empty list, and FilesPresent reads back as
  // false.
  EXPECT_NE(ReadFile(home.backups() + "/" + *id + "/manifest.json").find("\"files\": null"),
            std::string::npos);
}

TEST(BackupsSnapshotDir, LiveSQLiteFileFailsTheCaptureUnlessExcluded) {
  Home home;
  WriteFile(home.Join("p/a.txt"), "a");
  // A write-ahead log belongs to a database that may be in use, and copying such files one by one
  // can give a copy that does not fit together. One such file fails the whole capture, a.txt
  // included.
  WriteFile(home.Join("p/cache/cache.db-wal"), "wal");
  auto id = SnapshotDir(Bg(), home.Join("p"), {});
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(errors::Is(id.error(), ErrLiveSQLiteCopy()));
  EXPECT_EQ(Names(home.backups()), (std::vector<std::string>{}));
  // Excluding the folder is the way to capture the rest.
  auto ok = SnapshotDir(Bg(), home.Join("p"), {.Excludes = {home.Join("p/cache")}});
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->empty());
}

TEST(BackupsSnapshotDir, RefusesANonDirectoryRoot) {
  Home home;
  WriteFile(home.Join("file"), "x");
  Error e = SnapshotDir(Bg(), home.Join("file"), {}).error();
  EXPECT_EQ(e.Message(), "backups: " + home.Join("file") + " is not a directory");
}

// Enough files that several are copied at once: every one is taken, in walk
// order, each entry describing its own copy.
TEST(BackupsSnapshotDir, ManyFilesAreAllTakenInWalkOrder) {
  Home home;
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) {
    // Spreads the files over seven folders. Counting from 1000 keeps the names equally long, so
    // text order matches number order within a folder.
    std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(1000 + i);
    // Length and content differ for every i, so an entry that describes some other file's copy
    // shows up as a wrong digest.
    WriteFile(home.Join("p/" + rel),
              std::string(static_cast<size_t>(i * 37), 'a' + i % 26) + std::to_string(i));
    want.push_back("root/" + rel);
  }
  // The walk visits folders and names in sorted order, which for these names is the same as
  // sorting the whole paths.
  std::sort(want.begin(), want.end());
  auto id = SnapshotDir(Bg(), home.Join("p"), {});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  std::string dir = home.backups() + "/" + *id;
  auto rec = ReadManifest(dir);
  ASSERT_TRUE(rec.ok());
  std::vector<std::string> rels;
  for (const FileEntry& f : rec->Files) {
    rels.push_back(f.RelPath);
    std::string src = home.Join("p/" + f.RelPath.substr(5));
    EXPECT_EQ(f.SrcAbs, src);
    EXPECT_EQ(f.SHA256, Sha256Hex(ReadFile(src))) << f.RelPath;
    EXPECT_EQ(ReadFile(dir + "/data/" + f.RelPath), ReadFile(src)) << f.RelPath;
  }
  EXPECT_EQ(rels, want);
  EXPECT_EQ(Verify(Bg(), *id).status, Status::OK);
}

// Under a thread limit the capture copies on the caller's thread alone
// and still takes every file, instead of ending the process.
TEST(BackupsSnapshotDir, TakesEveryFileWhenNoThreadCanStart) {
  // A child of its own: one forked from this process would hold the
  // thread pool's helpers that earlier tests left parked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child runs the test program again and enters this test from its
  // top, so it builds its own home and files before it reaches the block below.
  Home home;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 120; ++i) {
    std::string rel = "d" + std::to_string(i % 5) + "/f" + std::to_string(100 + i);
    files.emplace_back(rel, std::string(static_cast<size_t>(i * 53), 'k') + std::to_string(i));
    WriteFile(home.Join("p/" + rel), files.back().second);
  }
  // The exit code names the step that failed: 2 the thread limit could not be set, 3 the capture,
  // 4 a copy with wrong bytes, 5 the final check.
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        auto id = SnapshotDir(Bg(), home.Join("p"), {});
        if (!id.ok()) std::_Exit(3);
        const std::string dir = home.backups() + "/" + *id;
        for (const auto& [rel, bytes] : files)
          if (ReadFile(dir + "/data/root/" + rel) != bytes) std::_Exit(4);
        std::_Exit(Verify(Bg(), *id).status == Status::OK ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Makes root/top/<folders>/name so that its path is exactly len long.
std::string LongPathFile(const std::string& root, const std::string& top, const std::string& name,
                         size_t len) {
  // A single name is limited in length, commonly to 255 bytes, so a long path has to be built from
  // many folders.
  std::string dir = root + "/" + top;
  ::mkdir(dir.c_str(), 0750);
  while (dir.size() + 1 + name.size() < len) {
    // The characters still missing. With len 1000, dir 700 long and a name of 150, room is 149; a
    // folder of 148 and its slash fill it exactly.
    size_t room = len - (dir.size() + 1 + name.size());
    // Each folder takes room + 1 (its slash); never leave room for just a slash.
    size_t part = std::min<size_t>(200, room - 1);
    // Happens when room is 202: a folder of 200 would leave 1. Taking 199 leaves 2, which a
    // one-letter folder fills.
    if (room - (part + 1) == 1) --part;
    // A room of 1 cannot be filled; the length check at the end then returns an empty string.
    if (part == 0) break;
    dir += "/" + std::string(part, 'x');
    if (::mkdir(dir.c_str(), 0750) != 0) return "";
  }
  std::string path = dir + "/" + name;
  WriteFile(path, name);
  // The caller must check for the empty string, as a path of another length would not provoke the
  // failure it wants.
  return path.size() == len ? path : "";
}

// Two copies fail; however the work is shared out, the capture reports the
// one a copy in walk order would have met first, and commits nothing.
TEST(BackupsSnapshotDir, TheFirstFailureInWalkOrderIsTheOneReported) {
  Home home;
  const std::string root = home.Join("p");
  ASSERT_FALSE(fsutil::MkdirAll(root, 0750));
  // The copies live in a longer folder than their sources: a source path just
  // short of the limit makes a copy path beyond it, which cannot be opened.
  const size_t longer =
      home.backups().size() + std::string("/.tmp-XXXXXX/data/root").size() - root.size();
  // Makes half the difference at least 2, so the copy path is clearly past the limit while the
  // source stays below it.
  ASSERT_GE(longer, 4u);
  // PATH_MAX counts the closing zero byte, so PATH_MAX - 1 is the longest usable path. If the
  // copies lie 40 deeper, the source is 20 under that limit and its copy 20 over it.
  const size_t src_len = PATH_MAX - 1 - longer / 2;
  WriteFile(root + "/a", "a");
  std::string early = LongPathFile(root, "b", std::string(150, 'e'), src_len);
  ASSERT_FALSE(early.empty());
  // Places 49 files between the two failures, so that they can fall to different threads.
  for (int i = 10; i < 59; ++i) WriteFile(root + "/c" + std::to_string(i), "c");
  std::string late = LongPathFile(root, "d", std::string(150, 'l'), src_len);
  ASSERT_FALSE(late.empty());
  for (int i = 10; i < 24; ++i) WriteFile(root + "/e" + std::to_string(i), "e");
  // Thread timing differs from run to run, so a single pass could be luck.
  for (int run = 0; run < 5; ++run) {
    auto id = SnapshotDir(Bg(), root, {});
    ASSERT_FALSE(id.ok());
    const std::string msg = id.error().Message();
    EXPECT_NE(msg.find(std::string(150, 'e')), std::string::npos) << msg;
    // The later failure may happen first in time, but it must not be the one reported.
    EXPECT_EQ(msg.find(std::string(150, 'l')), std::string::npos) << msg;
    EXPECT_EQ(Names(home.backups()), (std::vector<std::string>{})) << "run " << run;
  }
}

TEST(BackupsSnapshot, DefaultScopeWithNothingStillCommits) {
  Home home;
  // Unlike SnapshotDir without AllowEmpty, the default scope commits a snapshot even when it finds
  // no files.
  auto id = Snapshot(Bg(), "new project");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto rec = ReadManifest(home.backups() + "/" + *id);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->Files.empty());
  EXPECT_FALSE(rec->FilesPresent);
}

TEST(BackupsSnapshot, DefaultScopeNamesItsCopies) {
  Home home;
  WriteFile(home.claude() + "/plugins/zv-kit/plugin.json", "{}");
  WriteFile(home.zolvane() + "/skills/s/SKILL.md", "# s");
  WriteFile(home.zolvane() + "/projects.json", "[]");
  WriteFile(home.zolvane() + "/config.json", "{}");
  // Shows that the default scope is a chosen set of places and not the whole home.
  WriteFile(home.zolvane() + "/other.txt", "not in scope");
  auto id = Snapshot(Bg(), "x");
  ASSERT_TRUE(id.ok());
  auto rec = ReadManifest(home.backups() + "/" + *id);
  std::vector<std::string> rels;
  for (const FileEntry& f : rec->Files) rels.push_back(f.RelPath);
  // The plugin and skill folders are stored under names of their own, so equal relative paths from
  // the two homes cannot collide; single files sit at the top.
  EXPECT_EQ(rels, (std::vector<std::string>{"claude-plugins/zv-kit/plugin.json", "config.json",
                                            "projects.json", "zolvane-skills/s/SKILL.md"}));
}

TEST(BackupsExcludes, CoverageAndRecordedForms) {
  Home home;
  std::string h = home.Join("h");
  WriteFile(h + "/projects/p/x.json", "{}");
  std::vector<std::string> excludes = {h + "/projects", h + "/todos"};
  // Answers which excludes would hide a file that is about to be changed. x.json lies under
  // projects, so that exclude comes back; the path that does not exist adds nothing.
  auto covered = AssertMutationsCovered({h + "/projects/p/x.json", h + "/missing"}, excludes);
  ASSERT_TRUE(covered.ok());
  EXPECT_EQ(*covered, (std::vector<std::string>{h + "/projects"}));
  // Taking those excludes out lets the next capture include the files at risk.
  EXPECT_EQ(DropExcludeRoots(excludes, *covered), (std::vector<std::string>{h + "/todos"}));
  EXPECT_EQ(DropExcludeRoots(excludes, {}), excludes);
  // A capture skips links, so a link about to be changed could not be restored and has to be
  // refused here.
  ASSERT_EQ(::symlink("x.json", (h + "/projects/p/link").c_str()), 0);
  Error e = AssertMutationsCovered({h + "/projects/p/link"}, excludes).error();
  EXPECT_EQ(e.Message(), "backups: mutation path " + h +
                             "/projects/p/link is not a capturable regular file (mode "
                             "Lrwxrwxrwx); snapshot capture would not cover it");
  // Paths outside the root and the root itself have no usable relative form and are dropped.
  EXPECT_EQ(RootRelativeExcludes(h, {h + "/projects", "/other", h}),
            (std::vector<std::string>{"projects"}));
  EXPECT_EQ(AbsoluteExcludes(h, {"a/b"}), (std::vector<std::string>{h + "/a/b"}));
  // Gives the exclude that contains the path. The match respects folder borders, so "projectsx"
  // does not fall under "projects".
  EXPECT_EQ(ExcludingRoot(h + "/projects/p", excludes), h + "/projects");
  EXPECT_EQ(ExcludingRoot(h + "/projectsx", excludes), "");
  EXPECT_EQ(HomeSnapshotExcludes("/c").back(), "/c/plugins/cache");
  EXPECT_EQ(HomeSnapshotExcludes("").size(), 0u);
}

TEST(BackupsBundle, LayoutAbsentFilesAndExactFilesUnderRoots) {
  Home home;
  std::string p = home.Join("proj");
  WriteFile(p + "/.claude/settings.json", "{}");
  WriteFile(p + "/b.txt", "b");
  // Roots are captured as whole trees, while FileRoots only permit the exact files below them.
  // settings.json qualifies both ways and must still be stored once.
  auto id = SnapshotBundle(
      Bg(), {.Roots = {p + "/.claude"},
             .FileRoots = {p},
             .ExactFiles = {p + "/b.txt", p + "/A.txt", p + "/.claude/settings.json"},
             .Label = "pre-install"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto rec = ReadManifest(home.backups() + "/" + *id);
  ASSERT_TRUE(rec.ok());
  // The number in files/ is the position in the sorted list. A.txt is absent but keeps 000001,
  // which is why b.txt has 000002.
  std::vector<std::string> rels;
  for (const FileEntry& f : rec->Files) rels.push_back(f.RelPath + "=" + f.SrcAbs);
  // Exact files sort by key: .claude/settings.json, A.txt, b.txt.
  EXPECT_EQ(rels, (std::vector<std::string>{"files/000000=" + p + "/.claude/settings.json",
                                            "files/000002=" + p + "/b.txt"}));
  EXPECT_EQ(rec->AbsentFiles, (std::vector<std::string>{p + "/A.txt"}));
  // Both kinds of roots are recorded together, and a restore has to name them all.
  EXPECT_EQ(rec->BundleRoots, (std::vector<std::string>{p, p + "/.claude"}));
  EXPECT_EQ(Verify(Bg(), *id).status, Status::OK);

  // The restore puts b.txt back and removes the file created since.
  WriteFile(p + "/b.txt", "changed");
  // Recorded as absent at capture time, so the restore deletes it again.
  WriteFile(p + "/A.txt", "created by the failed command");
  EXPECT_TRUE(RestoreBundle(Bg(), *id, {}).Message().find("allowed roots do not exactly match") !=
              std::string::npos);
  // The same set is accepted in another order and with a duplicate.
  ASSERT_FALSE(RestoreBundle(Bg(), *id, {p + "/.claude", p, p}));
  EXPECT_EQ(ReadFile(p + "/b.txt"), "b");
  EXPECT_FALSE(Exists(p + "/A.txt"));
}

// Run once when a bundle has copied a root's file, before it reads it again.
std::function<void()> g_after_copy;
Error RunAfterCopy(std::string_view point) {
  // The callback is emptied before it runs, so it fires for the first copied file and not for the
  // later ones. Returning no error lets the capture go on and find the change by itself.
  if (point == kCaptureRootFileCopiedPoint && g_after_copy) std::exchange(g_after_copy, nullptr)();
  return {};
}

// A root's file is read again once it is copied, its name must still lead
// to it, and the root must still stand where it was found: a change in
// between (the first file is changed right after its copy) fails the
// capture, which then commits nothing.
TEST(BackupsBundle, AChangeWhileARootIsCopiedFailsTheCapture) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::string error;  // with <root> for the root's path
  };
  const std::vector<Case> cases = {
      {"rewritten with its size and mtime kept",
       [](const std::string& root) {
         // Same length and same time, so size and mtime give nothing away; only reading the bytes
         // again does.
         zv::testing::RewriteKeepingSizeAndMtime(root + "/a.txt", "ALPHA\n");
       },
       "backups: rooted bundle file mutated during capture: a.txt"},
      {"replaced by another file",
       [](const std::string& root) {
         // The bytes are the same but the name now leads to another file, which a comparison of
         // contents alone would miss.
         WriteFile(root + "/a.new", "alpha\n");
         ASSERT_EQ(::rename((root + "/a.new").c_str(), (root + "/a.txt").c_str()), 0);
       },
       "backups: rooted bundle file changed during capture: a.txt"},
      {"root moved aside and another put in its place",
       [](const std::string& root) {
         // The new folder holds the same names and bytes, so what fails is the check that the path
         // still leads to the folder opened at the start.
         ASSERT_EQ(::rename(root.c_str(), (root + ".old").c_str()), 0);
         WriteFile(root + "/a.txt", "alpha\n");
         WriteFile(root + "/sub/b.txt", "beta\n");
       },
       "backups: exact restore parent changed: <root>"},
  };
  for (const Case& c : cases) {
    Home home;
    const std::string root = home.Join("kit");
    WriteFile(root + "/a.txt", "alpha\n");
    WriteFile(root + "/sub/b.txt", "beta\n");
    // Refers to c and root, which outlive the capture; the callback is cleared before the loop
    // moves on.
    g_after_copy = [&] { c.change(root); };
    fault::SetHook(&RunAfterCopy);
    auto id = SnapshotBundle(Bg(), {.Roots = {root}, .Label = "t"});
    fault::SetHook(nullptr);
    g_after_copy = nullptr;
    ASSERT_FALSE(id.ok()) << c.name;
    std::string want = c.error;
    // The temporary path is known only at run time, so the table holds a placeholder.
    if (auto at = want.find("<root>"); at != std::string::npos) want.replace(at, 6, root);
    EXPECT_EQ(id.error().Message(), want) << c.name;
    EXPECT_EQ(Names(home.backups()), (std::vector<std::string>{})) << c.name;
  }
}

// Run once when a bundle has copied an exact file, before the copy is checked.
std::function<void()> g_after_exact_copy;
Error RunAfterExactCopy(std::string_view point) {
  // Works as RunAfterCopy does, but at the point for exact files; with the list sorted, the first
  // one copied is a.txt.
  if (point == kCaptureExactFileCopiedPoint && g_after_exact_copy)
    std::exchange(g_after_exact_copy, nullptr)();
  return {};
}

// Exact files are captured through their folder's handle, folder after
// folder; one the caller knows by a digest must hold it, one it does not is
// read again. What changes under the capture fails it, and then nothing is
// committed.
TEST(BackupsBundle, ExactFilesAreCheckedByTheirKnownDigestOrASecondRead) {
  struct Case {
    const char* name;
    bool digests;  // a.txt and sub/b.txt are given by their digests
    std::function<void(const std::string& dir)> before;  // before the capture
    std::function<void(const std::string& dir)> after_copy;  // after a.txt's copy
    std::string error;  // empty: committed; <dir> stands for the folder
  };
  const std::vector<Case> cases = {
      {"known digests", true, nullptr, nullptr, ""},
      {"no digests", false, nullptr, nullptr, ""},
      {"changed since the caller read it", true,
       [](const std::string& dir) { WriteFile(dir + "/a.txt", "ALPHA\n"); }, nullptr,
       "backups: exact snapshot file changed since it was read: <dir>/a.txt"},
      {"removed since the caller read it", true,
       [](const std::string& dir) { ASSERT_EQ(::unlink((dir + "/a.txt").c_str()), 0); }, nullptr,
       "backups: exact snapshot file changed since it was read: <dir>/a.txt"},
      {"rewritten in place after its copy", false, nullptr,
       [](const std::string& dir) {
         // No digest is given in this case, so the second read is what has to notice the new
         // bytes.
         zv::testing::RewriteKeepingSizeAndMtime(dir + "/a.txt", "ALPHA\n");
       },
       "backups: exact snapshot file mutated during capture: <dir>/a.txt"},
      {"replaced after its copy", true, nullptr,
       [](const std::string& dir) {
         // The new file matches the known digest, so the failure comes from the name leading to a
         // different file.
         WriteFile(dir + "/a.new", "alpha\n");
         ASSERT_EQ(::rename((dir + "/a.new").c_str(), (dir + "/a.txt").c_str()), 0);
       },
       "backups: exact snapshot file mutated during capture: <dir>/a.txt"},
      {"folder moved aside and another put in its place", true, nullptr,
       [](const std::string& dir) {
         ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
         WriteFile(dir + "/a.txt", "alpha\n");
         // z.txt is put back with its old bytes, so neither a missing file nor a wrong digest
         // could explain the failure.
         WriteFile(dir + "/z.txt", "zeta\n");
       },
       "backups: exact restore parent changed: <dir>"},
  };
  for (const Case& c : cases) {
    Home home;
    const std::string dir = home.Join("kit");
    WriteFile(dir + "/a.txt", "alpha\n");
    WriteFile(dir + "/sub/b.txt", "beta\n");
    WriteFile(dir + "/z.txt", "zeta\n");
    // Listed out of order on purpose; the entries expected below are in sorted order, and gone.txt
    // is never written.
    SnapshotBundleOptions opts{.FileRoots = {dir},
                               .ExactFiles = {dir + "/z.txt", dir + "/sub/b.txt", dir + "/a.txt",
                                              dir + "/gone.txt"},
                               .Label = "t"};
    // z.txt gets no digest even here, so one capture mixes files checked by digest with files read
    // twice.
    if (c.digests)
      opts.ExactDigests = {{dir + "/a.txt", Sha256Hex("alpha\n")},
                           {dir + "/sub/b.txt", Sha256Hex("beta\n")}};
    // Runs after the digests are set, which puts the change between the caller's read and the
    // capture.
    if (c.before) c.before(dir);
    g_after_exact_copy = [&] {
      if (c.after_copy) c.after_copy(dir);
    };
    fault::SetHook(&RunAfterExactCopy);
    auto id = SnapshotBundle(Bg(), opts);
    fault::SetHook(nullptr);
    g_after_exact_copy = nullptr;
    if (!c.error.empty()) {
      ASSERT_FALSE(id.ok()) << c.name;
      std::string want = c.error;
      if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir);
      EXPECT_EQ(id.error().Message(), want) << c.name;
      EXPECT_EQ(Names(home.backups()), (std::vector<std::string>{})) << c.name;
      continue;
    }
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
    auto rec = ReadManifest(home.backups() + "/" + *id);
    ASSERT_TRUE(rec.ok()) << c.name;
    // Sorted by key, the files of kit/ are not all next to each other: the
    // folder is opened again after sub/.
    std::vector<std::string> got;
    for (const FileEntry& f : rec->Files) got.push_back(f.RelPath + "=" + f.SrcAbs);
    // gone.txt sorts second and takes 000001, which leaves the gap in the numbers.
    EXPECT_EQ(got, (std::vector<std::string>{"files/000000=" + dir + "/a.txt",
                                             "files/000002=" + dir + "/sub/b.txt",
                                             "files/000003=" + dir + "/z.txt"}))
        << c.name;
    EXPECT_EQ(rec->AbsentFiles, (std::vector<std::string>{dir + "/gone.txt"})) << c.name;
    for (const FileEntry& f : rec->Files) {
      // Nothing changed these sources in the committed cases, so their present bytes are what the
      // entry must describe.
      EXPECT_EQ(f.SHA256, Sha256Hex(ReadFile(f.SrcAbs))) << c.name << " " << f.SrcAbs;
      EXPECT_EQ(f.Size, static_cast<int64_t>(ReadFile(f.SrcAbs).size())) << c.name;
    }
    EXPECT_EQ(Verify(Bg(), *id).status, Status::OK) << c.name;
  }
}

// Enough exact files for several threads give what copying them one after
// the other gives: entries and absent files in list order, and of two
// failures far apart the first in that order.
TEST(BackupsBundle, ManyExactFilesKeepTheirOrderAndTheFirstFailure) {
  Home home;
  const std::string dir = home.Join("kit");
  std::vector<std::string> paths;
  std::map<std::string, std::string> digests;
  char name[32];
  for (int i = 0; i < 300; ++i) {
    // Fifty files to a folder, d0 to d5, with numbers padded so that the list is already in sorted
    // order.
    std::snprintf(name, sizeof name, "/d%d/f%03d.md", i / 50, i);
    paths.push_back(dir + name);
    // Leaves out 5, 42, 79 and so on up to 264, eight files in all.
    if (i % 37 == 5) continue;  // never written: recorded absent
    WriteFile(dir + name, "body " + std::to_string(i));
    // Odd numbers carry a digest and even ones do not, so both ways of checking run side by side.
    if (i % 2) digests[dir + name] = Sha256Hex("body " + std::to_string(i));
  }
  auto id = SnapshotBundle(
      Bg(), {.FileRoots = {dir}, .ExactFiles = paths, .ExactDigests = digests, .Label = "t"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto rec = ReadManifest(home.backups() + "/" + *id);
  ASSERT_TRUE(rec.ok());
  std::vector<std::string> want_files, want_absent, got_files;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Absent files use up their number too: files/000005 does not appear among the entries.
    std::snprintf(name, sizeof name, "files/%06zu", i);
    if (i % 37 == 5)
      want_absent.push_back(paths[i]);
    else
      want_files.push_back(std::string(name) + "=" + paths[i]);
  }
  for (const FileEntry& f : rec->Files) got_files.push_back(f.RelPath + "=" + f.SrcAbs);
  EXPECT_EQ(got_files, want_files);
  EXPECT_EQ(rec->AbsentFiles, want_absent);
  EXPECT_EQ(Verify(Bg(), *id).status, Status::OK);

  // Both files exist and had no digest before. They lie in d5 and d2, far enough apart for
  // different threads to meet them, yet 110 must be the one reported.
  digests[paths[260]] = Sha256Hex("not what it holds");
  digests[paths[110]] = Sha256Hex("not what it holds");
  auto bad = SnapshotBundle(
      Bg(), {.FileRoots = {dir}, .ExactFiles = paths, .ExactDigests = digests, .Label = "t"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "backups: exact snapshot file changed since it was read: " + paths[110]);
  auto listed = List(Bg());
  ASSERT_TRUE(listed.ok());
  // The failed capture added nothing, and the first snapshot is still there.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, *id);
}

TEST(BackupsBundle, RefusesUnsafeRootsAndFilesOutsideScope) {
  Home home;
  // The top of the file system is refused as a root.
  EXPECT_EQ(SnapshotBundle(Bg(), {.Roots = {"/"}}).error().Message(),
            "backups: unsafe explicit bundle root: /");
  WriteFile(home.Join("elsewhere/f"), "x");
  // An exact file needs a root that permits it; without one the capture is refused, even though
  // the file exists.
  Error e = SnapshotBundle(Bg(), {.ExactFiles = {home.Join("elsewhere/f")}}).error();
  EXPECT_TRUE(errors::Is(e, ErrSnapshotCorrupt()));
  EXPECT_EQ(e.Message(), "backups: snapshot corrupt: src_abs outside snapshot scope: " +
                             home.Join("elsewhere/f"));
  // The link leads to a regular file in the same permitted folder, so being a link is the only
  // ground for refusing it.
  ASSERT_EQ(::symlink("f", home.Join("elsewhere/l").c_str()), 0);
  Error link = SnapshotBundle(Bg(), {.FileRoots = {home.Join("elsewhere")},
                                     .ExactFiles = {home.Join("elsewhere/l")}})
                   .error();
  // A link at an exact file's place is never followed.
  EXPECT_EQ(link.Message(),
            "backups: exact snapshot path is not a regular file: " + home.Join("elsewhere/l"));
}

TEST(BackupsBundle, NestedRootsFailAtCommit) {
  Home home;
  // Reached through both roots, so two entries would be restored to the same place.
  WriteFile(home.Join("k/sub/f"), "x");
  Error e = SnapshotBundle(Bg(), {.Roots = {home.Join("k"), home.Join("k/sub")}}).error();
  EXPECT_TRUE(errors::Is(e, ErrSnapshotCorrupt()));
  EXPECT_NE(e.Message().find("duplicate canonical destination"), std::string::npos);
  EXPECT_EQ(Names(home.backups()), (std::vector<std::string>{}));
}

TEST(BackupsBundle, ReuseOnlyWhileTheTreeIsUnchanged) {
  Home home;
  std::string r = home.Join("kit");
  WriteFile(r + "/a", "a");
  WriteFile(r + "/d/b", "b");
  auto id = SnapshotBundle(Bg(), {.Roots = {r}, .Label = "refresh"});
  ASSERT_TRUE(id.ok());
  auto first = ReadManifest(home.backups() + "/" + *id);
  // Looks for an earlier bundle with this label and these roots whose content still matches the
  // tree.
  auto reuse = ReuseIdenticalBundle(Bg(), "refresh", {r});
  ASSERT_TRUE(reuse.ok());
  EXPECT_TRUE(reuse->reused);
  EXPECT_EQ(reuse->id, *id);
  auto moved = ReadManifest(home.backups() + "/" + *id);
  // Reuse keeps the id and moves the creation time forward, so the old snapshot counts as new; the
  // rewritten manifest must still pass Verify.
  EXPECT_GT(moved->CreatedAt, first->CreatedAt);
  EXPECT_EQ(Verify(Bg(), *id).status, Status::OK);
  EXPECT_FALSE(ReuseIdenticalBundle(Bg(), "other label", {r})->reused);
  // An added file is enough to prevent reuse, although every file of the snapshot is unchanged.
  WriteFile(r + "/new", "n");
  EXPECT_FALSE(ReuseIdenticalBundle(Bg(), "refresh", {r})->reused);
  ::unlink((r + "/new").c_str());
  ::unlink((r + "/d/b").c_str());
  // The added file is gone again, so this refusal is due to the deleted d/b alone.
  EXPECT_FALSE(ReuseIdenticalBundle(Bg(), "refresh", {r})->reused);
}

}  // namespace
}  // namespace zv::backups
