// The re-execution with real processes: the child's code becomes the
// parent's, the marker stops a second level, and an interrupt gives the
// child its grace before its whole process group ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/strutil/strutil.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "state/binaryupdate/handoff_os.h"
#include "support/testenv.h"

namespace zv::binarylifecycle {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Records the process exit instead of ending the test.
struct ExitGuard {
  // The copy is taken by the member initializer, before the constructor body swaps the exit hook,
  // so it holds the real functions. Restoring the whole struct also undoes other hooks a test
  // replaces later, such as resume.
  binaryupdate::ReexecOS saved = binaryupdate::ActiveReexecOS();
  int code = -1;
  int calls = 0;
  // The hook captures this guard by address, so the guard has to stay in place and outlive the
  // calls that may exit. Because the hook returns, ReexecLifecycleProcess returns too, and a test
  // sees a run that would have ended the process as an empty error plus a recorded code.
  ExitGuard() {
    binaryupdate::ActiveReexecOS().exit = [this](int c) {
      ++calls;
      code = c;
    };
  }
  ~ExitGuard() { binaryupdate::ActiveReexecOS() = saved; }
};

// The path is the same for each call, so a second script in one directory overwrites the first.
// Write the next one after the earlier child has ended.
std::string Script(const TempDir& dir, const std::string& body) {
  const std::string path = dir.Join("child.sh");
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Signal 0 delivers nothing and reports just whether the pid exists, which is still true of a
// zombie, hence the second look at its state.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // Reaped by init or not, a zombie no longer runs.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter stands two characters after the parenthesis that closes the command name. The
  // name may itself hold parentheses, so the search runs from the right: in "42 (sleep) Z 1" the
  // match is at 9 and the letter at 11.
  const size_t close = stat.rfind(')');
  // Text without a state letter counts as alive, which makes the polling loops ask again instead
  // of passing early.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits for a file the child writes (its grandchild's pid), bounded.
std::string AwaitFile(const std::string& path) {
  // 500 rounds of 20 ms give the child about ten seconds; after that the caller gets an empty
  // string.
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
      std::string s = ReadFile(path);
      // The shell creates the file before echo fills it. Waiting for the newline keeps a
      // half-written pid from being taken as the whole one.
      if (!s.empty() && s.back() == '\n') return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// The script writes down what it received. The first list entry is the program path and is absent
// from $*, and the child's environment is the given list with the depth marker added.
TEST(Reexec, TheChildsExitCodeEndsTheParentAndTheMarkerIsAppended) {
  ExitGuard g;
  TempDir dir;
  const std::string exe =
      Script(dir, "echo \"args=$*|depth=$ZV_LIFECYCLE_REEXEC_DEPTH|keep=$KEEP\" > " +
                      dir.Join("seen") + "\nexit 3\n");
  Error e = ReexecLifecycleProcess(ctx::Context::Background(), exe, {exe, "kit", "init", "a b"},
                                   {"KEEP=1", "PATH=/usr/bin:/bin"});
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(g.calls, 1);
  EXPECT_EQ(g.code, 3);
  EXPECT_EQ(ReadFile(dir.Join("seen")), "args=kit init a b|depth=1|keep=1\n");

  // Only the program path: no arguments. A child killed by a signal: 1.
  const std::string killed = Script(dir, "echo \"n=$#\" > " + dir.Join("seen") + "\nkill -9 $$\n");
  // The guard is not reset between runs, so the code has to move from the earlier 3 to 1. The
  // script writes its line before it kills itself, so the file is complete.
  ASSERT_FALSE(ReexecLifecycleProcess(ctx::Context::Background(), killed, {killed}, {}));
  EXPECT_EQ(ReadFile(dir.Join("seen")), "n=0\n");
  EXPECT_EQ(g.code, 1);
}

TEST(Reexec, RefusesASecondLevelAStartThatFailsAndAnEndedContext) {
  ExitGuard g;
  TempDir dir;
  const std::string exe = Script(dir, "touch " + dir.Join("ran") + "\n");
  // A depth of 0 is refused like 1: the presence of the marker counts, not its value.
  for (const std::string& marker : {std::string("ZV_LIFECYCLE_REEXEC_DEPTH=1"),
                                    std::string("ZV_LIFECYCLE_REEXEC_DEPTH=0")}) {
    Error e = ReexecLifecycleProcess(ctx::Context::Background(), exe, {exe, "update", "--global"},
                                     {"A=1", marker});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "re-exec lifecycle process: recursion depth exceeded; re-run `" + exe +
                               " update --global`");
  }
  // Cancelled before the call, so the refusal has to come without a start.
  auto c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  Error ended = ReexecLifecycleProcess(c.ctx, exe, {exe}, {});
  EXPECT_TRUE(errors::Is(ended, errors::ErrCanceled())) << ended.Message();
  Error missing = ReexecLifecycleProcess(ctx::Context::Background(), dir.Join("nope"), {}, {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(strutil::HasPrefix(missing.Message(), "re-exec lifecycle process start: "))
      << missing.Message();
  struct stat st;
  // The script would create this file, so its absence shows that neither the marked calls nor the
  // cancelled one ran it.
  EXPECT_NE(::stat(dir.Join("ran").c_str(), &st), 0);
  EXPECT_EQ(g.calls, 0);
}

// The script exits at once and leaves a sleep of 300 seconds behind. Its pid is on disk before the
// exit, so it can be read as soon as the call returns.
TEST(Reexec, WhatTheChildLeftRunningEndsWithIt) {
  ExitGuard g;
  TempDir dir;
  const std::string exe =
      Script(dir, "sleep 300 &\necho $! > " + dir.Join("grandchild") + "\nexit 0\n");
  ASSERT_FALSE(ReexecLifecycleProcess(ctx::Context::Background(), exe, {exe}, {}));
  EXPECT_EQ(g.code, 0);
  const pid_t grandchild = std::stoi(ReadFile(dir.Join("grandchild")));
  // A killed process disappears a moment after the signal, so this polls for up to two seconds.
  for (int i = 0; i < 100 && Alive(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Alive(grandchild));
}

// ReexecLifecycleProcess blocks until the child is done, so the cancel comes from a second thread.
// Signals ignored by the script's trap stay ignored in the sleep it starts, so INT and TERM end
// neither process.
TEST(Reexec, AnInterruptGivesTheChildItsGraceThenEndsTheWholeGroup) {
  ExitGuard g;
  TempDir dir;
  // The child ignores the interrupt and keeps a grandchild.
  const std::string exe = Script(dir, "trap '' INT TERM\nsleep 300 &\necho $! > " +
                                          dir.Join("grandchild") + "\nwait\n");
  auto c = ctx::WithCancel(ctx::Context::Background());
  // The script sets its trap before it writes the pid, so once the file is there the trap is
  // active and the grandchild exists.
  std::thread interrupt([&] {
    if (!AwaitFile(dir.Join("grandchild")).empty()) c.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  Error e = ReexecLifecycleProcess(c.ctx, exe, {exe}, {});
  // Joined before the first fatal assertion: leaving the test with a joinable thread would
  // terminate the whole test program.
  interrupt.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, errors::ErrCanceled())) << e.Message();
  EXPECT_EQ(e.Message(), "re-exec lifecycle process: " + errors::ErrCanceled().Message());
  // A cancelled run hands an error back to the caller and does not reach the exit hook.
  EXPECT_EQ(g.calls, 0);
  // The grace ran out before anything was killed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  const pid_t grandchild = std::stoi(ReadFile(dir.Join("grandchild")));
  for (int i = 0; i < 100 && Alive(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Alive(grandchild));

  // A child that ends itself on the interrupt is not waited out.
  const std::string polite = Script(dir, "trap 'exit 5' INT\necho up > " + dir.Join("up") +
                                             "\nwhile :; do sleep 0.05; done\n");
  // The first context is already cancelled, so this run needs its own. The shell runs its trap
  // between commands, and the 0.05 second sleeps keep that delay short. The child's exit code 5 is
  // not reported; the cancellation is.
  auto c2 = ctx::WithCancel(ctx::Context::Background());
  std::thread interrupt2([&] {
    if (!AwaitFile(dir.Join("up")).empty()) c2.cancel();
  });
  Error e2 = ReexecLifecycleProcess(c2.ctx, polite, {polite}, {});
  interrupt2.join();
  EXPECT_TRUE(errors::Is(e2, errors::ErrCanceled())) << e2.Message();
}

// A group that refuses the child, or a resume that fails: the Windows
// branches of containment, with a real child.
class RefusingGroup : public binaryupdate::KillGroup {
 public:
  Error Assign(int64_t) override { return Error::New("access is denied"); }
  void Interrupt() override {}
  void Terminate(int) override { ++terminated; }
  void Close() override {}
  static inline int terminated = 0;
};

TEST(Reexec, ARefusedAssignmentRunsUncontainedWithAWarningAndAFailedResumeKillsTheChild) {
  ExitGuard g;
  TempDir dir;
  binaryupdate::ActiveReexecOS().createKillOnCloseGroup =
      []() -> Result<std::unique_ptr<binaryupdate::KillGroup>> {
    return std::unique_ptr<binaryupdate::KillGroup>(std::make_unique<RefusingGroup>());
  };
  const std::string exe = Script(dir, "exit 4\n");
  ASSERT_FALSE(ReexecLifecycleProcess(ctx::Context::Background(), exe, {exe}, {}));
  EXPECT_EQ(g.code, 4);

  // The platform's own group is put back, so that in the second half the resume is the one step
  // that fails.
  binaryupdate::ActiveReexecOS().createKillOnCloseGroup = g.saved.createKillOnCloseGroup;
  int64_t started = 0;
  binaryupdate::ActiveReexecOS().resume = [&](int64_t pid) -> Error {
    // The hook is how the test learns the child's pid, which it needs for the message and the
    // check below.
    started = pid;
    return Error::New("thread gone");
  };
  Error e = ReexecLifecycleProcess(ctx::Context::Background(), exe, {exe}, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "resume process " + std::to_string(started) + ": thread gone");
  // Asked once, without polling: the child has to be dead by the time the call returns.
  EXPECT_FALSE(Alive(static_cast<pid_t>(started)));
  // The one exit is from the first half; the failed resume adds none.
  EXPECT_EQ(g.calls, 1);
}

}  // namespace
}  // namespace zv::binarylifecycle
