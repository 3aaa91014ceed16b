/*
 * Checks how the state of a path is captured through an opened root, compared by identity as well
 * as content, and used to decide which changes belong to a step. Captures taken up front become
 * the planned states of restore leaves; a tracked step then runs and may give a leaf a receipt for
 * the state it left behind. A leaf gets a receipt only if it still matched its plan before the
 * step and the rule in force approves the change. The tests work on real files, links and folders
 * in a temporary directory.
 */
#include "adapters/claude_code/projectruntime_leaf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

class ProjectRuntimeLeafTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = fsutil::Root::Open(tmp.path());
    ASSERT_TRUE(r.ok());
    root = std::move(r).value();
  }
  std::string P(const std::string& rel) { return tmp.path() + "/" + rel; }
  // Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. On
  // failure the test goes on with a default capture.
  ProjectRuntimeLeafCapture Cap(const std::string& rel) {
    auto c = CaptureProjectRuntimeLeaf(root, rel);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : ProjectRuntimeLeafCapture{};
  }
  // Declared before root, so the directory outlives the root opened on it.
  TempDir tmp;
  fsutil::Root root;
};

TEST_F(ProjectRuntimeLeafTest, CapturesEachKindWithIdentity) {
  WriteFile(P("f"), "data");
  ::chmod(P("f").c_str(), 0640);
  ASSERT_EQ(::mkdir(P("d").c_str(), 0750), 0);
  // The target is relative, and the capture must return it as written instead of following the
  // link to the folder.
  ASSERT_EQ(::symlink("d", P("l").c_str()), 0);
  auto f = Cap("f");
  EXPECT_TRUE(f.IsFile());
  EXPECT_EQ(f.state.mode, 0640u);
  EXPECT_EQ(f.state.data, "data");
  EXPECT_EQ(Cap("d").state.kind, "dir");
  EXPECT_EQ(Cap("l").state.link, "d");
  EXPECT_FALSE(Cap("gone").exists);
  // Two absent leaves count as the same even at different paths, since there is no identity to
  // tell them apart.
  EXPECT_TRUE(Cap("gone").SameLeaf(Cap("also-gone")));
  EXPECT_FALSE(Cap("gone").SameLeaf(f));
}

TEST_F(ProjectRuntimeLeafTest, RenamedOntoPathIsAnotherLeafEvenWithSameBytes) {
  WriteFile(P("f"), "same");
  auto before = Cap("f");
  EXPECT_TRUE(before.SameLeaf(Cap("f")));
  // Both files exist at once, so they have different inodes. After the rename the path and bytes
  // are as before, and identity alone reveals the swap.
  WriteFile(P("g"), "same");
  ASSERT_EQ(::rename(P("g").c_str(), P("f").c_str()), 0);
  auto after = Cap("f");
  EXPECT_EQ(after.state.data, "same");
  EXPECT_FALSE(before.SameLeaf(after));
}

TEST_F(ProjectRuntimeLeafTest, AcceptsPlannedOrReceiptedStateOnly) {
  WriteFile(P("f"), "planned");
  // The fields are the path, the planned capture and an optional receipt, which starts out empty.
  ProjectRuntimeRestoreLeaf leaf{"f", Cap("f"), std::nullopt};
  EXPECT_TRUE(leaf.Accepts(Cap("f")));
  EXPECT_TRUE(leaf.AcceptsPresent());
  WriteFile(P("g"), "rewritten");
  ASSERT_EQ(::rename(P("g").c_str(), P("f").c_str()), 0);
  EXPECT_FALSE(leaf.Accepts(Cap("f")));
  // The receipt makes the replaced file acceptable, although it still differs from the plan.
  leaf.receipt = Cap("f");
  EXPECT_TRUE(leaf.Accepts(Cap("f")));

  // The plan records an absent path, so there is no present state for this leaf to accept.
  ProjectRuntimeRestoreLeaf absent{"x", Cap("x"), std::nullopt};
  EXPECT_FALSE(absent.AcceptsPresent());
}

TEST_F(ProjectRuntimeLeafTest, DirEmpty) {
  ASSERT_EQ(::mkdir(P("e").c_str(), 0755), 0);
  WriteFile(P("full/x"), "x");
  WriteFile(P("file"), "x");
  EXPECT_TRUE(ProjectRuntimeDirEmpty(root, "e"));
  EXPECT_FALSE(ProjectRuntimeDirEmpty(root, "full"));
  // A regular file and a missing path also give false, so false does not imply a folder with
  // something in it.
  EXPECT_FALSE(ProjectRuntimeDirEmpty(root, "file"));
  EXPECT_FALSE(ProjectRuntimeDirEmpty(root, "missing"));
}

