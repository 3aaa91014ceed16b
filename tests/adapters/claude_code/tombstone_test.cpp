/*
 * Checks the removal of a project file by way of a tombstone: the file is first renamed to a
 * reserved name in its own folder, compared there with what the caller captured, and only then
 * deleted. Callers capture an identity and an image beforehand and pass both in, so a file that
 * changed in between is moved back and reported as a conflict. A tombstone left by an interrupted
 * run blocks further work, because it may be the last copy of the user's content.
 */
#include "adapters/claude_code/tombstone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using zv::testing::PathExists;

// Each test starts with one settings file below an opened root, and the functions take paths
// relative to that root.
class TombstoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(project.Join(".claude/settings.json"), "{\"a\":1}\n");
    ::chmod(project.Join(".claude/settings.json").c_str(), 0600);
    auto r = fsutil::Root::Open(project.path());
    ASSERT_TRUE(r.ok());
    root = std::move(r).value();
  }
  // Returns the identity and image of the file as it is now. A failed capture is recorded as a
  // test failure and gives an empty leaf.
  RootedLeaf Capture() {
    auto leaf = CaptureRootedRegularFileLeaf(root, ".claude/settings.json", "s");
    EXPECT_TRUE(leaf.ok());
    return leaf.ok() ? *leaf : RootedLeaf{};
  }
  // Declared before root so that root, destroyed in reverse order, is closed before the folder
  // goes away.
  TempDir project;
  fsutil::Root root;
  const std::string rel = ".claude/settings.json";
  // The name is the prefix, the file's base name and .tmp, in the same folder as the file:
  // settings.json becomes .zolvane-delete-settings.json.tmp.
  const std::string tomb = ".claude/.zolvane-delete-settings.json.tmp";
};

TEST_F(TombstoneTest, RemovesTheExpectedFile) {
  RootedLeaf leaf = Capture();
  ASSERT_FALSE(QuarantineAndRemoveRootedRegularFile(root, rel, rel, leaf.identity, leaf.image));
  EXPECT_FALSE(PathExists(project.Join(rel)));
  EXPECT_FALSE(PathExists(project.Join(tomb)));
}

TEST_F(TombstoneTest, ChangedContentIsMovedBackAsAConflict) {
  RootedLeaf leaf = Capture();
  WriteFile(project.Join(rel), "{\"a\":2}\n");  // changed after the caller captured its image
  RootedLeaf now = Capture();
  // Mixes the fresh identity with the old image, so the identity matches and the content
  // comparison alone must catch the change.
  Error err = QuarantineAndRemoveRootedRegularFile(root, rel, rel, now.identity, leaf.image);
  ASSERT_TRUE(err);
  const auto* c = errors::As<ProjectRuntimeLeafConflictError>(err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->path, rel);
  EXPECT_EQ(err.Message(), "project runtime ownership: target content changed during removal");
  EXPECT_EQ(ReadFile(project.Join(rel)), "{\"a\":2}\n");
  EXPECT_FALSE(PathExists(project.Join(tomb)));
}

// A default image stands for no file, so it must not match an existing one even when the identity
// is right; otherwise the file would be deleted without a content check.
TEST_F(TombstoneTest, AbsentExpectedImageNeverMatches) {
  RootedLeaf leaf = Capture();
  Error err =
      QuarantineAndRemoveRootedRegularFile(root, rel, rel, leaf.identity, ActivationFileImage{});
  ASSERT_NE(errors::As<ProjectRuntimeLeafConflictError>(err), nullptr);
  EXPECT_TRUE(PathExists(project.Join(rel)));
}

TEST_F(TombstoneTest, VanishedFileIsAConflict) {
  RootedLeaf leaf = Capture();
  ::unlink(project.Join(rel).c_str());
  Error err = QuarantineAndRemoveRootedRegularFile(root, rel, rel, leaf.identity, leaf.image);
  ASSERT_NE(errors::As<ProjectRuntimeLeafConflictError>(err), nullptr);
  // The failure comes from the claim step, as there is no file left to rename.
  EXPECT_EQ(err.Message().rfind("project runtime ownership: claim tombstone: ", 0), 0u);
  EXPECT_NE(err.Message().find('\n'), std::string::npos);  // joined with the inspection error
}

TEST_F(TombstoneTest, LeftoverTombstonesBlockEveryOperation) {
  RootedLeaf leaf = Capture();
  WriteFile(project.Join(tomb), "old copy");
  EXPECT_EQ(CheckProjectRuntimeTombstone(root, rel).Message(),
            "project runtime ownership: existing tombstone at " + tomb);
  ::unlink(project.Join(rel).c_str());
  // The target is gone and a tombstone exists, which is what an interruption between rename and
  // delete leaves behind. The message therefore asks for recovery, and the old copy stays
  // untouched.
  EXPECT_EQ(
      QuarantineAndRemoveRootedRegularFile(root, rel, rel, leaf.identity, leaf.image).Message(),
      "project runtime ownership: interrupted tombstone preserved at " + tomb +
          "; recover it before retrying");
  EXPECT_EQ(ReadFile(project.Join(tomb)), "old copy");
  ::unlink(project.Join(tomb).c_str());
  ::mkdir(project.Join(tomb).c_str(), 0750);
  // A folder under the tombstone name also blocks, with its own message.
  EXPECT_EQ(CheckProjectRuntimeTombstone(root, rel).Message(),
            "project runtime ownership: tombstone is not a regular file at " + tomb);
  // A file directly in the project root uses the bare tombstone name.
  WriteFile(project.Join("x.json"), "x");
  WriteFile(project.Join(".zolvane-delete-x.json.tmp"), "t");
  EXPECT_EQ(CheckProjectRuntimeTombstone(root, "x.json").Message(),
            "project runtime ownership: existing tombstone at .zolvane-delete-x.json.tmp");
  // This variant takes a full path and reports the tombstone by full path too.
  EXPECT_EQ(RecoverProjectRuntimeTombstoneAtPath(project.Join("x.json")).Message(),
            "project runtime ownership: existing tombstone at " +
                project.Join(".zolvane-delete-x.json.tmp"));
  // A missing parent folder cannot hold a tombstone, so the check passes.
  EXPECT_FALSE(CheckProjectRuntimeTombstone(root, "missing/dir/file.json"));
}

// Runs the steps one by one, because the name has to be written again between claim and restore.
TEST_F(TombstoneTest, ReappearedFileKeepsTheTombstone) {
  RootedLeaf leaf = Capture();
  auto t = OpenProjectRuntimeTombstone(root, rel);
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(ClaimProjectRuntimeTombstone(root, rel, rel, leaf.identity, *t, leaf.image));
  WriteFile(project.Join(rel), "new");  // someone wrote the name again
  // Restoring must not overwrite the new file, so it keeps both and reports a conflict. The last
  // line of the joined message tells the user where the old content is.
  Error err = RestoreProjectRuntimeTombstone(*t, rel, Error::New("cause"));
  ASSERT_NE(errors::As<ProjectRuntimeLeafConflictError>(err), nullptr);
  EXPECT_NE(err.Message().find("canonical target reappeared during tombstone restore"),
            std::string::npos);
  EXPECT_EQ(err.Message().substr(err.Message().rfind('\n') + 1),
            "project runtime ownership: tombstone preserved at " + tomb);
  EXPECT_EQ(ReadFile(project.Join(tomb)), "{\"a\":1}\n");
  EXPECT_EQ(ReadFile(project.Join(rel)), "new");
}

}  // namespace
}  // namespace zv::claude_code
