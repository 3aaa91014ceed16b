/*
 * Checks that what an emission does to the disk can be undone. A file journal holds the bytes and
 * modes of listed files, a tree journal a copy of a folder. Both must be made before the first
 * write, since Rollback brings back what they saw then, and Commit ends that ability. Given a
 * store folder, a journal also leaves a record on disk, which RecoverJournals replays once the
 * owner is gone. The tests make a journal, play the emission by hand and look at the disk again;
 * the crash tests do so in a child process killed at a fault point.
 */
#include "adapters/hookrefs/journal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "base/errors/error.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::hookrefs {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedFault;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using zv::testing::PathExists;

// Uses lstat so that a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits along with the nine permission bits.
uint32_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// readlink does not end its result with a null byte, so the string is built from the returned
// length. Anything but a link gives a marker that equals none of the expected targets.
std::string LinkTarget(const std::string& p) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

// The names are sorted because readdir promises no order. A folder that cannot be opened gives an
// empty list, the same as an empty folder.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Write(const std::string& p, const std::string& data, mode_t mode = 0644) {
  WriteFile(p, data);
  // An explicit chmod gives the exact mode whatever the umask, and also when the file already
  // existed with another one. A failed ASSERT in this helper ends the helper, not the test that
  // called it.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// --- File journals. ---

