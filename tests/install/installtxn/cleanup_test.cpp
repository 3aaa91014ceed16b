/*
 * Checks how empty folders are pruned after files were removed, and where the pruning has to stop.
 * The first test feeds paths to the functions that choose the folder to stop at; the others remove
 * files or lay out empty folders under a temporary home and prune through a transaction or
 * CleanupEmptyNativeParents. A transaction first collects removed paths and registered trees and
 * acts on them in a later call, whose returned lines are empty when there is nothing to report.
 */
#include "install/installtxn/cleanup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "install/installtxn/emittxn.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

TEST(PruningRoots, EachRuleChoosesItsFolder) {
  testing::TempDir t;
  fs::create_directories(t.Join("h/plugins/zolvane-kit/x"));
  fs::create_directories(t.Join("l/plugins/zolvane-kit"));
  fs::create_symlink(t.Join("h/plugins"), t.Join("l/plugins-link"));
  const std::string h = t.Join("h");
  // got is the function's answer: a folder and whether one was found. A containing root must lie
  // strictly above the path: for /r/a/b/f, the root /r/a/b/f equals the path and drops out, so the
  // longest one left is /r/a. A file directly in the skills or category folder yields no root, as
  // /r/skills/f shows.
  struct Case {
    const char* name;
    FoundRoot got;
    FoundRoot want;
  } cases[] = {
      {"longest containing root", ContainingRoot("/r/a/b/f", {"/r", "/r/a", "/r/a/b/f"}),
       {"/r/a", true}},
      {"equal root does not contain", ContainingRoot("/r", {"/r"}), {"", false}},
      {"outermost skills folder", AuthorizedSkillsRoot("/r/skills/k/skills/s/f", {"/r"}),
       {"/r/skills", true}},
      {"file directly in skills", AuthorizedSkillsRoot("/r/skills/f", {"/r"}), {"", false}},
      {"skills outside the roots", AuthorizedSkillsRoot("/x/skills/s/f", {"/r"}), {"", false}},
      {"hook bridge", AuthorizedHookBridgeParent(h + "/plugins/zolvane-kit/x/f", {h}),
       {h + "/plugins", true}},
      {"hook bridge outside roots", AuthorizedHookBridgeParent(h + "/plugins/zolvane-kit/f", {"/r"}),
       {"", false}},
      {"category root", AuthorizedCategoryDir("/r/agents/k/f", {"/r/agents"}), {"/r/agents", true}},
      {"file directly in category", AuthorizedCategoryDir("/r/agents/f", {"/r/agents"}),
       {"", false}},
      {"folder below root", AuthorizedCategoryDir("/r/x/k/f", {"/r"}), {"/r/x", true}},
      {"folder below root is the parent", AuthorizedCategoryDir("/r/x/f", {"/r"}), {"", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

class Prune : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  std::string P(const std::string& rel) { return home_.home() + "/rt/" + rel; }
  void Touch(const std::string& rel) { testing::WriteFile(P(rel), "x"); }
};

TEST_F(Prune, EmptyFoldersGoOnlyAfterCommitAndNeverTheChosenRoot) {
  Touch("skills/review/deep/SKILL.md");
  Touch("skills/keep/SKILL.md");
  Touch("agents/zv/a.md");
  Touch("other/stay/f");
  auto txn = BeginPathMutationTransaction({P("skills"), P("agents")}, home_.zolvane_home());
  ASSERT_TRUE(txn.ok());
  fs::remove(P("skills/review/deep/SKILL.md"));
  (*txn)->NoteMissingRemoval(P("skills/review/deep/SKILL.md"));
  fs::remove(P("agents/zv/a.md"));
  (*txn)->NoteMissingRemoval(P("agents/zv/a.md"));
  (*txn)->NoteMissingRemoval(P("other/stay/gone"));
  // Before the commit this call removes nothing and keeps the recorded paths, since a rollback may
  // still need the folders. After the commit the same call prunes them and clears the list.
  EXPECT_TRUE((*txn)->PruneEmptyNativeDirs({P("")}, {}).empty());
  EXPECT_TRUE((*txn)->HasRemovedPaths());
  EXPECT_TRUE(fs::exists(P("skills/review/deep")));
  ASSERT_FALSE((*txn)->Commit());
  EXPECT_TRUE((*txn)->PruneEmptyNativeDirs({P("")}, {}).empty());
  EXPECT_FALSE((*txn)->HasRemovedPaths());
  (*txn)->Cleanup();
  EXPECT_FALSE(fs::exists(P("skills/review")));
  EXPECT_TRUE(fs::exists(P("skills/keep/SKILL.md")));
  EXPECT_TRUE(fs::is_directory(P("skills")));
  EXPECT_FALSE(fs::exists(P("agents/zv")));
  // agents is empty now and still stays: it is the root chosen for agents/zv/a.md, and pruning
  // stops below it.
  EXPECT_TRUE(fs::is_directory(P("agents")));
  EXPECT_TRUE(fs::is_directory(P("other/stay")));  // under the "other" folder root
}

// If the second registration replaced the first, its empty lists would lose native/skills/x/y/f
// and that chain of folders would stay. The blank path must be ignored.
TEST_F(Prune, DeferredTreeCleanupKeepsTheFirstRegistration) {
  Touch("tree/a/b/keep");
  fs::create_directories(P("tree/a/empty/deeper"));
  fs::create_directories(P("native/skills/x/y"));
  auto txn = BeginPathMutationTransaction({P("tree")}, home_.zolvane_home());
  ASSERT_TRUE(txn.ok());
  (*txn)->RegisterDeferredTreeCleanup(P("tree"), {P("native/skills/x/y/f")}, {P("native")});
  (*txn)->RegisterDeferredTreeCleanup(P("tree"), {}, {});
  (*txn)->RegisterDeferredTreeCleanup("  ", {}, {});
  EXPECT_TRUE((*txn)->RunDeferredTreeCleanups().empty());
  EXPECT_FALSE(fs::exists(P("tree/a/empty")));
  EXPECT_TRUE(fs::exists(P("tree/a/b/keep")));
  EXPECT_FALSE(fs::exists(P("native/skills")));
  EXPECT_TRUE(fs::is_directory(P("native")));
  EXPECT_TRUE((*txn)->RunDeferredTreeCleanups().empty());
  (*txn)->Cleanup();
}

// elsewhere/inner is empty and could be removed if pruning followed the link. Both paths are
// stopped by the same link, so one line is expected, not two.
TEST_F(Prune, ALinkInTheWayIsPreservedAndReportedOnce) {
  fs::create_directories(P("root/real"));
  fs::create_directories(home_.home() + "/elsewhere/inner");
  fs::create_symlink(home_.home() + "/elsewhere", P("root/link"));
  auto lines = CleanupEmptyNativeParents({P("root/link/inner/f"), P("root/link/inner/g")},
                                         {P("root")});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "native directory cleanup: preserved linked or non-directory path " +
                       P("root/link")});
  EXPECT_TRUE(fs::exists(home_.home() + "/elsewhere/inner"));
}

}  // namespace
}  // namespace zv::installtxn
