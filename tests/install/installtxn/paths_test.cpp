/*
 * Runs three path functions on real folders and symlinks in a temporary directory: one resolves
 * the parent links of a path, one accepts or refuses a plugin root, and one filters shared files
 * out of a list of paths to capture. Refusals are compared as whole messages, so a change of
 * wording fails here too. Where a result is compared with a resolved path, the temporary folder is
 * canonicalised first, because it may itself lie behind a link.
 */
#include "install/installtxn/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

TEST(EmitComparisonPaths, ParentLinksResolveAndTheLeafStays) {
  testing::TempDir t;
  const std::string real = fs::canonical(t.path()).string();
  fs::create_directories(real + "/real/dir");
  fs::create_symlink(real + "/real", real + "/link");
  fs::create_symlink(real + "/real/dir", real + "/real/leaflink");
  struct Case {
    std::string in, want;
  } cases[] = {
      {real + "/link/dir/settings.json", real + "/real/dir/settings.json"},
      {real + "/link/leaflink", real + "/real/leaflink"},  // the leaf is not followed
      {real + "/link/missing/deeper/f", real + "/real/missing/deeper/f"},
  };
  // The last row names folders that do not exist: link still resolves to real, and the missing
  // rest is kept as written.
  for (const auto& c : cases) {
    auto got = CanonicalEmitComparisonPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(EmitComparisonPaths, PluginRootRefusals) {
  testing::TempDir t;
  fs::create_directories(t.Join("d"));
  fs::create_symlink(t.Join("d"), t.Join("l"));
  testing::WriteFile(t.Join("file"), "x");
  struct Case {
    std::string in;
    bool reject_link;
    std::string want;
  } cases[] = {
      {"rel/x", false, "plugin root must be absolute: \"rel/x\""},
      {t.Join("d/../d"), false, "plugin root traversal is not allowed: \"" + t.Join("d/../d") + "\""},
      {t.Join("l"), true, "plugin root must not itself be a symlink or junction: \"" + t.Join("l") + "\""},
      {t.Join("file"), false, "plugin root is not a directory: \"" + t.Join("file") + "\""},
  };
  for (const auto& c : cases) {
    auto got = CanonicalInstallPluginRoot(c.in, c.reject_link);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The link refused in the third row passes once reject_link is false.
  EXPECT_TRUE(CanonicalInstallPluginRoot(t.Join("l"), false).ok());
}

TEST(EmitComparisonPaths, FolderCapturesDropEqualFilesAndRefuseContainingOnes) {
  testing::TempDir t;
  const std::string r = fs::canonical(t.path()).string();
  fs::create_directories(r + "/claude/skills");
  // The trailing slash on settings.json/ does not hide that it equals the shared file, so that
  // entry is dropped and the other two stay in their order.
  auto kept = ExcludeSharedFilesFromRecursiveCapture(
      {r + "/claude/skills", r + "/claude/settings.json/", r + "/other"},
      {r + "/claude/settings.json", r + "/x.json"});
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(*kept, (std::vector<std::string>{r + "/claude/skills", r + "/other"}));
  // Here the captured folder is a parent of the shared file, not its equal, so the whole call
  // fails instead of dropping the entry.
  auto refused =
      ExcludeSharedFilesFromRecursiveCapture({r + "/claude"}, {r + "/claude/settings.json"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "init: recursive rollback path " + r +
                                           "/claude would contain shared provider file " + r +
                                           "/claude/settings.json");
}

}  // namespace
}  // namespace zv::installtxn
