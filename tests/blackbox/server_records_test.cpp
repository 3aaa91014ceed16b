// The two local servers' records as status, stop and a second start read
// them: one live server per home, and a record whose process is gone or
// was handed to another program named stale, never reported as running.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "support/hostile_client.h"
#include "support/procstat.h"
#include "support/spawned_zv.h"
#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;

// One of the two servers: its command group, state folder and the words
// its messages use.
struct Kind {
  // `group` is the first word of the command and `dir` the folder under the Zolvane home. They
  // differ for the dashboard, which is run as `config` but keeps its record in dashboard/.
  std::string group, dir, what, not_running;
};
// The dashboard has to stay first, because the token test takes it as kKinds[0].
const Kind kKinds[] = {
    {"config", "dashboard", "a dashboard", "config: dashboard is not running"},
    {"api", "api", "an API server", "api: server is not running"},
};

std::string StatePath(const ScopedHome& home, const Kind& k) {
  return home.zolvane_home() + "/" + k.dir + "/state.json";
}

// Polls for the record up to 1000 times, 20 ms apart, so for at least 20 seconds, and returns the
// port in it. 0 means none appeared, which is why callers assert a port above 0.
int WaitForState(const ScopedHome& home, const Kind& k) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(StatePath(home, k))) {
      // The file can be there before its content can be read in full, so a record that does not
      // decode or has no port is tried again.
      auto doc = zv::json::Decode(zv::testing::ReadFile(StatePath(home, k)));
      int64_t port = 0;
      if (doc.ok() && doc->Get("port") != nullptr && doc->Get("port")->GetInt64(&port)) return static_cast<int>(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Tokens set in the environment of the test run would change how the servers start and answer, so
// they are removed.
RunOptions Quiet() {
  RunOptions o;
  o.unset = {"ZV_API_TOKEN", "ZV_DASHBOARD_TOKEN"};
  return o;
}

// Port 0 lets the system choose a free port, which the test then learns from the record. Only the
// dashboard takes --no-open: the API server gets {"api", "start", "--port", "0"}.
std::vector<std::string> StartArgs(const Kind& k, int port) {
  std::vector<std::string> a = {k.group, "start", "--port", std::to_string(port)};
  if (k.group == "config") a.push_back("--no-open");
  return a;
}

// Status must exit 0 whether or not a server runs, so this serves for live and stale records
// alike.
zv::json::Value StatusData(const ScopedHome& home, const Kind& k) {
  RunResult st = RunZv(home.home(), {k.group, "status", "--json"}, Quiet());
  EXPECT_EQ(st.exit_code, 0) << st.err;
  auto doc = zv::json::Decode(st.out);
  EXPECT_TRUE(doc.ok()) << st.out;
  return doc.ok() && doc->Get("data") != nullptr ? *doc->Get("data") : zv::json::Value();
}

// Writes a record by hand in place of a server, so that a test can pair any process with any start
// time.
void WriteRecord(const ScopedHome& home, const Kind& k, pid_t pid, int port,
                 std::chrono::system_clock::time_point started) {
  zv::testing::WriteFile(StatePath(home, k), "{\"version\":1,\"pid\":" + std::to_string(pid) +
                                                 ",\"port\":" + std::to_string(port) +
                                                 ",\"bind_addr\":\"127.0.0.1:" + std::to_string(port) +
                                                 "\",\"started_at\":\"" +
                                                 zv::timefmt::FormatRFC3339NanoUTC(started) + "\"}\n");
}

TEST(ZvServerRecords, OneLiveServerPerHomeAndATakenPortNamed) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.group);
    ScopedHome home;
    zv::testing::TempDir logs;
    auto first = zv::testing::SpawnZv(home.home(), StartArgs(k, 0), Quiet(), logs.path());
    const int port = WaitForState(home, k);
    ASSERT_GT(port, 0);
    zv::json::Value live = StatusData(home, k);
    EXPECT_TRUE(live.Get("running")->as_bool());
    // The recorded process is the spawned one itself, so the server does not move to a child
    // process.
    EXPECT_EQ(live.Get("pid")->number_text(), std::to_string(first.pid));

    // A second start on this home, on another port, is refused and leaves
    // the first one's record alone.
    RunResult second = RunZv(home.home(), StartArgs(k, 0), Quiet());
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find(k.what + " already runs for this home at http://127.0.0.1:" + std::to_string(port) +
                              " (pid " + std::to_string(first.pid) + ")"),
              std::string::npos)
        << second.err;
    // The record is already there, so this returns at once; the same port shows that the refused
    // start did not overwrite it.
    EXPECT_EQ(WaitForState(home, k), port);
    EXPECT_EQ(StatusData(home, k).Get("pid")->number_text(), std::to_string(first.pid));

    // Another home asking for that port learns who holds it.
    ScopedHome other;
    // This home has no record of its own, so the conflict can only come to light at the port.
    RunResult taken = RunZv(other.home(), StartArgs(k, port), Quiet());
    EXPECT_EQ(taken.exit_code, 1) << taken.err;
    EXPECT_NE(taken.err.find("port " + std::to_string(port) + " is taken by a zv"), std::string::npos) << taken.err;
    EXPECT_NE(taken.err.find("(pid " + std::to_string(first.pid) + ")"), std::string::npos) << taken.err;

    RunResult stop = RunZv(home.home(), {k.group, "stop"}, Quiet());
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    auto end = zv::testing::WaitSpawned(first, 20000);
    EXPECT_TRUE(end.ended);
    // Checked after the process has ended, so the removal of the record cannot still be under way.
    EXPECT_FALSE(std::filesystem::exists(StatePath(home, k)));
  }
}

