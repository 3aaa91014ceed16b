/*
 * Checks the steps that rewrite a registry file: computing the new bytes from a mutation,
 * replacing the file on disk, and settling a tombstone copy left beside it. DropDemo serves as the
 * mutation wherever one is needed. The fixture opens one root on the temporary directory for
 * replacing and another on its plugins folder for settling tombstones. In the second case the
 * short file name locates the file, and the longer path appears in messages. The recurring rule is
 * that content changed by somebody else must not be lost.
 */
#include "adapters/claude_code/projectruntime_registry.h"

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

// Removes the "zv-demo@zolvane-local" plugin; empty registries go.
RegistryMutationResult DropDemo(json::Object& doc) {
  json::Value* plugins = doc.Find("plugins");
  if (!plugins || !plugins->is_object()) return {};
  bool changed = plugins->as_object().Erase("zv-demo@zolvane-local");
  // Asks for removal only if this call erased the last plugin. A plugins object that was empty
  // from the start reports no change, and the file is kept.
  return {changed, changed && plugins->as_object().empty()};
}

TEST(ProjectRegistryPostimage, SortsKeepsNumbersAndStripsByteOrderMark) {
  // Starts with a byte order mark and has unsorted keys at two levels, so both the stripping and
  // the nested sorting show in the result.
  std::string doc =
      "\xEF\xBB\xBF{\"version\":2.50,\"plugins\":{\"zv-demo@zolvane-local\":[1],"
      "\"b@m\":{\"z\":1e3,\"a\":\"<&>\"}}}";
  auto p = ComputeProjectRegistryPostimage(doc, DropDemo);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_TRUE(p->changed);
  EXPECT_FALSE(p->remove);
  EXPECT_EQ(p->bytes,
            "{\n  \"plugins\": {\n    \"b@m\": {\n      \"a\": \"\\u003c\\u0026\\u003e\",\n"
            "      \"z\": 1e3\n    }\n  },\n  \"version\": 2.50\n}\n");

  auto same = ComputeProjectRegistryPostimage("{\"plugins\":{}}", DropDemo);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);
  // An unchanged document has no new bytes, so a caller must look at changed before writing them.
  EXPECT_EQ(same->bytes, "");
  auto empty =
      ComputeProjectRegistryPostimage("{\"plugins\":{\"zv-demo@zolvane-local\":1}}", DropDemo);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->remove);
  // A valid JSON array is refused as well, because a registry has to be an object.
  EXPECT_FALSE(ComputeProjectRegistryPostimage("[1]", DropDemo).ok());
  EXPECT_FALSE(ComputeProjectRegistryPostimage("{", DropDemo).ok());
}

// Integers beyond a double's exact range and numbers with trailing zeros
// come back byte for byte.
TEST(ProjectRegistryPostimage, LargeIntegersKeepEveryDigit) {
  // The first number is 2^53 + 1, which a double would round to 9007199254740992, and the second
  // is too long for a 64-bit integer.
  auto p = ComputeProjectRegistryPostimage(
      "{\"plugins\":{\"zv-demo@zolvane-local\":[],\"b@m\":[{\"installedAt\":"
      "9007199254740993,\"size\":123456789012345678901234567890,\"ratio\":1.000}]}}",
      DropDemo);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_NE(p->bytes.find("\"installedAt\": 9007199254740993"), std::string::npos) << p->bytes;
  EXPECT_NE(p->bytes.find("\"size\": 123456789012345678901234567890"), std::string::npos);
  EXPECT_NE(p->bytes.find("\"ratio\": 1.000"), std::string::npos);
}

class ProjectRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp.path() + "/plugins").c_str(), 0755), 0);
    auto r = fsutil::Root::Open(tmp.path());
    ASSERT_TRUE(r.ok());
    root = std::move(r).value();
    auto f = fsutil::Root::Open(tmp.path() + "/plugins");
    ASSERT_TRUE(f.ok());
    folder = std::move(f).value();
  }
  std::string P(const std::string& rel) { return tmp.path() + "/" + rel; }

  // Declared before the roots, so the directory outlives them.
  TempDir tmp;
  fsutil::Root root, folder;
  const std::string reg = "plugins/installed_plugins.json";
  // The tombstone sits in the same folder as the registry, with the file's name between a fixed
  // prefix and suffix.
  const std::string tomb = "plugins/.zolvane-delete-installed_plugins.json.tmp";
};

