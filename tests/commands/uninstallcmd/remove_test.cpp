// The project uninstall's plan and its proven removal of single files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "commands/uninstallcmd/uninstallcmd.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::uninstallcmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Hashes the bytes a test wrote, so the expected digest can be made to match the file or, by
// passing other bytes, to miss it.
std::string Sha(const std::string& s) {
  digest::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

TEST(UninstallPlan, DeletesCleanFilesAndModifiedOnlyWithForce) {
  // Each row is path, class and the digest seen. "pipe" is Modified like "b" but carries an empty
  // digest, so there is no content a removal could prove.
  std::vector<FileResult> files = {{"a", FileClass::Clean, "x"},
                                   {"b", FileClass::Modified, "y"},
                                   {"c", FileClass::Missing, ""},
                                   {"d", FileClass::Orphan, ""},
                                   {"pipe", FileClass::Modified, ""}};
  std::vector<FileResult> orphans = {{"e", FileClass::Orphan, ""}};
  for (bool force : {false, true}) {
    std::vector<FileAction> plan = BuildActionPlan(files, orphans, force);
    ASSERT_EQ(plan.size(), 6u);
    // Same order as the plan. Of the six, "b" alone follows force: false on the first pass, true
    // on the second. "pipe" at index 4 stays false on both.
    const bool want[] = {true, force, false, false, false, false};
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].WillDelete, want[i]) << plan[i].RelPath << " force=" << force;
      // Skipped is the exact opposite of WillDelete, so no entry is left undecided.
      EXPECT_EQ(plan[i].Skipped, !want[i]) << plan[i].RelPath;
      // Planning decides but removes nothing; Deleted is still false for the whole plan.
      EXPECT_FALSE(plan[i].Deleted);
    }
    EXPECT_EQ(plan[5].RelPath, "e") << "orphans come last";
  }
}

TEST(UninstallPlan, OnlyFilesZvWroteCanBeDeleted) {
  TempDir d;
  std::vector<projects::ManifestEntry> entries = {{"mine.md", "s1", 0640, "adopted", ""},
                                                  {"zv.md", "s2", 0640, "zv", ""},
                                                  {"gone.md", "s3", 0640, "adopted", ""}};
  // Each row ends with the recorded digest, then the one found on disk; "s2" against "s9" is what
  // makes zv.md modified.
  std::vector<projects::VerifyResult> verified = {{"mine.md", "ok", "s1", "s1"},
                                                  {"zv.md", "modified", "s2", "s9"},
                                                  {"gone.md", "missing", "s3", ""}};
  // The temporary folder holds none of these files, so the classes asserted below come from the
  // two lists and not from the disk.
  auto got = ClassifyEntries(ctx::Context::Background(), d.path(), entries, verified);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  // The file verifies as ok, yet its adopted origin outweighs that and makes it an orphan, which
  // the plan skips even with force.
  EXPECT_EQ((*got)[0].Class, FileClass::Orphan);
  EXPECT_EQ((*got)[1].Class, FileClass::Modified);
  EXPECT_EQ((*got)[1].SHA256, "s9") << "a forced removal proves the content that was seen";
  // Missing outranks adopted: gone.md has the same origin as mine.md but is not reported as an
  // orphan.
  EXPECT_EQ((*got)[2].Class, FileClass::Missing);
}

