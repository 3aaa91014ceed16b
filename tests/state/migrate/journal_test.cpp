/*
 * Exercises the rollback journal against real files in a temporary folder. A test captures the
 * state of a target with CapturePreImage, saves the entries with WriteJournal, changes the tree as
 * a migration would, then calls RestoreFromJournal and compares the result with the start. Capture
 * must come before the change, since the journal can only give back what it saw. Refusals are
 * covered too: links, paths that leave the root, files edited later and a metadata folder that is
 * a link. FindLatestJournal is checked for its choice between several journals.
 */
#include "state/migrate/journal.h"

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

Operation Op(const std::string& kind, const std::string& target) {
  Operation op;
  op.Op = kind;
  op.RelPath = fs::path(target).filename().string();
  op.TargetPath = target;
  return op;
}

// lstat reads a link itself and does not follow it. The mask 07777 drops the file type and keeps
// the permission, setuid, setgid and sticky bits. The struct starts zeroed, so a missing path
// yields 0.
uint32_t PermOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// tmp_ must stay declared before root_, because members are initialised in that order and root_ is
// built from tmp_. Keeping the root one level down leaves room beside it for files that count as
// outside.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  TempDir tmp_;
  std::string root_ = tmp_.Join("R");
};

TEST_F(JournalTest, MissingTargetRecordsCreatedDirsAndRestoreRemovesThem) {
  const std::string f = root_ + "/a/b/f.txt";
  auto e = CapturePreImage(Op("install", f));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_TRUE(e->Absent);
  // Deepest folder first, so a restore can remove b before a. The root already exists and is
  // therefore not listed.
  EXPECT_EQ(e->CreatedDirs, (std::vector<std::string>{root_ + "/a/b", root_ + "/a"}));
  auto path = WriteJournal(root_, "p1", {*e});
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, fs::canonical(root_).string() + "/.zolvane/.migrate-journal-p1.json");
  EXPECT_EQ(PermOf(*path), 0600u);

  WriteFile(f, "new");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the restore
  // succeeded.
  ASSERT_FALSE(RestoreFromJournal(*path));
  EXPECT_FALSE(fs::exists(root_ + "/a"));
  // The journal stays, and a second restore gives the same tree.
  ASSERT_TRUE(fs::exists(*path));
  // Target and folders are already gone by now, so their absence must not count as a failure.
  ASSERT_FALSE(RestoreFromJournal(*path));
  EXPECT_FALSE(fs::exists(root_ + "/a"));
}

TEST_F(JournalTest, ExistingFileRestoresBytesModeAndTime) {
  struct Case {
    std::string name, content;
    uint32_t mode;
  };
  // The binary content passes its length of 3, because a plain C string would end at the leading
  // zero byte.
  const std::vector<Case> cases = {{"empty", "", 0640}, {"text", "a<b>&c\n", 0755},
                                   {"binary", std::string("\0\xff\x01", 3), 0600}};
  std::vector<JournalEntry> entries;
  for (const Case& c : cases) {
    const std::string p = root_ + "/" + c.name;
    WriteFile(p, c.content);
    ::chmod(p.c_str(), c.mode);
    // 250000 microseconds must come back as 250000000 nanoseconds below, so a journal that kept
    // whole seconds would fail.
    struct timeval tv[2] = {{1000000, 250000}, {1000000, 250000}};
    ::utimes(p.c_str(), tv);
    auto e = CapturePreImage(Op("update", p));
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->Absent);
    entries.push_back(*e);
  }
  auto path = WriteJournal(root_, "p2", entries);
  ASSERT_TRUE(path.ok());
  const std::string doc = ReadFile(*path);
  EXPECT_EQ(doc.back(), '}');
  auto parsed = json::Decode(doc);
  ASSERT_TRUE(parsed.ok());
  // An empty file has no content member; the others are base64.
  EXPECT_EQ(parsed->Get("entries")->At(0)->Get("content"), nullptr);
  // Seven bytes make two groups of three and one byte over, hence 12 characters ending in two
  // padding signs.
  EXPECT_EQ(parsed->Get("entries")->At(1)->GetString("content"), "YTxiPiZjCg==");

  // Mode 0644 differs from the three recorded modes, so the later check cannot pass unless the
  // restore sets the mode itself.
  for (const Case& c : cases) {
    WriteFile(root_ + "/" + c.name, "changed by the migration");
    ::chmod((root_ + "/" + c.name).c_str(), 0644);
  }
  ASSERT_FALSE(RestoreFromJournal(*path));
  for (const Case& c : cases) {
    const std::string p = root_ + "/" + c.name;
    EXPECT_EQ(ReadFile(p), c.content) << c.name;
    EXPECT_EQ(PermOf(p), c.mode) << c.name;
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  }
}

