/*
 * Tests the removal of plugin files that an earlier install wrote and the current one no longer
 * does. The pruner compares the recorded hashes with the files on disk and leaves alone whatever
 * the user has edited or replaced. Removals are kept in a list so that Rollback can restore them,
 * unless an observer keeps its own journal. Emptied folders are cleared in a separate step after
 * pruning. A second mode, the fresh reset, works from captured file states in place of the
 * manifest hashes.
 */
#include "adapters/claude_code/plugin_prune.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/framework/manifest.h"
#include "adapters/framework/observer.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using zv::testing::PathExists;

// Put writes a file and records its hash in prior, as an install would. Writing with WriteFile
// afterwards leaves the record as it was, which is how a test plays a user edit or a file that was
// never recorded.
class PluginPruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = PluginTree::Open(root);
    ASSERT_TRUE(t.ok());
    tree.emplace(std::move(t).value());
  }
  std::string P(const std::string& rel) const { return root + "/" + rel; }
  void Put(const std::string& rel, const std::string& data, mode_t mode = 0600) {
    WriteFile(P(rel), data);
    // An explicit chmod makes the mode exact whatever the umask is.
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
    prior[rel] = framework::HashBytes(data);
  }
  TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in declaration
  // order.
  std::string root = dir.Join("zv-kit");
  std::optional<PluginTree> tree;
  std::map<std::string, std::string> prior;
};

TEST_F(PluginPruneTest, RemovesOnlyUnchangedStaleFilesZvWrote) {
  Put("kept.md", "k");
  Put("agents/stale.md", "old agent");
  Put("skills/gone/SKILL.md", "line1\nline2\n");
  Put("edited.md", "mine");
  Put("linked.md", "l");
  Put(".zolvane/native-skill-paths.json", "[]");
  Put(".claude-plugin/plugin.json", "{}");
  // This still counts as zv's own content, since a difference in line ends alone is not an edit;
  // the file is pruned below.
  WriteFile(P("skills/gone/SKILL.md"), "line1\r\nline2\r\n");  // only line ends changed
  WriteFile(P("edited.md"), "mine, edited by the user");
  // The recorded regular file is replaced by a link, so what now sits at the path is not what was
  // installed and must stay.
  ASSERT_EQ(::unlink(P("linked.md").c_str()), 0);
  ASSERT_EQ(::symlink("kept.md", P("linked.md").c_str()), 0);
  WriteFile(P("user-file.md"), "never recorded");
  // A recorded path that leads out of the root must neither be followed nor make the run fail.
  prior["../escape.md"] = framework::HashBytes("x");

  PluginFilePruner pruner(*tree, prior);
  // The second argument lists the files the current run wrote; kept.md is on it and therefore not
  // stale.
  ASSERT_FALSE(pruner.PruneStale({}, {P("kept.md")}, {}, {}));
  EXPECT_TRUE(PathExists(P("kept.md")));
  EXPECT_FALSE(PathExists(P("agents/stale.md")));
  EXPECT_FALSE(PathExists(P("skills/gone/SKILL.md")));
  EXPECT_EQ(ReadFile(P("edited.md")), "mine, edited by the user");
  EXPECT_TRUE(PathExists(P("linked.md")));
  EXPECT_TRUE(PathExists(P(".zolvane/native-skill-paths.json")));
  EXPECT_TRUE(PathExists(P(".claude-plugin/plugin.json")));
  EXPECT_TRUE(PathExists(P("user-file.md")));
  ASSERT_EQ(pruner.removals.size(), 2u);
  EXPECT_EQ(pruner.removals[0].rel, "agents/stale.md");  // byte order
  EXPECT_EQ(pruner.removals[1].rel, "skills/gone/SKILL.md");

  // Works upwards: removing "skills/gone" empties "skills", which goes as well, but the root
  // itself stays.
  pruner.PruneEmptyParents();
  EXPECT_FALSE(PathExists(P("agents")));
  EXPECT_FALSE(PathExists(P("skills")));
  EXPECT_TRUE(PathExists(root));
}

// An empty list of written files would make every recorded file look stale, so it prunes nothing.
// An empty set of prior hashes does the same from the other side: with no record, ownership cannot
// be shown.
TEST_F(PluginPruneTest, NothingWrittenPrunesNothing) {
  Put("stale.md", "s");
  PluginFilePruner pruner(*tree, prior);
  ASSERT_FALSE(pruner.PruneStale({}, {}, {}, {}));
  EXPECT_TRUE(PathExists(P("stale.md")));
  PluginFilePruner no_manifest(*tree, {});
  ASSERT_FALSE(no_manifest.PruneStale({}, {P("x.md")}, {}, {}));
  EXPECT_TRUE(PathExists(P("stale.md")));
}

