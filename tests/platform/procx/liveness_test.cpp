#include "platform/procx/liveness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zv::procx {
namespace {

TEST(ProcessAlive, ARunningChildThenItsZombieThenNothing) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(ProcessAlive(child));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Ended but not reaped: the id is still taken, the process no longer runs.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessAlive(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ProcessAlive(child));
}

TEST(ProcessAlive, IdsThatNameNoProcess) {
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-12345}, int64_t{1} << 40})
    EXPECT_FALSE(ProcessAlive(pid)) << pid;
}

TEST(ProcessAlive, AnotherUsersProcessCountsAsRunning) {
  // Process 1 is always there; an unprivileged probe of it is refused with
  // EPERM, which must still read as running.
  EXPECT_TRUE(ProcessAlive(1));
}

}  // namespace
}  // namespace zv::procx
