// The path helpers of a forced refresh and the writer of the native
// ownership index.
#include "install/installtxn/nativepaths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "install/installtxn/anchor.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Two questions that differ only at the root itself: authorization accepts it, containment does
// not. The last case begins with the root's text but is a sibling folder, so a plain prefix match
// without a separator would be wrong.
TEST(NativePaths, ARootAuthorizesItselfButDoesNotContainItself) {
  EXPECT_TRUE(PathAuthorizedByMutationRoots("/h/.claude", {"/h/.claude"}));
  EXPECT_FALSE(PathWithinRoot("/h/.claude", "/h/.claude"));
  EXPECT_TRUE(PathWithinRoot("/h/.claude/skills/x", "/h/.claude/"));
  EXPECT_FALSE(PathWithinRoot("/h/.claude-other/x", "/h/.claude"));
}

// Clean paths are compared as text, any other is cleaned first: both
// ways give the same answers, at the edges too (the root, a name that
// only begins like the root's last one, names that climb back out).
TEST(NativePaths, WithinRootHoldsOnlyForPathsStrictlyBelowTheRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // The last case shows why cleaning comes first: "/a/b/c/../../b2" becomes "/a/b2", which starts
  // with the text "/a/b" without lying below it. "/" as root needs care too, since it already ends
  // in the separator.
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b", true},       {"/a/b", "/a/b", false},
      {"/a/bc", "/a/b", false},       {"/a", "/a/b", false},
      {"/x", "/", true},              {"/", "/", false},
      {"/a/b/c/d", "/a", true},       {"/b/c", "/a", false},
      {"/a/b/./c", "/a/b", true},     {"/a/b/c/..", "/a/b", false},
      {"/a/b/../c", "/a/b", false},   {"/a/b//c", "/a/b", true},
      {"/a/b/c/", "/a/b", true},      {"/a/b/c", "/a/b/", true},
      {"/a/b/c", "/a/./b", true},     {"/a/b/c", "/a/x/../b", true},
      {"/a/b/c/../../b2", "/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(PathWithinRoot(c.path, c.root), c.within);
  }
}

TEST(NativePaths, SafeManifestRelPathRefusesWhatClimbsOut) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The check is made on the cleaned path. "a/../../x" becomes "../x" and is refused, while
  // "a/../a/b.md" dips out of "a" but stays inside the base and is accepted as "a/b.md". Absolute
  // paths and those that clean to nothing are refused.
  const std::vector<Case> cases = {
      {"", std::nullopt},       {".", std::nullopt},          {"..", std::nullopt},
      {"../x", std::nullopt},   {"a/../../x", std::nullopt},  {"/etc/passwd", std::nullopt},
      {"a/./b", "a/b"},         {"a/../a/b.md", "a/b.md"},    {"skills/x/SKILL.md", "skills/x/SKILL.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeManifestRelPath(c.in), c.out);
  }
}

TEST(NativePaths, TheStopFolderIsTheNearestSkillsFolderElseTheGrandparent) {
  EXPECT_EQ(NativeSkillsStopDir("/h/.claude/skills/zv-a/refs/x.md"), "/h/.claude/skills");
  // With no skills folder on the path the file's grandparent is taken: the parent is "agents", the
  // one above it "/h/.claude".
  EXPECT_EQ(NativeSkillsStopDir("/h/.claude/agents/zv-a.md"), "/h/.claude");
  // Both "/h/a/b" and "/h/a" contain the path, and the one higher up wins. A root does not contain
  // itself, so the next call finds none.
  EXPECT_EQ(BroadestContainingRoot("/h/a/b/c", {"/h/a/b", "/h/a", "/h/x"}), "/h/a");
  EXPECT_EQ(BroadestContainingRoot("/h/a", {"/h/a"}), std::nullopt);
  // The blank entry is dropped and the others are cleaned before duplicates are removed, which is
  // why five entries leave two.
  EXPECT_EQ(SortedUniquePaths({"/b", " ", "/a/./x", "/a/x", "/b/"}),
            (std::vector<std::string>{"/a/x", "/b"}));
}