TEST(FileJournal, RefusalsBeforeAnythingIsWritten) {
  TempDir dir;
  Write(dir.Join("root/file"), "x");
  ASSERT_EQ(::mkdir(dir.Join("root/folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", dir.Join("root/link").c_str()), 0);
  const std::string root = dir.Join("root");
  struct Case {
    std::string root;
    std::vector<std::string> paths;
    std::string err;
  };
  // The messages quote the path after cleaning: root/../x is reported as x beside the root. In the
  // last row the parent is a regular file, so the look fails with an error other than absence; its
  // text is taken from fsutil::Lstat so that the system's wording is not fixed here.
  const Case cases[] = {
      {"", {}, "hook journal: bounded root is required"},
      {".", {}, "hook journal: bounded root is required"},
      {root,
       {root + "/../x"},
       "hook journal: path \"" + dir.Join("x") + "\" escapes bounded root \"" + root + "\""},
      {root,
       {"/etc/passwd"},
       "hook journal: path \"/etc/passwd\" escapes bounded root \"" + root + "\""},
      {root, {root}, "hook journal: \"" + root + "\" is not a regular file"},
      {root, {root + "/folder"}, "hook journal: \"" + root + "/folder\" is not a regular file"},
      {root, {root + "/link"}, "hook journal: \"" + root + "/link\" is not a regular file"},
      // A sibling whose name only starts with the root's.
      {root,
       {root + "x/file"},
       "hook journal: path \"" + root + "x/file\" escapes bounded root \"" + root + "\""},
      {root,
       {root + "/sub/../../x"},
       "hook journal: path \"" + dir.Join("x") + "\" escapes bounded root \"" + root + "\""},
      // A look that fails for another reason than absence says why.
      {root,
       {root + "/file/inner"},
       "hook journal: stat \"" + root + "/file/inner\": " +
           fsutil::Lstat(root + "/file/inner").error().Message()},
  };
  for (const Case& c : cases) {
    // The empty third argument declares no linked leaves, which is why root/link is refused
    // although it points to a regular file.
    auto j = NewFileJournalWithLinkedLeaves(c.root, c.paths, {});
    ASSERT_FALSE(j.ok()) << c.err;
    EXPECT_EQ(j.error().Message(), c.err);
  }
}

TEST(FileJournal, RollbackRestoresBytesAndModesAndRemovesCreatedFiles) {
  TempDir dir;
  const std::string root = dir.Join("rt");
  // The modes 0600 and 0755 differ from the 0644 that Write gives by default, so a rollback that
  // restored only the bytes would be noticed.
  Write(root + "/settings.json", "{\"a\":1}\n", 0600);
  Write(root + "/hooks/run.sh", "#!/bin/sh\necho old\n", 0755);
  Write(root + "/keep/other.txt", "stays");
  auto j = NewFileJournalWithLinkedLeaves(
      root,
      {root + "/settings.json", "", root + "/settings.json", root + "/hooks/run.sh",
       root + "/new/deep/er/file.js", root + "/keep/created.txt", root + "/new/deep/er/second.js",
       // A file beside one that was missing is still looked at.
       root + "/keep/other.txt"},
      {});
  ASSERT_TRUE(j.ok()) << j.error().Message();
  ASSERT_EQ((*j)->Mutations().size(), 6u);  // the empty path is skipped, the repeat merged

  // The emission: rewrites, changes modes, removes a folder, creates files.
  Write(root + "/settings.json", "{\"a\":2}\n", 0644);
  // With the folder gone as well as the file, the rollback has to make the parent again before it
  // can put run.sh back.
  ASSERT_EQ(::unlink((root + "/hooks/run.sh").c_str()), 0);
  ASSERT_EQ(::rmdir((root + "/hooks").c_str()), 0);
  // Two created files share one new folder, so it is empty only after both are removed; then er,
  // deep and new can go in turn. The folder keep must stay, because other.txt still lives in it.
  Write(root + "/new/deep/er/file.js", "new");
  Write(root + "/new/deep/er/second.js", "new");
  Write(root + "/keep/created.txt", "new");
  Write(root + "/keep/other.txt", "changed");

  // A Status is true when it holds an error, so ASSERT_FALSE here means that the rollback
  // succeeded.
  ASSERT_FALSE((*j)->Rollback());
  EXPECT_EQ(ReadFile(root + "/settings.json"), "{\"a\":1}\n");
  EXPECT_EQ(Mode(root + "/settings.json"), 0600u);
  EXPECT_EQ(ReadFile(root + "/hooks/run.sh"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(Mode(root + "/hooks/run.sh"), 0755u);
  EXPECT_FALSE(PathExists(root + "/new"));  // every emptied parent pruned
  EXPECT_FALSE(PathExists(root + "/keep/created.txt"));
  EXPECT_EQ(ReadFile(root + "/keep/other.txt"), "stays");
  EXPECT_TRUE(PathExists(root));  // the root is never pruned

  // A rollback can be repeated; after Commit it does nothing.
  Write(root + "/settings.json", "changed");
  ASSERT_FALSE((*j)->Rollback());
  EXPECT_EQ(ReadFile(root + "/settings.json"), "{\"a\":1}\n");
  (*j)->Commit();
  Write(root + "/settings.json", "after commit");
  ASSERT_FALSE((*j)->Rollback());
  EXPECT_EQ(ReadFile(root + "/settings.json"), "after commit");
  // The free function accepts a null journal and reports no error, so a caller without a journal
  // needs no check of its own.
  EXPECT_FALSE(Rollback(static_cast<FileJournal*>(nullptr)));
}

// Paths another journal owns the rollback of (all but the kept ones) are
// looked at and refused as any other, and recorded while missing, but an
// existing one is never read nor put back; the kept paths of the same
// journal keep their pre-images.
TEST(FileJournal, PathsWithoutAKeptPreimageAreRefusedAlikeButNeverRestored) {
  TempDir dir;
  const std::string root = dir.Join("rt");
  const std::string owned = root + "/hooks/owned.sh";
  const std::string kept = root + "/hooks.json";
  struct Case {
    const char* label;
    std::function<void()> plant;  // what is at owned before the journal
    std::string err;              // empty: the journal is made
  };
  const Case cases[] = {
      {"missing", [] {}, ""},
      {"a file", [&] { Write(owned, "#!/bin/sh\necho mine\n", 0755); }, ""},
      {"a folder", [&] { ASSERT_EQ(::mkdir(owned.c_str(), 0755), 0); },
       "hook journal: \"" + owned + "\" is not a regular file"},
      {"a link to a file",
       [&] {
         Write(dir.Join("elsewhere"), "x");
         ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), owned.c_str()), 0);
       },
       "hook journal: \"" + owned + "\" is not a regular file"},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("nowhere", owned.c_str()), 0); },
       "hook journal: \"" + owned + "\" is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts from a fresh root, because the previous one may have left a file, folder or
    // link at owned. The error code overloads do not throw, and ec is ignored since there is
    // nothing to remove on the first pass.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove(dir.Join("elsewhere"), ec);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // The plant functions make just the leaf, so the folder above it has to exist already.
    ASSERT_EQ(::mkdir((root + "/hooks").c_str(), 0755), 0);
    Write(kept, "{\"a\":1}\n", 0600);
    c.plant();
    const std::set<std::string> kept_preimages = {kept};
    JournalOptions opts;
    // The option holds a pointer to the set, so the set is declared first and outlives the journal
    // made from it.
    opts.kept_preimages = &kept_preimages;
    // The same list without the option gives the same answer.
    auto plain = NewFileJournalWithLinkedLeaves(root, {owned, kept}, {});
    // Both journals look at the same disk before anything is written. The plain one serves to
    // compare the answer and the error text; only j is rolled back.
    auto j = NewFileJournalWithLinkedLeaves(root, {owned, kept}, {}, opts);
    ASSERT_EQ(plain.ok(), j.ok());
    if (!c.err.empty()) {
      ASSERT_FALSE(j.ok());
      EXPECT_EQ(j.error().Message(), c.err);
      EXPECT_EQ(plain.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(j.ok()) << j.error().Message();
    // This has to be asked now, because the write to owned further down would make it true in each
    // case.
    const bool existed = PathExists(owned);
    std::vector<std::string> journaled;
    for (const FileJournal::Mutation& m : (*j)->Mutations()) {
      journaled.push_back(m.path);
      if (m.path == owned) {
        // If owned is recorded at all, it is as a missing path; an existing one is left out of the
        // mutations altogether.
        EXPECT_FALSE(m.existed);
      }
      if (m.path == kept) {
        EXPECT_EQ(m.data, "{\"a\":1}\n");
      }
    }
    // When owned was missing, both paths are recorded in the order of the list. When it was a
    // file, kept stands alone, so the rollback has no record by which to touch owned.
    const std::vector<std::string> want =
        existed ? std::vector<std::string>{kept} : std::vector<std::string>{owned, kept};
    EXPECT_EQ(journaled, want);

    // Whatever is written at owned is removed only if nothing was there.
    Write(owned, "written", 0700);
    Write(kept, "{\"a\":2}\n", 0644);
    ASSERT_FALSE((*j)->Rollback());
    EXPECT_EQ(ReadFile(kept), "{\"a\":1}\n");
    EXPECT_EQ(Mode(kept), 0600u);
    if (existed) {
      EXPECT_EQ(ReadFile(owned), "written");
      EXPECT_EQ(Mode(owned), 0700u);
    } else {
      EXPECT_FALSE(PathExists(owned));
      EXPECT_FALSE(PathExists(root + "/hooks"));  // its emptied folder pruned
    }
  }
}