TEST_F(JournalTest, CaptureRefusesLinksAndRecordsFoldersAsAbsent) {
  WriteFile(tmp_.Join("outside"), "secret");
  fs::create_symlink(tmp_.Join("outside"), root_ + "/link");
  auto linked = CapturePreImage(Op("update", root_ + "/link"));
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(errors::Is(linked.error(), ErrPathTraversal()));
  // One refused path fails the whole capture, and no journal file is left behind.
  auto listed = CaptureRollbackJournal(root_, "p3", {root_ + "/link"});
  EXPECT_FALSE(listed.ok());
  EXPECT_FALSE(fs::exists(root_ + "/.zolvane/.migrate-journal-p3.json"));

  // The contents of a folder are not recorded. Absent makes the restore try to remove it, and
  // CreatedDirs is empty because its parent was there already.
  fs::create_directories(root_ + "/dir/inner");
  auto dir = CapturePreImage(Op("update", root_ + "/dir"));
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->Absent);
  EXPECT_TRUE(dir->CreatedDirs.empty());
  auto path = WriteJournal(root_, "p3", {*dir});
  ASSERT_TRUE(path.ok());
  // A non-empty folder cannot be removed: reported, kept.
  Error err = RestoreFromJournal(*path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("restore: remove"), std::string::npos) << err.Message();
  // Once the folder is empty the same journal works, so a failed restore can be repeated after the
  // obstacle is gone.
  fs::remove(root_ + "/dir/inner");
  EXPECT_FALSE(RestoreFromJournal(*path));
  EXPECT_FALSE(fs::exists(root_ + "/dir"));
}

TEST_F(JournalTest, RestoreTriesEveryEntryAndReportsEach) {
  WriteFile(tmp_.Join("outside"), "keep");
  const std::string in = root_ + "/in.txt";
  WriteFile(in, "before");
  auto e = CapturePreImage(Op("update", in));
  ASSERT_TRUE(e.ok());
  JournalEntry outside = *e;
  outside.TargetPath = tmp_.Join("outside");
  // Lies under the root as text, but resolves to the same outside file as the entry above.
  JournalEntry climbing = *e;
  climbing.TargetPath = root_ + "/../outside";
  JournalEntry relative = *e;
  relative.TargetPath = "outside";
  // The bad entries come first, so stopping at the first failure would leave in.txt unrestored.
  auto path = WriteJournal(root_, "p4", {outside, climbing, relative, *e});
  ASSERT_TRUE(path.ok());
  WriteFile(in, "after");
  Error err = RestoreFromJournal(*path);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsPathTraversal(err));
  // Three refused entries give three messages joined by line breaks, which makes two breaks.
  EXPECT_EQ(std::count(err.Message().begin(), err.Message().end(), '\n'), 2) << err.Message();
  // The good entry was restored all the same; nothing outside was written.
  EXPECT_EQ(ReadFile(in), "before");
  EXPECT_EQ(ReadFile(tmp_.Join("outside")), "keep");
}

