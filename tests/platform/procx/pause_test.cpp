#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "platform/env/env.h"
#include "platform/procx/foreground.h"
#include "platform/procx/pause.h"
#include "support/procstat.h"
#include "support/testenv.h"

namespace zv::procx {
namespace {

char State(int pid) {
  auto f = testing::ProcStatFields(pid);
  return f && !f->empty() ? (*f)[0][0] : '?';
}

// Waits (bounded) until pid shows one of states.
bool ReachesState(int pid, const std::string& states) {
  for (int i = 0; i < 2000; ++i) {
    if (states.find(State(pid)) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ProcessTree, DescendantsTable) {
  std::map<int, std::vector<int>> kids = {{1, {2, 3}}, {2, {4}}, {3, {5, 3}}, {4, {2}}};
  auto lister = [&](int p) { return kids.count(p) ? kids[p] : std::vector<int>{}; };
  EXPECT_EQ(Descendants(1, lister), (std::vector<int>{1, 2, 3, 4, 5}));
  // A root missing from the table is the root alone.
  EXPECT_EQ(Descendants(77, lister), (std::vector<int>{77}));

  // A root with 5000 children keeps them all: its expansion is not cut.
  std::vector<int> wide;
  for (int i = 0; i < 5000; ++i) wide.push_back(100 + i);
  auto fan = [&](int p) { return p == 1 ? wide : std::vector<int>{}; };
  EXPECT_EQ(Descendants(1, fan).size(), 5001u);
  // A chain deeper than the limit stops growing at it.
  auto chain = [](int p) { return std::vector<int>{p + 1}; };
  EXPECT_EQ(Descendants(1, chain).size(), kTreeLimit);
}

TEST(ProcessTree, SuspendAndResumeARealTree) {
  testing::TempDir dir;
  const std::string pidfile = dir.Join("grandchild");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", ("sleep 30 & echo $! > " + pidfile + "; wait").c_str(), nullptr);
    _exit(127);
  }
  int grandchild = 0;
  for (int i = 0; i < 2000 && grandchild == 0; ++i) {
    std::string t = testing::ReadFile(pidfile);
    if (!t.empty() && t.back() == '\n') grandchild = std::stoi(t);
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(grandchild, 0);
  std::vector<int> tree = ProcessTree(child);
  EXPECT_EQ(tree, (std::vector<int>{child, grandchild}));

  PauseResult p = SuspendTree(child);
  EXPECT_FALSE(p.Err);
  EXPECT_EQ(p.Paused, (std::vector<int>{child, grandchild}));
  EXPECT_TRUE(ReachesState(child, "T"));
  EXPECT_TRUE(ReachesState(grandchild, "T"));
  EXPECT_FALSE(ResumeTree(p.Paused));
  EXPECT_TRUE(ReachesState(child, "SR"));
  EXPECT_TRUE(ReachesState(grandchild, "SR"));

  ::kill(grandchild, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(ProcessTree, FailuresNameThePid) {
  // A pid that no process has: the root cannot be paused, nothing is listed.
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  PauseResult p = SuspendTree(gone);
  EXPECT_TRUE(p.Paused.empty());
  EXPECT_EQ(p.Err.Message().rfind("pause pid " + std::to_string(gone) + ": ", 0), 0u) << p.Err.Message();
  Error r = ResumeTree({gone});
  EXPECT_EQ(r.Message().rfind("resume pid " + std::to_string(gone) + ": ", 0), 0u) << r.Message();
}

ForegroundSpec Shell(const std::string& script) {
  ForegroundSpec s;
  s.program = "/bin/sh";
  s.argv = {"sh", "-c", script};
  s.env = env::Environ();
  return s;
}

TEST(LowPriorityStart, NiceAndIdleIOBeforeTheFirstInstruction) {
  struct Case {
    bool low;
    std::string want;
  };
  const bool has_ionice = ::access("/usr/bin/ionice", X_OK) == 0;
  if (!has_ionice) GTEST_SKIP() << "ionice is not installed";
  // Without the option the program keeps this process's own niceness.
  const std::string own = std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n";
  for (const Case& c : std::vector<Case>{{true, "10\nidle\n"}, {false, own}}) {
    ForegroundSpec s = Shell("nice; ionice");
    s.low_priority = c.low;
    std::string out;
    std::vector<std::string> warnings;
    int started_pid = 0;
    s.on_output = [&](OutputStream, std::string_view chunk) {
      out.append(chunk);
      return true;
    };
    s.on_started = [&](int pid, const std::vector<std::string>& w) {
      started_pid = pid;
      warnings = w;
    };
    auto r = RunForeground(s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_GT(started_pid, 0);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(out.substr(0, c.want.size()), c.want) << "low=" << c.low;
    if (!c.low) {
      EXPECT_EQ(out.find("idle"), std::string::npos);
    }
  }
}

TEST(LowPriorityStart, StartFailureIsAnErrorAndNoStartCallback) {
  ForegroundSpec s;
  s.program = "/nonexistent/prog";
  s.argv = {"prog"};
  s.low_priority = true;
  bool started = false;
  s.on_started = [&](int, const std::vector<std::string>&) { started = true; };
  auto r = RunForeground(s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(started);
}

TEST(ForegroundSignals, HookDecidesWhatIsPassedOn) {
  testing::TempDir dir;
  const std::string log = dir.Join("log");
  // The child counts the TERMs it gets and exits on the second one.
  ForegroundSpec s = Shell("n=0; trap 'n=$((n+1)); echo term >> " + log +
                           "; [ $n -ge 2 ] && exit 7' TERM; while :; do sleep 0.02; done");
  std::vector<int> seen;
  int calls = 0;
  s.on_started = [&](int, const std::vector<std::string>&) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };
  // The first TERM is swallowed, later ones passed on.
  s.on_signal = [&](int sig, bool from_terminal) {
    seen.push_back(sig);
    EXPECT_FALSE(from_terminal);  // sent with kill(2)
    return ++calls > 1;
  };
  auto r = RunForeground(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 7);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], SIGTERM);
  EXPECT_EQ(testing::ReadFile(log), "term\nterm\n");
}

}  // namespace
}  // namespace zv::procx