TEST_F(ProjectRuntimeLeafTest, TrackingGivesReceiptsOnlyForAcceptedChanges) {
  WriteFile(P("settings.json"), "{}");
  WriteFile(P("user.json"), "{}");
  std::vector<ProjectRuntimeRestoreLeaf> leaves = {
      {"settings.json", Cap("settings.json"), std::nullopt},
      {"user.json", Cap("user.json"), std::nullopt},
      {"lock", Cap("lock"), std::nullopt},
  };
  // The user changed user.json before the step: it is not tracked.
  WriteFile(P("user.json.new"), "{\"u\":1}");
  // Replacing by rename gives user.json a new identity, so it no longer matches its plan when
  // tracking starts.
  ASSERT_EQ(::rename(P("user.json.new").c_str(), P("user.json").c_str()), 0);

  // Changes all three planned paths and then fails. The error must reach the caller, and the
  // receipts for changes made before the failure must still be recorded.
  auto step = [&]() -> Status {
    WriteFile(P("settings.json.new"), "{\"x\":1}");
    ::rename(P("settings.json.new").c_str(), P("settings.json").c_str());
    WriteFile(P("user.json.new"), "{\"u\":2}");
    ::rename(P("user.json.new").c_str(), P("user.json").c_str());
    ::mkdir(P("lock").c_str(), 0755);
    return Error::New("step failed");
  };
  // Approves rewrites of an existing file. The lock was absent before the step and is a folder
  // after it, so it fails this test.
  auto files_only = [](size_t, const ProjectRuntimeLeafCapture& b,
                       const ProjectRuntimeLeafCapture& n) { return b.IsFile() && n.IsFile(); };
  // The path "unplanned" has no leaf and is passed to show that this does no harm.
  Status err = TrackProjectRuntimeLeaves(
      &root, leaves, {"settings.json", "user.json", "lock", "unplanned"}, step, files_only);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "step failed");
  ASSERT_TRUE(leaves[0].receipt.has_value());
  EXPECT_EQ(leaves[0].receipt->state.data, "{\"x\":1}");
  EXPECT_TRUE(leaves[0].Accepts(Cap("settings.json")));
  EXPECT_FALSE(leaves[1].receipt.has_value());
  EXPECT_FALSE(leaves[2].receipt.has_value());
  // The lock now exists, but its plan says absent and it has no receipt, so the leaf must not
  // accept it.
  EXPECT_FALSE(leaves[2].Accepts(Cap("lock")));
}

TEST_F(ProjectRuntimeLeafTest, ProviderStepVouchesForRewritesAndTheEmptyLockFolderOnly) {
  WriteFile(P(".claude/settings.json"), "{}");
  // One default entry for each of the three leaves.
  std::vector<ProjectRuntimeOwnershipEntry> entries(3);
  std::vector<ProjectRuntimeRestoreLeaf> leaves = {
      {".claude/.claude.json.lock", Cap(".claude/.claude.json.lock"), std::nullopt},
      {".claude/settings.json", Cap(".claude/settings.json"), std::nullopt},
      {".claude/.claude.json", Cap(".claude/.claude.json"), std::nullopt},
  };
  // Makes one change of each kind: a new empty lock folder, a rewritten settings file and a newly
  // created file. The first two earn receipts, the third does not.
  auto step = [&]() -> Status {
    ::mkdir(P(".claude/.claude.json.lock").c_str(), 0755);
    WriteFile(P(".claude/s.new"), "{\"enabledPlugins\":{}}");
    ::rename(P(".claude/s.new").c_str(), P(".claude/settings.json").c_str());
    WriteFile(P(".claude/.claude.json"), "{}");  // created, not rewritten
    return {};
  };
  ASSERT_FALSE(TrackExternalProviderStep(&root, leaves, entries, step));
  EXPECT_TRUE(leaves[0].receipt.has_value());
  EXPECT_TRUE(leaves[1].receipt.has_value());
  EXPECT_FALSE(leaves[2].receipt.has_value());

  // A lock folder with something inside is not the provider's leftover.
  ::rmdir(P(".claude/.claude.json.lock").c_str());
  // Clears the receipt from the first run, so the check below can only see one given by the
  // second.
  leaves[0].receipt.reset();
  auto full_lock = [&]() -> Status {
    WriteFile(P(".claude/.claude.json.lock/pid"), "1");
    return {};
  };
  ASSERT_FALSE(TrackExternalProviderStep(&root, leaves, entries, full_lock));
  EXPECT_FALSE(leaves[0].receipt.has_value());
}

}  // namespace
}  // namespace zv::claude_code
