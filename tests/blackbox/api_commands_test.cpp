// api start, status and stop as a user runs them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/json/json.h"
#include "support/raw_http.h"
#include "support/spawned_zv.h"
#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;

// Runs the api subcommands of the zv program end to end. A test spawns a server as its own
// process, learns the port from the state file under a throwaway home, sends raw HTTP to it, then
// ends it with api stop or a signal. WaitForState has to come before any request, because the
// servers are started with port 0 and the state file is where the tests read the port really
// bound. WaitSpawned then collects the exit code and output that the last checks need.
std::string StatePath(const ScopedHome& home) { return home.zolvane_home() + "/api/state.json"; }

// Polls for the state file up to 1000 times with 20 ms between tries, so it gives up after about
// 20 seconds and returns 0. Callers assert that the result is above 0.
int WaitForState(const ScopedHome& home) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(StatePath(home))) {
      auto doc = zv::json::Decode(zv::testing::ReadFile(StatePath(home)));
      int64_t port = 0;
      // A file that does not decode yet, or has no integer port, counts as not ready and is tried
      // again, so a half-written file does no harm.
      if (doc.ok() && doc->Get("port") != nullptr && doc->Get("port")->GetInt64(&port)) return static_cast<int>(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Takes ZV_API_TOKEN out of the child's environment, so a token set in the shell that runs the
// tests cannot change whether a start needs or enforces one.
RunOptions NoTokens() {
  RunOptions o;
  o.unset = {"ZV_API_TOKEN"};
  return o;
}

TEST(ZvAPI, StartJSONServesAndStopEndsIt) {
  ScopedHome home;
  zv::testing::TempDir logs;
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "keys:\n  anthropic: sk-test\n");
  auto z = zv::testing::SpawnZv(home.home(), {"api", "start", "--json", "--port", "0"}, NoTokens(), logs.path());
  const int port = WaitForState(home);
  ASSERT_GT(port, 0);
  zv::testing::RawRequest health;
  health.target = "/health";
  health.host = "127.0.0.1:" + std::to_string(port);
  // No Authorization header is sent: with no token from flag, environment or config, the server
  // answers openly.
  EXPECT_EQ(zv::testing::SendRaw(port, health).body, "{\"status\":\"ok\"}\n");

  RunResult status = RunZv(home.home(), {"api", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto doc = zv::json::Decode(status.out);
  ASSERT_TRUE(doc.ok()) << status.out;
  EXPECT_TRUE(doc->Get("data")->Get("running")->as_bool());
  // The recorded pid must be the spawned process itself, so the server may not move into a forked
  // child.
  EXPECT_EQ(doc->Get("data")->Get("pid")->number_text(), std::to_string(z.pid));
  // The JSON form leaves the count out, while the plain form below prints it as 0, even though
  // /health was already requested once.
  EXPECT_EQ(doc->Get("data")->Get("request_count"), nullptr);
  RunResult plain = RunZv(home.home(), {"api", "status"});
  EXPECT_NE(plain.out.find("  requests: 0\n"), std::string::npos) << plain.out;

  RunResult stop = RunZv(home.home(), {"api", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "[OK] api server stopped (pid " + std::to_string(z.pid) + ")\n");
  auto end = zv::testing::WaitSpawned(z, 20000);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // One newline in all of stdout means the --json start printed a single line and nothing more at
  // shutdown, so the whole output can be decoded as one document.
  EXPECT_EQ(std::count(end.out.begin(), end.out.end(), '\n'), 1) << end.out;
  auto line = zv::json::Decode(end.out);
  ASSERT_TRUE(line.ok()) << end.out;
  EXPECT_EQ(line->GetString("kind"), "api.start");
  // The envelope names the port the system chose, not the 0 that was asked for.
  EXPECT_EQ(line->Get("data")->GetString("bind_addr"), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(std::filesystem::exists(StatePath(home)));
}

TEST(ZvAPI, TokenSourcesAndTheBindRule) {
  ScopedHome home;
  // This refused start must run first: the check that no api folder exists would fail after a
  // start that succeeds in the same home.
  RunResult open = RunZv(home.home(), {"api", "start", "--bind", "0.0.0.0"}, NoTokens());
  EXPECT_EQ(open.exit_code, 7);
  EXPECT_NE(open.err.find("security: non-loopback bind \"0.0.0.0:8765\" requires an auth token; set "
                          "--auth-token, ZV_API_TOKEN, or api.token in config"),
            std::string::npos)
      << open.err;
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/api"));

  // A leading @ makes the value a path to read the token from. The file does not exist, so the
  // start fails; the value without @ further down is taken as the token itself.
  RunResult missing = RunZv(home.home(), {"api", "start", "--auth-token", "@" + home.home() + "/nope"}, NoTokens());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("auth-token: read token file"), std::string::npos) << missing.err;

  // A broken configuration does not stop the start; its token (from the
  // file's valid neighbour) is not needed for a loopback bind.
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "api: [unclosed\n");
  zv::testing::TempDir logs;
  auto z = zv::testing::SpawnZv(home.home(), {"api", "start", "--port", "0", "--auth-token", "raw-secret"},
                                NoTokens(), logs.path());
  ASSERT_GT(WaitForState(home), 0);
  ::kill(z.pid, SIGTERM);
  auto end = zv::testing::WaitSpawned(z, 20000);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("The --auth-token value may be visible in process listings."), std::string::npos)
      << end.err;
}

TEST(ZvAPI, TokenFromConfigAllowsANonLoopbackBind) {
  ScopedHome home;
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "api:\n  token: from-config\n");
  zv::testing::TempDir logs;
  auto z = zv::testing::SpawnZv(home.home(), {"api", "start", "--bind", "0.0.0.0", "--port", "0"}, NoTokens(),
                                logs.path());
  const int port = WaitForState(home);
  ASSERT_GT(port, 0);
  zv::testing::RawRequest health;
  health.target = "/health";
  health.host = "127.0.0.1:" + std::to_string(port);
  // Once a token is set even /health needs it: the same request gives 401 without the header and
  // 200 with it.
  EXPECT_EQ(zv::testing::SendRaw(port, health).status, 401);
  health.headers = {{"Authorization", "Bearer from-config"}};
  EXPECT_EQ(zv::testing::SendRaw(port, health).status, 200);
  ::kill(z.pid, SIGINT);
  auto end = zv::testing::WaitSpawned(z, 20000);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("[i] apiserver: non-loopback bind enabled with auth on 0.0.0.0:"), std::string::npos)
      << end.err;
}

