/*
 * Checks how well-known tool folders are listed per system and added to the process PATH. The list
 * and path helpers take the system name, and on Windows a variable lookup, as arguments, so
 * Windows rules can be tested elsewhere. HydrateProcessPath and HydrateProcessPathDir change the
 * real environment, so their tests use a fixture that puts PATH back afterwards.
 */
#include "platform/noderunner/pathhydrate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/testenv.h"

namespace zv::noderunner {
namespace {

// Answers with an empty string for a name that isn't in the map, which the code under test treats
// as unset. The map is captured by value, so the lookup may outlive the argument.
EnvLookup Env(std::map<std::string, std::string> m) {
  return [m](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(StandardToolDirectories, LinuxOrderAndBlankHome) {
  std::vector<std::string> want = {"/usr/local/bin",
                                   "/usr/local/sbin",
                                   "/snap/bin",
                                   "/h/.volta/bin",
                                   "/h/.fnm/aliases/default/bin",
                                   "/h/.local/share/fnm/aliases/default/bin",
                                   "/h/.asdf/shims",
                                   "/h/.mise/shims",
                                   "/h/.proto/bin",
                                   "/h/.local/bin"};
  // The trailing slash of "/h/" must not show up doubled in the results. A blank home drops the
  // seven folders below it, which leaves the three system ones.
  EXPECT_EQ(StandardToolDirectories("linux", "/h/"), want);
  EXPECT_EQ(StandardToolDirectories("linux", "  ").size(), 3u);
  EXPECT_EQ(StandardToolDirectories("darwin", "").front(), "/opt/homebrew/bin");
  EXPECT_TRUE(StandardToolDirectories("plan9", "/h").empty());
}

TEST(StandardToolDirectories, WindowsUsesVariablesAsRead) {
  // ProgramFiles is not set, so its usual C: folder is used. The blanks around the MISE_DATA_DIR
  // value are trimmed, giving D:\mise\shims ahead of the default mise folders.
  auto dirs = StandardToolDirectories(
      "windows", "C:\\Users\\u",
      Env({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}, {"MISE_DATA_DIR", " D:\\mise "}}));
  std::vector<std::string> want = {"C:\\Program Files\\nodejs",
                                   "C:\\Users\\u\\AppData\\Local\\Programs\\nodejs",
                                   "C:\\Users\\u\\AppData\\Local\\Volta\\bin",
                                   "D:\\mise\\shims",
                                   "C:\\Users\\u\\AppData\\Local\\mise\\shims",
                                   "C:\\Users\\u\\.local\\share\\mise\\shims",
                                   "C:\\Users\\u\\.fnm\\current",
                                   "C:\\Users\\u\\scoop\\shims",
                                   "C:\\ProgramData\\chocolatey\\bin"};
  EXPECT_EQ(dirs, want);
  // With no home and no LOCALAPPDATA, the folders based on them are left out and not built from an
  // empty prefix.
  auto with86 = StandardToolDirectories(
      "windows", "", Env({{"ProgramFiles", "E:\\PF"}, {"ProgramFiles(x86)", "E:\\PF86"}}));
  std::vector<std::string> want86 = {"E:\\PF\\nodejs", "E:\\PF86\\nodejs",
                                     "C:\\ProgramData\\chocolatey\\bin"};
  EXPECT_EQ(with86, want86);
}

// Forward slashes become backslashes, separators at the ends of parts are trimmed, and blank parts
// are skipped: "C:/" and "x/y/" give C:\x\y.
TEST(WinPathJoin, Table) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"C:", "a"}, "C:\\a"},
      {{"C:/", "x/y/"}, "C:\\x\\y"},
      {{"C:\\", "\\x\\"}, "C:\\x"},
      {{" ", "a", "\\b\\"}, "a\\b"},
      {{"\\\\server\\share", "d"}, "server\\share\\d"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WinPathJoin(c.parts), c.want);
}

TEST(SamePath, PerSystem) {
  EXPECT_TRUE(SamePath("/a/b/", "/a//b", "linux"));
  EXPECT_FALSE(SamePath("/a/B", "/a/b", "linux"));
  // On Windows, case, slash direction and a trailing slash don't count; on Linux, case does.
  // "Node" against "Nodes" guards against a mere prefix match.
  EXPECT_TRUE(SamePath("C:\\Tools\\Node", "c:/tools/node/", "windows"));
  EXPECT_FALSE(SamePath("C:\\Tools\\Node", "C:\\Tools\\Nodes", "windows"));
}

TEST(SplitPathList, WindowsQuotedSegments) {
  // A semicolon inside quotes belongs to the folder name, so three parts come out, with the quotes
  // removed. On Linux the empty entry between two colons is kept.
  auto parts = SplitPathList("C:\\a;\"C:\\b;c\";D:\\d", "windows");
  std::vector<std::string> want = {"C:\\a", "C:\\b;c", "D:\\d"};
  EXPECT_EQ(parts, want);
  EXPECT_EQ(SplitPathList("/a::/b", "linux").size(), 3u);
}

class PathEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    saved_ = p ? p : "";
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  std::string saved_;
};

TEST_F(PathEnv, AppendsExistingFolderOnce) {
  zv::testing::TempDir dir;
  std::string tools = dir.Join("tools");
  zv::testing::WriteFile(tools + "/node", "#!/bin/sh\n");
  zv::testing::WriteFile(dir.Join("plain-file"), "x");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // "/./" is cleaned away before the folder is added, so the second call sees the same entry and
  // adds nothing. The missing folder, the plain file and the blank name are ignored too.
  HydrateProcessPathDir(tools + "/./");
  HydrateProcessPathDir(tools);
  HydrateProcessPathDir(dir.Join("missing"));
  HydrateProcessPathDir(dir.Join("plain-file"));
  HydrateProcessPathDir("   ");
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin:" + tools);
}

TEST_F(PathEnv, EmptyPathBecomesTheFolder) {
  zv::testing::TempDir dir;
  ::setenv("PATH", "", 1);
  HydrateProcessPathDir(dir.path());
  // No colon may stand before the folder: an empty PATH entry would mean the current directory.
  EXPECT_EQ(std::string(std::getenv("PATH")), dir.path());
}

TEST_F(PathEnv, HydrateAppendsHomeFoldersBehindExistingEntries) {
  zv::testing::ScopedHome home;
  zv::testing::WriteFile(home.home() + "/.volta/bin/node", "");
  zv::testing::WriteFile(home.home() + "/.local/bin/tool", "");
  ::setenv("PATH", "/usr/bin", 1);
  // The standard list also holds system folders that may exist on the test machine, so the checks
  // below compare positions and not the whole PATH.
  HydrateProcessPath();
  std::string path = std::getenv("PATH");
  auto volta = path.find(home.home() + "/.volta/bin");
  auto local = path.find(home.home() + "/.local/bin");
  ASSERT_NE(volta, std::string::npos);
  ASSERT_NE(local, std::string::npos);
  EXPECT_EQ(path.rfind("/usr/bin", 0), 0u);
  EXPECT_LT(volta, local);
  EXPECT_EQ(path.find(home.home() + "/.asdf"), std::string::npos) << "missing folders are skipped";
}

}  // namespace
}  // namespace zv::noderunner
