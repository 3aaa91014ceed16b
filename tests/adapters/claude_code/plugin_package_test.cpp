/*
 * Covers the pieces that package a kit as a Claude plugin: the manifest version and bytes, the
 * checks on the plugin root, and the PluginTree that guards writes beneath it. A root is validated
 * or opened first, then destinations are checked against it, and the content digest is computed
 * over the emitted files. That digest feeds the version string, so changed content gives a changed
 * version. Errors are compared by their full text, so rewording a message breaks these tests.
 */
#include "adapters/claude_code/plugin_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/framework/manifest.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Both inputs are trimmed, and at most 12 characters of the digest are appended. The joiner is
// "+", or "." when the version already holds a "+": "1.4.0+rc.2" becomes
// "1.4.0+rc.2.0123456789ab". An empty version turns into 0.0.0 only when there is a digest to
// attach; with both blank the result is empty.
TEST(PluginManifestVersion, Cases) {
  const std::string d = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string version, digest, want;
  } cases[] = {
      {"1.4.0", d, "1.4.0+0123456789ab"},
      {"1.4.0+rc.2", d, "1.4.0+rc.2.0123456789ab"},
      {"", d, "0.0.0+0123456789ab"},
      {"  2.0.0 ", "  " + d + "\n", "2.0.0+0123456789ab"},
      {" 1.0.0 ", "", "1.0.0"},
      {"", "  ", ""},
      {"1.0.0", "abc", "1.0.0+abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PluginManifestVersion(c.version, c.digest), c.want) << c.version << "/" << c.digest;
}

TEST(BuildPluginManifest, OrderedIndentedNoNewlineEscaped) {
  kitloader::Kit kit;
  kit.Name = "review";
  kit.Version = "1.2.0";
  kit.Description = "Reviews <code> & more";
  auto bytes = BuildPluginManifestWithContentDigest(kit, "ffffffffffff0000");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"name\": \"zv-review\",\n"
            "  \"version\": \"1.2.0+ffffffffffff\",\n"
            "  \"description\": \"Reviews \\u003ccode\\u003e \\u0026 more\",\n"
            "  \"author\": {\n"
            "    \"name\": \"Zolvane\"\n"
            "  }\n"
            "}");
}

