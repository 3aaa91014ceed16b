/*
 * Drives whole passes through Runner::Run and judges them by what they leave in the home: the
 * state document, the run log and the children started. Hooks on the fake children cancel the run
 * or rewrite the configuration partway through, which reaches the points between two steps. One
 * test swaps the fake children for real processes started from a shell script. The last test calls
 * WaitForExit alone, with a function that plays the process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fake_pass.h"
#include "state/autoupdate/runlock.h"
#include "state/autoupdate/state.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

namespace fs = std::filesystem;

// A state that cannot be loaded fails the test and yields an empty one, so the caller's checks
// still run without touching a missing value.
autoupdate::State Load(const PassHome& home) {
  auto st = autoupdate::LoadState(autoupdate::PathsFor(home.home()).StateFile);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return st.ok() ? *st : autoupdate::State{};
}

std::string Log(const PassHome& home) {
  return testing::ReadFile(autoupdate::PathsFor(home.home()).LogFile);
}

TEST(Run, RecordsTheOutcomeAndPendingProjectsInListOrder) {
  PassHome home({"c", "a", "b", "d"});
  FakeWorld w;
  std::vector<std::string> d = home.dirs();
  // The home lists the folders as c, a, b, d, while the recorded results are expected in sorted
  // path order. After the sort, d[0] is a and d[3] is d.
  std::sort(d.begin(), d.end());
  w.git[d[0]] = "dirty";
  w.exits[d[1]] = 3;
  w.live[d[3]] = true;
  // The text must be gone afterwards, which shows that a run replaces the log and does not append
  // to it.
  testing::WriteFile(autoupdate::PathsFor(home.home()).LogFile, "an earlier run\n");
  Runner r(w.Make(), home.Options());
  // A pass with failed or pending projects is still a completed run, so Run returns no error.
  ASSERT_FALSE(r.Run(ctx::Context::Background()));

  autoupdate::State st = Load(home);
  EXPECT_EQ(st.Result, "partial");
  EXPECT_EQ(st.Global, "updated");
  EXPECT_EQ(st.Schedule, "daily");
  // The process id and start time describe a run in progress and are cleared once it has finished.
  EXPECT_EQ(st.RunnerPID, 0);
  EXPECT_EQ(st.RunStartedAt, Time{});
  EXPECT_EQ(st.FromVersion, "1.0.0");
  EXPECT_EQ(st.ToVersion, "1.0.0");
  EXPECT_EQ(st.Projects, (std::vector<ProjectResult>{{d[0], "pending", "dirty"},
                                                      {d[1], "failed", "unexpected_exit"},
                                                      {d[2], "updated", ""},
                                                      {d[3], "pending", "active_session"}}));
  // Only pending projects are listed here. The failed d[1] appears in Projects alone.
  EXPECT_EQ(st.PendingProjects, (std::vector<std::string>{d[0], d[3]}));
  EXPECT_FALSE(st.Summary.empty());

  const std::string log = Log(home);
  EXPECT_EQ(log.find("an earlier run"), std::string::npos) << log;
  const auto lines = testing::OutputLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find(" run started, zv 1.0.0"), std::string::npos) << log;
  // The summary stored in the state is the same text that closes the log.
  EXPECT_NE(lines.back().find(" finished: " + st.Summary), std::string::npos) << log;
  EXPECT_NE(log.find("run: zv update --global -y --no-interactive -q"), std::string::npos) << log;

  // Every child runs the same executable from the home, marked as a child.
  ASSERT_FALSE(w.commands.empty());
  for (const ChildCommand& c : w.commands) {
    EXPECT_EQ(c.Path, "/nonexistent/zv");
    EXPECT_EQ(c.Dir, home.home());
    EXPECT_EQ(c.Env.back(), "ZV_AUTO_UPDATE_CHILD=1");
  }
}

TEST(Run, AnInterruptDuringAProjectStepIsRecordedAsDeferred) {
  PassHome home;
  FakeWorld w;
  const auto& d = home.dirs();
  auto run = ctx::WithCancel(ctx::Context::Background());
  // The fake child calls this hook first and then hangs until its own context ends. Cancelling the
  // run must therefore reach the context of the step, or the child would go on waiting.
  w.during[d[1]] = [&](const ctx::Context&, const ChildCommand&) { run.cancel(); };
  w.hangs[d[1]] = true;
  Runner r(w.Make(), home.Options());
  ASSERT_FALSE(r.Run(run.ctx));

  autoupdate::State st = Load(home);
  EXPECT_EQ(st.Result, "deferred");
  EXPECT_EQ(st.Reason, "interrupted");
  // The project that was cut off and the one that never started get the same outcome, so both are
  // pending for a later run.
  EXPECT_EQ(st.Projects, (std::vector<ProjectResult>{{d[0], "updated", ""},
                                                      {d[1], "pending", "interrupted"},
                                                      {d[2], "pending", "interrupted"}}));
  EXPECT_EQ(st.PendingProjects, (std::vector<std::string>{d[1], d[2]}));
  EXPECT_EQ(w.steps, (std::vector<std::string>{"global", d[0], d[1]}));
}

TEST(Run, AnInterruptAfterTheLastStepStillDefers) {
  PassHome home({"a"});
  FakeWorld w;
  auto run = ctx::WithCancel(ctx::Context::Background());
  // The child does not hang, so it exits 0 although the run is already cancelled. Its project
  // stays updated, but the pass as a whole is deferred, with no project left pending.
  w.during[home.dirs()[0]] = [&](const ctx::Context&, const ChildCommand&) { run.cancel(); };
  Runner r(w.Make(), home.Options());
  ASSERT_FALSE(r.Run(run.ctx));
  autoupdate::State st = Load(home);
  EXPECT_EQ(st.Result, "deferred");
  EXPECT_EQ(st.Reason, "interrupted");
  EXPECT_EQ(st.Projects, (std::vector<ProjectResult>{{home.dirs()[0], "updated", ""}}));
}

TEST(Run, ClaimRules) {
  struct Case {
    std::string name;
    std::function<void(PassHome&)> setup;
    bool state_after;     // a state document exists afterwards
    bool log_after;       // a run log exists afterwards
    bool children;        // any child ran
    std::string error;    // the run's error text, "" for none
  };
  const std::vector<Case> cases = {
      {"schedule off removes the state and writes no log",
       [](PassHome& h) {
         h.WriteConfig("off", "");
         // A state document has to exist beforehand, or its absence after the run would prove
         // nothing.
         testing::WriteFile(autoupdate::PathsFor(h.home()).StateFile, "{\"schedule\":\"daily\"}");
       },
       false, false, false, ""},
      {"a pass that is not due touches nothing",
       [](PassHome& h) {
         autoupdate::State st;
         st.Schedule = "daily";
         // An attempt and a success at this very moment mean that the daily schedule is not due
         // yet.
         st.LastAttempt = std::chrono::system_clock::now();
         st.LastSuccess = st.LastAttempt;
         st.Result = "success";
         ASSERT_FALSE(autoupdate::SaveState(autoupdate::PathsFor(h.home()).StateFile, st));
       },
       true, false, false, ""},
      {"an unreadable configuration is recorded as config_invalid",
       [](PassHome& h) { testing::WriteFile(h.home() + "/config.yaml", "auto_update: [\n"); },
       true, true, false, "read config: setup: parse config"},
  };
  for (const Case& c : cases) {
    PassHome home;
    c.setup(home);
    const auto paths = autoupdate::PathsFor(home.home());
    // Read after the setup and before the run, so the comparison at the end shows whether the run
    // rewrote the document.
    const std::string before = fs::exists(paths.StateFile) ? testing::ReadFile(paths.StateFile) : "";
    FakeWorld w;
    Runner r(w.Make(), home.Options());
    Error e = r.Run(ctx::Context::Background());
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_NE(e.Message().find(c.error), std::string::npos) << c.name << ": " << e.Message();
    }
    EXPECT_EQ(fs::exists(paths.StateFile), c.state_after) << c.name;
    EXPECT_EQ(fs::exists(paths.LogFile), c.log_after) << c.name;
    EXPECT_EQ(!w.steps.empty(), c.children) << c.name;
    // The row with the unreadable configuration is left out, since that run records a new state.
    // For the pass that is not due, the file must match byte for byte.
    if (c.state_after && c.error.empty()) {
      EXPECT_EQ(testing::ReadFile(paths.StateFile), before) << c.name;
    }
  }
}

TEST(Run, UnreadableConfigurationClearsTheProjectsAndBacksOff) {
  PassHome home;
  // Results of an earlier pass, which must not survive beside a failure that never looked at any
  // project.
  autoupdate::State old;
  old.Schedule = "weekly";
  old.Projects = {{"/x", "updated", ""}};
  old.PendingProjects = {"/x"};
  old.Global = "updated";
  const auto paths = autoupdate::PathsFor(home.home());
  ASSERT_FALSE(autoupdate::SaveState(paths.StateFile, old));
  // The unclosed bracket makes the YAML fail to parse, so neither a schedule nor a project list
  // can be read.
  testing::WriteFile(home.home() + "/config.yaml", "auto_update: [\n");
  FakeWorld w;
  Runner r(w.Make(), home.Options());
  // Unlike a partial pass, a configuration that cannot be read makes Run return an error, and the
  // failure is also stored in the state.
  ASSERT_TRUE(r.Run(ctx::Context::Background()));
  autoupdate::State st = Load(home);
  EXPECT_EQ(st.Result, "failed");
  EXPECT_EQ(st.Reason, "config_invalid");
  EXPECT_TRUE(st.Projects.empty());
  EXPECT_TRUE(st.PendingProjects.empty());
  EXPECT_EQ(st.Global, "");
  // Time{} stands for no back-off, so any other value shows that one was set.
  EXPECT_NE(st.BackoffUntil, Time{});
  EXPECT_NE(Log(home).find("cannot start: read config:"), std::string::npos) << Log(home);
}

TEST(Run, ScheduleSwitchedOffDuringThePassRemovesTheState) {
  PassHome home({"a"});
  FakeWorld w;
  // The pass has already started under the daily schedule when this rewrites the file. The runner
  // has to read the configuration again to notice, both before it starts project a and before it
  // would save its result.
  w.during["global"] = [&](const ctx::Context&, const ChildCommand&) { home.WriteConfig("off", ""); };
  Runner r(w.Make(), home.Options());
  ASSERT_FALSE(r.Run(ctx::Context::Background()));
  const auto paths = autoupdate::PathsFor(home.home());
  EXPECT_FALSE(fs::exists(paths.StateFile));
  EXPECT_NE(Log(home).find("schedule is off; removing the auto-update state"), std::string::npos);
  // The project the loop reached after the switch was left alone.
  EXPECT_EQ(w.steps, (std::vector<std::string>{"global"}));
}

TEST(Run, AProjectOptedOutMidPassIsSkipped) {
  PassHome home({"a", "b"});
  const auto& d = home.dirs();
  FakeWorld w;
  // Drops b from the list while a is being updated. Project b belonged to the pass from its start,
  // so it is still recorded, as skipped and not as pending.
  w.during[d[0]] = [&](const ctx::Context&, const ChildCommand&) {
    home.WriteConfig("daily", "    - " + d[0] + "\n");
  };
  Runner r(w.Make(), home.Options());
  ASSERT_FALSE(r.Run(ctx::Context::Background()));
  autoupdate::State st = Load(home);
  EXPECT_EQ(st.Projects, (std::vector<ProjectResult>{{d[0], "updated", ""},
                                                      {d[1], "skipped", "opted_out"}}));
}

TEST(Run, ASecondRunWhileOneHoldsTheRunLockWritesNothing) {
  PassHome home;
  const auto paths = autoupdate::PathsFor(home.home());
  // The test holds the lock in its own process, so the lock must also keep out a second taker from
  // the same process.
  auto held = autoupdate::AcquireRunLock(ctx::Context::Background(), paths);
  ASSERT_TRUE(held.ok());
  FakeWorld w;
  Runner r(w.Make(), home.Options());
  // Finding the lock taken is not an error. This home would otherwise be due, as it has a daily
  // schedule and no earlier state, so the missing files and steps come from the lock.
  EXPECT_FALSE(r.Run(ctx::Context::Background()));
  EXPECT_FALSE(fs::exists(paths.StateFile));
  EXPECT_FALSE(fs::exists(paths.LogFile));
  EXPECT_TRUE(w.steps.empty());
  (*held)();
}

TEST(Run, AParentStillAliveIsLoggedAndThePassGoesOn) {
  PassHome home({"a"});
  FakeWorld w;
  Deps deps = w.Make();
  // Answers at once that the parent is still alive, so the 30 seconds exist only in the log text
  // and the test does not wait for them.
  deps.WaitParent = [](const ctx::Context&, int64_t) { return false; };
  RunnerOptions o = home.Options();
  o.ParentPID = 4242;
  Runner r(deps, o);
  ASSERT_FALSE(r.Run(ctx::Context::Background()));
  EXPECT_NE(Log(home).find("parent process 4242 still running after 30s; continuing"),
            std::string::npos)
      << Log(home);
  // The two steps are the global one and project a. The fake world does not record the version
  // query as a step.
  EXPECT_EQ(w.steps.size(), 2u);
}

// The pass over real children: a stand-in executable that answers like zv.
TEST(Run, RealChildrenOfAStandInExecutable) {
  PassHome home({"a", "b"});
  testing::TempDir bin;
  const std::string exe = bin.Join("zv");
  // The script notes its arguments first, then exits 9 if the child marker is missing, which would
  // show up as a failed step. With --version there is no second argument, so the joined pattern
  // ends in a space. The first project exits 3, and the second falls through to exit 2, which the
  // pass reads as no kits.
  testing::WriteFile(exe,
                     "#!/bin/sh\n"
                     "echo \"$*\" >> '" + bin.Join("calls") + "'\n"
                     "[ \"$ZV_AUTO_UPDATE_CHILD\" = 1 ] || exit 9\n"
                     "case \"$1 $2\" in\n"
                     "  '--version ') echo 'zv 1.0.0 (test)'; exit 0 ;;\n"
                     "  'update --global') echo refreshed; exit 0 ;;\n"
                     "  \"update " + home.dirs()[0] + "\") echo 'Error: kit broke' >&2; exit 3 ;;\n"
                     "  *) exit 2 ;;\n"
                     "esac\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  FakeWorld w;
  Deps deps = w.Make();
  // Only the children and their environment become real here; the probe, git state and registry
  // answers still come from the fake world.
  deps.RunChild = ExecChild;
  deps.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_DIR=/x"}; };
  RunnerOptions o = home.Options();
  o.Executable = exe;
  Runner r(deps, o);
  ASSERT_FALSE(r.Run(ctx::Context::Background()));
  autoupdate::State st = Load(home);
  EXPECT_EQ(st.Result, "partial");
  EXPECT_EQ(st.Global, "updated");
  // The version is taken out of the longer line "zv 1.0.0 (test)".
  EXPECT_EQ(st.ToVersion, "1.0.0");
  EXPECT_EQ(st.Projects, (std::vector<ProjectResult>{{home.dirs()[0], "failed", "unexpected_exit"},
                                                      {home.dirs()[1], "skipped", "no_kits"}}));
  const std::string log = Log(home);
  // The standard output of one child and the standard error of another both reach the log, each on
  // a line of its own.
  EXPECT_NE(log.find("\nrefreshed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nError: kit broke\n"), std::string::npos) << log;
  EXPECT_NE(log.find("result: exit 3, failed unexpected_exit"), std::string::npos) << log;
  const std::string calls = testing::ReadFile(bin.Join("calls"));
  // The newline in the searched text shows that nothing follows the last flag.
  EXPECT_NE(calls.find("update --global -y --no-interactive -q\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("update " + home.dirs()[1] + " -y --no-interactive -q\n"), std::string::npos)
      << calls;
}

TEST(WaitForExit, GoneAliveAndCancelled) {
  // These functions answer whether the process is still alive, so never, which returns true, plays
  // one that never exits.
  const auto never = [](int64_t) { return true; };
  const auto gone = [](int64_t) { return false; };
  const auto bg = ctx::Context::Background();
  // With process id 0 there is nothing to wait for, so the answer is true even though the function
  // claims it is alive.
  EXPECT_TRUE(WaitForExit(bg, 0, std::chrono::seconds(30), std::chrono::milliseconds(1), never));
  EXPECT_TRUE(WaitForExit(bg, 7, std::chrono::seconds(30), std::chrono::milliseconds(1), gone));
  // The limit of 20 ms passes after a few polls 5 ms apart, and the result is false because the
  // process is still there.
  EXPECT_FALSE(WaitForExit(bg, 7, std::chrono::milliseconds(20), std::chrono::milliseconds(5), never));
  int polls = 0;
  // Polls 1 and 2 report it alive, and the third gives 3 < 3, which is false, so the wait ends
  // well before its 30 seconds.
  const auto dies = [&](int64_t) { return ++polls < 3; };
  EXPECT_TRUE(WaitForExit(bg, 7, std::chrono::seconds(30), std::chrono::milliseconds(1), dies));
  auto cancelled = ctx::WithCancel(bg);
  // Cancelling before the call shows that the wait gives up with false instead of running to its
  // limit.
  cancelled.cancel();
  EXPECT_FALSE(
      WaitForExit(cancelled.ctx, 7, std::chrono::seconds(30), std::chrono::milliseconds(1), never));
}

}  // namespace
}  // namespace zv::autoupdate
