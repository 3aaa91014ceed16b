/*
 * Follows one update step from the child's environment to the recorded outcome. ChildEnv and
 * ExecChild start the process and return its exit code, and StderrTail keeps the end of its error
 * output. Runner::RunStep turns code, context and tail into an outcome, a reason and a one-line
 * detail. After exit code 1 it also tests the lifecycle lock and then probes for a release, in
 * that order. The helpers run against real text and real shells, the Runner against FakeWorld.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/strutil/strutil.h"
#include "fake_pass.h"
#include "support/testenv.h"

namespace zv::autoupdate {
namespace {

// Returns the text unchanged, so the cases below see only what StderrTail does by itself.
std::string NoRedact(std::string_view s) { return std::string(s); }

// Passes the text in a single write; splitting it over several writes is tested separately.
std::string CauseOf(const std::string& text) {
  StderrTail t;
  (void)t.Write(text);
  return t.Cause(NoRedact);
}

TEST(StderrTail, PicksOneLineOrNone) {
  const std::string long_line(300, 'x');
  // A line that starts with Error: beats a plain one, and among equals the last wins. Indented
  // lines are passed over even when they say Error:.
  struct Case {
    std::string name;
    std::string text;
    // Empty means that no detail is given.
    std::string want;
  };
  // The limit is 8192 bytes, newline included. 8191 letters and a newline just fit, and the line
  // is then cut to 237 letters and three dots, 240 in all; one letter more and there is no detail.
  // Escape sequences and invisible characters also void the detail, while carriage returns, tabs
  // and bad UTF-8 are tidied up. The literal before fdp.exe is split because the hex escape would
  // otherwise take in the f and the d.
  const std::vector<Case> cases = {
      {"8192 bytes can give a detail", std::string(8191, 'a') + "\n", std::string(237, 'a') + "..."},
      {"8193 bytes give none", std::string(8192, 'a') + "\n", ""},
      {"an escape sequence gives none", "Error: \x1b[31mred\x1b[0m\n", ""},
      {"a zero-width space gives none", "Error: hidden\xe2\x80\x8bword\n", ""},
      {"a right-to-left override gives none", "Error: \xe2\x80\xae" "fdp.exe\n", ""},
      {"the last Error: line wins over an indented and a plain line",
       "Error: first\n  Error: indented\nError: second\nplain after\n", "Error: second"},
      {"without Error: the last plain line", "starting\nfetching kits\n  detail\n\n", "fetching kits"},
      {"only blank and indented lines give none", "\n   \n\tindented\n  more\n", ""},
      {"carriage returns are line ends", "one\r\nError: two\r\n", "Error: two"},
      {"a tab inside the picked line becomes a blank", "Error:\tboom\n", "Error: boom"},
      {"300 characters are cut to 240", long_line + "\n", std::string(237, 'x') + "..."},
      {"exactly 240 stay", std::string(240, 'y'), std::string(240, 'y')},
      {"invalid UTF-8 is dropped", "Error: bad\xff byte\n", "Error: bad byte"},
      {"nothing written", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CauseOf(c.text), c.want) << c.name;
}

TEST(StderrTail, KeepsTheLastBytesAcrossWrites) {
  StderrTail t;
  for (int i = 0; i < 100; ++i) (void)t.Write(std::string(100, 'n') + "\n");
  // 100 writes of 101 bytes make 10100, over the 8192 limit. The last line is short and whole, but
  // an overflown tail still gives nothing.
  EXPECT_EQ(t.Cause(NoRedact), "");
  StderrTail exact;
  (void)exact.Write(std::string(4096, 'p'));
  (void)exact.Write(std::string(4095, 'p') + "\n");
  // The two writes add up to exactly 8192 bytes, and the picked line runs across both of them. It
  // is one line of 8191 letters, so it is shortened like any other.
  EXPECT_EQ(exact.Cause(NoRedact), std::string(237, 'p') + "...");
}

TEST(StderrTail, SecretsInThePickedLineAreRedacted) {
  const std::string token = "ghp_" + std::string(36, 'A');
  StderrTail t;
  (void)t.Write("Error: push failed for someone@example.com with " + token + "\n");
  std::string seen;
  // The redactor passed in runs first, and its result then goes through a second, built-in pass.
  // This one leaves the token and the address alone, so their absence from the cause proves the
  // second pass.
  const std::string cause = t.Cause([&](std::string_view s) {
    seen = std::string(s);
    // A harmless replacement that shows the output of this pass is used and not thrown away.
    return strutil::ReplaceAll(s, "push", "[first pass]");
  });
  EXPECT_NE(seen.find(token), std::string::npos);  // the first redactor sees the whole text
  EXPECT_EQ(cause.find(token), std::string::npos) << cause;
  EXPECT_EQ(cause.find("someone@example.com"), std::string::npos) << cause;
  EXPECT_NE(cause.find("[redacted-email]"), std::string::npos) << cause;
  EXPECT_TRUE(strutil::HasPrefix(cause, "Error: [first pass] failed for")) << cause;
}

TEST(TruncateDetail, CountsCharactersNotBytes) {
  std::string accents;
  // 241 letters of two bytes each: one character over the limit but 482 bytes. Counting bytes
  // would shorten the text far too much and could split a letter, which the UTF-8 check would
  // catch.
  for (int i = 0; i < 241; ++i) accents += "\xc3\xa9";
  const std::string cut = TruncateDetail(accents);
  EXPECT_EQ(strutil::RuneCount(cut), 240u);
  EXPECT_TRUE(strutil::HasSuffix(cut, "..."));
  EXPECT_TRUE(strutil::ValidUTF8(cut));
}

TEST(ChildEnv, DropsGitVariablesAndKeepsOneMarker) {
  // Names are compared without regard to case, so the lower-case marker and git_index_file go as
  // well. The prefix includes the underscore, which is why GITHUB_TOKEN_HINT stays. The marker is
  // removed wherever it occurs and added once at the end, so an inherited value of 0 cannot
  // survive.
  EXPECT_EQ(ChildEnv({"PATH=/bin", "zv_auto_update_child=0", "GIT_DIR=/x", "git_index_file=y",
                      "ZV_AUTO_UPDATE_CHILD=1", "GITHUB_TOKEN_HINT=1", "HOME=/h"}),
            (std::vector<std::string>{"PATH=/bin", "GITHUB_TOKEN_HINT=1", "HOME=/h",
                                      "ZV_AUTO_UPDATE_CHILD=1"}));
  EXPECT_EQ(ChildEnv({}), (std::vector<std::string>{"ZV_AUTO_UPDATE_CHILD=1"}));
}

TEST(VersionFromOutput, ReadsTheWordAfterZv) {
  struct Case {
    std::string out, want;
  };
  // The first word must be exactly zv, and the next word is returned as it stands. It is not
  // checked to be a number: zv version 3 gives the word version.
  for (const Case& c : std::vector<Case>{{"zv 1.2.3\n", "1.2.3"},
                                         {"  zv \t 2.0.0-beta.1 (commit abc, built today)\n",
                                          "2.0.0-beta.1"},
                                         {"zv version 3\n", "version"},
                                         {"zv\n", ""},
                                         {"zvx 1.0\n", ""},
                                         {"Zolvane 1.0\n", ""},
                                         {"", ""}})
    EXPECT_EQ(VersionFromOutput(c.out), c.want) << c.out;
}

TEST(ExecChild, ExitCodesOutputAndStartFailures) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    int code;
    std::string out, err;
  };
  // An end by signal is reported as -1, not as an error. In the last script the dash form prints
  // unset only if GIT_DIR is absent, so an empty value would show up as a difference.
  const std::vector<Case> cases = {
      {"clean end", "echo out; echo err >&2; exit 0", 0, "out\n", "err\n"},
      {"nothing to refresh", "exit 2", 2, "", ""},
      {"an unexpected code", "exit 3", 3, "", ""},
      {"killed by a signal", "kill -KILL $$", -1, "", ""},
      {"the child's working folder and marker",
       "pwd; echo \"$ZV_AUTO_UPDATE_CHILD\"; echo \"${GIT_DIR-unset}\"", 0, dir.path() + "\n1\nunset\n",
       ""},
  };
  for (const Case& c : cases) {
    io::StringWriter out, err;
    ChildCommand cmd;
    cmd.Path = "/bin/sh";
    cmd.Args = {"-c", c.script};
    // GIT_DIR goes in on purpose, so the last case can show that ChildEnv keeps it from the child.
    cmd.Env = ChildEnv({"PATH=/usr/bin:/bin", "GIT_DIR=/elsewhere"});
    cmd.Dir = dir.path();
    cmd.Stdout = &out;
    cmd.Stderr = &err;
    // A nonzero exit is still a successful call. An error is left for a child that could not be
    // started, as with the missing path below.
    auto r = ExecChild(ctx::Context::Background(), cmd);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.code) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
  ChildCommand missing;
  missing.Path = dir.Join("no-such-zv");
  EXPECT_FALSE(ExecChild(ctx::Context::Background(), missing).ok());
}

TEST(ExecChild, AnEndedContextAsksTheChildToStopBeforeKillingIt) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    // An upper bound and not a fixed wait: the first child ends at once on TERM, so its 30 seconds
    // are not used up. The second ignores TERM and is killed after 200 milliseconds, which gives
    // -1.
    std::chrono::milliseconds grace;
    int code;
  };
  const std::vector<Case> cases = {
      {"finishes within the grace", "trap 'exit 0' TERM; touch ready; while :; do sleep 0.05; done",
       std::chrono::seconds(30), 0},
      {"ignores the request", "trap '' TERM; touch ready; while :; do sleep 0.05; done",
       std::chrono::milliseconds(200), -1},
  };
  // Both cases share the folder, so the ready file is removed first. A leftover one would end the
  // context before the new child has set its trap.
  for (const Case& c : cases) {
    ::unlink(dir.Join("ready").c_str());
    auto stop = ctx::WithCancel(ctx::Context::Background());
    ChildCommand cmd;
    cmd.Path = "/bin/sh";
    cmd.Args = {"-c", c.script};
    cmd.Env = {"PATH=/usr/bin:/bin"};
    cmd.Dir = dir.path();
    cmd.Grace = c.grace;
    // The child says when its trap is in place; then the run is ended.
    class Watch : public io::Writer {
     public:
      Error Write(std::string_view) override { return {}; }
    } sink;
    cmd.Stdout = &sink;
    cmd.Stderr = &sink;
    // ExecChild blocks until the child ends, so the context has to be ended from another thread. A
    // TERM that arrived before the trap was set would kill the shell and give -1 in the first case
    // too.
    std::thread ender([&] {
      while (::access(dir.Join("ready").c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop.cancel();
    });
    auto r = ExecChild(stop.ctx, cmd);
    ender.join();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.code) << c.name;
  }
}

TEST(Steps, TwoFailingStepsMakeOneReleaseProbe) {
  PassHome home({"a", "b"});
  FakeWorld w;
  w.exits["global"] = 1;
  w.exits[home.dirs()[0]] = 1;
  w.exits[home.dirs()[1]] = 1;
  Runner r(w.Make(), home.Options());
  auto bg = ctx::Context::Background();
  PassResult got = r.Execute(bg, bg);
  // The global step and both projects fail with exit 1, yet there is one probe, so its answer is
  // reused for the later failures of the same pass.
  EXPECT_EQ(w.probes, 1);
  EXPECT_EQ(got.Result, "failed");
  EXPECT_EQ(got.Projects, (std::vector<ProjectResult>{{home.dirs()[0], "failed", "update_failed"},
                                                       {home.dirs()[1], "failed", "update_failed"}}));
}

TEST(Steps, TheLockTestComesBeforeTheProbe) {
  PassHome home({"a"});
  FakeWorld w;
  w.exits["global"] = 1;
  // The lock becomes busy while the global child runs, so the pass could start and only the check
  // after the failure finds it taken.
  w.during["global"] = [&](const ctx::Context&, const ChildCommand&) { w.busy = true; };
  Runner r(w.Make(), home.Options());
  auto bg = ctx::Context::Background();
  PassResult got = r.Execute(bg, bg);
  // A busy lock explains the failure by itself, so the probe is not reached and the pass is
  // deferred instead of failed.
  EXPECT_EQ(w.probes, 0);
  EXPECT_EQ(got.Result, "deferred");
  EXPECT_EQ(got.Reason, "lifecycle_busy");
}

TEST(Steps, AFailedStepRecordsItsLastErrorLineAndTheProbeOptions) {
  PassHome home({"a"});
  FakeWorld w;
  binaryupdate::LifecycleOptions seen;
  Deps deps = w.Make();
  // Replaces the fake probe to catch the options it is called with. It reports a newer release,
  // and the step is still recorded as update_failed.
  deps.ProbeLifecycle =
      [&](const ctx::Context&,
          const binaryupdate::LifecycleOptions& o) -> Result<binaryupdate::LifecycleProbe> {
    seen = o;
    return binaryupdate::LifecycleProbe{"update-available", "2.0.0", "stable"};
  };
  const std::string dir = home.dirs()[0];
  w.exits[dir] = 1;
  // The version handed to the probe is read from this output: zv 1.0.5 arrives as 1.0.5.
  w.version_out = "zv 1.0.5\n";
  w.during[dir] = [](const ctx::Context&, const ChildCommand& c) {
    (void)c.Stderr->Write("Error: kit torvik: mail ops@example.com\n  at step 2\n");
  };
  RunnerOptions o = home.Options();
  Runner r(deps, o);
  io::StringWriter log;
  r.SetLog(&log);
  auto bg = ctx::Context::Background();
  StepResult step = r.RunStep(bg, {"update", dir, "-y", "--no-interactive", "-q"});
  EXPECT_EQ(step.Outcome, "failed");
  EXPECT_EQ(step.Reason, "update_failed");
  // The indented line after it is not picked although it comes last, and the address is already
  // replaced.
  EXPECT_EQ(step.Detail, "Error: kit torvik: mail [redacted-email]");
  // Standard error went to the run log too.
  EXPECT_NE(log.str().find("  at step 2\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("result: exit 1, failed update_failed"), std::string::npos);
  EXPECT_EQ(seen.CurrentVersion, "1.0.5");
  EXPECT_EQ(seen.Home, home.home());
  EXPECT_EQ(seen.ExecutablePath, "/nonexistent/zv");
  // The step's own arguments, with the program name put in front as in a normal argument list.
  EXPECT_EQ(seen.Args, (std::vector<std::string>{"zv", "update", dir, "-y", "--no-interactive", "-q"}));
}

// A failure's detail is the child's own text only once it went through the
// home's redactor; without one the failure carries no detail.
TEST(Steps, AFailureWithoutTheHomeRedactorHasNoDetail) {
  // Covers both ways to lack a redactor: first the member is null, then it is set but returns an
  // error. Either way the outcome stays failed and only the detail is dropped.
  for (bool unset : {true, false}) {
    PassHome home({"a"});
    FakeWorld w;
    w.redactor_err = Error::New("manifest unreadable");
    Deps deps = w.Make();
    if (unset) deps.HomeRedactor = nullptr;
    const std::string dir = home.dirs()[0];
    w.exits[dir] = 1;
    w.during[dir] = [](const ctx::Context&, const ChildCommand& c) {
      (void)c.Stderr->Write("Error: kit torvik failed\n");
    };
    Runner r(deps, home.Options());
    io::StringWriter log;
    r.SetLog(&log);
    StepResult step = r.RunStep(ctx::Context::Background(), {"update", dir, "-y"});
    EXPECT_EQ(step.Outcome, "failed") << unset;
    EXPECT_EQ(step.Detail, "") << unset;
  }
}

TEST(Steps, HowAChildEndIsNamed) {
  PassHome home({"a"});
  struct Case {
    std::string name;
    int code;
    bool start_error;
    bool hang;
    bool interrupt;
    std::string outcome, reason;
  };
  // The code alone is not enough. With -1 and a live context the child was killed from elsewhere,
  // which is unexpected_exit; past the step limit the same -1 is a timeout; and when the whole run
  // was cancelled it is deferred as interrupted.
  const std::vector<Case> cases = {
      {"exit 0", 0, false, false, false, "updated", ""},
      {"exit 2", 2, false, false, false, "nothing_to_refresh", ""},
      {"exit 3", 3, false, false, false, "failed", "unexpected_exit"},
      {"killed", -1, false, false, false, "failed", "unexpected_exit"},
      {"not started", 0, true, false, false, "failed", "unexpected_exit"},
      {"past the step limit", -1, false, true, false, "failed", "timeout"},
      {"interrupted", -1, false, true, true, "deferred", "interrupted"},
  };
  for (const Case& c : cases) {
    FakeWorld w;
    Deps deps = w.Make();
    auto run = ctx::WithCancel(ctx::Context::Background());
    deps.RunChild = [&](const ctx::Context& step, const ChildCommand&) -> Result<int> {
      if (c.start_error) return Error::New("exec: no such file");
      // Cancels the run and not the step. The step's context ends along with it, which is what
      // lets the loop below finish.
      if (c.interrupt) run.cancel();
      if (c.hang)
        while (!step.Done()) (void)step.SleepFor(std::chrono::milliseconds(5));
      return c.code;
    };
    RunnerOptions o = home.Options();
    // 20 milliseconds make the hanging case reach its limit quickly. The interrupted case gets a
    // minute, so that the limit cannot pass before the cancellation and turn the result into a
    // timeout.
    o.StepTimeout = std::chrono::milliseconds(c.interrupt ? 60000 : 20);
    Runner r(deps, o);
    StepResult s = r.RunStep(run.ctx, {"update", "--global", "-y", "--no-interactive", "-q"});
    EXPECT_EQ(s.Outcome, c.outcome) << c.name;
    EXPECT_EQ(s.Reason, c.reason) << c.name;
  }
}

TEST(Steps, AChildThatEndsCleanlyAfterItsLimitIsUpdated) {
  PassHome home({"a"});
  FakeWorld w;
  Deps deps = w.Make();
  deps.RunChild = [&](const ctx::Context& step, const ChildCommand&) -> Result<int> {
    while (!step.Done()) (void)step.SleepFor(std::chrono::milliseconds(5));
    return 0;  // finished within its grace
  };
  RunnerOptions o = home.Options();
  o.StepTimeout = std::chrono::milliseconds(20);
  Runner r(deps, o);
  StepResult s = r.RunStep(ctx::Context::Background(), {"update", "--global"});
  // The exit code outranks the expired limit: the same wait that ends in timeout with -1 counts as
  // updated with 0, because the work was finished.
  EXPECT_EQ(s.Outcome, "updated");
}

}  // namespace
}  // namespace zv::autoupdate