TEST(PluginLifecycleRoot, ValidateRefusesLinkAndFile) {
  TempDir t;
  // A missing root passes, since it can still be created later.
  EXPECT_FALSE(ValidatePluginLifecycleRoot(t.Join("missing")));
  WriteFile(t.Join("file"), "x");
  // The link leads to a real directory and is refused all the same, so the check has to look at
  // the link itself and not follow it.
  ASSERT_EQ(::symlink(t.path().c_str(), t.Join("link").c_str()), 0);
  Error link = ValidatePluginLifecycleRoot(t.Join("link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link.Message(), "refusing plugin lifecycle root symlink \"" + t.Join("link") + "\"");
  Error file = ValidatePluginLifecycleRoot(t.Join("file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file.Message(), "plugin lifecycle root is not a directory \"" + t.Join("file") + "\"");
}

TEST(PluginLifecycleRoot, AnchoringCreatesOrRefuses) {
  TempDir t;
  std::string root = t.Join("a/b/zv-kit");
  // Without permission to create, a missing root is an error.
  auto off = OpenPluginLifecycleRootWithMode(root, false);
  EXPECT_FALSE(off.ok());
  auto on = OpenPluginLifecycleRootWithMode(root, true);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // Directories are requested with 0750 and the process umask is taken off: a umask of 077 would
  // leave 0700. The umask can only be read by setting it, so the lambda sets 0 and puts the old
  // value back at once.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  // A link further up is resolved and the anchor lies at the real place.
  ASSERT_EQ(::symlink(t.Join("a").c_str(), t.Join("via").c_str()), 0);
  auto via = OpenPluginLifecycleRootWithMode(t.Join("via/b/zv-kit"), false);
  ASSERT_TRUE(via.ok());
  auto a = via->Lstat(".");
  auto b = on->Lstat(".");
  ASSERT_TRUE(a.ok() && b.ok());
  // Compares file identity, not path text, since the two roots were opened under different names.
  EXPECT_TRUE(fsutil::SameFile(*a, *b));
  // The filesystem root is its own anchor and leaves no path beneath it, so it is refused even
  // with creation allowed.
  auto top = OpenPluginLifecycleRootWithMode("/", true);
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().Message(), "plugin lifecycle root \"/\" escapes filesystem anchor \"/\"");
}

TEST(PluginTree, NamespaceChangeIsNoticed) {
  TempDir t;
  std::string root = t.Join("zv-kit");
  auto tree = PluginTree::Open(root);
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(tree->ValidateNamespace());
  // The tree keeps its hold on the renamed directory while a new one takes over the name. Files
  // written through the tree would then land in "old", which is why the path has to be checked
  // against the opened directory again.
  ASSERT_EQ(::rename(root.c_str(), t.Join("old").c_str()), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  Error err = tree->ValidateNamespace();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plugin lifecycle namespace changed after emission \"" + root + "\"");
}

TEST(PluginTree, DestinationChecks) {
  TempDir t;
  std::string root = t.Join("zv-kit");
  auto tree = PluginTree::Open(root);
  ASSERT_TRUE(tree.ok());
  // The root itself is no valid destination; a path has to lie strictly below it.
  EXPECT_FALSE(tree->RelativePath(root).ok());
  EXPECT_FALSE(tree->RelativePath(t.Join("elsewhere/x")).ok());
  EXPECT_EQ(tree->RelativePath(root).error().Message(),
            "plugin destination \"" + root + "\" escapes lifecycle root \"" + root + "\"");
  ASSERT_EQ(::mkdir(t.Join("outside").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(t.Join("outside").c_str(), t.Join("zv-kit/skills").c_str()), 0);
  // The message names the component that is a link, not the full destination, so the user sees
  // what to remove.
  Error err = tree->MkdirParent(t.Join("zv-kit/skills/a/SKILL.md"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "refusing plugin write through symlink \"" + t.Join("zv-kit/skills") + "\"");
  WriteFile(t.Join("zv-kit/agents"), "file");
  err = tree->MkdirParent(t.Join("zv-kit/agents/a.md"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "plugin destination ancestor is not a directory \"" + t.Join("zv-kit/agents") + "\"");
  // Neither "commands" nor "commands/x" existed, so the missing parents are created on the way.
  EXPECT_FALSE(tree->MkdirParent(t.Join("zv-kit/commands/x/y.md")));
  struct stat st{};
  EXPECT_EQ(::stat(t.Join("zv-kit/commands/x").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  err = tree->ValidateRelativePath("commands/x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "plugin destination is not a regular file \"" + t.Join("zv-kit/commands/x") + "\"");
}

// The digest hashes one record per path, sorted by bytes, so "A.md" comes before "b.md". A file
// record is F, NUL, path, NUL, content hash, newline; a link record starts with L and carries the
// link target in place of the hash. The string lengths are given explicitly because the literals
// hold NUL bytes, which would otherwise end them early.
TEST(PluginTree, ContentDigestRecords) {
  TempDir t;
  std::string root = t.Join("zv-kit");
  auto tree = PluginTree::Open(root);
  ASSERT_TRUE(tree.ok());
  WriteFile(root + "/b.md", "bee");
  WriteFile(root + "/A.md", "ay");
  WriteFile(root + "/.claude-plugin/plugin.json", "{}");
  ASSERT_EQ(::symlink("b.md", (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0750), 0);
  std::string want =
      framework::HashBytes(std::string("F\0A.md\0", 7) + framework::HashBytes("ay") + "\n" +
                           std::string("F\0b.md\0", 7) + framework::HashBytes("bee") + "\n" +
                           std::string("L\0link\0b.md\n", 12));
  // plugin.json, the missing file and the directory add no record, and b.md counts once although
  // both lists name it. Leaving plugin.json out matters because its version is built from a
  // content digest.
  auto d1 = tree->ContentDigest(
      {root + "/b.md", root + "/.claude-plugin/plugin.json", root + "/gone.md", root + "/dir"},
      {root + "/link", root + "/A.md", root + "/b.md"});
  ASSERT_TRUE(d1.ok());
  EXPECT_EQ(*d1, want);
  auto d2 = tree->ContentDigest({root + "/link", root + "/A.md", root + "/b.md"}, {});
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(*d2, want);
  auto empty = tree->ContentDigest({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, framework::HashBytes(""));
  WriteFile(root + "/b.md", "changed");
  auto d3 = tree->ContentDigest({root + "/link", root + "/A.md", root + "/b.md"}, {});
  ASSERT_TRUE(d3.ok());
  EXPECT_NE(*d3, want);
  // After Close even an empty request fails, though it would read no file.
  tree->Close();
  EXPECT_EQ(tree->ContentDigest({}, {}).error().Message(),
            "plugin content digest: plugin root is unavailable");
}

}  // namespace
}  // namespace zv::claude_code