TEST(NativePaths, EmptyParentsGoUpToButNeverIncludingTheStopFolder) {
  TempDir tmp;
  const std::string stop = tmp.path() + "/skills";
  fs::create_directories(stop + "/zv-a/refs/deep");
  WriteFile(stop + "/zv-b/SKILL.md", "b");
  // Starts at the deepest folder; each removal empties the parent, so "deep", "refs" and "zv-a" go
  // in turn.
  CleanupEmptyParents(stop + "/zv-a/refs/deep", stop);
  EXPECT_FALSE(fs::exists(stop + "/zv-a"));
  EXPECT_TRUE(fs::exists(stop));

  fs::create_directories(stop + "/zv-b/empty");
  CleanupEmptyParents(stop + "/zv-b/empty", stop);
  EXPECT_FALSE(fs::exists(stop + "/zv-b/empty"));
  EXPECT_TRUE(fs::exists(stop + "/zv-b/SKILL.md")) << "a folder with a file stops the walk";
}

TEST(NativePaths, TheSameFileIndexAnswersForAnotherNameOfAMember) {
  TempDir tmp;
  WriteFile(tmp.path() + "/real/a.md", "a");
  fs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/alias");
  // The index is built from one name only. Another spelling and a route through the linked folder
  // both match because they reach the same file, while a name with no file behind it matches
  // nothing.
  SameFileIndex idx({tmp.path() + "/real/a.md"});
  EXPECT_TRUE(idx.ContainsPath(tmp.path() + "/real/./a.md"));
  EXPECT_TRUE(idx.ContainsPath(tmp.path() + "/alias/a.md"));
  EXPECT_FALSE(idx.ContainsPath(tmp.path() + "/real/missing.md"));
}

TEST(NativeOwnershipIndexWriter, WritesNothingForAnInstallThatNeverOwnedNativeFiles) {
  TempDir tmp;
  ASSERT_FALSE(WriteNativeOwnershipIndexes(tmp.path(), {}, {}));
  EXPECT_FALSE(fs::exists(tmp.path() + "/.zolvane"));

  // An index that already exists is a different case: it is emptied rather than left stale, and
  // the hashes file is written beside it even though only the paths file was there.
  WriteFile(tmp.path() + "/.zolvane/native-skill-paths.json", "[\"/x\"]\n");
  ASSERT_FALSE(WriteNativeOwnershipIndexes(tmp.path(), {}, {}));
  EXPECT_EQ(ReadFile(tmp.path() + "/.zolvane/native-skill-paths.json"), "[]\n");
  EXPECT_EQ(ReadFile(tmp.path() + "/.zolvane/native-skill-hashes.json"), "{}\n");
}

TEST(NativeOwnershipIndexWriter, WritesEachPathOnceCleanWithOnlyItsOwnHash) {
  TempDir tmp;
  // "/s/a/./SKILL.md" is cleaned before its hash is looked up, so it finds "aa". The repeated path
  // is written once, and the hash of "/s/gone" is dropped because no listed path owns it.
  ASSERT_FALSE(WriteNativeOwnershipIndexes(tmp.path(), {"/s/b/SKILL.md", "/s/a/./SKILL.md", "/s/b/SKILL.md"},
                                           {{"/s/a/SKILL.md", "aa"}, {"/s/b/SKILL.md", "bb"},
                                            {"/s/gone", "cc"}}));
  EXPECT_EQ(ReadFile(tmp.path() + "/.zolvane/native-skill-paths.json"),
            "[\n  \"/s/a/SKILL.md\",\n  \"/s/b/SKILL.md\"\n]\n");
  EXPECT_EQ(ReadFile(tmp.path() + "/.zolvane/native-skill-hashes.json"),
            "{\n  \"/s/a/SKILL.md\": \"aa\",\n  \"/s/b/SKILL.md\": \"bb\"\n}\n");
  // Masks out the file type and compares all permission bits, so the file must be readable and
  // writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(tmp.path() + "/.zolvane/native-skill-paths.json").permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace zv::installtxn