TEST(FileJournal, DeclaredLinkedLeavesAreJournaledThroughTheirTarget) {
  TempDir dir;
  const std::string root = dir.Join("proj/.codex");
  // The target lies outside the bounded root. It is accepted because the third argument below
  // declares the two links, and the journal then records the target's path in place of theirs.
  Write(dir.Join("dotfiles/config.toml"), "model = \"a\"\n", 0640);
  ASSERT_EQ(::mkdir(dir.Join("proj").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.Join("dotfiles/config.toml").c_str(), (root + "/config.toml").c_str()),
            0);
  ASSERT_EQ(::symlink(dir.Join("dotfiles/config.toml").c_str(), (root + "/alias.toml").c_str()), 0);
  auto j = NewFileJournalWithLinkedLeaves(root, {root + "/config.toml", root + "/alias.toml"},
                                          {root + "/config.toml", root + "/alias.toml"});
  ASSERT_TRUE(j.ok()) << j.error().Message();
  ASSERT_EQ((*j)->Mutations().size(), 1u);  // both links name one target
  EXPECT_EQ((*j)->Mutations()[0].path, dir.Join("dotfiles/config.toml"));

  // Write also resets the mode to 0644, so the later check for 0640 proves that the mode comes
  // back with the bytes.
  Write(dir.Join("dotfiles/config.toml"), "model = \"b\"\n");
  ASSERT_FALSE((*j)->Rollback());
  EXPECT_EQ(ReadFile(dir.Join("dotfiles/config.toml")), "model = \"a\"\n");
  EXPECT_EQ(Mode(dir.Join("dotfiles/config.toml")), 0640u);
  // The restore goes to the target, so the link itself must still be a link and not a regular file
  // with the old content.
  EXPECT_EQ(LinkTarget(root + "/config.toml"), dir.Join("dotfiles/config.toml"));

  // A declared leaf below a linked folder is refused.
  ASSERT_EQ(::symlink(dir.Join("dotfiles").c_str(), (root + "/via").c_str()), 0);
  auto linked = NewFileJournalWithLinkedLeaves(root, {root + "/via/config.toml"},
                                               {root + "/via/config.toml"});
  ASSERT_FALSE(linked.ok());
  // rfind with position 0 is a test for a prefix; what follows it in the message is left open.
  EXPECT_EQ(linked.error().Message().rfind(
                "hook journal: linked \"" + root + "/via/config.toml\": fsutil: path traversal", 0),
            0u)
      << linked.error().Message();
}

