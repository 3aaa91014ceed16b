#include "state/autoupdate/spawn.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    if (!ss.str().empty() && ss.str().back() == '\n') return ss.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(SpawnDetached, RunsInASessionOfItsOwnWithQuietStreamsAndLeavesNoChild) {
  testing::TempDir dir;
  const std::string out = dir.Join("stat");
  // The shell is the started process: its pid, its session and what its
  // standard input holds.
  Error e = SpawnDetached("/bin/sh",
                          {"-c", "read -r line; pwd > cwd; "
                                 "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) ${line:-empty}\" > \"$1\"",
                           "sh", out},
                          {"PATH=/usr/bin:/bin"}, dir.path());
  ASSERT_FALSE(e) << e.Message();
  std::string text = WaitForFile(out);
  ASSERT_FALSE(text.empty());
  std::istringstream in(text);
  long pid = 0, sid = 0;
  std::string line;
  in >> pid >> sid >> line;
  // A session of its own, led by the starter that already exited, so the
  // program can never take a controlling terminal.
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_NE(pid, sid);
  EXPECT_EQ(line, "empty");      // standard input is /dev/null
  EXPECT_EQ(testing::ReadFile(dir.Join("cwd")), dir.path() + "\n");
  // The intermediate child was reaped: nothing is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(SpawnDetached, AProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  Error e = SpawnDetached(dir.Join("missing"), {}, {}, dir.path());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "auto-update: spawn " + dir.Join("missing") + ": No such file or directory");
  e = SpawnDetached("/bin/sh", {"-c", "true"}, {}, dir.Join("no-such-dir"));
  EXPECT_TRUE(e);
  e = SpawnDetached("", {"-c", "true"}, {}, dir.path());
  EXPECT_EQ(e.Message(), "auto-update: spawn: empty executable path");
}

TEST(SpawnDetached, GetsExactlyTheEnvironmentGiven) {
  testing::ScopedHome home;
  testing::TempDir dir;
  const std::string out = dir.Join("env");
  ::setenv("ZV_SPAWN_INHERITED", "leaked", 1);
  Error e = SpawnDetached("/bin/sh", {"-c", "env > \"$1.tmp\"; echo >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
                               "sh", out},
                    {"ONLY=this", "ZV_AUTO_UPDATE_CHILD=1"}, dir.path());
  ::unsetenv("ZV_SPAWN_INHERITED");
  ASSERT_FALSE(e) << e.Message();
  const std::string text = WaitForFile(out);
  EXPECT_NE(text.find("ONLY=this\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ZV_AUTO_UPDATE_CHILD=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ZV_SPAWN_INHERITED"), std::string::npos) << text;
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::autoupdate
