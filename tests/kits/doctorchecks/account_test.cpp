#include "kits/doctorchecks/account.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/framework/registry.h"
#include "secrets/auth/store.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::doctorchecks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

TEST(RuntimeAuthCheck, MapsTheDetectorAndSkipsWhenDisabled) {
  struct Case {
    std::string state, action;
    const char* status;
    std::string evidence;
  };
  const std::vector<Case> cases = {
      {"authenticated", "", "ok", "codex native runtime reports authenticated"},
      {"logged_out", "run `codex login`", "warn", "codex runtime is logged out; run `codex login`"},
      {"missing", "install codex", "warn", "codex runtime is not installed; install codex"},
      {"weird", "run `codex login`", "warn", "codex native auth state is unknown; run `codex login`"},
  };
  for (const Case& c : cases) {
    RuntimeAuthCheck check("codex_auth_status", "codex", true,
                           [&](const ctx::Context&, const std::string& runtime) {
                             EXPECT_EQ(runtime, "codex");
                             return setup::RuntimeAuthStatus{"codex", c.state, c.action};
                           });
    doctor::CheckResult r;
    EXPECT_FALSE(check.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Status, c.status) << c.state;
    EXPECT_EQ(r.Evidence, c.evidence);
    EXPECT_EQ(r.FixCmd, "");
    EXPECT_TRUE(r.Details.empty());
  }
  bool asked = false;
  RuntimeAuthCheck off("claude_auth_status", "claude-code", false,
                       [&](const ctx::Context&, const std::string&) {
                         asked = true;
                         return setup::RuntimeAuthStatus{};
                       });
  doctor::CheckResult r;
  EXPECT_FALSE(off.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "claude-code adapter not enabled in setup");
  EXPECT_FALSE(asked);
}

TEST(OnboardIncompleteCheck, StepsInOrder) {
  zv::testing::ScopedHome scoped;
  framework::InstallSetupAdapterIDsSource();
  TempDir tmp;
  const std::string config = tmp.Join("config.yaml");
  const std::string session = tmp.Join("auth/session.json");
  const std::string project = tmp.Join("work/proj");
  fs::create_directories(project);
  auto run = [&]() {
    OnboardIncompleteCheck c;
    c.ConfigPath = config;
    c.SessionPath = session;
    c.WorkDir = project;
    c.UserHome = tmp.Join("home");
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
    return r;
  };
  doctor::CheckResult r = run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "basic setup is incomplete");
  EXPECT_EQ(r.FixCmd, "zv onboard");

  WriteFile(config, "kit:\n  default: none\nadapters:\n  enabled: codex\n");
  r = run();
  EXPECT_EQ(r.Evidence, "CLI session missing or not renewable");
  EXPECT_EQ(r.FixCmd, "zv login");

  auth::Store store;
  store.Path = session;
  auth::Session s;
  s.Token = "t";
  s.RefreshToken = "r";
  s.Email = "a@example.com";
  s.AuthMethod = "email_otp";
  ASSERT_FALSE(store.Save(s));
  r = run();
  EXPECT_EQ(r.Status, "warn");
  // "none" looks for the default kit's receipt.
  EXPECT_EQ(r.Evidence, "project has no install receipt for torvik/codex");
  EXPECT_EQ(r.FixCmd, "zv onboard");

  WriteFile(project + "/.zolvane/adapters/codex/torvik/.zolvane/install-manifest.json", "{}");
  r = run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "project kit receipt present");

  OnboardIncompleteCheck at_home;
  at_home.ConfigPath = config;
  at_home.SessionPath = session;
  at_home.WorkDir = tmp.Join("home");
  at_home.UserHome = tmp.Join("home");
  fs::create_directories(tmp.Join("home"));
  EXPECT_FALSE(at_home.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "setup complete; CWD is not a project");
}

}  // namespace
}  // namespace zv::doctorchecks

namespace zv::doctorchecks {
namespace {

TEST(CodexAuthStatusCheck, SelfProbeRedactsAndJudgesTheOutput) {
  struct Case {
    std::string output;
    bool fails;
    const char* status;
    std::string evidence_prefix;
  };
  const std::string tail = " — ZV does not manage codex auth. Set OPENAI_API_KEY or run `codex login` manually.";
  const std::vector<Case> cases = {
      {"Logged in using ChatGPT\n", false, "ok",
       "codex reports authenticated (ZV does not manage codex auth): Logged in using ChatGPT"},
      {"Not logged in", false, "warn", "codex auth probe output: Not logged in" + tail},
      {"", true, "warn", "codex auth probe failed: boom" + tail},
      {"", false, "warn", "codex auth state unknown" + tail},
  };
  for (const Case& c : cases) {
    CodexAuthStatusCheck check;
    check.Runtime = "codex";
    check.CodexEnabled = true;
    check.LookPathFn = [](const std::string&) -> Result<std::string> { return std::string("/bin/codex"); };
    check.RunFn = [&](const ctx::Context&, const std::string& program,
                      const std::vector<std::string>& args) {
      EXPECT_EQ(program, "/bin/codex");
      EXPECT_EQ(args, (std::vector<std::string>{"login", "status"}));
      return std::pair<std::string, Error>{c.output, c.fails ? Error::New("boom") : Error{}};
    };
    zv::testing::ScopedEnv env;
    env.Unset("OPENAI_API_KEY");
    doctor::CheckResult r;
    EXPECT_FALSE(check.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Status, c.status) << c.output;
    EXPECT_EQ(r.Evidence, c.evidence_prefix);
  }

  // A token in the status line never reaches the evidence.
  CodexAuthStatusCheck leaky;
  leaky.Runtime = "codex";
  leaky.CodexEnabled = true;
  leaky.LookPathFn = [](const std::string&) -> Result<std::string> { return std::string("/bin/codex"); };
  const std::string secret = "sk-proj-" + std::string(40, 'a');
  leaky.RunFn = [&](const ctx::Context&, const std::string&, const std::vector<std::string>&) {
    return std::pair<std::string, Error>{"Logged in using an API key - " + secret, Error{}};
  };
  zv::testing::ScopedEnv env;
  env.Unset("OPENAI_API_KEY");
  doctor::CheckResult r;
  EXPECT_FALSE(leaky.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence.find(secret), std::string::npos) << r.Evidence;

  CodexAuthStatusCheck keyed;
  keyed.Runtime = "codex";
  keyed.CodexEnabled = true;
  keyed.EnvAPIKey = "k";
  EXPECT_FALSE(keyed.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "OPENAI_API_KEY env var is set (ZV does not manage codex auth)");

  CodexAuthStatusCheck missing;
  missing.Runtime = "codex";
  missing.CodexEnabled = true;
  missing.RunFn = leaky.RunFn;
  missing.LookPathFn = [](const std::string&) -> Result<std::string> { return Error::New("no"); };
  EXPECT_FALSE(missing.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "codex binary not found on PATH; cannot verify auth state. Set OPENAI_API_KEY or "
            "install codex to enable auth probing.");
}

}  // namespace
}  // namespace zv::doctorchecks
