/*
 * Exercises the record of what an activation changed in a project's .claude folder: capture the
 * state before, change files as an activation would, then write and reread the record. Before()
 * takes the capture and Activate() prepares, commits and decodes the record, so a test must change
 * its files between the two calls. The record pairs the captured state with what is on disk when
 * Activate() runs. Later tests chain two activations, or alter the record between prepare and
 * commit, to show what is kept and what is refused.
 */
#include "adapters/claude_code/projectruntime_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

class ProjectRuntimeSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the project folder itself is made here. With .claude missing, a test decides for itself
    // whether that folder counts as existing before the activation or as created by it.
    project = tmp.path() + "/proj";
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  }
  std::string P(const std::string& rel) { return project + "/" + rel; }

  // The ASSERT macros need a function that returns void, so a failed capture is reported with
  // EXPECT and an empty snapshot lets the test run on to its own checks.
  ProjectRuntimeSnapshot Before() {
    auto s = CaptureProjectRuntimeSnapshot(project, "", "zv-demo");
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : ProjectRuntimeSnapshot{};
  }
  // The record is decoded from the file the commit wrote, not taken from the prepared value, so
  // checks on the result also cover encoding and storage.
  ProjectRuntimeOwnership Activate(const ProjectRuntimeSnapshot& before) {
    auto w = PrepareOwnershipWrite(before);
    EXPECT_TRUE(w.ok()) << w.error().Message();
    if (!w.ok()) return {};
    // A Status is true when it carries an error, so EXPECT_FALSE here means the commit succeeded.
    EXPECT_FALSE(CommitOwnershipWrite(*w));
    auto r = DecodeProjectRuntimeOwnership(w->recordPath, ReadFile(w->recordPath));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ProjectRuntimeOwnership{};
  }
  // The result points into r.entries, so the record must outlive it; callers keep the record in a
  // local variable for that reason. A path without an entry gives nullptr.
  const ProjectRuntimeOwnershipEntry* Find(const ProjectRuntimeOwnership& r,
                                           const std::string& path) {
    for (const auto& e : r.entries)
      if (e.path == path) return &e;
    return nullptr;
  }

  ScopedHome home;
  TempDir tmp;
  std::string project;
};

TEST_F(ProjectRuntimeSnapshotTest, CapturesTargetsAndTheirFoldersOnce) {
  WriteFile(P(".claude/settings.json"), "{}\n");
  WriteFile(P(".claude/plugins/cache/zolvane-local/zv-demo/a/x.md"), "x");
  // The target does not exist, so the capture has to describe the link itself and must not follow
  // it.
  ASSERT_EQ(::symlink("/nowhere", P(".claude/plugins/cache/zolvane-local/zv-demo/l").c_str()), 0);
  auto s = Before();
  EXPECT_EQ(s.marketplaceName, "zolvane-local");
  std::vector<std::string> keys;
  for (const auto& [k, _] : s.paths) keys.push_back(k);
  // The list is exact: .claude appears once although both targets lie below it, and a runtime file
  // that is absent leaves no key.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      ".claude",
                      ".claude/plugins",
                      ".claude/plugins/cache",
                      ".claude/plugins/cache/zolvane-local",
                      ".claude/plugins/cache/zolvane-local/zv-demo",
                      ".claude/plugins/cache/zolvane-local/zv-demo/a",
                      ".claude/plugins/cache/zolvane-local/zv-demo/a/x.md",
                      ".claude/plugins/cache/zolvane-local/zv-demo/l",
                      ".claude/settings.json",
                  }));
  EXPECT_EQ(s.paths[".claude"].kind, "dir");
  EXPECT_EQ(s.paths[".claude/settings.json"].data, "{}\n");
  EXPECT_EQ(s.paths[".claude/plugins/cache/zolvane-local/zv-demo/l"].kind, "symlink");
  EXPECT_EQ(s.paths[".claude/plugins/cache/zolvane-local/zv-demo/l"].link, "/nowhere");
}

TEST_F(ProjectRuntimeSnapshotTest, LinkedRuntimeFolderFailsTheCapture) {
  ASSERT_EQ(::mkdir(P(".claude").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("elsewhere").c_str(), 0755), 0);
  // The target is relative to .claude, so it resolves to the elsewhere folder inside the same
  // project. Even a link that stays within the project is refused, and the message names the link
  // rather than its target.
  ASSERT_EQ(::symlink("../elsewhere", P(".claude/plugins").c_str()), 0);
  auto s = CaptureProjectRuntimeSnapshot(project, "", "zv-demo");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "project runtime ownership: symlinked project runtime path is not allowed: " +
                P(".claude/plugins"));
}

