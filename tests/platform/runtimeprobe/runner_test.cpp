#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/runtimeprobe/runner.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::runtimeprobe {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fake agent program: a shell script in its own folder.
std::string Script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Join(name);
  testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ProbeRunner, StatusesOfARun) {
  testing::TempDir dir;
  struct Case {
    std::string body;
    const char* status;
    std::optional<int> exit;
    bool truncated;
    size_t output;
  };
  const std::vector<Case> cases = {
      {"head -c 65536 /dev/zero | tr '\\0' a", "ok", 0, true, 4096},
      {"head -c 65537 /dev/zero | tr '\\0' a; sleep 5", "output-limit", std::nullopt, true, 0},
      {"head -c 5000 /dev/zero | tr '\\0' a", "ok", 0, true, 4096},
      {"echo Claude Code 1.2.3", "ok", 0, false, 18},
      {"echo usage >&2; exit 2", "failed", 2, false, 0},
      {"sleep 5", "timeout", std::nullopt, false, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = Script(dir, "a" + std::to_string(i++), c.body);
    ProbeRun r = RunProbe(ctx::Context::Background(), "claude", p, "version", milliseconds(700));
    const Observation& o = r.Observation;
    EXPECT_EQ(o.Status, c.status) << c.body;
    EXPECT_EQ(o.ExitCode, c.exit) << c.body;
    EXPECT_EQ(o.Truncated, c.truncated) << c.body;
    EXPECT_EQ(o.Output.size(), c.output) << c.body;
    EXPECT_EQ(o.Kind, "version");
    EXPECT_LT(o.DurationMs, 3000) << c.body;
  }
}

TEST(ProbeRunner, CallerCancellationIsNotATimeout) {
  testing::TempDir dir;
  const std::string p = Script(dir, "slow", "sleep 5");
  auto c = ctx::WithCancel(ctx::Context::Background());
  std::thread([cancel = c.cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  }).detach();
  ProbeRun r = RunProbe(c.ctx, "codex", p, "help", seconds(10));
  EXPECT_EQ(r.Observation.Status, "cancelled");
  EXPECT_EQ(r.Observation.Kind, "help");
  EXPECT_FALSE(r.Observation.ExitCode);
}

TEST(ProbeRunner, ArgumentsAndWorkingFolder) {
  testing::TempDir dir;
  const std::string p = Script(dir, "pi", "echo \"$@\"; pwd");
  EXPECT_EQ(RunProbe(ctx::Context::Background(), "pi", p, "help", seconds(5)).FullOutput,
            "--help --no-extensions\n" + dir.path() + "\n");
  EXPECT_EQ(RunProbe(ctx::Context::Background(), "pi", p, "version", seconds(5)).FullOutput,
            "--version\n" + dir.path() + "\n");
  EXPECT_EQ(RunProbe(ctx::Context::Background(), "codex", p, "help", seconds(5)).FullOutput,
            "--help\n" + dir.path() + "\n");
}

TEST(ProbeRunner, SecretsNeverReachTheChildAndAreRedacted) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.Set("MY_Token_VALUE", "s3cr3t-value-long");
  env.Set("SHORT_AUTH", "1234567");
  env.Set("PLAIN_SETTING", "visible-value");
  const std::string p = Script(dir, "agent",
                               "env | grep -c -i token; echo \"plain=$PLAIN_SETTING\"; "
                               "echo leaked s3cr3t-value-long and 1234567; echo mail me@example.com");
  ProbeRun r = RunProbe(ctx::Context::Background(), "claude", p, "version", seconds(5));
  ASSERT_EQ(r.Observation.Status, "ok");
  EXPECT_EQ(r.FullOutput.rfind("0\nplain=visible-value\n", 0), 0u) << r.FullOutput;
  EXPECT_NE(r.FullOutput.find("leaked [redacted] and 1234567"), std::string::npos) << r.FullOutput;
  EXPECT_EQ(r.FullOutput.find("me@example.com"), std::string::npos) << r.FullOutput;

  EXPECT_TRUE(SecretLookingName("github_token"));
  EXPECT_TRUE(SecretLookingName("X_APIKEY"));
  EXPECT_TRUE(SecretLookingName("Private_Key_Path"));
  EXPECT_FALSE(SecretLookingName("PATH"));
  EXPECT_EQ(ProbeEnv({"A=1", "GH_TOKEN=x", "B=2", "COOKIE_JAR=y", "NOEQUALS"}),
            (std::vector<std::string>{"A=1", "B=2", "NOEQUALS"}));
  EXPECT_EQ(Sanitize("key:\n-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\ntail"),
            "key:\n[redacted-private-key]");
  EXPECT_EQ(Sanitize("-----BEGIN CERTIFICATE-----\nabc"), "-----BEGIN CERTIFICATE-----\nabc");
}

TEST(ProbeRunner, ASetsidGrandchildIsGoneAfterTheRun) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string tail;  // how the program ends once its daemon runs
    const char* status;
  };
  for (const Case& c : std::vector<Case>{{"normal exit", "echo Codex CLI 0.1", "ok"},
                                         {"timeout", "sleep 30", "timeout"}}) {
    const std::string pidfile = dir.Join(std::string("gc-") + c.status);
    const std::string p = Script(dir, std::string("agent-") + c.status,
                                 "setsid sh -c 'echo $$ > " + pidfile +
                                     "; exec sleep 60' </dev/null >/dev/null 2>&1 &\n"
                                     "while [ ! -s " + pidfile + " ]; do sleep 0.01; done; " + c.tail);
    ProbeRun r = RunProbe(ctx::Context::Background(), "codex", p, "version", milliseconds(1500));
    EXPECT_EQ(r.Observation.Status, c.status) << c.name;
    const int gc = std::stoi(testing::ReadFile(pidfile));
    ASSERT_GT(gc, 0);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      auto st = testing::ReadFile("/proc/" + std::to_string(gc) + "/stat");
      gone = st.empty() || st.find(") Z") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(gone) << c.name << ": grandchild " << gc << " outlived the run";
    if (!gone) ::kill(gc, SIGKILL);
  }
}

TEST(ProbeRunner, ObservationJSON) {
  Observation o{"version", "failed", 2, 12, false, ""};
  EXPECT_EQ(json::Compact(ObservationJSON(o)),
            R"({"kind":"version","status":"failed","exit_code":2,"duration_ms":12,"truncated":false})");
  Observation ok{"help", "ok", 0, 3, true, "usage"};
  EXPECT_EQ(json::Compact(ObservationJSON(ok)),
            R"({"kind":"help","status":"ok","exit_code":0,"duration_ms":3,"truncated":true,"output":"usage"})");
}

}  // namespace
}  // namespace zv::runtimeprobe
