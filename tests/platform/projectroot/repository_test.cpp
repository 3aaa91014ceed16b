#include "platform/projectroot/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::projectroot {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(WalkUp, VisitsNearestFirstAndStopsAtTheAnswerTheStopOrTheLimit) {
  std::vector<std::string> seen;
  auto record = [&](Step at_b) {
    return [&seen, at_b](const std::string& d) {
      seen.push_back(d);
      return d == "/a/b" ? at_b : Step::kUp;
    };
  };
  EXPECT_EQ(WalkUp("/a/b/c", record(Step::kFound)), "/a/b");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b/c", "/a/b"}));

  seen.clear();
  EXPECT_EQ(WalkUp("/a/b/c", record(Step::kStop)), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b/c", "/a/b"}));

  // Nothing found: every folder up to the root is looked at once.
  seen.clear();
  EXPECT_EQ(WalkUp("/x/y", record(Step::kFound)), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"/x/y", "/x", "/"}));

  seen.clear();
  EXPECT_EQ(WalkUp("/a/b/c", record(Step::kFound), 1), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/b/c"}));
}

TEST(RepositoryRoot, NearestGitEntryOfAnyKindBoundedByTheStop) {
  TempDir t;
  const std::string base = fs::canonical(t.path()).string();
  fs::create_directories(base + "/repo/.git");
  fs::create_directories(base + "/repo/src/deep");
  // A linked worktree's .git is a file; a link counts without being followed.
  fs::create_directories(base + "/wt/pkg");
  WriteFile(base + "/wt/.git", "gitdir: " + base + "/repo/.git/worktrees/wt\n");
  fs::create_directories(base + "/linked/in");
  fs::create_symlink(base + "/nowhere", base + "/linked/.git");
  fs::create_directories(base + "/home/proj");
  fs::create_directories(base + "/home/.git");

  EXPECT_EQ(RepositoryRoot(base + "/repo/src/deep"), base + "/repo");
  EXPECT_EQ(RepositoryRoot(base + "/repo"), base + "/repo");
  EXPECT_EQ(RepositoryRoot(base + "/wt/pkg"), base + "/wt");
  EXPECT_EQ(RepositoryRoot(base + "/linked/in"), base + "/linked");
  EXPECT_EQ(RepositoryRoot(base + "/home/proj"), base + "/home");
  // The stop is not looked in, so the home's own .git does not count.
  EXPECT_EQ(RepositoryRoot(base + "/home/proj", base + "/home"), "");
}

TEST(GitDirPointer, FirstLineGitdirOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"gitdir: /r/.git/worktrees/w\n", "/r/.git/worktrees/w"},
      {"  gitdir:   ../.git/modules/m  \r\n", "../.git/modules/m"},
      {"gitdir:/r/.git\n", "/r/.git"},
      {"gitdir: /r/.git/worktrees/w\nsecond line\n", "/r/.git/worktrees/w"},
      {"gitdir:   \n", std::nullopt},
      {"\ngitdir: /r/.git\n", std::nullopt},
      {"ref: refs/heads/main\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GitDirPointer(c.text), c.want) << c.text;
}

TEST(MainWorktreeOfGitDir, OnlyTheWorktreesForm) {
  struct Case {
    std::string gitdir;
    std::optional<std::string> want;
  } cases[] = {
      {"/r/.git/worktrees/w", "/r"},
      {"/r/.git/worktrees/w/", "/r"},
      {"/r/x/../.git/worktrees/w", "/r"},
      {"/r/.git/modules/m", std::nullopt},
      {"/r/.git/worktrees", std::nullopt},
      {"/r/git/worktrees/w", std::nullopt},
      {"/r/.git", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MainWorktreeOfGitDir(c.gitdir), c.want) << c.gitdir;
}

}  // namespace
}  // namespace zv::projectroot
