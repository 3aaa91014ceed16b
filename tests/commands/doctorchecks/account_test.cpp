/*
 * Tests two doctor checks about sign-in and first setup. The runtime check turns a detector's
 * answer into a status and an evidence line, with the detector replaced by a lambda. The
 * onboarding check reads real files in a temporary folder, and the test completes one setup step
 * at a time to see the next missing one reported. In both, problems appear as statuses in the
 * result, while Run itself returns no error.
 */
#include "commands/doctorchecks/account.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/framework/registry.h"
#include "secrets/auth/store.h"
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
  // The last row has a state that the check does not know. It becomes a warning worded "unknown",
  // without repeating the raw word.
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
                             return setupcmd::RuntimeAuthStatus{"codex", c.state, c.action};
                           });
    doctor::CheckResult r;
    EXPECT_FALSE(check.Run(ctx::Context::Background(), r));
    EXPECT_EQ(r.Status, c.status) << c.state;
    EXPECT_EQ(r.Evidence, c.evidence);
    // The advice is part of the evidence text, so no fix command is offered for it.
    EXPECT_EQ(r.FixCmd, "");
    EXPECT_TRUE(r.Details.empty());
  }
  // Shows that a disabled adapter is skipped without calling the detector at all.
  bool asked = false;
  RuntimeAuthCheck off("claude_auth_status", "claude-code", false,
                       [&](const ctx::Context&, const std::string&) {
                         asked = true;
                         return setupcmd::RuntimeAuthStatus{};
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
  // Builds a new check on every call, so each result reflects the files as they are at that
  // moment. WorkDir differs from UserHome here, which makes the receipt step apply.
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

  // Completes the first step only. The check reports one gap at a time, so the evidence now moves
  // on to the session.
  WriteFile(config, "kit:\n  default: none\nadapters:\n  enabled: codex\n");
  r = run();
  EXPECT_EQ(r.Evidence, "CLI session missing or not renewable");
  EXPECT_EQ(r.FixCmd, "zv login");

  auth::Store store;
  store.Path = session;
  auth::Session s;
  s.Token = "t";
  // The step asks for a session that can be renewed, so the refresh token is set as well as the
  // token.
  s.RefreshToken = "r";
  s.Email = "a@example.com";
  s.AuthMethod = "email_otp";
  ASSERT_FALSE(store.Save(s));
  r = run();
  EXPECT_EQ(r.Status, "warn");
  // "none" looks for the default kit's receipt.
  EXPECT_EQ(r.Evidence, "project has no install receipt for torvik/codex");
  EXPECT_EQ(r.FixCmd, "zv onboard");

  // An empty JSON object is enough: this step is satisfied by a receipt at the path for the
  // enabled adapter and the default kit.
  WriteFile(project + "/.zolvane/adapters/codex/torvik/.zolvane/install-manifest.json", "{}");
  r = run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "project kit receipt present");

  // Same finished config and session, but the working folder is the user's home. That is not taken
  // for a project, so the missing receipt there is no problem.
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
