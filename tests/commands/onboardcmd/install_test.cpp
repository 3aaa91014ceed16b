/*
 * Checks the install step of onboarding: how it calls the service, when it signs in or asks and
 * tries again, and which exit code comes out. FakeService swaps the shared hooks for lambdas that
 * record their calls and hand out queued errors, and Attempt holds the options, output and result
 * of one run. A test creates the FakeService, queues its errors, then runs Attempt::Install and
 * compares the counters. The last tests call the overwrite question, the scope check and the kit
 * picker directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "cli/term/theme.h"
#include "cli/tui/tui.h"
#include "commands/onboardcmd/internal.h"
#include "state/config/steps.h"
#include "support/testenv.h"

namespace zv::onboardcmd {
namespace {

// Replaces the install service and the sign-in step for one test and
// records what they were asked.
class FakeService {
 public:
  // The old hooks are copied before any is replaced. The new lambdas capture this, so the object
  // must stay at its address and outlive every call made through the hooks.
  FakeService() : saved_(hooks()) {
    Hooks& h = hooks();
    h.ensureRemoteKitCLI = [this](const ctx::Context&, const kitengine::RemoteKitCLIRequest& req) {
      // The request is recorded before an error is picked, so a refused call counts in preflights
      // too.
      preflights.push_back(req);
      return Next(preflight_errors);
    };
    h.installRemoteKit = [this](const ctx::Context&, const std::string& kit,
                                const std::string& target, bool global, const std::string& channel,
                                const std::string& dir, bool force, const std::string& version) {
      installs.push_back({kit, target, global, channel, dir, force, version});
      return Next(install_errors);
    };
    h.login = [this](const ctx::Context&, const Options&, const term::Theme&) {
      ++logins;
      return login_error;
    };
    h.confirmOccupiedForce = [this](const ctx::Context&, const Error&,
                                    const Options&) -> Result<bool> {
      ++questions;
      if (confirm_error) return confirm_error;
      return agree;
    };
  }
  // Instances can nest: a later one saves the earlier one's lambdas, and destruction in reverse
  // order puts each set back.
  ~FakeService() { hooks() = saved_; }

  struct Install {
    std::string kit, target;
    bool global;
    std::string channel, dir;
    bool force;
    std::string version;
  };
  std::vector<kitengine::RemoteKitCLIRequest> preflights;
  std::vector<Install> installs;
  std::vector<Error> preflight_errors, install_errors;  // taken in order, then success
  int logins = 0, questions = 0;
  Error login_error, confirm_error;
  bool agree = false;

 private:
  // Takes from the front, so {Expired(), Expired()} refuses two calls and the third succeeds; an
  // empty Error means success.
  static Error Next(std::vector<Error>& q) {
    if (q.empty()) return {};
    Error e = q.front();
    q.erase(q.begin());
    return e;
  }
  Hooks saved_;
};

Error Expired() {
  return Error::New("remote registry: registry answered 401 Unauthorized (not_authenticated)")
      .WithLoginRequired();
}
// The refusal is wrapped behind an init: prefix, so the code under test has to find it inside the
// chain rather than at the top.
Error Occupied() {
  return Errorf("init: {}", framework::DestinationOccupied(
                                "claude-code emitter: output directory \"/p/x\" already exists "
                                "and is non-empty; use --force to overwrite"));
}

// o.Out points at this object's own out, so an Attempt must not be copied or moved. Input starts
// out empty; a test that expects an answer to be read replaces the reader.
struct Attempt {
  io::StringWriter out;
  Options o;
  OnboardResult result;
  explicit Attempt(bool interactive) {
    o.Console = interactive;
    o.NonInteractive = !interactive;
    o.Version = "3.4.0";
    o.Out = &out;
    o.In->reader = std::make_shared<LineReader>(std::string());
  }
  Error Install(const std::string& channel = "stable") {
    return InstallOnboardKit(ctx::Context::Background(), "/p", "torvik", "claude-code", result, o,
                             term::NoColorTheme(), channel);
  }
};

TEST(InstallOnboardKit, PassesTheRequestToTheService) {
  FakeService svc;
  Attempt run(false);
  // The channel argument is the resolved value. ChannelGiven is what also carries it into
  // LifecycleChannel, as the second half shows by leaving it unset.
  run.o.ChannelGiven = true;
  run.o.Global = true;
  ASSERT_FALSE(run.Install("beta"));
  ASSERT_EQ(svc.preflights.size(), 1u);
  const kitengine::RemoteKitCLIRequest& req = svc.preflights[0];
  EXPECT_EQ(req.KitID, "torvik");
  EXPECT_EQ(req.Target, "claude-code");
  EXPECT_EQ(req.RegistryURL, "");
  EXPECT_EQ(req.Channel, "beta");
  EXPECT_EQ(req.LifecycleChannel, "beta");
  EXPECT_EQ(req.CurrentVersion, "3.4.0");
  EXPECT_TRUE(req.Global);
  EXPECT_EQ(req.ProjectDir, "/p");
  ASSERT_EQ(svc.installs.size(), 1u);
  EXPECT_EQ(svc.installs[0].channel, "beta");
  EXPECT_EQ(svc.installs[0].dir, "/p");
  EXPECT_FALSE(svc.installs[0].force);
  EXPECT_EQ(svc.installs[0].version, "3.4.0");
  // Without --channel the lifecycle channel stays empty.
  FakeService again;
  Attempt plain(false);
  ASSERT_FALSE(plain.Install("beta"));
  EXPECT_EQ(again.preflights[0].LifecycleChannel, "");
}

TEST(InstallOnboardKit, SignsInAgainOnceOnAConsole) {
  // A failed preflight is run again after the sign-in.
  {
    FakeService svc;
    // One refusal, then success: preflight, sign-in, preflight, install gives two preflights and
    // one install.
    svc.preflight_errors = {Expired()};
    Attempt run(true);
    ASSERT_FALSE(run.Install());
    EXPECT_EQ(svc.logins, 1);
    EXPECT_EQ(svc.preflights.size(), 2u);
    EXPECT_EQ(svc.installs.size(), 1u);
    EXPECT_EQ(run.result.Login, "ran");
  }
  // A passed preflight is not; a second refusal ends the run with exit 1.
  {
    FakeService svc;
    // Both refusals come from the install: install, sign-in, install. The second one is not
    // answered with another sign-in, which keeps the run from looping.
    svc.install_errors = {Expired(), Expired()};
    Attempt run(true);
    Error e = run.Install();
    ASSERT_TRUE(e);
    EXPECT_EQ(errors::ExitCode(e), 1);
    EXPECT_EQ(svc.logins, 1);
    EXPECT_EQ(svc.preflights.size(), 1u);
    EXPECT_EQ(svc.installs.size(), 2u);
  }
  // The sign-in's own failure is returned as it is.
  {
    FakeService svc;
    svc.install_errors = {Expired()};
    // The hook is called and fails with code 3. That code must survive, and Login reads skipped
    // although the sign-in was started.
    svc.login_error = ExitErr(3, tui::ErrCancelled());
    Attempt run(true);
    Error e = run.Install();
    EXPECT_EQ(errors::ExitCode(e), 3);
    EXPECT_EQ(run.result.Login, "skipped");
  }
}

TEST(InstallOnboardKit, AsksOnceBeforeOverwritingAnOccupiedDestination) {
  {
    FakeService svc;
    svc.install_errors = {Occupied()};
    svc.agree = true;
    Attempt run(true);
    ASSERT_FALSE(run.Install());
    EXPECT_EQ(svc.questions, 1);
    ASSERT_EQ(svc.installs.size(), 2u);
    EXPECT_FALSE(svc.installs[0].force);
    EXPECT_TRUE(svc.installs[1].force);
    EXPECT_EQ(svc.preflights.size(), 1u);
    // The question itself is missing from this text because the hook replaces it; what remains is
    // the warning and the retry notice.
    EXPECT_EQ(run.out.str(),
              "[!] " + Occupied().Message() +
                  "\n[i] Retrying with --force on kit collision paths; unrelated custom files "
                  "stay\n");
  }
  {
    FakeService svc;
    // The forced second try is refused as well. Consent was already given, so there is no second
    // question and the refusal comes back with its own message.
    svc.install_errors = {Occupied(), Occupied()};
    svc.agree = true;
    Attempt run(true);
    Error e = run.Install();
    EXPECT_EQ(errors::ExitCode(e), 1);
    EXPECT_EQ(svc.questions, 1);
    EXPECT_EQ(e.Message(), Occupied().Message());
  }
  {
    FakeService svc;
    // agree stays false, and a no is treated like a cancel: exit 3, with the cancel message in
    // place of the occupied one.
    svc.install_errors = {Occupied()};
    Attempt run(true);
    Error e = run.Install();
    EXPECT_EQ(errors::ExitCode(e), 3);
    EXPECT_EQ(e.Message(), "tui: cancelled by user");
    EXPECT_EQ(svc.installs.size(), 1u);
  }
  {
    FakeService svc;
    svc.install_errors = {Occupied()};
    svc.confirm_error = ExitErr(1, "onboard: empty input");
    Attempt run(true);
    EXPECT_EQ(run.Install().Message(), "onboard: empty input");
  }
}

TEST(InstallOnboardKit, ScriptedRunsAndOtherFailuresNeverRetry) {
  // A refusal that only mentions the words is not an occupied destination.
  Error worded = Error::New(
      "init: kit folder \"/p/occupied\" is not empty; use --force to overwrite (session expired)");
  struct Case {
    std::string name;
    bool interactive;
    Error err;
  } cases[] = {
      {"scripted occupied", false, Occupied()},
      {"scripted sign-in", false, Expired()},
      {"interactive worded", true, worded},
  };
  for (const Case& c : cases) {
    FakeService svc;
    svc.install_errors = {c.err};
    // Consent is ready in every case, so a question asked by mistake would lead to a second
    // install and fail the counts below.
    svc.agree = true;
    Attempt run(c.interactive);
    Error e = run.Install();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(errors::ExitCode(e), 1) << c.name;
    EXPECT_EQ(e.Message(), c.err.Message()) << c.name;
    EXPECT_EQ(svc.installs.size(), 1u) << c.name;
    EXPECT_EQ(svc.logins + svc.questions, 0) << c.name;
  }
}

TEST(DefaultConfirmOccupiedForce, PlainAnswers) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {{"y\n", true}, {" YES \n", true}, {"\n", false}, {"n\n", false}, {"yep\n", false}};
  // Blanks around the answer and its case are ignored, yet the whole word has to match: yep is a
  // no, and so is a bare return.
  for (const Case& c : cases) {
    Attempt run(true);
    run.o.In->reader = std::make_shared<LineReader>(c.input);
    Result<bool> got = DefaultConfirmOccupiedForce(ctx::Context::Background(), Occupied(), run.o);
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
    EXPECT_EQ(run.out.str(), "Overwrite occupied runtime files? [y/N]: ");
  }
  Attempt ended(true);
  Result<bool> got = DefaultConfirmOccupiedForce(ctx::Context::Background(), Occupied(), ended.o);
  EXPECT_EQ(errors::ExitCode(got.error()), 1);
}

TEST(ResolveScope, TheHomeFolderIsRefusedUnlessGlobal) {
  zv::testing::TempDir t;
  std::filesystem::create_directories(t.Join("proj"));
  const std::string refusal =
      "onboard: " + t.path() +
      " is not a project. Next: cd into a project repo, then run zv onboard (or zv onboard "
      "--project-dir <repo>, or zv onboard --global)";

  Attempt scripted(false);
  scripted.o.UserHome = t.path();
  Error e = ResolveScope(scripted.o, t.path(), term::NoColorTheme());
  EXPECT_EQ(e.Message(), refusal);
  EXPECT_EQ(errors::ExitCode(e), 2);
  EXPECT_FALSE(errors::SuppressErrorBox(e));
  EXPECT_EQ(scripted.out.str(), "");
  EXPECT_FALSE(ResolveScope(scripted.o, t.Join("proj"), term::NoColorTheme()));

  Attempt console(true);
  console.o.UserHome = t.path();
  Error shown = ResolveScope(console.o, t.path(), term::NoColorTheme());
  EXPECT_EQ(shown.Message(), refusal);
  EXPECT_EQ(errors::ExitCode(shown), 2);
  // On a console the refusal has already been printed, so the error is marked to keep it from
  // being shown twice. Message and code match the scripted run.
  EXPECT_TRUE(errors::SuppressErrorBox(shown));
  EXPECT_EQ(console.out.str(), "[!] " + t.path() +
                                   " is not a project\n[i] cd into a project repo, then run zv "
                                   "onboard\n");

  Attempt global(false);
  global.o.UserHome = t.path();
  global.o.Global = true;
  EXPECT_FALSE(ResolveScope(global.o, t.path(), term::NoColorTheme()));
  EXPECT_FALSE(ResolveScope(global.o, "/", term::NoColorTheme()));
  // The filesystem root is refused too, though UserHome is another folder; Global lifted that just
  // above.
  EXPECT_TRUE(ResolveScope(scripted.o, "/", term::NoColorTheme()));
}

TEST(DefaultPickOnboardDestination, AsksOnlyWhatTheFlagsLeftOpen) {
  Attempt both(true);
  // The two flags say whether kit and target were given. With both true nothing is asked or
  // printed.
  Result<KitTarget> given = DefaultPickOnboardDestination(
      ctx::Context::Background(), "velcana", "codex", true, true, both.o, term::NoColorTheme());
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->kit, "velcana");
  EXPECT_EQ(given->target, "codex");
  EXPECT_EQ(both.out.str(), "");

  Attempt kit_only(true);
  kit_only.o.In->reader = std::make_shared<LineReader>(std::string("2\n"));
  Result<KitTarget> picked = DefaultPickOnboardDestination(
      ctx::Context::Background(), "torvik", "codex", false, true, kit_only.o,
      term::NoColorTheme());
  ASSERT_TRUE(picked.ok()) << picked.error().Message();
  EXPECT_EQ(picked->target, "codex");
  EXPECT_EQ(picked->kit, config::ProductKitIDs().at(1));
  EXPECT_NE(kit_only.out.str().find("[i] Kit to install\n"), std::string::npos);
  EXPECT_EQ(kit_only.out.str().find("Runtime target"), std::string::npos);
}

}  // namespace
}  // namespace zv::onboardcmd