TEST(FileJournal, RollbackTriesEveryRecordAndReportsTheLatestFailure) {
  TempDir dir;
  const std::string root = dir.Join("rt");
  Write(root + "/a/first.txt", "1");
  Write(root + "/b/second.txt", "2");
  Write(root + "/c/third.txt", "3");
  auto j = NewFileJournalWithLinkedLeaves(
      root, {root + "/a/first.txt", root + "/b/second.txt", root + "/c/third.txt"}, {});
  ASSERT_TRUE(j.ok());
  // The emission turned two parent folders into files.
  for (const char* file : {"/a/first.txt", "/b/second.txt"}) {
    // After this loop root/a and root/b are regular files, so first.txt and second.txt have no
    // folder to return to and both restores must fail.
    const std::string path = root + file;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::rmdir(path.substr(0, path.rfind('/')).c_str()), 0);
    Write(path.substr(0, path.rfind('/')), "in the way");
  }
  Write(root + "/c/third.txt", "changed");
  Status err = (*j)->Rollback();
  ASSERT_TRUE(err);
  // Two records fail but one error comes back, naming b, the later of the two in the list. The
  // file in c is restored all the same, so a failure does not stop the remaining records.
  EXPECT_EQ(err.Message().rfind("hook journal: restore \"" + root + "/b/second.txt\"", 0), 0u)
      << err.Message();
  EXPECT_EQ(ReadFile(root + "/c/third.txt"), "3");
}

// --- Tree journals. ---

class TreeJournalTest : public ::testing::Test {
 protected:
  // Snapshots without a store go below TMPDIR, so the tests can list tmp_ to see what a journal
  // leaves behind. Both folders are members and exist before SetUp runs, so the change does not
  // affect where they are made.
  void SetUp() override { env_.Set("TMPDIR", tmp_.path()); }
  ScopedEnv env_;
  TempDir tmp_;
  TempDir dir_;
};