TEST_F(JournalTest, PlantedLinksNeverCarryARestoreOutside) {
  const std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  WriteFile(outside + "/f.txt", "outside");
  const std::string target = root_ + "/sub/f.txt";
  WriteFile(target, "before");
  auto e = CapturePreImage(Op("update", target));
  ASSERT_TRUE(e.ok());
  auto path = WriteJournal(root_, "p5", {*e});
  ASSERT_TRUE(path.ok());

  // Links at the names a fixed temporary file would take.
  WriteFile(target, "after");
  // Writing through either link would overwrite the outside file, so the restore must not open
  // such a name and follow it.
  for (const char* suffix : {".zv-restore.tmp", ".zv-migrate.tmp"})
    fs::create_symlink(outside + "/f.txt", target + suffix);
  ASSERT_FALSE(RestoreFromJournal(*path));
  EXPECT_EQ(ReadFile(target), "before");
  EXPECT_EQ(ReadFile(outside + "/f.txt"), "outside");

  // A folder on the way swapped for a link to the outside.
  fs::remove_all(root_ + "/sub");
  // The target path in the journal is the same text as before but now leads through the link, so a
  // check of the string alone would not notice.
  fs::create_directory_symlink(outside, root_ + "/sub");
  Error err = RestoreFromJournal(*path);
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(outside + "/f.txt"), "outside");
  // Counting the entries also catches a temporary file left in the outside folder, which the
  // content check would miss.
  size_t n = 0;
  for ([[maybe_unused]] auto& d : fs::directory_iterator(outside)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST_F(JournalTest, ChangedSinceTheMigrationIsLeftAndReported) {
  const std::string p = root_ + "/f.txt";
  WriteFile(p, "before");
  auto e = CapturePreImage(Op("update", p));
  ASSERT_TRUE(e.ok());
  // With a hash recorded, the restore compares it with the present file and leaves the file alone
  // on a mismatch. Entries taken straight from CapturePreImage, as in the tests above, are
  // restored over changed content.
  e->AppliedSha256 = std::string(64, '0');  // not what stands there now
  auto path = WriteJournal(root_, "p6", {*e});
  ASSERT_TRUE(path.ok());
  WriteFile(p, "the user's later edit");
  Error err = RestoreFromJournal(*path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("changed since the migration"), std::string::npos);
  EXPECT_EQ(ReadFile(p), "the user's later edit");
}

TEST_F(JournalTest, NullEntriesAndRecordedModeZero) {
  auto path = WriteJournal(root_, "empty", {});
  ASSERT_TRUE(path.ok());
  // An empty list is written as null, and the restore must accept that as nothing to do.
  EXPECT_NE(ReadFile(*path).find("\"entries\": null"), std::string::npos);
  EXPECT_FALSE(RestoreFromJournal(*path));

  // The mode is left at its default here; the restored file then gets 0644 instead of having no
  // permissions.
  JournalEntry e;
  e.TargetPath = root_ + "/m.txt";
  e.Content = "x";
  auto zero = WriteJournal(root_, "zero", {e});
  ASSERT_TRUE(zero.ok());
  ASSERT_FALSE(RestoreFromJournal(*zero));
  EXPECT_EQ(PermOf(root_ + "/m.txt"), 0644u);
}

TEST_F(JournalTest, FindLatestPicksNewestFirstNameOnTieAndEarlierForm) {
  auto none = FindLatestJournal(root_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);
  // Searching must not create the metadata folder.
  EXPECT_FALSE(fs::exists(root_ + "/.zolvane"));

  auto a = WriteJournal(root_, "a", {});
  auto b = WriteJournal(root_, "b", {});
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal times leave the name to decide, so a wins over b. One second more on b then outweighs
  // the name.
  struct timeval same[2] = {{2000000, 0}, {2000000, 0}};
  ::utimes(a->c_str(), same);
  ::utimes(b->c_str(), same);
  EXPECT_EQ(FindLatestJournal(root_)->path, *a);
  struct timeval later[2] = {{2000001, 0}, {2000001, 0}};
  ::utimes(b->c_str(), later);
  EXPECT_EQ(FindLatestJournal(root_)->path, *b);

  // A journal of an earlier build, in its folder and form, newest of all.
  const std::string victim = root_ + "/config.yaml";
  WriteFile(victim, "merged\n");
  const std::string old = root_ + "/.migrate/.migrate-journal-qmprefs-1.json";
  // The earlier form uses path, existed and content_hex. An entry with existed true gets its bytes
  // back, 22 hex digits for the 11 bytes checked below, while existed false means the file is
  // removed.
  WriteFile(old, "{\"schema_version\": 1, \"plan_id\": \"qmprefs-1\", \"entries\": [{\"path\": \"" +
                     victim +
                     "\", \"operation\": \"update\", \"existed\": true, \"content_hex\": "
                     "\"6c6f63616c653a2066720a\"}, {\"path\": \"" +
                     root_ + "/created.yaml\", \"operation\": \"update\", \"existed\": false}]}");
  WriteFile(root_ + "/created.yaml", "x");
  auto found = FindLatestJournal(root_);
  ASSERT_TRUE(found.ok() && found->found);
  EXPECT_EQ(found->path, old);
  // Unlike RestoreFromJournal, this call deletes the journal after a successful restore.
  ASSERT_FALSE(RestoreRollbackJournal(found->path));
  EXPECT_EQ(ReadFile(victim), "locale: fr\n");
  EXPECT_FALSE(fs::exists(root_ + "/created.yaml"));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(JournalTest, UnusableMetadataFolderIsNotFound) {
  fs::create_directories(tmp_.Join("elsewhere"));
  // The name fits the journal pattern, so finding nothing shows that the linked folder is not
  // searched.
  WriteFile(tmp_.Join("elsewhere/.migrate-journal-x.json"), "{}");
  fs::create_directory_symlink(tmp_.Join("elsewhere"), root_ + "/.zolvane");
  auto r = FindLatestJournal(root_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->found);
  EXPECT_FALSE(WriteJournal(root_, "x", {}).ok());
}

}  // namespace
}  // namespace zv::migrate
