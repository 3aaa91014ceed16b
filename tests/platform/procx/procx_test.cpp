#include "platform/procx/procx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/procstat.h"
#include "support/testenv.h"

namespace zv::procx {
namespace {
using namespace std::chrono_literals;

RunSpec Sh(const std::string& script) {
  RunSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  return s;
}

TEST(Run, CapturesStreamsAndExitCode) {
  auto r = procx::Run(ctx::Context::Background(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(DescribeExit(*r, 5s), "exit status 3");
}

TEST(Run, CombinedOutputKeepsOrder) {
  RunSpec s = Sh("echo a; echo b >&2; echo c");
  s.combine_output = true;
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "a\nb\nc\n");
}

TEST(Run, StdinIsDelivered) {
  RunSpec s = Sh("tr a-z A-Z");
  s.stdin_data = "hello";
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "HELLO");
}

// A child that exits without reading its input must not take this process
// down with SIGPIPE (test binaries, like any caller, keep the default action).
TEST(Run, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  RunSpec s = Sh("exit 0");
  s.stdin_data.assign(4 * 1024 * 1024, 'x');
  for (int i = 0; i < 3; ++i) {
    auto r = procx::Run(ctx::Context::Background(), s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
}

TEST(Run, HangingProgramIsCutOffAtTheLimit) {
  RunSpec s = Sh("sleep 30");
  s.timeout = 200ms;
  auto start = ctx::Clock::now();
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(ctx::Clock::now() - start, 5s);
  EXPECT_EQ(DescribeExit(*r, 200ms), "timed out after 200ms");
}

TEST(Run, FloodIsCappedAndCutOff) {
  RunSpec s = Sh("yes flood");
  // Long enough for sh and yes to start on a machine other jobs keep busy
  // (at 300 ms a loaded sanitizer run saw no byte at all); the flood fills
  // the cap within the first milliseconds it runs.
  s.timeout = 2s;
  s.output_cap = 64 * 1024;
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out.size(), 64u * 1024u);
  EXPECT_TRUE(r->out_truncated);
}

TEST(Run, SharedBudgetIsSpentInArrivalOrder) {
  struct Case {
    const char* script;
    size_t cap;
    std::string out, err;
    bool out_cut, err_cut;
  };
  const Case cases[] = {
      // Standard output is written (and read) first, so it is kept whole and
      // standard error gets what is left.
      {"printf 0123456789; printf abcdefghij >&2", 15, "0123456789", "abcde", false, true},
      {"printf 0123456789; printf abcdefghij >&2", 20, "0123456789", "abcdefghij", false, false},
      {"printf 0123456789 >&2; printf abcdefghij", 4, "", "0123", true, true},
      {"printf 0123456789", 0, "", "", true, false},
  };
  for (const Case& c : cases) {
    RunSpec s = Sh(c.script);
    s.shared_output_cap = c.cap;
    auto r = procx::Run(ctx::Context::Background(), s);
    ASSERT_TRUE(r.ok());
    if (c.cap == 4) {
      // Which stream arrives first is up to the scheduler only when both
      // are written at once; here the second never fits once four bytes
      // went to the first.
      EXPECT_EQ(r->out.size() + r->err.size(), 4u) << c.script;
      EXPECT_TRUE(r->truncated()) << c.script;
      continue;
    }
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->out_truncated, c.out_cut) << c.script;
    EXPECT_EQ(r->err_truncated, c.err_cut) << c.script;
    EXPECT_EQ(r->truncated(), c.out_cut || c.err_cut) << c.script;
  }
}

TEST(Run, WaitGraceReadsWhatADescendantStillWrites) {
  // The program exits at once; a descendant that keeps the pipe writes
  // after it. With a grace the late line is still read, and the run ends
  // when the pipe closes, long before the grace is spent.
  RunSpec s = Sh("(sleep 0.3; echo late) & echo early");
  s.wait_grace = 10s;
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "early\nlate\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Run, WaitGraceAfterAKillKeepsBufferedOutput) {
  RunSpec s = Sh("echo before; exec sleep 30");
  s.timeout = 1s;
  s.wait_grace = 5s;
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "before\n");
}

TEST(Run, DescendantHoldingThePipeDoesNotStallTheRun) {
  RunSpec s = Sh("sleep 30 & echo started");
  s.timeout = 10s;
  auto start = ctx::Clock::now();
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(ctx::Clock::now() - start, 3s);
}

TEST(Run, CancelledContextEndsTheProgram) {
  auto c = ctx::WithTimeout(ctx::Context::Background(), 150ms);
  RunSpec s = Sh("sleep 30");
  s.timeout = 30s;
  auto r = procx::Run(c.ctx, s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
}

// A stop asks first when a grace is given: a program that finishes its work
// on SIGTERM keeps its own exit status and last words; one that ignores the
// request is killed once the grace has passed.
TEST(Run, TermGraceAsksBeforeItKills) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds grace;
    int exit_code;
    int signal;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"finishes on the request", "trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done",
       30s, 0, 0, "ready\nbye\n"},
      {"exits non-zero on the request",
       "trap 'echo cleaned; exit 4' TERM; echo ready; while :; do sleep 0.05; done", 30s, 4, 0,
       "ready\ncleaned\n"},
      {"ignores the request", "trap '' TERM; echo ready; while :; do sleep 0.05; done", 300ms, -1,
       SIGKILL, "ready\n"},
  };
  for (const Case& c : cases) {
    auto stop = ctx::WithCancel(ctx::Context::Background());
    RunSpec s = Sh(c.script);
    s.timeout = kNoTimeout;
    s.term_grace = c.grace;
    std::string out;
    s.on_output = [&](OutputStream stream, std::string_view chunk) {
      if (stream != OutputStream::Stdout) return;
      out.append(chunk);
      if (out.find("ready\n") != std::string::npos) stop.cancel();
    };
    auto r = procx::Run(stop.ctx, s);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->timed_out) << c.name;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->signal, c.signal) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(Run, MissingProgramIsAnError) {
  RunSpec s;
  s.program = "/nonexistent/zv-no-such-program";
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("zv-no-such-program"), std::string::npos);
}