TEST_F(TreeJournalTest, RollbackRestoresTreeWithLinksAndModes) {
  const std::string t = dir_.Join("skills");
  Write(t + "/a/SKILL.md", "# a\n");
  Write(t + "/a/scripts/run.sh", "#!/bin/sh\n", 0750);
  Write(t + "/ro/data.txt", "read only");
  Write(dir_.Join("shared/lib/x.txt"), "shared");
  // The three links cover an absolute one to a folder outside the tree, a relative one to a file
  // inside it and one whose target is missing. Each must come back with the same target text.
  ASSERT_EQ(::symlink(dir_.Join("shared/lib").c_str(), (t + "/linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink("a/SKILL.md", (t + "/a-link.md").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (t + "/dangling").c_str()), 0);
  // This comes last because an ordinary user could not create data.txt in a folder without write
  // permission.
  ASSERT_EQ(::chmod((t + "/ro").c_str(), 0555), 0);

  // The trailing slash checks that the target is accepted in that form too.
  auto j = NewTreeJournal(t + "/");
  ASSERT_TRUE(j.ok()) << j.error().Message();
  EXPECT_EQ(Names(tmp_.path()).size(), 1u);
  EXPECT_EQ(Names(tmp_.path())[0].rfind("zv-direct-emit-rollback-", 0), 0u);
  EXPECT_FALSE(PathExists((*j)->Backup() + "/linked-dir"));  // links are not copied

  // The emission writes directly into the tree.
  ASSERT_EQ(::chmod((t + "/ro").c_str(), 0755), 0);
  Write(t + "/a/SKILL.md", "# changed\n");
  // The link has to go first; a plain write through it would change a/SKILL.md instead of putting
  // a file in its place.
  ASSERT_EQ(::unlink((t + "/a-link.md").c_str()), 0);
  Write(t + "/a-link.md", "now a file");
  Write(t + "/new/file", "new");
  ASSERT_EQ(::unlink((t + "/ro/data.txt").c_str()), 0);

  ASSERT_FALSE((*j)->Rollback());
  EXPECT_EQ(ReadFile(t + "/a/SKILL.md"), "# a\n");
  EXPECT_EQ(Mode(t + "/a/scripts/run.sh"), 0750u);
  EXPECT_FALSE(PathExists(t + "/new"));
  EXPECT_EQ(ReadFile(t + "/ro/data.txt"), "read only");
  // For an ordinary user, 0555 can be set only after data.txt is back inside, so a restore that
  // applied folder modes too early would fail.
  EXPECT_EQ(Mode(t + "/ro"), 0555u);
  EXPECT_EQ(LinkTarget(t + "/linked-dir"), dir_.Join("shared/lib"));
  EXPECT_EQ(LinkTarget(t + "/a-link.md"), "a/SKILL.md");
  EXPECT_EQ(LinkTarget(t + "/dangling"), "missing");
  EXPECT_EQ(ReadFile(dir_.Join("shared/lib/x.txt")), "shared");  // never touched

  // The snapshot stays until Cleanup; then nothing is left behind.
  EXPECT_TRUE(PathExists((*j)->Backup()));
  (*j)->Cleanup();
  EXPECT_TRUE(Names(tmp_.path()).empty());
  // Makes the folder writable again so that an ordinary user can delete its content when the
  // fixture is torn down.
  ASSERT_EQ(::chmod((t + "/ro").c_str(), 0755), 0);
}

TEST_F(TreeJournalTest, MissingTargetRollbackDeletesWhatWasCreated) {
  const std::string t = dir_.Join("out");
  auto j = NewTreeJournal(t);
  ASSERT_TRUE(j.ok());
  // The journal remembers that nothing was there, so undoing means deleting whatever stands at the
  // target, with no copy to put back.
  EXPECT_FALSE((*j)->Existed());
  Write(t + "/x", "made by the emission");
  ASSERT_FALSE((*j)->Rollback());
  EXPECT_FALSE(PathExists(t));
  // Destroying the journal, with neither Commit nor Cleanup called, must also clear its temporary
  // folder.
  j->reset();
  EXPECT_TRUE(Names(tmp_.path()).empty());
}

TEST_F(TreeJournalTest, RefusalsLeaveNoTemporaryFolder) {
  Write(dir_.Join("file"), "x");
  ASSERT_EQ(::mkdir(dir_.Join("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir_.Join("real").c_str(), dir_.Join("link").c_str()), 0);
  Write(dir_.Join("piped/ok.txt"), "x");
  // A fifo is neither file, folder nor link, so the snapshot cannot hold it. The expected
  // prw-r--r-- needs a umask that leaves 0644 whole, such as 022.
  ASSERT_EQ(::mkfifo(dir_.Join("piped/fifo").c_str(), 0644), 0);
  struct Case {
    std::string target;
    std::string err;
  };
  const Case cases[] = {
      {dir_.Join("file"), "tree journal: target \"" + dir_.Join("file") + "\" is not a directory"},
      {dir_.Join("link"), "tree journal: target \"" + dir_.Join("link") + "\" is not a directory"},
      {dir_.Join("piped"), "tree journal: snapshot \"" + dir_.Join("piped") +
                               "\": unsupported lifecycle preimage type prw-r--r-- at \"" +
                               dir_.Join("piped/fifo") + "\""},
  };
  for (const Case& c : cases) {
    auto j = NewTreeJournal(c.target);
    ASSERT_FALSE(j.ok()) << c.target;
    EXPECT_EQ(j.error().Message(), c.err);
    // The piped row fails during the snapshot itself, so whatever was already set up in the
    // temporary folder has to be removed again.
    EXPECT_TRUE(Names(tmp_.path()).empty()) << c.target;
  }
}

TEST_F(TreeJournalTest, CommitDeletesSnapshotAndDisablesRollback) {
  const std::string t = dir_.Join("tree");
  Write(t + "/f", "old");
  auto j = NewTreeJournal(t);
  ASSERT_TRUE(j.ok());
  Write(t + "/f", "new");
  (*j)->Commit();
  EXPECT_TRUE(Names(tmp_.path()).empty());
  // After Commit a rollback reports success but changes nothing, so the new content stays.
  ASSERT_FALSE((*j)->Rollback());
  EXPECT_EQ(ReadFile(t + "/f"), "new");
}

TEST_F(TreeJournalTest, FailedRestoreKeepsTheSavedCopyAndNamesIt) {
  const std::string t = dir_.Join("tree");
  Write(t + "/precious", "only copy");
  auto j = NewTreeJournal(t);
  ASSERT_TRUE(j.ok());
  Status err;
  {
    // The fault strikes after the tree is removed and before the copy is put back, the moment when
    // the snapshot is the last copy. The block ends the fault, so the second rollback below can
    // run through.
    ScopedFault fault(std::string(kTreeJournalRemovedFault) + "=fail");
    err = (*j)->Rollback();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "restore tree \"" + t + "\": fault: injected failure at " +
                               kTreeJournalRemovedFault + " (the saved copy is kept at " +
                               (*j)->Backup() + ")");
  EXPECT_FALSE(PathExists(t));
  (*j)->Cleanup();  // must not delete the only copy
  EXPECT_EQ(ReadFile((*j)->Backup() + "/precious"), "only copy");
  // A later rollback succeeds from the kept copy.
  ASSERT_FALSE((*j)->Rollback());
  EXPECT_EQ(ReadFile(t + "/precious"), "only copy");
  (*j)->Cleanup();
  // Once a restore has succeeded, Cleanup deletes the snapshot as usual.
  EXPECT_TRUE(Names(tmp_.path()).empty());
}

TEST(FileModeString, TypeLettersThenPermissions) {
  EXPECT_EQ(FileModeString(S_IFIFO | 0644), "prw-r--r--");
  EXPECT_EQ(FileModeString(S_IFREG | 0755), "-rwxr-xr-x");
  EXPECT_EQ(FileModeString(S_IFSOCK | 0600), "Srw-------");
  // A character device gets two letters, D and c, so its string is longer than the others of plain
  // types.
  EXPECT_EQ(FileModeString(S_IFCHR | 0666), "Dcrw-rw-rw-");
  // The sticky bit adds a t after the type letter and leaves the nine permission letters alone,
  // unlike ls, which puts it in the last place.
  EXPECT_EQ(FileModeString(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
}

// --- Durable journals and recovery after a crash. ---

// Ends a forked child at the named fault point while it writes path.
int WriteUntilKilled(const std::string& point, const std::string& path) {
  ::setenv(zv::testing::kFaultVariable, (point + "=kill").c_str(), 1);
  (void)fsutil::WriteFileAtomic(path, "never lands", 0644);
  return 3;  // not reached
}

TEST(DurableJournal, KilledEmissionIsRolledBackByTheNextRun) {
  // Installed before the fork so that the child inherits the hook. The variable that arms it is
  // set in the child alone, so the parent's own writes are not hit.
  zv::testing::InstallFaultHook();
  TempDir dir;
  const std::string root = dir.Join("rt"), store = dir.Join("home/journals");
  Write(root + "/settings.json", "{\"hooks\":{}}\n", 0600);
  Write(root + "/hooks/hooks.json", "{}\n", 0644);
  Write(root + "/statusline.sh", "#!/bin/sh\n", 0755);

  // The return values tell the failures apart: 1 for the journal, 2 for a step of the emission, 3
  // for a fault that did not fire. The expected end is none of these but a kill signal.
  zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
    auto j = NewFileJournalWithLinkedLeaves(root,
                                            {root + "/settings.json", root + "/hooks/hooks.json",
                                             root + "/hooks/lib/util.js", root + "/statusline.sh"},
                                            {}, {store});
    if (!j.ok()) return 1;
    if (fsutil::WriteFileAtomic(root + "/settings.json", "{\"hooks\":{\"x\":1}}\n", 0644)) return 2;
    if (::unlink((root + "/statusline.sh").c_str()) != 0) return 2;
    if (fsutil::MkdirAll(root + "/hooks/lib", 0755)) return 2;
    if (fsutil::WriteFileAtomic(root + "/hooks/lib/util.js", "module.exports={}\n", 0644)) return 2;
    return WriteUntilKilled("fsutil.atomic.before-rename", root + "/hooks/hooks.json");
  });
  ASSERT_TRUE(st.signaled) << "exit " << st.exit_code;
  EXPECT_EQ(st.signal, SIGKILL);
  // Shows that the first write did land before the kill, so recovery has something real to undo.
  EXPECT_EQ(ReadFile(root + "/settings.json"), "{\"hooks\":{\"x\":1}}\n");
  // The killed child ran neither Commit nor a rollback, so its record is still in the store.
  ASSERT_EQ(Names(store).size(), 1u);

  RecoveryReport report = RecoverJournals(ctx::Context::Background(), store);
  ASSERT_FALSE(report.err) << report.err.Message();
  EXPECT_EQ(report.rolled_back.size(), 1u);
  EXPECT_EQ(ReadFile(root + "/settings.json"), "{\"hooks\":{}}\n");
  EXPECT_EQ(Mode(root + "/settings.json"), 0600u);
  // The kill came before the rename, so this file still had its old content; recovery must leave
  // it the same.
  EXPECT_EQ(ReadFile(root + "/hooks/hooks.json"), "{}\n");
  EXPECT_EQ(ReadFile(root + "/statusline.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(root + "/statusline.sh"), 0755u);
  // The folder lib was made by the emission and is pruned once util.js is gone, while hooks stays
  // because it holds hooks.json.
  EXPECT_FALSE(PathExists(root + "/hooks/lib"));
  EXPECT_TRUE(Names(store).empty());

  // Nothing is left to do on the run after.
  RecoveryReport again = RecoverJournals(ctx::Context::Background(), store);
  EXPECT_TRUE(again.rolled_back.empty());
  EXPECT_FALSE(again.err);
}

TEST(DurableJournal, KilledTreeRollbackIsCompletedByTheNextRun) {
  zv::testing::InstallFaultHook();
  TempDir dir;
  const std::string t = dir.Join("proj/.claude/skills"), store = dir.Join("journals");
  Write(t + "/review/SKILL.md", "---\nname: review\n---\n");
  Write(t + "/review/run.sh", "#!/bin/sh\n", 0700);
  Write(dir.Join("shared/notes.md"), "shared");
  ASSERT_EQ(::symlink(dir.Join("shared").c_str(), (t + "/shared").c_str()), 0);
  ASSERT_EQ(::symlink("review/SKILL.md", (t + "/alias.md").c_str()), 0);

  zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
    // With a store the copy of the tree is kept there, so it outlives the process that made it.
    auto j = NewTreeJournal(t, {store});
    if (!j.ok()) return 1;
    if (fsutil::WriteFileAtomic(t + "/review/SKILL.md", "broken", 0644)) return 2;
    if (fsutil::WriteFileAtomic(t + "/extra.md", "extra", 0644)) return 2;
    ::setenv(zv::testing::kFaultVariable, (std::string(kTreeJournalRemovedFault) + "=kill").c_str(),
             1);
    (void)(*j)->Rollback();  // the emission failed; the rollback is cut short
    return 3;
  });
  ASSERT_TRUE(st.signaled) << "exit " << st.exit_code;
  EXPECT_FALSE(PathExists(t));  // the crash came after the tree was removed

  // Recovery has to cope with a target that is missing altogether and rebuild it from the stored
  // copy, links and modes included.
  RecoveryReport report = RecoverJournals(ctx::Context::Background(), store);
  ASSERT_FALSE(report.err) << report.err.Message();
  EXPECT_EQ(report.rolled_back.size(), 1u);
  EXPECT_EQ(ReadFile(t + "/review/SKILL.md"), "---\nname: review\n---\n");
  EXPECT_EQ(Mode(t + "/review/run.sh"), 0700u);
  EXPECT_FALSE(PathExists(t + "/extra.md"));
  EXPECT_EQ(LinkTarget(t + "/shared"), dir.Join("shared"));
  EXPECT_EQ(LinkTarget(t + "/alias.md"), "review/SKILL.md");
  EXPECT_TRUE(Names(store).empty());
}

TEST(DurableJournal, LiveFinishedAndUnfinishedJournals) {
  TempDir dir;
  const std::string root = dir.Join("rt"), store = dir.Join("journals");
  Write(root + "/f", "old");

  // A journal whose owner is alive is left alone.
  auto live = NewFileJournalWithLinkedLeaves(root, {root + "/f"}, {}, {store});
  ASSERT_TRUE(live.ok()) << live.error().Message();
  Write(root + "/f", "in progress");
  // The owner is this very process and has neither committed nor rolled back, so recovery must not
  // undo its work.
  RecoveryReport r = RecoverJournals(ctx::Context::Background(), store);
  EXPECT_TRUE(r.rolled_back.empty());
  EXPECT_EQ(ReadFile(root + "/f"), "in progress");

  // Committed: its durable form is gone at once.
  (*live)->Commit();
  EXPECT_TRUE(Names(store).empty());

  // Rolled back in process: nothing left to replay over later writes.
  auto rolled = NewFileJournalWithLinkedLeaves(root, {root + "/f"}, {}, {store});
  ASSERT_TRUE(rolled.ok());
  ASSERT_FALSE((*rolled)->Rollback());
  EXPECT_TRUE(Names(store).empty());
  Write(root + "/f", "written after the rollback");
  // Neither the end of the journal object nor a later recovery may replay the old content over
  // what was written since.
  rolled->reset();
  EXPECT_TRUE(RecoverJournals(ctx::Context::Background(), store).rolled_back.empty());
  EXPECT_EQ(ReadFile(root + "/f"), "written after the rollback");

  // A journal that died before its record was written undid nothing: removed.
  WriteFile(store + "/zv-file-journal-abc123/lock", "");
  // Neither this folder nor the one before holds a finished record, so there is nothing to replay,
  // and the partial copy must not be taken for a snapshot. The folder unrelated lacks both name
  // prefixes and is not touched.
  WriteFile(store + "/zv-direct-emit-rollback-xyz/preimage/f", "partial copy");
  WriteFile(store + "/unrelated/keep", "x");
  r = RecoverJournals(ctx::Context::Background(), store);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Names(store), (std::vector<std::string>{"unrelated"}));
  EXPECT_EQ(ReadFile(root + "/f"), "written after the rollback");

  // A store that does not exist simply means no journals, not an error.
  EXPECT_FALSE(RecoverJournals(ctx::Context::Background(), dir.Join("no-store")).err);
}

TEST(DurableJournal, FailedRecoveryKeepsTheJournalAndNamesIt) {
  TempDir dir;
  const std::string root = dir.Join("rt"), store = dir.Join("journals");
  Write(root + "/sub/f", "original");
  {
    auto j = NewFileJournalWithLinkedLeaves(root, {root + "/sub/f"}, {}, {store});
    ASSERT_TRUE(j.ok());
    // The emission put a file where the folder was, then the process ended
    // without Commit.
    ASSERT_EQ(::unlink((root + "/sub/f").c_str()), 0);
    ASSERT_EQ(::rmdir((root + "/sub").c_str()), 0);
    // A regular file now has the name of the folder that f needs, so the restore cannot succeed
    // until it is removed.
    Write(root + "/sub", "in the way");
  }
  ASSERT_EQ(Names(store).size(), 1u);
  const std::string kept = store + "/" + Names(store)[0];
  RecoveryReport r = RecoverJournals(ctx::Context::Background(), store);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("hook journal: recover " + kept + ": "), std::string::npos)
      << r.err.Message();
  EXPECT_NE(r.err.Message().find("the journal is kept"), std::string::npos);
  // A failed recovery lists the journal's full path in kept and leaves it on disk, because it
  // still holds the original content.
  EXPECT_EQ(r.kept, (std::vector<std::string>{kept}));
  EXPECT_TRUE(PathExists(kept));

  // Once the obstacle is gone, the next run completes the rollback.
  ASSERT_EQ(::unlink((root + "/sub").c_str()), 0);
  r = RecoverJournals(ctx::Context::Background(), store);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadFile(root + "/sub/f"), "original");
  EXPECT_TRUE(Names(store).empty());
}

}  // namespace
}  // namespace zv::hookrefs
