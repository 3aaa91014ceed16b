#include "install/installtxn/stagingdir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

// What a run killed at each moment of making its folder leaves, and what the
// sweep of the next run does with it.
TEST(StagingDirs, TheSweepRemovesWhatDeadMakersLeftAndNothingElse) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  const std::string dead = std::to_string(DeadPid());
  const std::string live = std::to_string(::getpid());
  // Killed between making the folder and its lock file.
  fs::create_directory(tmp.Join("zv-out-" + dead + "-aaaaaa"));
  // The same, but a live process: it is about to write its lock file.
  fs::create_directory(tmp.Join("zv-out-" + live + "-bbbbbb"));
  // Another program's folder with something in it and no lock file.
  testing::WriteFile(tmp.Join("zv-out-" + dead + "-cccccc/theirs.txt"), "theirs\n");
  // An older name without a process id.
  fs::create_directory(tmp.Join("zv-out-dddddd"));
  // Killed after its lock file was made: the lock is free.
  testing::WriteFile(tmp.Join("zv-out-" + dead + "-eeeeee/.zv-staging.lock"), "");
  testing::WriteFile(tmp.Join("zv-out-" + dead + "-eeeeee/staged.md"), "x\n");
  // An older name without a process id whose lock is free.
  testing::WriteFile(tmp.Join("zv-old-hhhhhh/.zv-staging.lock"), "");
  testing::WriteFile(tmp.Join("zv-old-hhhhhh/staged.md"), "x\n");
  // A link by a staging folder's name to a dead run's folder elsewhere,
  // and a file by such a name: neither is a staging folder.
  testing::TempDir elsewhere;
  testing::WriteFile(elsewhere.Join("run/.zv-staging.lock"), "");
  testing::WriteFile(elsewhere.Join("run/kept.md"), "x\n");
  fs::create_directory_symlink(elsewhere.Join("run"), tmp.Join("zv-out-" + dead + "-ffffff"));
  testing::WriteFile(tmp.Join("zv-out-" + dead + "-gggggg"), "a file\n");
  auto held = MakeStagingDir("zv-out-");
  ASSERT_TRUE(held.ok());

  SweepDeadStagingDirs();

  EXPECT_FALSE(fs::exists(tmp.Join("zv-out-" + dead + "-aaaaaa")));
  EXPECT_TRUE(fs::exists(tmp.Join("zv-out-" + live + "-bbbbbb")));
  EXPECT_TRUE(fs::exists(tmp.Join("zv-out-" + dead + "-cccccc/theirs.txt")));
  EXPECT_TRUE(fs::exists(tmp.Join("zv-out-dddddd")));
  EXPECT_FALSE(fs::exists(tmp.Join("zv-out-" + dead + "-eeeeee")));
  EXPECT_FALSE(fs::exists(tmp.Join("zv-old-hhhhhh")));
  EXPECT_TRUE(fs::is_symlink(tmp.Join("zv-out-" + dead + "-ffffff")));
  EXPECT_TRUE(fs::exists(elsewhere.Join("run/kept.md")));
  EXPECT_TRUE(fs::exists(elsewhere.Join("run/.zv-staging.lock")));
  EXPECT_TRUE(fs::is_regular_file(tmp.Join("zv-out-" + dead + "-gggggg")));
  EXPECT_TRUE(fs::exists(held->path()));
  EXPECT_NE(fs::path(held->path()).filename().string().find("-" + live + "-"), std::string::npos);
}

}  // namespace
}  // namespace zv::installtxn