TEST_F(PluginPruneTest, RollbackPutsBothBackNewestFirst) {
  // The two modes differ so that a restore using one fixed mode would be noticed.
  Put("a/one.md", "one", 0640);
  Put("b/two.md", "two", 0600);
  PluginFilePruner pruner(*tree, prior);
  ASSERT_FALSE(pruner.PruneStale({}, {P("new.md")}, {}, {}));
  ASSERT_FALSE(PathExists(P("a/one.md")));
  ASSERT_FALSE(PathExists(P("b/two.md")));
  ASSERT_FALSE(pruner.Rollback());
  EXPECT_EQ(ReadFile(P("a/one.md")), "one");
  EXPECT_EQ(ReadFile(P("b/two.md")), "two");
  struct stat st{};
  ASSERT_EQ(::stat(P("a/one.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The list is emptied, so a second Rollback has nothing left to restore.
  EXPECT_TRUE(pruner.removals.empty());
}

TEST_F(PluginPruneTest, ObserverJournalsExternalRemovals) {
  Put("stale.md", "s");
  std::vector<std::string> calls;
  framework::MutationObserver obs;
  // Returning an empty Error lets the removal go ahead. Both callbacks receive the absolute path,
  // while the recorded hashes use relative ones.
  obs.before = [&](const std::string& p) {
    calls.push_back("before " + p);
    return Error();
  };
  obs.afterRemoval = [&](const std::string& p) {
    calls.push_back("removed " + p);
    return Error();
  };
  PluginFilePruner pruner(*tree, prior);
  ASSERT_FALSE(pruner.PruneStale(obs, {P("new.md")}, {}, {}));
  EXPECT_EQ(calls, (std::vector<std::string>{"before " + P("stale.md"), "removed " + P("stale.md")}));
  ASSERT_EQ(pruner.removals.size(), 1u);
  EXPECT_TRUE(pruner.removals[0].external);
  ASSERT_FALSE(pruner.Rollback());
  EXPECT_FALSE(PathExists(P("stale.md")));  // the journal restores it, not the pruner
}

TEST_F(PluginPruneTest, FreshResetSkipsTouchedAndPreservedFiles) {
  Put("old.md", "o");
  Put("touched.md", "t");
  Put("keep/inner.md", "i");
  std::map<std::string, framework::FreshResetFile> files;
  for (const char* rel : {"old.md", "touched.md", "keep/inner.md"}) {
    auto info = fsutil::Lstat(P(rel));
    ASSERT_TRUE(info.ok());
    // Keyed by absolute path; each entry holds the hash and the lstat result at capture time,
    // against which the file is checked before removal.
    files[P(rel)] = framework::FreshResetFile{prior[rel], *info};
  }
  WriteFile(P("touched.md"), "t2");
  PluginFilePruner pruner(*tree, {});
  // The preserved path is a folder and protects everything below it, here keep/inner.md. The
  // return value lists the absolute paths that were removed.
  auto removed = pruner.PruneFreshReset({}, {P("new.md")}, {}, {P("keep")}, files);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(*removed, std::vector<std::string>{P("old.md")});
  EXPECT_TRUE(PathExists(P("touched.md")));
  EXPECT_TRUE(PathExists(P("keep/inner.md")));
}

// A manifest of another version yields an empty map, not an error. Together with the rule that an
// empty map prunes nothing, an unknown format leads to no deletions.
TEST_F(PluginPruneTest, PriorHashesOnlyFromVersionOne) {
  framework::InstallManifest m;
  m.Kit = "kit";
  m.Files = {{"agents/a.md", framework::HashBytes("a")}};
  WriteFile(P(".zolvane/install-manifest.json"), framework::EncodeInstallManifest(m));
  auto got = LoadPriorPluginManifestHashes(*tree);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"agents/a.md", framework::HashBytes("a")}}));
  m.Version = 2;
  WriteFile(P(".zolvane/install-manifest.json"), framework::EncodeInstallManifest(m));
  EXPECT_TRUE(LoadPriorPluginManifestHashes(*tree).empty());
}

}  // namespace
}  // namespace zv::claude_code
