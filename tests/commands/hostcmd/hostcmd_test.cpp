/*
 * Runs the `zv host` subcommands against a home inside a temporary directory and judges them by
 * exit code, stdout, stderr and the files under `.zolvane/host`. Successive runs in one test share
 * that home, so a snapshot, an inbox notice or a watcher left by one step is what the next step
 * meets. Planting a snapshot first fixes the verdict, which would otherwise depend on the load of
 * the machine. The last test needs no home: it feeds hand-built values straight to the renderers.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "commands/hostcmd/view.h"
#include "state/hoststatus/inbox.h"
#include "state/hoststatus/watch.h"
#include "support/testenv.h"

namespace zv::hostcmd {
namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::TempDir;
namespace fs = std::filesystem;

class HostCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.Join("home");
    fs::create_directories(home_);
    // The paths come from the same library the tests use to write snapshots and query the watcher,
    // so both sides agree on file names.
    paths_ = hoststatus::PathsIn(home_ + "/.zolvane/host");
  }
  RunResult Zv(std::vector<std::string> args, RunOptions opts = {}) { return RunZv(home_, args, opts); }
  // A snapshot sampled now with the verdict given.
  void Snapshot(const std::string& verdict) {
    hoststatus::Report r;
    r.Verdict = verdict;
    // The current time is what makes the snapshot count as fresh when a command runs right
    // afterwards.
    r.SampledAt = hoststatus::FormatSampledAt(std::chrono::system_clock::now());
    // The tests tell a snapshot answer from a live measurement by this word: a measured report
    // says "sampled" instead.
    r.Source = "watcher";
    r.OS = "linux";
    // SetUp creates only the home itself, so the directory for the status file has to be made
    // before writing.
    fs::create_directories(paths_.Dir);
    testing::WriteFile(paths_.StatusFile, hoststatus::EncodeSnapshot(r));
  }
  // Returns the "data" member of the JSON answer on stdout. Undecodable output records a failure
  // and yields a default value, as does a missing member, though that one without a failure of its
  // own. EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
  // result.
  static json::Value Data(const RunResult& r) {
    auto v = json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    if (!v.ok()) return {};
    const json::Value* d = v->Get("data");
    // The pointer leads into the local decoded value, so the member is copied out before that
    // value is destroyed.
    return d ? *d : json::Value();
  }
  TempDir tmp_;
  std::string home_;
  hoststatus::Paths paths_;
};

TEST_F(HostCmd, StatusValidation) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // Values sit just outside the limits: 0 and 61 around 1 to 60, 99ms below 100ms, 61s above one
  // minute. Durations are echoed in normalized form, so 61s comes back as 1m1s. Messages are
  // matched as substrings, which lets some rows give only the telling part.
  const std::vector<Case> cases = {
      {{"--samples", "0"}, "--samples must be between 1 and 60, got 0; retry with `zv host status --samples 3`"},
      {{"--samples", "61"}, "--samples must be between 1 and 60, got 61"},
      {{"--interval", "99ms"}, "--interval must be between 100ms and 1m0s, got 99ms; retry with `zv host status --interval 1s`"},
      {{"--interval", "61s"}, "got 1m1s"},
      {{"--min-free-gb", "-1.5"}, "--min-free-gb must not be negative, got -1.5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"host", "status"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 2) << c.flags[0] << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused run must leave stdout empty, so a caller piping it never receives a partial
    // report.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Zv({"host", "status", "extra"}).exit_code, 2);
}

TEST_F(HostCmd, StatusUsesAFreshSnapshotUnlessAskedOtherwise) {
  Snapshot("hold");
  // Explicit 25 GB still reads the snapshot; --samples and --interval too.
  RunResult r = Zv({"host", "status", "--json", "--min-free-gb", "25", "--samples", "60", "--interval", "1m"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value d = Data(r);
  // Sixty samples a minute apart would take about an hour, so a quick return already shows that
  // nothing was measured.
  EXPECT_EQ(d.Get("source")->as_string(), "watcher");
  EXPECT_EQ(d.Get("snapshot_path")->as_string(), paths_.StatusFile);

  RunResult plain = Zv({"host", "status"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // `rfind(text, 0) == 0` is a prefix test; the sampling time that follows differs on each run and
  // is left unchecked.
  EXPECT_EQ(plain.out.rfind("[X] verdict hold (linux, watcher at ", 0), 0u) << plain.out;

  // 25.5 asks for something the snapshot does not carry: sample.
  RunResult s = Zv({"host", "status", "--json", "--min-free-gb", "25.5", "--samples", "1", "--interval", "100ms"});
  // One sample and 100ms are the lowest values the validation accepts, which keeps this real
  // measurement short.
  ASSERT_EQ(s.exit_code, 0) << s.err;
  d = Data(s);
  EXPECT_EQ(d.Get("source")->as_string(), "sampled");
  // The snapshot path is reported even when the snapshot was not the source.
  EXPECT_EQ(d.Get("snapshot_path")->as_string(), paths_.StatusFile);
}

TEST_F(HostCmd, WriteCache) {
  Snapshot("go");
  const std::string cache = tmp_.Join("cache.json");
  RunResult r = Zv({"host", "status", "--json", "--write-cache", cache});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The cache holds the same bytes as stdout, envelope included, so a reader can treat either one
  // alike.
  EXPECT_EQ(testing::ReadFile(cache), r.out);
  // The parent directory is not created on demand. The failed write gives exit 1 and the report is
  // withheld from stdout too.
  RunResult bad = Zv({"host", "status", "--write-cache", tmp_.Join("no/such/dir/x.json")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("write --write-cache " + tmp_.Join("no/such/dir/x.json") + ": "), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST_F(HostCmd, StatusShowsTheWorktreeNoticeWithoutTakingIt) {
  const std::string repo = tmp_.Join("repo");
  fs::create_directories(repo + "/.git");
  hoststatus::Report pressure;
  pressure.Verdict = "hold";
  pressure.SampledAt = hoststatus::FormatSampledAt(std::chrono::system_clock::now());
  // Process 5 writes 40 MB/s and reads nothing from inside the repo, which is what ties the notice
  // to this worktree.
  pressure.TopIO = std::vector<hoststatus::ProcIO>{{5, "cargo", 40, 0, repo, repo, "terminal"}};
  // The result is an error that tests false on success.
  ASSERT_FALSE(hoststatus::UpdateInbox(paths_.InboxDir, pressure, std::chrono::system_clock::now()));
  // The snapshot says "go" on purpose: "hold" in the later output can then come only from the
  // inbox.
  Snapshot("go");
  RunOptions o;
  o.cwd = repo;
  RunResult r = Zv({"host", "status"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[!] inbox hold ("), std::string::npos) << r.out;
  // Status only peeks, so the notice file has to survive for the gate below.
  EXPECT_TRUE(fs::exists(hoststatus::InboxPath(paths_.InboxDir, repo)));

  // The gate takes it: printed once, then gone.
  RunResult g = Zv({"host", "gate", "--max-wait", "0", "--", "true"}, o);
  EXPECT_EQ(g.exit_code, 0) << g.err;
  EXPECT_NE(g.err.find("zv host gate: notice for this worktree (hold, "), std::string::npos) << g.err;
  EXPECT_FALSE(fs::exists(hoststatus::InboxPath(paths_.InboxDir, repo)));
  RunResult again = Zv({"host", "gate", "--max-wait", "0", "--", "true"}, o);
  // An empty stderr on the second gate proves that the notice was consumed, not merely shown.
  EXPECT_EQ(again.err, "");
}

TEST_F(HostCmd, GateExitCodesAndPriority) {
  Snapshot("throttle");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_part;  // empty: the gate prints nothing of its own
  };
  // The gate passes on the exit code of its command, here 3, and keeps 5 for a program that cannot
  // be started and 2 for bad usage. The retry hint quotes 'two words' so that pasting it into a
  // shell still gives echo one argument.
  const std::vector<Case> cases = {
      {{"host", "gate", "--", "true"}, 0, ""},
      {{"host", "gate", "sh", "-c", "exit 3"}, 3, ""},
      {{"host", "gate", "--", "zv-no-such-program"}, 5, "could not start zv-no-such-program: "},
      {{"host", "gate"}, 2, "requires at least 1 arg(s), only received 0"},
      {{"host", "gate", "--max-wait", "-1s", "--", "echo", "two words"}, 2,
       "--max-wait must not be negative, got -1s; retry with `zv host gate --max-wait 30m -- echo 'two words'`"},
      {{"host", "gate", "--pause-on-hold", "--max-pause", "0", "--", "true"}, 2,
       "--max-pause must be positive, got 0s; retry with `zv host gate --pause-on-hold --max-pause 10m -- true`"},
  };
  for (const Case& c : cases) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back() << r.err;
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "") << c.args.back();
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
  // Flags after the command name belong to the command.
  RunResult echo = Zv({"host", "gate", "echo", "--max-wait", "0"});
  // No `--` is given here: parsing of gate flags stops at "echo", which then prints the flag and
  // its value as plain words.
  EXPECT_EQ(echo.out, "--max-wait 0\n");

  RunResult pri = Zv({"host", "gate", "--max-wait", "0", "--", "sh", "-c", "nice; ionice"});
  ASSERT_EQ(pri.exit_code, 0) << pri.err;
  // Without operands `nice` prints the current niceness and `ionice` the I/O class. The value 10
  // assumes that the test itself runs at niceness 0.
  EXPECT_EQ(pri.out, "10\nidle\n");
  RunResult normal = Zv({"host", "gate", "--low-priority=false", "--", "sh", "-c", "ionice"});
  // Only the absence of "idle" is checked, since the class inherited from the environment can
  // differ between machines.
  EXPECT_EQ(normal.out.find("idle"), std::string::npos) << normal.out;
}

TEST_F(HostCmd, WatchValidationAndStopWithoutWatcher) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // The limits are again probed from just outside: 301s is printed as 5m1s against a maximum of
  // 5m0s, and 59s misses the one minute minimum.
  const std::vector<Case> cases = {
      {{"--detach", "--stop"}, "--detach and --stop cannot be combined"},
      {{"--interval", "301s"}, "--interval must be between 1s and 5m0s, got 5m1s"},
      {{"--interval", "999ms"}, "got 999ms; retry with `zv host watch --interval 5s`"},
      {{"--idle-exit", "59s"}, "--idle-exit must be at least 1m0s, got 59s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"host", "watch"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 2) << c.flags[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  RunResult stop = Zv({"host", "watch", "--stop"});
  // Stopping when nothing runs is a success, so scripts can call it without checking first.
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "[i] host watcher not-running\n  snapshot " + paths_.StatusFile + "\n");
  RunResult j = Zv({"host", "watch", "--stop", "--json"});
  json::Value d = Data(j);
  EXPECT_EQ(d.Get("state")->as_string(), "not-running");
  // With no watcher the "pid" member is left out altogether; it is not written as 0 or null.
  EXPECT_EQ(d.Get("pid"), nullptr);
}

// The detached watcher outlives the command that started it, so the order matters: start, find it
// running, read its snapshot, then stop it before the temporary home is removed.
TEST_F(HostCmd, DetachedWatcherLifecycle) {
  RunResult start = Zv({"host", "watch", "--detach", "--interval", "1s", "--json"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  json::Value d = Data(start);
  const std::string state = d.Get("state")->as_string();
  // Either word is accepted for a first start; both must come with the pid of a live watcher.
  EXPECT_TRUE(state == "started" || state == "running") << start.out;
  int64_t pid = 0;
  ASSERT_TRUE(d.Get("pid") != nullptr && d.Get("pid")->GetInt64(&pid));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(hoststatus::RunningPID(paths_), pid);

  // A second start with a watcher present must succeed and report that watcher instead of adding
  // another.
  RunResult again = Zv({"host", "watch", "--detach", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  d = Data(again);
  EXPECT_EQ(d.Get("state")->as_string(), "already-running");
  EXPECT_EQ(d.Get("detail")->as_string(), "stop it with `zv host watch --stop`");

  // A fresh snapshot makes status instant and watcher-sourced.
  RunResult st = Zv({"host", "status", "--json"});
  EXPECT_EQ(Data(st).Get("source")->as_string(), "watcher") << st.out;

  RunResult stop = Zv({"host", "watch", "--stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out.rfind("[OK] host watcher stopped (pid " + std::to_string(pid) + ")\n", 0), 0u) << stop.out;
  // RunningPID gives 0 when no watcher is alive; the pid file must be gone as well.
  EXPECT_EQ(hoststatus::RunningPID(paths_), 0);
  EXPECT_FALSE(fs::exists(paths_.PIDFile));
}

// A watcher stopped a moment ago leaves a fresh snapshot behind; the next
// start still answers with its own child's pid, every time.
TEST_F(HostCmd, DetachRightAfterStopAnswersWithTheNewPid) {
  // Zero differs from any valid pid, so the comparison in the first round passes.
  int64_t previous = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    RunResult start = Zv({"host", "watch", "--detach", "--interval", "1s", "--json"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    json::Value d = Data(start);
    // Stricter than the lifecycle test: "running" is not accepted here.
    EXPECT_EQ(d.Get("state")->as_string(), "started") << start.out;
    int64_t pid = 0;
    ASSERT_TRUE(d.Get("pid") != nullptr && d.Get("pid")->GetInt64(&pid)) << start.out;
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, previous);
    EXPECT_EQ(hoststatus::RunningPID(paths_), pid);
    RunResult stop = Zv({"host", "watch", "--stop", "--json"});
    ASSERT_EQ(stop.exit_code, 0) << stop.err;
    int64_t stopped = 0;
    ASSERT_TRUE(Data(stop).Get("pid") != nullptr && Data(stop).Get("pid")->GetInt64(&stopped)) << stop.out;
    // Stop must name the very process that this round started, not one remembered from an earlier
    // round.
    EXPECT_EQ(stopped, pid);
    previous = pid;
  }
}

// Memory is left unset to show the "unavailable" line, while the two empty disk fields simply drop
// out of the disk line. Precision differs by section: 12.34 becomes 12.3%, 3.04 becomes 3.0 GB and
// 1.234 becomes 1.23 GB.
TEST(HostView, TextForms) {
  hoststatus::Report r;
  r.Verdict = "clean";
  r.OS = "linux";
  r.Source = "sampled";
  r.SampledAt = "2027-01-02T10:00:00Z";
  r.CPU = hoststatus::CPUInfo{12.34, 8};
  r.Disk = hoststatus::DiskInfo{"vda", 5.0, std::nullopt, std::nullopt, 1.5, 2.25, "host"};
  r.Space = {{"/", 3.04, 100, true}};
  r.TopIO = std::vector<hoststatus::ProcIO>{{9, "cc", 1.5, 0.25, "/tmp", "", "terminal"}};
  r.IOScope = "storage";
  r.Caches = {{"npm", "/h/.npm", 1.234}};
  r.Reasons = {"space low: /"};
  EXPECT_EQ(RenderStatus(r, PlainMarkers()),
            "[!] verdict clean (linux, sampled at 2027-01-02T10:00:00Z)\n"
            "cpu     12.3% busy, 8 cores\n"
            "memory  unavailable\n"
            "disk    vda  active 5.0%  read 1.50 MB/s  throughput 2.25 MB/s (host)\n"
            "space   / 3.0 GB free of 100.0 GB  LOW\n"
            "io      cc pid 9 write 1.50 MB/s read 0.25 MB/s terminal /tmp\n"
            "io      rates are storage\n"
            "cache   npm 1.23 GB /h/.npm\n"
            "[i] space low: /\n");
  // With pid -1 the text form shows no pid, while the JSON form still carries the -1.
  WatchResult w{"already-running", -1, "/h/status.json", "stop it with `zv host watch --stop`"};
  EXPECT_EQ(RenderWatch(w, PlainMarkers()),
            "[OK] host watcher already-running\n  snapshot /h/status.json\n  stop it with `zv host watch --stop`\n");
  EXPECT_EQ(json::Compact(WatchResultJSON(w)),
            R"({"state":"already-running","pid":-1,"snapshot_path":"/h/status.json","detail":"stop it with `zv host watch --stop`"})");
}

}  // namespace
}  // namespace zv::hostcmd