TEST(ZvAPI, StopLeavesAnUnrelatedProcessAndStatusWithoutAServer) {
  ScopedHome home;
  RunResult none = RunZv(home.home(), {"api", "status", "--json"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(zv::json::Compact(*zv::json::Decode(none.out)->Get("data")), "{\"running\":false}");
  RunResult quiet_stop = RunZv(home.home(), {"api", "stop", "--json"});
  EXPECT_EQ(quiet_stop.exit_code, 0);
  // Joining both streams checks in one go that neither holds any text.
  EXPECT_EQ(quiet_stop.out + quiet_stop.err, "");

  pid_t other = ::fork();
  // The child must leave by exec or _exit; returning would run the rest of the test a second time
  // in the copy.
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  // Forges the state of a server that died and whose pid now belongs to another program, here the
  // sleeping child.
  zv::testing::WriteFile(StatePath(home), "{\"version\":1,\"pid\":" + std::to_string(other) +
                                              ",\"port\":8765,\"bind_addr\":\"0.0.0.0:8765\"}\n");
  RunResult stop = RunZv(home.home(), {"api", "stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_NE(stop.err.find("The API server had already stopped; cleaning its saved state."), std::string::npos)
      << stop.err;
  EXPECT_FALSE(std::filesystem::exists(StatePath(home)));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended, so 0
  // shows that stop left it alive.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the unrelated process was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

}  // namespace
