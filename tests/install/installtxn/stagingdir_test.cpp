#include "install/installtxn/stagingdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::installtxn {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t DeadPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The staging root of this user inside tmp.
std::string RootIn(const testing::TempDir& tmp) {
  return tmp.Join("zv-staging-" + std::to_string(::geteuid()));
}

// What a run killed at each moment of making its folder leaves, and what the
// sweep of the next run does with it.
TEST(StagingDirs, TheSweepRemovesWhatDeadMakersLeftAndNothingElse) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  const std::string root = RootIn(tmp);
  const std::string dead = std::to_string(DeadPid());
  const std::string live = std::to_string(::getpid());
  // A live run's folder, its lock held (an older release running beside
  // this one).
  const std::string held = root + "/zv-out-" + live + "-cccccc";
  testing::WriteFile(held + "/.zv-staging.lock", "");
  ::chmod(root.c_str(), 0700);
  const int held_fd = ::open((held + "/.zv-staging.lock").c_str(), O_RDWR);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
  // Killed between making the folder and its lock file.
  fs::create_directory(root + "/zv-out-" + dead + "-aaaaaa");
  // The same, but a live process: it is about to write its lock file.
  fs::create_directory(root + "/zv-out-" + live + "-bbbbbb");
  // A name without a process id and no lock file.
  fs::create_directory(root + "/zv-out-dddddd");
  // Killed after its lock file was made: the lock is free.
  testing::WriteFile(root + "/zv-out-" + dead + "-eeeeee/.zv-staging.lock", "");
  testing::WriteFile(root + "/zv-out-" + dead + "-eeeeee/staged.md", "x\n");
  // A name without a process id whose lock is free.
  testing::WriteFile(root + "/zv-old-hhhhhh/.zv-staging.lock", "");
  testing::WriteFile(root + "/zv-old-hhhhhh/staged.md", "x\n");
  // A link by a staging folder's name to a dead run's folder elsewhere,
  // and a file by such a name: neither is a staging folder.
  testing::TempDir elsewhere;
  testing::WriteFile(elsewhere.Join("run/.zv-staging.lock"), "");
  testing::WriteFile(elsewhere.Join("run/kept.md"), "x\n");
  fs::create_directory_symlink(elsewhere.Join("run"), root + "/zv-out-" + dead + "-ffffff");
  testing::WriteFile(root + "/zv-out-" + dead + "-gggggg", "a file\n");
  // Other programs' folders beside the root, with zv-like names and free
  // locks: the temporary folder itself is never swept.
  testing::WriteFile(tmp.Join("zv-out-" + dead + "-iiiiii/.zv-staging.lock"), "");
  testing::WriteFile(tmp.Join("zv-out-" + dead + "-iiiiii/theirs.md"), "x\n");
  fs::create_directory(tmp.Join("zv-out-" + dead + "-jjjjjj"));

  SweepDeadStagingDirs();

  EXPECT_FALSE(fs::exists(root + "/zv-out-" + dead + "-aaaaaa"));
  EXPECT_TRUE(fs::exists(root + "/zv-out-" + live + "-bbbbbb"));
  EXPECT_TRUE(fs::exists(root + "/zv-out-dddddd"));
  EXPECT_FALSE(fs::exists(root + "/zv-out-" + dead + "-eeeeee"));
  EXPECT_FALSE(fs::exists(root + "/zv-old-hhhhhh"));
  EXPECT_TRUE(fs::is_symlink(root + "/zv-out-" + dead + "-ffffff"));
  EXPECT_TRUE(fs::exists(elsewhere.Join("run/kept.md")));
  EXPECT_TRUE(fs::exists(elsewhere.Join("run/.zv-staging.lock")));
  EXPECT_TRUE(fs::is_regular_file(root + "/zv-out-" + dead + "-gggggg"));
  EXPECT_TRUE(fs::exists(tmp.Join("zv-out-" + dead + "-iiiiii/theirs.md")));
  EXPECT_TRUE(fs::exists(tmp.Join("zv-out-" + dead + "-jjjjjj")));
  EXPECT_TRUE(fs::exists(held + "/.zv-staging.lock"));
  ::close(held_fd);
}

// A sweep that removes the last leftover takes the root with it, so the
// temporary folder is left as the older run found it.
TEST(StagingDirs, TheRootGoesWithItsLastLeftover) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  const std::string root = RootIn(tmp);
  testing::WriteFile(root + "/zv-out-" + std::to_string(DeadPid()) + "-aaaaaa/.zv-staging.lock", "");
  ::chmod(root.c_str(), 0700);
  SweepDeadStagingDirs();
  EXPECT_FALSE(fs::exists(root));
  SweepDeadStagingDirs();  // and a sweep with no root does nothing
  EXPECT_FALSE(fs::exists(root));
}

// A root that is not this user's private folder is not swept:
// the dead run's folder planted where it points stays.
TEST(StagingDirs, ARootOthersCouldReachIsLeftAlone) {
  const std::string dead = "zv-out-" + std::to_string(DeadPid()) + "-aaaaaa";
  struct Case {
    const char* name;
    // Plants the root and returns a dead run's folder that must stay, if any.
    std::function<std::string(const std::string& root, const testing::TempDir& elsewhere)> plant;
  };
  const Case cases[] = {
      {"open to others",
       [&](const std::string& root, const testing::TempDir&) {
         testing::WriteFile(root + "/" + dead + "/.zv-staging.lock", "");
         ::chmod(root.c_str(), 0777);
         return root + "/" + dead;
       }},
      {"a link to a folder elsewhere",
       [&](const std::string& root, const testing::TempDir& elsewhere) {
         testing::WriteFile(elsewhere.Join(dead + "/.zv-staging.lock"), "");
         fs::create_directory_symlink(elsewhere.path(), root);
         return elsewhere.Join(dead);
       }},
      {"a file",
       [](const std::string& root, const testing::TempDir&) {
         testing::WriteFile(root, "x\n");
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::TempDir elsewhere;
    testing::ScopedEnv env;
    env.Set("TMPDIR", tmp.path());
    const std::string stays = c.plant(RootIn(tmp), elsewhere);
    SweepDeadStagingDirs();
    if (!stays.empty()) {
      EXPECT_TRUE(fs::exists(stays + "/.zv-staging.lock"));
    }
  }
}

}  // namespace
}  // namespace zv::installtxn