TEST_F(ProjectRegistryTest, ReplaceRewritesTheReadFileAndLeavesNoTombstone) {
  WriteFile(P(reg), "old");
  ::chmod(P(reg).c_str(), 0640);
  auto leaf = CaptureRootedRegularFileLeaf(root, reg, reg);
  ASSERT_TRUE(leaf.ok());
  // The identity and image from the capture are passed back, so the replacement can confirm that
  // the file is still the one that was read.
  ASSERT_FALSE(ReplaceRootedRegularFile(root, reg, reg, leaf->identity, leaf->image, "new"));
  EXPECT_EQ(ReadFile(P(reg)), "new");
  struct stat st {};
  ASSERT_EQ(::stat(P(reg).c_str(), &st), 0);
  // The new file must take over the old permissions, here 0640, instead of default ones.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(PathExists(P(tomb)));
}

TEST_F(ProjectRegistryTest, ReplaceRefusesAFileChangedSinceItWasRead) {
  WriteFile(P(reg), "old");
  auto leaf = CaptureRootedRegularFileLeaf(root, reg, reg);
  ASSERT_TRUE(leaf.ok());
  // Stands for a user's edit between reading and replacing. The replacement must fail, keep these
  // bytes and leave no tombstone behind.
  WriteFile(P(reg), "user");
  Status err = ReplaceRootedRegularFile(root, reg, reg, leaf->identity, leaf->image, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(P(reg)), "user");
  EXPECT_FALSE(PathExists(P(tomb)));
}

TEST_F(ProjectRegistryTest, LeftoverTombstoneAloneIsMovedBack) {
  WriteFile(P(tomb), "{\"plugins\":{\"zv-demo@zolvane-local\":1,\"x\":2}}");
  // With no registry beside it, the tombstone holds the sole copy of the data. It is moved back
  // unpruned, and DropDemo is not applied to it.
  ASSERT_FALSE(ReconcileProjectRegistryTombstone(folder, "installed_plugins.json", reg, DropDemo));
  EXPECT_FALSE(PathExists(P(tomb)));
  EXPECT_EQ(ReadFile(P(reg)), "{\"plugins\":{\"zv-demo@zolvane-local\":1,\"x\":2}}");
}

TEST_F(ProjectRegistryTest, LeftoverTombstoneBesideItsPrunedFormIsDeleted) {
  std::string old = "{\"plugins\":{\"zv-demo@zolvane-local\":1,\"x\":2}}";
  WriteFile(P(tomb), old);
  // The tombstone may be deleted because the registry equals what the mutation makes of it, which
  // shows that the earlier rewrite was completed.
  auto post = ComputeProjectRegistryPostimage(old, DropDemo);
  ASSERT_TRUE(post.ok());
  WriteFile(P(reg), post->bytes);
  ASSERT_FALSE(ReconcileProjectRegistryTombstone(folder, "installed_plugins.json", reg, DropDemo));
  EXPECT_FALSE(PathExists(P(tomb)));
  EXPECT_EQ(ReadFile(P(reg)), post->bytes);
}

TEST_F(ProjectRegistryTest, LeftoverTombstoneBesideAnEditedRegistryIsAConflict) {
  WriteFile(P(tomb), "{\"plugins\":{\"zv-demo@zolvane-local\":1,\"x\":2}}");
  // These bytes are not the pruned form of the tombstone, so neither copy can be dropped without
  // risking data.
  WriteFile(P(reg), "{\"plugins\":{\"y\":3}}\n");
  Status err = ReconcileProjectRegistryTombstone(folder, "installed_plugins.json", reg, DropDemo);
  ASSERT_TRUE(err);
  // The error type matters as well as the text, since it lets callers tell a conflict from other
  // failures.
  EXPECT_TRUE(errors::As<ProjectRuntimeLeafConflictError>(err) != nullptr);
  EXPECT_EQ(err.Message(), "plugin deactivation: project registry " + reg +
                               " differs from the cleanup of its earlier copy " + tomb +
                               "; inspect both and "
                               "remove " +
                               tomb + " once " + reg + " is correct");
  // Both files must be left as they were, so the user can compare them.
  EXPECT_TRUE(PathExists(P(tomb)));
  EXPECT_EQ(ReadFile(P(reg)), "{\"plugins\":{\"y\":3}}\n");
}

TEST_F(ProjectRegistryTest, LeftoverTombstoneThatIsAFolderStops) {
  // A folder under the tombstone's name holds no earlier copy to compare or move back, so the call
  // stops with a message and leaves the decision to the user.
  ASSERT_EQ(::mkdir(P(tomb).c_str(), 0755), 0);
  Status err = ReconcileProjectRegistryTombstone(folder, "installed_plugins.json", reg, DropDemo);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plugin deactivation: registry tombstone " + tomb +
                               " is not a regular file; inspect and remove it before retrying");
}

}  // namespace
}  // namespace zv::claude_code
