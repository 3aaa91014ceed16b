/*
 * Checks the helpers that vet snapshot paths, create private files and temporary folders, list a
 * folder's files, and turn build roots into the output roots of Claude and Codex. The mapping
 * functions get invented paths such as /p/zv-k and are judged by the strings they return. The ones
 * that touch the disk work in a temporary directory, where content and mode bits are read back.
 */
#include "install/installtxn/preflight.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;
using V = std::vector<std::string>;

// Reads the mode with lstat, so a link would be judged itself and not its target. The mask 07777
// cuts off the file type but keeps setuid, setgid and sticky, so a folder with a stray setgid bit
// gives 02700 and fails a comparison with 0700.
uint32_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicPreflight, SnapshotSourcePathsMustBeRelativeCleanAndTrimmed) {
  struct Row {
    std::string path;
    bool safe;
  };
  // The path ..x/y passes because two dots count as a parent step only when they are a whole
  // component. A trailing or doubled slash is refused, not tidied up.
  const std::vector<Row> rows = {
      {"SKILL.md", true},      {"skills/a/SKILL.md", true}, {"skills/../x", false},
      {"./x", false},          {"/x", false},               {"x/", false},
      {"..", false},           {"../x", false},             {".", false},
      {" x", false},           {"a//b", false},             {"..x/y", true},
  };
  for (const Row& r : rows) {
    // An Error is true when it holds a failure, so the safe rows expect false.
    Error e = CheckSnapshotSourcePath(r.path);
    if (r.safe) {
      EXPECT_FALSE(e) << r.path << ": " << e.Message();
    } else {
      ASSERT_TRUE(e) << r.path;
      EXPECT_EQ(e.Message(), "kit source returned unsafe path \"" + r.path + "\"");
    }
  }
}

TEST(AtomicPreflight, SnapshotDestinationStaysInsideTheKitFolder) {
  auto ok = SnapshotDestination("/tmp/snap/base", "skills/a/SKILL.md");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "/tmp/snap/base/skills/a/SKILL.md");
  // Joined to the base, ../other/x would land in /tmp/snap/other/x. The single dot stays at the
  // base itself and is refused all the same.
  for (const std::string bad : {"..", "../other/x", "."}) {
    auto r = SnapshotDestination("/tmp/snap/base", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "kit source path \"" + bad + "\" escapes snapshot");
  }
}

TEST(AtomicPreflight, SnapshotFilesArePrivate) {
  testing::TempDir t;
  // The parent folders are not made here, so WriteSnapshotFile has to create them, and with mode
  // 0700.
  std::string dest = t.Join("kit/skills/a/SKILL.md");
  ASSERT_FALSE(WriteSnapshotFile(dest, "body\n"));
  EXPECT_EQ(testing::ReadFile(dest), "body\n");
  EXPECT_EQ(ModeOf(dest), 0600u);
  EXPECT_EQ(ModeOf(t.Join("kit/skills/a")), 0700u);
}

TEST(AtomicPreflight, PrivateTempFoldersLiveInTheTemporaryFolder) {
  testing::TempDir t;
  testing::ScopedEnv env;
  // Pointing TMPDIR at the test's own folder lets the parent check below prove that the variable
  // is honoured.
  env.Set("TMPDIR", t.path());
  auto d = MakePrivateTempDir(kAtomicKitSourcePrefix);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(fs::path(*d).parent_path().string(), t.path());
  // A search with rfind from position 0 can match only at the start, so the result 0 means the
  // name begins with this prefix.
  EXPECT_EQ(fs::path(*d).filename().string().rfind("zv-atomic-kit-source-", 0), 0u);
  EXPECT_EQ(ModeOf(*d), 0700u);
  // The same prefix must give a second folder with another name, so two runs never share one.
  auto e = MakePrivateTempDir(kAtomicKitSourcePrefix);
  ASSERT_TRUE(e.ok());
  EXPECT_NE(*d, *e);
}