TEST(UninstallRemove, RemovesOnlyTheUnchangedRegularFile) {
  TempDir d;
  WriteFile(d.Join("p/sub/a.md"), "a\n");
  // The result has three outcomes: true for a file removed by this call, false for nothing there
  // to remove, and an error for a file that is there but may not be removed.
  auto ok = RemoveProven(d.Join("p"), "sub/a.md", Sha("a\n"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(std::filesystem::exists(d.Join("p/sub/a.md")));
  // Repeats the call above, which must have succeeded first; a second uninstall over the same
  // files therefore does not fail.
  auto gone = RemoveProven(d.Join("p"), "sub/a.md", Sha("a\n"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone) << "already gone";
  // A missing parent folder counts as already gone too, just like a missing file.
  auto no_dir = RemoveProven(d.Join("p"), "nodir/a.md", Sha("a\n"));
  ASSERT_TRUE(no_dir.ok());
  EXPECT_FALSE(*no_dir);

  // Changed since it was classified: kept.
  WriteFile(d.Join("p/b.md"), "changed\n");
  // The digest is that of "b\n" while the file holds "changed\n". The mismatch has to be an error
  // and not false, since false would read as already gone.
  EXPECT_FALSE(RemoveProven(d.Join("p"), "b.md", Sha("b\n")).ok());
  EXPECT_EQ(ReadFile(d.Join("p/b.md")), "changed\n");
}

TEST(UninstallRemove, FollowsNoLinkAndOpensNoPipe) {
  TempDir d;
  WriteFile(d.Join("outside/x.md"), "x\n");
  WriteFile(d.Join("p/keep"), "k");
  // Two kinds of link: here a folder on the way to the file, below the file itself.
  ASSERT_EQ(::symlink(d.Join("outside").c_str(), d.Join("p/kits").c_str()), 0);
  ASSERT_EQ(::symlink(d.Join("outside/x.md").c_str(), d.Join("p/l.md").c_str()), 0);
  ASSERT_EQ(::mkfifo(d.Join("p/pipe").c_str(), 0600), 0);
  // The digests given for both links match the target's real content, so the refusal can come only
  // from the link and not from a mismatch.
  EXPECT_FALSE(RemoveProven(d.Join("p"), "kits/x.md", Sha("x\n")).ok());
  EXPECT_FALSE(RemoveProven(d.Join("p"), "l.md", Sha("x\n")).ok());
  // Opening a pipe for reading normally blocks until a writer appears, so an implementation that
  // opened it to hash it could hang here instead of failing.
  EXPECT_FALSE(RemoveProven(d.Join("p"), "pipe", Sha("")).ok());
  EXPECT_EQ(ReadFile(d.Join("outside/x.md")), "x\n");
  EXPECT_TRUE(std::filesystem::is_symlink(d.Join("p/l.md")));
  EXPECT_TRUE(std::filesystem::exists(d.Join("p/pipe")));
}

// zv's own files of the state folder all go (the script audit and its
// scratch files, locks, fsutil's temporary files); a file of anyone else
// keeps the folder, and is kept.
TEST(UninstallClean, RemovesZvsStateFilesAndKeepsAFolderThatHoldsMore) {
  TempDir d;
  const char* zvs[] = {"ownership.json", ".lock", "script-audit.json", ".script-audit.123.tmp",
                       "config.yaml.lock", ".zv-tmp.ownership.json.tmp-77"};
  for (const char* n : zvs) WriteFile(d.Join(std::string("p/.zolvane/") + n), "x");
  WriteFile(d.Join("p/.zolvane/notes.md"), "mine\n");
  // The returned error is empty on success, and keeping the folder because of notes.md counts as
  // success.
  ASSERT_FALSE(CleanDotZolvane(d.Join("p")));
  for (const char* n : zvs) EXPECT_FALSE(std::filesystem::exists(d.Join(std::string("p/.zolvane/") + n))) << n;
  EXPECT_EQ(ReadFile(d.Join("p/.zolvane/notes.md")), "mine\n");
  std::filesystem::remove(d.Join("p/.zolvane/notes.md"));
  // With notes.md gone, one zv file is put back, so this pass has to delete both that file and the
  // folder itself.
  WriteFile(d.Join("p/.zolvane/script-audit.json"), "{}");
  ASSERT_FALSE(CleanDotZolvane(d.Join("p")));
  EXPECT_FALSE(std::filesystem::exists(d.Join("p/.zolvane")));
  EXPECT_FALSE(CleanDotZolvane(d.Join("p"))) << "nothing left is no error";
}

// The folders deleted files leave empty go, deepest first; one that still
// holds a file stays, a linked folder is never entered or removed, and the
// root and .zolvane are left to the rest of the clean-up.
TEST(UninstallClean, RemovesTheFoldersTheRemovalsEmptied) {
  TempDir d;
  const std::string p = d.Join("p");
  std::filesystem::create_directories(p + "/kits/k/skills/s/scripts");
  // Empty from the start: its SKILL.md is listed below as Missing.
  std::filesystem::create_directories(p + "/kits/k/skills/t");
  WriteFile(p + "/keep/mine.md", "mine\n");
  std::filesystem::create_directories(p + "/keep/emptied");
  std::filesystem::create_directories(p + "/.zolvane");
  std::filesystem::create_directories(d.Join("outside/inner"));
  ASSERT_EQ(::symlink(d.Join("outside").c_str(), (p + "/linked").c_str()), 0);
  std::vector<FileAction> files;
  // Sets just the path, the outcome and the class, the fields that tell these cases apart.
  auto add = [&](const std::string& rel, bool deleted, FileClass cls) {
    FileAction a;
    a.RelPath = rel;
    a.Deleted = deleted;
    a.Class = cls;
    files.push_back(a);
  };
  // One deleted file can empty a whole chain: scripts, then s, then skills, k and kits, provided
  // the t branch goes as well.
  add("kits/k/skills/s/scripts/run.sh", true, FileClass::Clean);
  // Deleted is false here, yet the folder must still go; otherwise t would keep skills, k and kits
  // alive.
  add("kits/k/skills/t/SKILL.md", false, FileClass::Missing);  // gone before this run
  add("keep/emptied/x.md", true, FileClass::Clean);
  // outside/inner is empty, so following the link would let it be removed; the check on it below
  // depends on that.
  add("linked/inner/y.md", true, FileClass::Clean);
  add(".zolvane/project.yaml", true, FileClass::Clean);
  add("orphan/z.md", false, FileClass::Orphan);
  // Left empty on purpose, so that its survival is due to the skipped file and not to any content.
  std::filesystem::create_directories(p + "/orphan");
  RemoveEmptiedFolders(p, files);
  EXPECT_FALSE(std::filesystem::exists(p + "/kits"));
  EXPECT_FALSE(std::filesystem::exists(p + "/keep/emptied"));
  EXPECT_EQ(ReadFile(p + "/keep/mine.md"), "mine\n");
  EXPECT_TRUE(std::filesystem::is_symlink(p + "/linked"));
  EXPECT_TRUE(std::filesystem::exists(d.Join("outside/inner")));
  EXPECT_TRUE(std::filesystem::exists(p + "/.zolvane"));
  EXPECT_TRUE(std::filesystem::exists(p + "/orphan")) << "a skipped file's folder is not zv's to take";
  EXPECT_TRUE(std::filesystem::exists(p));
}

}  // namespace
}  // namespace zv::uninstallcmd