TEST(ZvServerRecords, TwoStartsAtOnceOnOneHomeLeaveOneServer) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.group);
    ScopedHome home;
    zv::testing::TempDir logs_a, logs_b;
    auto a = zv::testing::SpawnZv(home.home(), StartArgs(k, 0), Quiet(), logs_a.path());
    auto b = zv::testing::SpawnZv(home.home(), StartArgs(k, 0), Quiet(), logs_b.path());
    ASSERT_GT(WaitForState(home, k), 0);
    // One of them gives up at once (it is left a zombie, not reaped, so
    // it can be told apart); the other serves until stopped.
    auto exited = [](pid_t pid) {
      // No state means the process is gone, and Z that it has ended but was not reaped yet.
      auto state = zv::testing::ProcState(pid);
      return !state || *state == 'Z';
    };
    zv::testing::WaitUntil([&] { return exited(a.pid) || exited(b.pid); }, std::chrono::seconds(5));
    // Gives the second process time to end as well. Without the pause, two starts that both fail
    // could look like one loser and one server.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // On two bools `!=` is an exclusive or: it fails when both have ended and when both still run.
    ASSERT_TRUE(exited(a.pid) != exited(b.pid)) << "exactly one of the two starts must end";
    const bool a_lost = exited(a.pid);
    auto lost = zv::testing::WaitSpawned(a_lost ? a : b, 3000);
    EXPECT_EQ(lost.exit_code, 1) << lost.err;
    // Refused at the lock, or by the record when the other had written it.
    EXPECT_NE(lost.err.find(": " + k.what + " "), std::string::npos) << lost.err;
    // The two possible refusals are worded differently, so only the parts they share are looked
    // for.
    EXPECT_NE(lost.err.find(" for this home"), std::string::npos) << lost.err;
    RunResult stop = RunZv(home.home(), {k.group, "stop"}, Quiet());
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    auto end = zv::testing::WaitSpawned(a_lost ? b : a, 20000);
    EXPECT_TRUE(end.ended);
    // The winner must end cleanly through the stop, unlike the loser with its exit code 1.
    EXPECT_EQ(end.exit_code, 0) << end.err;
  }
}