TEST(AtomicPreflight, ListRegularFilesGivesSortedSlashPaths) {
  testing::TempDir t;
  WriteFile(t.Join("b/.codex/hooks.json"), "{}");
  WriteFile(t.Join("b/a.txt"), "a");
  // The link leads to a regular file yet is absent from the expected list, so entries are judged
  // without following links.
  fs::create_symlink(t.Join("b/a.txt"), t.Join("b/link"));
  auto r = ListRegularFiles(t.Join("b"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (V{".codex/hooks.json", "a.txt"}));
  EXPECT_FALSE(ListRegularFiles(t.Join("missing")).ok());
}

TEST(AtomicPreflight, ClaudeGlobalRootsMoveFromTheBuildRootIntoTheClaudeHome) {
  // The third root repeats the first and the second ends in a slash; three inputs give two roots,
  // without the slash.
  auto r = HomeOutputRoots("/p/zv-k", "/h/.claude",
                           {"/p/zv-k/agents", "/p/zv-k/skills/x/", "/p/zv-k/agents"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (V{"/h/.claude/agents", "/h/.claude/skills/x"}));
  // The build root itself is refused like the paths outside it, so a root must lie strictly below
  // it.
  for (const std::string bad : {"/p/zv-k", "/p", "/elsewhere/agents", "relative/x"}) {
    auto e = HomeOutputRoots("/p/zv-k", "/h/.claude", {bad});
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().Message(), "prepare target projection: output root \"" + bad +
                                       "\" escapes Claude build root");
  }
}

TEST(AtomicPreflight, CodexProjectRootsAreDirectSkillsPlusTheProjectConfig) {
  // From the file list only .codex/hooks.json adds a root; the skill file and x add none. The
  // config.toml entry is there although no input names it.
  auto r = CodexProjectOutputRoots("/p/.agents/skills", "/proj/.agents/skills",
                                   {"/p/.agents/skills/alpha"}, "/proj/.codex",
                                   {".agents/skills/alpha/SKILL.md", ".codex/hooks.json", "x"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (V{"/proj/.agents/skills/alpha", "/proj/.codex/config.toml",
                   "/proj/.codex/hooks.json"}));

  auto none = CodexProjectOutputRoots("/p/.agents/skills", "/proj/.agents/skills", {},
                                      "/proj/.codex", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (V{"/proj/.codex/config.toml"}));

  // The scripts folder is inside the skills folder but one level too deep, which gives another
  // message than a root that lies outside, as tested next.
  auto deep = CodexProjectOutputRoots("/p/.agents/skills", "/proj/.agents/skills",
                                      {"/p/.agents/skills/alpha/scripts"}, "/proj/.codex", {});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(),
            "prepare target projection: output root \"/p/.agents/skills/alpha/scripts\" is not a "
            "direct Codex skill");
  auto out = CodexProjectOutputRoots("/p/.agents/skills", "/proj/.agents/skills",
                                     {"/p/.agents"}, "/proj/.codex", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "prepare target projection: output root \"/p/.agents\" escapes Codex build root");
}

TEST(AtomicPreflight, CodexGlobalRootsStartWithTheConfigFile) {
  V roots = CodexGlobalOutputRoots("/h/.codex", "/h/.agents/skills",
                                   {".codex/hooks.json", ".agents/skills/a/SKILL.md", "README.md"},
                                   {"b/SKILL.md", "a/SKILL.md"});
  EXPECT_EQ(roots, (V{"/h/.codex/config.toml", "/h/.codex/hooks.json",
                      "/h/.agents/skills/a/SKILL.md", "/h/.agents/skills/b/SKILL.md"}));
}

TEST(AtomicPreflight, OnlyUserLevelCodexRoutesAddTheHooksOriginRecord) {
  // Only the first route qualifies: the second has a project folder, the third another target, and
  // the fourth a lifecycle folder of blanks.
  std::vector<InstallTargetRoute> routes = {
      {.Target = "codex", .LifecycleDir = "/z/adapters/codex/k"},
      {.Target = "codex", .LifecycleDir = "/p/.zolvane/adapters/codex/k", .ProjectDir = "/p"},
      {.Target = "claude-code", .LifecycleDir = "/z/adapters/claude-code/k"},
      {.Target = "codex", .LifecycleDir = "  "},
  };
  // The roots /a and /a/ count as one. The record sits beside the kit's folder, not in it:
  // /z/adapters/codex/k leads to a file in /z/adapters/codex.
  V roots = AppendAtomicCodexHooksOriginRoots({"/a", "/a/"}, routes);
  EXPECT_EQ(roots, (V{"/a", "/z/adapters/codex/codex-hooks-origin.json"}));
}

}  // namespace
}  // namespace zv::installtxn
