#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/evaluation/evaluation.h"
#include "core/evaluation/internal.h"
#include "platform/env/env.h"
#include "support/testenv.h"

namespace zv::evaluation {
namespace {

using zv::testing::TempDir;

ctx::Context Bg() { return ctx::Context::Background(); }

std::vector<std::string> Sh(const std::string& script) { return {"sh", "-c", script}; }

std::vector<std::string> EnvWith(std::vector<std::string> extra) {
  std::vector<std::string> env = env::Environ();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<int> PidsIn(const std::string& path) {
  std::ifstream in(path);
  std::vector<int> pids;
  int p = 0;
  while (in >> p) pids.push_back(p);
  return pids;
}

// Alive and not a zombie waiting for its parent.
bool Running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

int Subreaper() {
  int v = -1;
  ::prctl(PR_GET_CHILD_SUBREAPER, &v, 0, 0, 0);
  return v;
}

TEST(EvaluationProcess, EmptyCommandsStartNothing) {
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{}, std::vector<std::string>{""}, std::vector<std::string>{"", "x"}}) {
    Error e = RunProcess(Bg(), cmd, "", "", env::Environ());
    EXPECT_EQ(e.Message(), "empty evaluation command");
    EXPECT_FALSE(IsProcessInfrastructureError(e));
  }
}

// The command's own outcomes: success, an exit code, a program that is not
// there; none of them is an infrastructure error.
TEST(EvaluationProcess, OutcomesOfTheCommandItself) {
  TempDir dir;
  EXPECT_FALSE(RunProcess(Bg(), Sh("exit 0"), dir.path(), "", env::Environ()));
  Error exit3 = RunProcess(Bg(), Sh("exit 3"), dir.path(), "", env::Environ());
  ASSERT_NE(ExitStatusOf(exit3), nullptr) << exit3.Message();
  EXPECT_EQ(ExitStatusOf(exit3)->Code, 3);
  EXPECT_FALSE(IsProcessInfrastructureError(exit3));
  Error missing = RunProcess(Bg(), {"/no/such/program"}, dir.path(), "", env::Environ());
  ASSERT_TRUE(missing);
  EXPECT_EQ(ExitStatusOf(missing), nullptr);
  EXPECT_FALSE(IsProcessInfrastructureError(missing));
  Error bad_dir = RunProcess(Bg(), Sh("exit 0"), dir.Join("absent"), "", env::Environ());
  ASSERT_TRUE(bad_dir);
  EXPECT_EQ(ExitStatusOf(bad_dir), nullptr);
  EXPECT_FALSE(IsProcessInfrastructureError(bad_dir));
  EXPECT_EQ(Subreaper(), 0) << "the runner gives up collecting orphans after its run";
}

// The input reaches standard input, the folder is the working folder, and a
// name given twice reaches the command with its last value.
TEST(EvaluationProcess, InputFolderAndTheLastEntryOfAName) {
  TempDir dir;
  Error e = RunProcess(Bg(), Sh("cat > in.txt; pwd > pwd.txt; printf '%s' \"$PICK\" > pick.txt; printf '%s' \"$0\" > name.txt; tr '\\0' '\\n' < /proc/$$/environ > env.txt"), dir.path(),
                       "the prompt\n", EnvWith({"PICK=first", "PICK=last"}));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(zv::testing::ReadFile(dir.Join("in.txt")), "the prompt\n");
  EXPECT_EQ(zv::testing::ReadFile(dir.Join("pwd.txt")), dir.path() + "\n");
  EXPECT_EQ(zv::testing::ReadFile(dir.Join("pick.txt")), "last");
  EXPECT_EQ(zv::testing::ReadFile(dir.Join("name.txt")), "sh") << "the command keeps the name it was given";
  int picks = 0;
  for (const std::string& line : zv::testing::OutputLines(zv::testing::ReadFile(dir.Join("env.txt"))))
    if (line.rfind("PICK=", 0) == 0) ++picks;
  EXPECT_EQ(picks, 1) << "the command got the name twice; a program reading the first entry sees \"first\"";
}

TEST(EvaluationProcess, LastEntryWinsKeepsThePlaceOfTheLastEntry) {
  EXPECT_EQ(LastEntryWins({"A=1", "B=2", "A=3", "C", "B=4"}),
            (std::vector<std::string>{"A=3", "C", "B=4"}));
  EXPECT_EQ(LastEntryWins({"a=1", "A=2"}), (std::vector<std::string>{"a=1", "A=2"}));
}

// Nothing the command starts outlives the run: a child in its group, one
// that left with setsid, and one orphaned by its parent's exit before it
// left the group.
TEST(EvaluationProcess, NoDescendantOutlivesTheRun) {
  TempDir dir;
  const std::string pids = dir.Join("pids");
  const std::string script =
      "sleep 300 >/dev/null 2>&1 & echo $! >> '" + pids + "'; "
      "setsid sleep 300 >/dev/null 2>&1 & echo $! >> '" + pids + "'; "
      "sh -c 'setsid sleep 300 >/dev/null 2>&1 & echo $! >> \"" + pids + "\"' & wait $!; "
      "exit 0";
  Error e = RunProcess(Bg(), Sh(script), dir.path(), "", env::Environ());
  EXPECT_FALSE(e) << e.Message();
  const std::vector<int> started = PidsIn(pids);
  ASSERT_EQ(started.size(), 3u);
  for (int pid : started) EXPECT_FALSE(Running(pid)) << pid;
  EXPECT_EQ(Subreaper(), 0);
}

// Runs side by side each end their own group and leave the other's alone;
// the orphan collection ends with the last of them.
TEST(EvaluationProcess, RunsSideBySide) {
  TempDir dir;
  const std::string slow_pids = dir.Join("slow"), fast_pids = dir.Join("fast");
  Error slow, fast;
  std::thread slow_run([&] {
    slow = RunProcess(Bg(), Sh("sleep 300 >/dev/null 2>&1 & echo $! > '" + slow_pids + "'; "
                         "i=0; while [ ! -f go ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done"),
                      dir.path(), "",
                      env::Environ());
  });
  // The fast run starts once the slow one's child is known; the slow one
  // waits for the word to end until the fast one has ended.
  for (int i = 0; i < 12000 && PidsIn(slow_pids).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fast = RunProcess(Bg(), Sh("sleep 300 >/dev/null 2>&1 & echo $! > '" + fast_pids + "'"), dir.path(), "",
                    env::Environ());
  ASSERT_EQ(PidsIn(fast_pids).size(), 1u);
  EXPECT_FALSE(Running(PidsIn(fast_pids)[0]));
  ASSERT_EQ(PidsIn(slow_pids).size(), 1u);
  const bool slow_child_alive_after_fast = Running(PidsIn(slow_pids)[0]);
  zv::testing::WriteFile(dir.Join("go"), "");
  slow_run.join();
  EXPECT_FALSE(fast) << fast.Message();
  EXPECT_FALSE(slow) << slow.Message();
  EXPECT_TRUE(slow_child_alive_after_fast) << "the fast run's cleanup ended the slow run's child";
  EXPECT_FALSE(Running(PidsIn(slow_pids)[0]));
  EXPECT_EQ(Subreaper(), 0);
}

// A child that keeps the output pipes open: the run stops waiting for the
// output, reports it without an exit code, and still ends the child.
TEST(EvaluationProcess, AChildHoldingTheOutputIsEnded) {
  TempDir dir;
  const std::string pids = dir.Join("pids");
  Error e = RunProcess(Bg(), Sh("sleep 300 & echo $! > '" + pids + "'; exit 0"), dir.path(), "", env::Environ());
  ASSERT_TRUE(e);
  EXPECT_EQ(ExitStatusOf(e), nullptr) << e.Message();
  EXPECT_FALSE(IsProcessInfrastructureError(e));
  const std::vector<int> started = PidsIn(pids);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(Running(started[0]));
}

// A context that ends while the command runs ends the whole tree, and the
// run reports the exit the runner gave it.
TEST(EvaluationProcess, AnEndedContextEndsTheTree) {
  TempDir dir;
  const std::string pids = dir.Join("pids");
  // Ended once the command has said which child it started.
  auto cancellable = ctx::WithCancel(Bg());
  std::thread watcher([&] {
    // Bounded, so a command that never writes fails the test instead of
    // hanging it.
    for (int i = 0; i < 12000 && PidsIn(pids).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancellable.cancel();
  });
  Error e = RunProcess(cancellable.ctx,
                       Sh("setsid sleep 300 >/dev/null 2>&1 & echo $! > '" + pids + ".tmp'; mv '" + pids +
                          ".tmp' '" + pids + "'; sleep 300"),
                       dir.path(), "", env::Environ());
  watcher.join();
  ASSERT_NE(ExitStatusOf(e), nullptr) << e.Message();
  EXPECT_EQ(ExitStatusOf(e)->Code, 1);
  EXPECT_FALSE(IsProcessInfrastructureError(e));
  const std::vector<int> started = PidsIn(pids);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(Running(started[0]));
}

// A cancellation between the start and the release: the stopped child is
// killed before any instruction of the command, and the result is the
// context's error.
TEST(EvaluationProcess, CancelledBeforeReleaseNeverRuns) {
  TempDir dir;
  auto cancellable = ctx::WithCancel(Bg());
  int seen = 0;
  SetBeforeReleaseHook([&](int pid) {
    seen = pid;
    cancellable.cancel();
  });
  Error e = RunProcess(cancellable.ctx, Sh("touch ran"), dir.path(), "", env::Environ());
  SetBeforeReleaseHook(nullptr);
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(errors::Is(e, errors::ErrCanceled())) << e.Message();
  EXPECT_FALSE(IsProcessInfrastructureError(e));
  EXPECT_FALSE(std::ifstream(dir.Join("ran")).good());
  EXPECT_FALSE(Running(seen));
}

// A child that left its group before the release is refused as
// uncontained and never runs.
TEST(EvaluationProcess, AChildOutsideItsGroupIsAContainmentFailure) {
  TempDir dir;
  // The move waits until the child sits in its read of the gate: a child
  // still on its way there (slower under a sanitizer) would make its own
  // group again after the move and undo it.
  SetBeforeReleaseHook([](int pid) {
    for (int i = 0; i < 20000; ++i) {
      std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
      long nr = -1;
      if (sc >> nr && nr == SYS_read) break;
      ::usleep(500);
    }
    ::setpgid(pid, ::getpgrp());
  });
  Error e = RunProcess(Bg(), Sh("touch ran"), dir.path(), "", env::Environ());
  SetBeforeReleaseHook(nullptr);
  EXPECT_TRUE(IsProcessInfrastructureError(e)) << e.Message();
  EXPECT_NE(e.Message().find("evaluation process containment failed"), std::string::npos);
  EXPECT_FALSE(std::ifstream(dir.Join("ran")).good());
}

TEST(EvaluationProcess, InfrastructureErrorsAreFoundInJoinsAndWraps) {
  const Error exit_code = Error::Typed("exit status 1", ExitStatus{1, 0});
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"cleanup", ErrProcessCleanup(), true},
      {"containment", ErrProcessContainment(), true},
      {"joined to the run's result", Join({exit_code, ErrProcessCleanup(), Error::New("x")}), true},
      {"wrapped", Errorf("grader: {}", ErrProcessContainment()), true},
      {"exit code", exit_code, false},
      {"same text, another error", Error::New("evaluation process cleanup failed"), false},
      {"none", Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsProcessInfrastructureError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace zv::evaluation