TEST(Run, CheckedRunNamesTheFailure) {
  auto r = RunChecked(ctx::Context::Background(), Sh("exit 2"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "/bin/sh: exit status 2");
}

// Pids the script wrote to the file, one a line.
std::vector<int> PidsIn(const std::string& path) {
  std::ifstream in(path);
  std::vector<int> out;
  int pid = 0;
  while (in >> pid) out.push_back(pid);
  return out;
}

TEST(Run, ATreeKillEndsDescendantsThatLeftTheProcessGroup) {
  testing::TempDir dir;
  const std::string pids = dir.Join("pids");
  // One new session whose parent is still alive, one whose parent exited
  // at once (an orphan).
  RunSpec s = Sh("setsid sh -c 'sleep 60 & echo $! >> " + pids + "; wait' & "
                 "(setsid sleep 60 & echo $! >> " + pids + "); sleep 60");
  s.kill_tree = true;
  // The run is ended once both escapees are written down, however long a
  // loaded machine takes to start them.
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  std::thread watcher([&] {
    for (int i = 0; i < 3000 && PidsIn(pids).size() < 2; ++i) ::usleep(10 * 1000);
    c.cancel();
  });
  auto r = procx::Run(c.ctx, s);
  watcher.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  const std::vector<int> left = PidsIn(pids);
  ASSERT_EQ(left.size(), 2u);
  // A killed orphan is reaped by whoever adopted it; give that a moment.
  for (int i = 0; i < 50 && (testing::ProcRunning(left[0]) || testing::ProcRunning(left[1])); ++i) ::usleep(20000);
  for (int pid : left) EXPECT_FALSE(testing::ProcRunning(pid)) << pid;
}

// The group kill at the end of a run must not reach a process that took
// over the child's id: the child stays a zombie, holding its id and its
// group's, while its leftovers are drained, and is reaped only after the
// group is killed.
TEST(Run, TheChildIsReapedOnlyAfterItsGroupIsKilled) {
  RunSpec s = Sh("echo $$; (sleep 0.3; echo late) & exit 0");
  s.end_group = true;
  s.exit_drain = 5000ms;
  std::string seen;
  std::optional<char> child_state_at_late;
  long child = 0;
  s.on_output = [&](OutputStream, std::string_view chunk) {
    seen.append(chunk);
    if (child == 0 && seen.find('\n') != std::string::npos) child = std::stol(seen);
    if (seen.find("late") != std::string::npos && !child_state_at_late)
      child_state_at_late = testing::ProcState(child);
  };
  auto r = procx::Run(ctx::Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_GT(child, 0) << seen;
  ASSERT_TRUE(child_state_at_late.has_value()) << "the child was reaped before its group was drained";
  EXPECT_EQ(*child_state_at_late, 'Z');
  EXPECT_FALSE(testing::ProcState(child).has_value()) << "the run reaps its child";
}

TEST(LookPath, SkipsCurrentDirectoryEntries) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.Join("zv-probe-tool"), "#!/bin/sh\necho hi\n");
  ::chmod(dir.Join("zv-probe-tool").c_str(), 0755);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (std::string(".::") + dir.path()).c_str(), 1);
  auto found = LookPath("zv-probe-tool");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("PATH", ".", 1);
  auto cwd_only = LookPath("zv-probe-tool");
  ::setenv("PATH", ":", 1);
  auto empty_entry = LookPath("zv-probe-tool");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(empty_entry.ok());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), dir.Join("zv-probe-tool"));
  EXPECT_FALSE(cwd_only.ok());
}

// Output handed over while the program runs, not only at its end.
TEST(Start, OutputArrivesWhileTheProgramStillRuns) {
  RunSpec s = Sh("echo early; echo warn >&2; read line; echo \"got $line\"");
  s.stdin_data = "input\n";
  s.timeout = kNoTimeout;
  std::string out, err;
  s.on_output = [&](OutputStream stream, std::string_view chunk) {
    (stream == OutputStream::Stdout ? out : err).append(chunk);
  };
  auto child = Start(ctx::Context::Background(), s);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  RunOutput r = child->Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(out, "early\ngot input\n");
  EXPECT_EQ(err, "warn\n");
  EXPECT_EQ(r.out, "");
}

TEST(Start, WithoutATimeLimitTheContextEndsTheProgram) {
  auto c = ctx::WithTimeout(ctx::Context::Background(), 200ms);
  RunSpec s = Sh("sleep 30");
  s.timeout = kNoTimeout;
  auto start = ctx::Clock::now();
  auto child = Start(c.ctx, s);
  ASSERT_TRUE(child.ok());
  RunOutput r = child->Wait();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(ctx::Clock::now() - start, 5s);
}

TEST(Start, AChildDroppedWithoutWaitIsKilled) {
  zv::testing::TempDir dir;
  const std::string file = dir.Join("pid");
  auto read_pid = [&]() -> std::string {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) return "";
    return zv::testing::ReadFile(file);
  };
  {
    RunSpec s = Sh("echo $$ > " + file + ".tmp; mv " + file + ".tmp " + file + "; exec sleep 30");
    auto child = Start(ctx::Context::Background(), s);
    ASSERT_TRUE(child.ok());
    for (int i = 0; i < 500 && read_pid().empty(); ++i) ::usleep(10000);
  }
  std::string pid = read_pid();
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the dropped child is still running";
}

}  // namespace
}  // namespace zv::procx