TEST_F(ProjectRuntimeSnapshotTest, FirstActivationRecordsCreatedFoldersAndFiles) {
  auto before = Before();
  WriteFile(P(".claude/settings.json"), "{\"enabledPlugins\":{}}\n");
  WriteFile(P(".claude/plugins/installed_plugins.json"), "{}\n");
  auto r = Activate(before);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.kitName, "zv-demo");
  ASSERT_EQ(r.createdDirs.size(), 2u);
  // The deeper folder comes first, an order in which each created folder can be removed after the
  // ones inside it.
  EXPECT_EQ(r.createdDirs[0], ".claude/plugins");
  EXPECT_EQ(r.createdDirs[1], ".claude");
  // Two files were written, yet there are three entries: the lock file gets one too, although it
  // exists neither before nor after the activation.
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].path, ".claude/.claude.json.lock");
  EXPECT_FALSE(r.entries[0].installedExists);
  EXPECT_FALSE(r.entries[0].beforeExists);
  const auto* s = Find(r, ".claude/settings.json");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->installedExists);
  EXPECT_FALSE(s->beforeExists);
  for (const auto& e : r.entries) EXPECT_FALSE(ValidateProjectRuntimeOwnershipEntry(e));

  auto path = ProjectRuntimeOwnershipPath(project, "zv-demo");
  ASSERT_TRUE(path.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits. The record must be readable by its owner alone, and the
  // folder holding it, found by cutting the path at its last slash, must be closed to others as
  // well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->substr(0, path->rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProjectRuntimeSnapshotTest, SecondActivationKeepsBeforeImageAndUserEdits) {
  WriteFile(P(".claude/settings.json"), "{\"user\":1}\n");
  WriteFile(P(".claude/.claude.json"), "{\"a\":1}\n");
  auto b1 = Before();
  WriteFile(P(".claude/settings.json"), "{\"user\":1,\"enabledPlugins\":{}}\n");
  WriteFile(P(".claude/.claude.json"), "{\"a\":2}\n");
  auto r1 = Activate(b1);
  const auto* s1 = Find(r1, ".claude/settings.json");
  ASSERT_NE(s1, nullptr);
  ASSERT_TRUE(s1->beforeExists);
  EXPECT_EQ(s1->beforeData, "{\"user\":1}\n");

  // The user edits settings.json; .claude.json stays as installed.
  WriteFile(P(".claude/settings.json"), "{\"user\":2}\n");
  // This capture already holds the user's edit, and nothing touches settings.json before the
  // second Activate(), so the activation did not change that file.
  auto b2 = Before();
  WriteFile(P(".claude/.claude.json"), "{\"a\":3}\n");
  auto r2 = Activate(b2);
  const auto* s2 = Find(r2, ".claude/settings.json");
  ASSERT_NE(s2, nullptr);
  // The entry for the edited file is carried over whole. Taking the fingerprint of {"user":2}
  // instead would record the user's own bytes as installed content.
  EXPECT_EQ(s2->installedFingerprint, s1->installedFingerprint);
  EXPECT_EQ(s2->beforeData, s1->beforeData);
  const auto* c2 = Find(r2, ".claude/.claude.json");
  ASSERT_NE(c2, nullptr);
  // The file went from 1 to 2 to 3 over two activations. The before image stays at 1, the state
  // ahead of the first activation, while the installed fingerprint moves on to 3.
  EXPECT_EQ(c2->beforeData, "{\"a\":1}\n");
  auto now = Before();
  EXPECT_EQ(c2->installedFingerprint, RuntimeFingerprint(now.paths[".claude/.claude.json"]));
  EXPECT_NE(c2->installedFingerprint, Find(r1, ".claude/.claude.json")->installedFingerprint);
}

TEST_F(ProjectRuntimeSnapshotTest, FolderRemovedByActivationStaysReadable) {
  WriteFile(P(".claude/backups/old.json"), "old");
  auto before = Before();
  ASSERT_EQ(::unlink(P(".claude/backups/old.json").c_str()), 0);
  ASSERT_EQ(::rmdir(P(".claude/backups").c_str()), 0);
  // The folder's place is taken by a plain file, so looking up old.json below it fails with
  // ENOTDIR instead of ENOENT. That must not stop the record from being built.
  WriteFile(P(".claude/backups"), "now a file");
  auto r = Activate(before);
  const auto* folder = Find(r, ".claude/backups");
  ASSERT_NE(folder, nullptr);
  // There was a folder at this path before, but an entry's before image stands for a file, so it
  // counts as not existing.
  EXPECT_FALSE(folder->beforeExists);
  EXPECT_TRUE(folder->installedExists);
  const auto* child = Find(r, ".claude/backups/old.json");
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->beforeExists);
  EXPECT_EQ(child->beforeData, "old");
  for (const auto& e : r.entries) EXPECT_FALSE(ValidateProjectRuntimeOwnershipEntry(e)) << e.path;
}

TEST_F(ProjectRuntimeSnapshotTest, CommitRefusesARecordChangedMeanwhile) {
  auto before = Before();
  WriteFile(P(".claude/settings.json"), "{}\n");
  auto w = PrepareOwnershipWrite(before);
  ASSERT_TRUE(w.ok());
  // No record existed when the write was prepared, so one that turns up before the commit is a
  // conflict. The commit has to fail and leave these bytes alone.
  WriteFile(w->recordPath, "{\"version\":1,\"projectDir\":\"/other\"}\n");
  Status err = CommitOwnershipWrite(*w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "project runtime ownership: validate prepared input: rollback conflict for " +
                w->recordPath +
                ": adapter mutation input changed; concurrent Claude state was preserved");
  EXPECT_EQ(ReadFile(w->recordPath), "{\"version\":1,\"projectDir\":\"/other\"}\n");
}

TEST_F(ProjectRuntimeSnapshotTest, HandEditedRecordIsRefusedAndLeftInPlace) {
  auto path = ProjectRuntimeOwnershipPath(project, "zv-demo");
  ASSERT_TRUE(path.ok());
  WriteFile(*path, "{\"version\":2}\n");
  // Before() succeeds even with this record in place, so the refusal comes from the prepare step,
  // which reads the old record in order to merge with it.
  auto w = PrepareOwnershipWrite(Before());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "project runtime ownership: unsupported version 2");
  EXPECT_EQ(ReadFile(*path), "{\"version\":2}\n");
}

}  // namespace
}  // namespace zv::claude_code