TEST(ZvServerRecords, StaleRecordsAreNamedAndStopRemovesThem) {
  // A process that has exited, and one that lives but is another program.
  pid_t gone = ::fork();
  // _exit skips the exit handlers and the flushing of buffers that the child inherited from the
  // test program.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Waiting for the child reaps it. Until then it would remain as a zombie and its process id
  // would still exist.
  int status = 0;
  ::waitpid(gone, &status, 0);
  // A living process that is not a zv. Its 60 seconds have to outlast the six rounds below, which
  // check that it still runs.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    pid_t pid;
    std::chrono::system_clock::time_point started;
    // Compared as a prefix, because the reason may go on after these words.
    std::string reason;
  };
  // The start time decides which check is reached. Dated an hour back, the record is older than
  // the sleeping process, so the id must have been reused. Dated a minute ahead, it passes that
  // comparison, and what is left to object to is the program.
  const Case cases[] = {
      {"dead pid", gone, now, "process " + std::to_string(gone) + " has exited"},
      // The record is older than the process now holding its id.
      {"reused pid", other, now - std::chrono::hours(1),
       "process " + std::to_string(other) + " started after the recorded server did (its id was reused)"},
      {"another program", other, now + std::chrono::minutes(1), "process " + std::to_string(other) + " is not a zv "},
  };
  for (const Kind& k : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(k.group + " " + c.what);
      ScopedHome home;
      // Nothing is started on this port; the expected reasons are about the process alone.
      WriteRecord(home, k, c.pid, 8799, c.started);
      zv::json::Value data = StatusData(home, k);
      // Get gives null for a missing key, so these checks stop the test before the pointer is
      // used.
      ASSERT_NE(data.Get("running"), nullptr);
      EXPECT_FALSE(data.Get("running")->as_bool());
      ASSERT_NE(data.Get("stale"), nullptr);
      EXPECT_EQ(data.Get("stale")->Get("pid")->number_text(), std::to_string(c.pid));
      EXPECT_EQ(data.Get("stale")->GetString("reason").rfind(c.reason, 0), 0u) << data.Get("stale")->GetString("reason");
      RunResult text = RunZv(home.home(), {k.group, "status"}, Quiet());
      EXPECT_EQ(text.out.rfind("[i] " + k.not_running + "\n  stale record: pid " + std::to_string(c.pid), 0), 0u)
          << text.out;
      RunResult stop = RunZv(home.home(), {k.group, "stop", "--json"}, Quiet());
      // Stopping when only a stale record exists is a success, and it clears the record away.
      EXPECT_EQ(stop.exit_code, 0) << stop.err;
      EXPECT_FALSE(std::filesystem::exists(StatePath(home, k)));
      // With WNOHANG, waitpid returns 0 while the child still runs and its process id once it has
      // ended. The child is not reaped before the loop is over, so its id cannot pass to another
      // process meanwhile.
      EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program was signalled";
    }
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST(ZvServerRecords, ATokenedDashboardPrintsItsAddressWithTheTokenOnce) {
  ScopedHome home;
  zv::testing::TempDir logs;
  RunOptions opts;
  // The blank and the plus show the encoding in the address: a blank becomes + and a plus becomes
  // %2B, so `tok 1+2` is printed as `tok+1%2B2`.
  opts.env["ZV_DASHBOARD_TOKEN"] = "tok 1+2";
  auto z = zv::testing::SpawnZv(home.home(), {"config", "start", "--port", "0", "--no-open"}, opts, logs.path());
  const int port = WaitForState(home, kKinds[0]);
  ASSERT_GT(port, 0);
  // The record is written as the server binds, a moment before the command
  // reports it.
  for (int i = 0; i < 250 && zv::testing::ReadFile(z.err_path).find("with its token") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait above gives up after 250 rounds of 20 ms, about 5 seconds, without failing; the
  // search in the final output decides.
  RunResult stop = RunZv(home.home(), {"config", "stop"}, Quiet());
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  // The error output is taken after the process has ended, so a second copy printed during
  // shutdown would be found too.
  auto end = zv::testing::WaitSpawned(z, 20000);
  const std::string line = "[i] config: open http://127.0.0.1:" + std::to_string(port) +
                           "/#auth=tok+1%2B2 to use the dashboard with its token\n";
  const size_t at = end.err.find(line);
  EXPECT_NE(at, std::string::npos) << end.err;
  // Searches on from one character past the first match. If there was none, npos + 1 wraps to 0
  // and the search starts over, so only the check above fails.
  EXPECT_EQ(end.err.find(line, at + 1), std::string::npos) << "printed once";
  EXPECT_EQ(end.err.find("pnpm"), std::string::npos) << end.err;
  // Whether the dashboard has its real bundle depends on the build, so the hint is required only
  // when the placeholder is reported.
  if (end.err.find("The dashboard is using its placeholder bundle.") != std::string::npos) {
    EXPECT_NE(end.err.find("scripts/build.sh"), std::string::npos) << end.err;
  }
}

}  // namespace
