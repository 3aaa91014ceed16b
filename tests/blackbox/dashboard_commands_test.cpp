// config start, status and stop as a user runs them: the real zv in the
// background, its state file, signals, and requests over loopback.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "support/raw_http.h"
#include "support/spawned_zv.h"
#include "support/testenv.h"

namespace {

using zv::testing::RawRequest;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::SendRaw;

// Starts the real server as a child process, learns its port from the state file it writes, and
// talks to it over loopback. That file is the link between the commands: start creates it, status
// and stop read it, and a finished or cleaned-up server leaves none. Tests therefore wait on
// WaitForState before sending anything, and some write the file by hand to imitate a stale or
// unsupported server. Each server is ended by a signal or by the stop command and then collected
// with WaitSpawned, which yields its output and exit code.
std::string StatePath(const ScopedHome& home) { return home.zolvane_home() + "/dashboard/state.json"; }

// Waits (up to 20 s) for the started server's state file; its port, or 0.
int WaitForState(const ScopedHome& home) {
  // The bound is 1000 rounds of 20 ms.
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(StatePath(home))) {
      // The file may exist before its content is complete, so a document that does not decode or
      // lacks a port counts as not ready and is tried again.
      auto doc = zv::json::Decode(zv::testing::ReadFile(StatePath(home)));
      int64_t port = 0;
      if (doc.ok() && doc->Get("port") != nullptr && doc->Get("port")->GetInt64(&port)) return static_cast<int>(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 0 stands for a timeout; callers assert a port above 0 before they connect.
  return 0;
}

// Reports a decode failure with the offending text and hands back an empty value without ending
// the test.
zv::json::Value Doc(const std::string& text) {
  auto v = zv::json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : zv::json::Value();
}

TEST(ZvDashboard, StartWritesOneLineAndItsStateThenEndsCleanlyOnInterrupt) {
  ScopedHome home;
  zv::testing::TempDir logs;
  // Port 0 lets the system pick a free port, so parallel tests do not collide. The real number is
  // then known only from the state file.
  auto z = zv::testing::SpawnZv(home.home(), {"config", "start", "--json", "--port", "0"}, {}, logs.path());
  const int port = WaitForState(home);
  ASSERT_GT(port, 0);
  struct stat file{}, dir{};
  ASSERT_EQ(::stat(StatePath(home).c_str(), &file), 0);
  ASSERT_EQ(::stat((home.zolvane_home() + "/dashboard").c_str(), &dir), 0);
  // The state file and its directory are for the owner alone: 0600 and 0700.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  // The surfaces route comes from the gui area through the command's slot.
  RawRequest req;
  req.target = "/api/surfaces";
  req.host = "127.0.0.1:" + std::to_string(port);
  auto surfaces = SendRaw(port, req);
  ASSERT_EQ(surfaces.status, 200) << surfaces.body;
  zv::json::Value list = Doc(surfaces.body);
  ASSERT_NE(list.Get("surfaces"), nullptr);
  // The reported total has to agree with the length of the list sent along with it.
  EXPECT_EQ(list.Get("total")->number_text(), std::to_string(list.Get("surfaces")->as_array().size()));
  EXPECT_GT(list.Get("surfaces")->as_array().size(), 30u);

  // An idle kept-alive connection and a half-sent request do not hold the
  // shutdown back.
  int idle = zv::testing::ConnectLoopback(port);
  int half = zv::testing::ConnectLoopback(port);
  // Lacks the empty line that ends the headers, so the server is left waiting for the rest of this
  // request.
  const std::string partial = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n";
  ASSERT_EQ(::send(half, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  // Sent while both connections are open. They are closed only after the wait, so the server
  // cannot owe its exit to the client hanging up.
  ASSERT_EQ(::kill(z.pid, SIGINT), 0);
  auto end = zv::testing::WaitSpawned(z, 20000);
  ::close(idle);
  ::close(half);
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // A clean end removes the state file; otherwise a later status or stop would find a server that
  // is gone.
  EXPECT_FALSE(std::filesystem::exists(StatePath(home)));
  // Exactly one compact line on standard output.
  ASSERT_EQ(std::count(end.out.begin(), end.out.end(), '\n'), 1) << end.out;
  zv::json::Value env = Doc(end.out);
  EXPECT_EQ(env.GetString("kind"), "config.start");
  const zv::json::Value* data = env.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetString("status"), "running");
  // Names the port actually bound, not the 0 that was asked for.
  EXPECT_EQ(data->GetString("bind_addr"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(data->GetString("url"), "http://127.0.0.1:" + std::to_string(port));
  // The recorded id is that of the spawned process itself, so start serves in the foreground and
  // does not hand over to another process.
  EXPECT_EQ(data->Get("pid")->number_text(), std::to_string(z.pid));
  // The JSON mode adds nothing of the command's own to standard error.
  EXPECT_EQ(end.err.find("[i] config: starting"), std::string::npos) << end.err;
}

TEST(ZvDashboard, NonLoopbackBindWithoutATokenExitsSevenAndWritesNothing) {
  ScopedHome home;
  RunOptions opts;
  // A token in the caller's environment would make the bind acceptable, so it is taken out.
  opts.unset = {"ZV_DASHBOARD_TOKEN"};
  RunResult r = RunZv(home.home(), {"config", "start", "--bind", "0.0.0.0", "--no-open"}, opts);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("security: non-loopback bind \"0.0.0.0:8766\" requires an auth token; set "
                       "--auth-token or ZV_DASHBOARD_TOKEN"),
            std::string::npos)
      << r.err;
  // The bind is judged before any state is written, so not even the directory exists after a
  // refusal.
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/dashboard"));

  RunResult json = RunZv(home.home(), {"config", "start", "--bind", "0.0.0.0", "--json"}, opts);
  EXPECT_EQ(json.exit_code, 7);
  EXPECT_NE(json.err.find("security_violation"), std::string::npos) << json.err;
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/dashboard"));
}

TEST(ZvDashboard, StatusAndStopOfARunningServer) {
  ScopedHome home;
  zv::testing::TempDir logs;
  RunOptions opts;
  // The token reaches the server through the environment; the requests below have to present the
  // same value.
  opts.env["ZV_DASHBOARD_TOKEN"] = "tok-123";
  auto z = zv::testing::SpawnZv(home.home(), {"config", "start", "--port", "0", "--no-open"}, opts,
                                logs.path());
  const int port = WaitForState(home);
  ASSERT_GT(port, 0);
  // With a token the page loads without it; the API needs it.
  RawRequest page;
  page.host = "localhost:" + std::to_string(port);
  const auto served = SendRaw(port, page);
  EXPECT_EQ(served.status, 200);
  // The start names the placeholder exactly when the page served is it (a
  // build without the front-end toolchain embeds the committed one).
  const bool placeholder = served.body.find("name=\"zv-bundle\" content=\"placeholder\"") != std::string::npos;
  RawRequest api = page;
  api.target = "/api/surfaces";
  // Same route and host with and without the header, so the token alone accounts for the change
  // from 401 to 200.
  EXPECT_EQ(SendRaw(port, api).status, 401);
  api.headers = {{"Authorization", "Bearer tok-123"}};
  EXPECT_EQ(SendRaw(port, api).status, 200);

  // Runs as a separate process without the token: status works from the saved state and needs no
  // login.
  RunResult status = RunZv(home.home(), {"config", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  zv::json::Value st = Doc(status.out);
  const zv::json::Value* data = st.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->Get("running")->as_bool());
  EXPECT_EQ(data->Get("pid")->number_text(), std::to_string(z.pid));
  EXPECT_EQ(data->GetString("url"), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(data->GetString("uptime").empty());

  RunResult stop = RunZv(home.home(), {"config", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "[OK] dashboard stopped (pid " + std::to_string(z.pid) + ")\n");
  // stop reports success from its own process; the server is a child of the test and still has to
  // be waited for to get its exit code and stderr.
  auto end = zv::testing::WaitSpawned(z, 20000);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // The starting line is printed before the bind, so it shows the requested port 0 and not the
  // chosen one.
  EXPECT_NE(end.err.find("[i] config: starting on 127.0.0.1:0"), std::string::npos) << end.err;
  // Compares two booleans, so the test holds for a build with the real page and for one with the
  // placeholder: the message must appear exactly when the placeholder was served.
  EXPECT_EQ(end.err.find("The dashboard is using its placeholder bundle.") != std::string::npos, placeholder)
      << end.err;
  EXPECT_FALSE(std::filesystem::exists(StatePath(home)));
}

TEST(ZvDashboard, StopLeavesAnUnrelatedProcessThatReusedTheRecordedId) {
  ScopedHome home;
  // A live process that is not zv stands in for one that received the id of a server long gone. If
  // the exec fails, the child leaves at once with 127.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  // A well-formed state with a live process id: a check that merely asks whether the id exists
  // would take this for a running server.
  zv::testing::WriteFile(StatePath(home), "{\"version\":1,\"pid\":" + std::to_string(other) +
                                              ",\"port\":8766,\"bind_addr\":\"127.0.0.1:8766\"}\n");
  RunResult stop = RunZv(home.home(), {"config", "stop"});
  // Stale state is cleaned up, not treated as an error, so the exit code is 0 and only stderr
  // tells of it.
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "");
  EXPECT_NE(stop.err.find("The dashboard server had already stopped; cleaning its saved state."),
            std::string::npos)
      << stop.err;
  EXPECT_FALSE(std::filesystem::exists(StatePath(home)));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running; had stop killed it, the call
  // could return its id instead.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the unrelated process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

TEST(ZvDashboard, StatusAndStopWithoutAServer) {
  ScopedHome home;
  RunResult status = RunZv(home.home(), {"config", "status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "[i] config: dashboard is not running\n");
  RunResult json = RunZv(home.home(), {"config", "status", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // The compact text is compared whole, so no pid, url or uptime may be present when nothing runs.
  EXPECT_EQ(zv::json::Compact(*Doc(json.out).Get("data")), "{\"running\":false}");
  // With nothing to stop, the JSON form succeeds silently on both streams.
  RunResult stop = RunZv(home.home(), {"config", "stop", "--json"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "");

  // Only version 1 is understood. Both commands must report an unknown version as an error, not as
  // a server that is not running.
  zv::testing::WriteFile(StatePath(home), "{\"version\":2,\"pid\":1}\n");
  for (const char* cmd : {"status", "stop"}) {
    RunResult bad = RunZv(home.home(), {"config", cmd});
    EXPECT_EQ(bad.exit_code, 1) << cmd;
    EXPECT_NE(bad.err.find(std::string("config ") + cmd +
                           ": dashboardserver: unsupported state version 2 (want 1)"),
              std::string::npos)
        << bad.err;
  }
}

}  // namespace
