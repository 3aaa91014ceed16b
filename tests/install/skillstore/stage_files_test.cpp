// Staging a tree from bytes in memory: the same manifest as staging the
// same files from disk, sealed modes without a sealing pass, and failures
// that leave nothing staged.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "support/skillstore_fixture.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::WriteFile;

// Reads the mode with lstat, so a symlink in place of the file would show its own bits and not
// those of its target. The mask 07777 keeps the setuid, setgid and sticky bits, so a comparison
// with 0444 also fails if one of those is set.
uint32_t PermOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A staging folder that does not exist counts as empty, so callers need not care whether the store
// removes the folder or just what is in it.
bool StagingEmpty(const std::string& home) {
  const std::string dir = home + "/store/staging";
  return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

class StageFilesTest : public zv::testing::SkillStoreTest {
 protected:
  // Covers an executable, a file two folders deep and a file without content. The mode strings
  // must agree with the mode callback in the first test, or the two manifests there would differ.
  const std::vector<TreeFile> files_ = {
      {"SKILL.md", "100644", "---\nname: s\n---\nbody\n"},
      {"scripts/run.sh", "100755", "#!/bin/sh\necho run\n"},
      {"refs/deep/guide.md", "100644", "guide\n"},
      {"empty.md", "100644", ""},
  };
};

TEST_F(StageFilesTest, MatchesStagingFromDiskAndPublishesSealedFiles) {
  // The same files staged through a fill callback and a walk.
  auto fromDisk = store_->StageTreeWithModes(
      ctx_, "", {"local"},
      [](std::string_view path, const skilltree::FileInfo&) {
        // Gives the modes recorded in files_, with run.sh as the one executable, so that both ways
        // of staging describe the same tree.
        return std::pair<std::string, bool>(path == "scripts/run.sh" ? "100755" : "100644", true);
      },
      [&](const std::string& dir) -> zv::Error {
        for (const TreeFile& f : files_) WriteFile(dir + "/" + f.Path, std::string(f.Content));
        return {};
      });
  ASSERT_TRUE(fromDisk.ok()) << fromDisk.error().Message();
  // Discard returns an error that tests false on success. The staged tree goes away here, but its
  // digest and manifest stay usable in fromDisk; the check for an empty staging folder at the end
  // depends on this step.
  ASSERT_FALSE(store_->Discard(*fromDisk));

  // A restrictive umask must not change the sealed modes.
  mode_t saved = ::umask(077);
  // The digest of the disk staging is passed as the expected one, so success already shows that
  // both digests agree. Under umask 077, creating a file with mode 0444 would give 0400 and 0555
  // would give 0500, which the checks below would catch.
  auto staged = store_->StageFiles(ctx_, fromDisk->Digest(), {"local", "kit", "local"}, files_);
  ::umask(saved);
  // The umask is restored before this line because ASSERT_TRUE leaves the test at once, and the
  // umask holds for the whole process.
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  EXPECT_EQ(staged->manifest.Files, fromDisk->manifest.Files);
  EXPECT_EQ(staged->manifest.ModeSource, "recorded");
  // The providers went in as local, kit, local and come out sorted and without the duplicate.
  EXPECT_EQ(staged->providers, (std::vector<std::string>{"kit", "local"}));
  const std::string dir = home_ + "/store/staging/" + staged->id;
  EXPECT_EQ(PermOf(dir + "/SKILL.md"), 0444u);
  EXPECT_EQ(PermOf(dir + "/scripts/run.sh"), 0555u);
  EXPECT_EQ(zv::testing::ReadFile(dir + "/refs/deep/guide.md"), "guide\n");

  auto done = store_->Activate(ctx_, {*staged}, {}, {});
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->CreatedEntries, std::vector<std::string>{staged->Digest()});
  auto entry = store_->VerifyEntry(ctx_, staged->Digest());
  ASSERT_TRUE(entry.ok()) << entry.error().Message();
  EXPECT_EQ(entry->Providers, (std::vector<std::string>{"kit", "local"}));
  // The modes are read again at the published path, since moving into the store must keep them as
  // they were in staging.
  const std::string stored = *store_->EntryDir(staged->Digest());
  EXPECT_EQ(PermOf(stored + "/SKILL.md"), 0444u);
  EXPECT_EQ(PermOf(stored + "/scripts/run.sh"), 0555u);
  EXPECT_TRUE(StagingEmpty(home_));
}

TEST_F(StageFilesTest, RefusalsLeaveNothingStaged) {
  struct Case {
    std::string name;
    std::string digest;
    std::vector<TreeFile> files;
    std::string code;     // the store code, or "" for a tree error
    std::string message;  // a part of the message
  };
  // The digest of 64 ones is well formed and fails on comparison, while sha256:ABC fails on its
  // form. The last three cases pass no digest, so the file list itself must cause the refusal.
  const Case cases[] = {
      {"another digest", "sha256:" + std::string(64, '1'), files_,
       std::string(kCodeDigestMismatch), "staged tree digest is sha256:"},
      {"not a digest", "sha256:ABC", files_, "", "is not sha256:<64 lowercase hex>"},
      {"climbing path", "", {{"../SKILL.md", "100644", "x"}}, "", ""},
      {"same path twice",
       "",
       {{"SKILL.md", "100644", "a"}, {"SKILL.md", "100644", "b"}},
       "",
       ""},
      {"unknown mode", "", {{"SKILL.md", "100600", "a"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->StageFiles(ctx_, c.digest, {"local"}, c.files);
    ASSERT_FALSE(got.ok());
    if (!c.code.empty()) {
      EXPECT_EQ(CodeOf(got.error()), c.code);
    }
    // An empty expected message is found at position 0 of any text, so those cases check just that
    // staging fails and leaves nothing.
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
    EXPECT_TRUE(StagingEmpty(home_));
  }
  // A file where a folder must be is refused too.
  auto clash = store_->StageFiles(ctx_, "", {"local"},
                                  {{"a", "100644", "file"}, {"a/b.md", "100644", "below"}});
  // The file "a" takes the name that "a/b.md" needs for its folder.
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(StagingEmpty(home_));
}

TEST_F(StageFilesTest, NeedsTheStoreAndTheLock) {
  // The background context carries no lock, unlike ctx_, with which the same files are staged
  // above.
  auto unlocked = store_->StageFiles(ctx::Context::Background(), "", {"local"}, files_);
  ASSERT_FALSE(unlocked.ok());
  EXPECT_TRUE(errors::Is(unlocked.error(), ErrLockNotHeld()));
  EXPECT_TRUE(StagingEmpty(home_));
}

}  // namespace
}  // namespace zv::skillstore
