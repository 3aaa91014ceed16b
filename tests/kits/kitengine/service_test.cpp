#include "kits/kitengine/service.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "kits/kitengine/errors.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// Stands in for the install run: keeps the request it was given and answers
// with a prepared report or error.
struct FakeRun {
  int calls = 0;
  std::optional<InstallRequest> got;
  Result<InstallOutcome> answer = InstallOutcome{};
  std::function<void(const InstallRequest&)> during;

  ServiceDeps Deps() {
    ServiceDeps d;
    d.run_install = [this](const ctx::Context&, InstallRequest p) -> Result<InstallOutcome> {
      ++calls;
      if (during) during(p);
      got = std::move(p);
      return answer;
    };
    return d;
  }
};

const ctx::Context& Ctx() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

auth::Session SessionFor(const std::string& token) {
  auth::Session s;
  s.Token = token;
  s.RegistryURL = "https://registry.example";
  return s;
}

// The fields no entry point may set: the run must not ask the lifecycle
// question itself, nor take a channel from anywhere but the caller.
void ExpectUntouchedDefaults(const InstallRequest& p) {
  EXPECT_FALSE(p.yes);
  EXPECT_TRUE(p.channelSource.empty());
  EXPECT_TRUE(p.lifecycleChannel.empty());
  EXPECT_TRUE(p.lifecycleArgs.empty());
  EXPECT_FALSE(p.fresh);
  EXPECT_FALSE(p.noBackup);
  EXPECT_FALSE(p.refresh);
  EXPECT_FALSE(p.zipSkills);
  EXPECT_TRUE(p.neutralPackages.empty());
  EXPECT_FALSE(p.progress);
}

TEST(InstallService, LocalSelectionAlwaysInstallsGloballyIntoClaudeCode) {
  FakeRun run;
  SkillSelectionOptions sel;
  sel.Include = {"review"};
  sel.Exclude = {"plan"};
  auto vm = InstallKitWithSelection(Ctx(), "torvik", "/kits", true, sel, run.Deps());
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  ASSERT_EQ(run.calls, 1);
  const InstallRequest& p = *run.got;
  EXPECT_EQ(p.kitName, "torvik");
  EXPECT_EQ(p.kitsDir, "/kits");
  EXPECT_EQ(p.targets, Args{"claude-code"});
  EXPECT_TRUE(p.global);
  EXPECT_TRUE(p.baseDir.empty());  // the working directory plays no part
  EXPECT_TRUE(p.force);
  EXPECT_TRUE(p.userForce);
  EXPECT_EQ(p.skillSelection.Include, Args{"review"});
  EXPECT_EQ(p.skillSelection.Exclude, Args{"plan"});
  EXPECT_FALSE(p.remote);
  EXPECT_FALSE(p.buildOnly);
  EXPECT_FALSE(p.capabilityOptions.PluginDelivery.SwitchToPlugin);
  EXPECT_TRUE(p.channel.empty());
  ExpectUntouchedDefaults(p);

  ASSERT_TRUE(InstallKitWithSelection(Ctx(), "torvik", "/kits", false, {}, run.Deps()).ok());
  EXPECT_FALSE(run.got->force);
  EXPECT_FALSE(run.got->userForce);
}

TEST(InstallService, LocalTargetChecksAndFields) {
  struct Case {
    const char* name;
    std::string target;
    bool global;
    std::string project;
    bool plugin;
    std::string refusal;  // empty: the run is called
    std::string want_target;
    std::string want_base;
  };
  const Case cases[] = {
      {"empty target is claude-code, as a plugin", "", true, "", true, "", "claude-code", ""},
      {"plugin mode with codex", "codex", true, "", true,
       "install kit: plugin mode requires the claude-code target", "", ""},
      {"blank project dir of a project install", "codex", false, " \t ", false,
       "install kit: projectDir is required for project install", "", ""},
      {"global accepts a blank project dir", "codex", true, "  ", false, "", "codex", ""},
      {"project dir is trimmed", "pi", false, "  /work/app \n", false, "", "pi", "/work/app"},
  };
  for (const Case& c : cases) {
    FakeRun run;
    InstallModeOptions mode;
    mode.PluginMode = c.plugin;
    mode.TransitionApproved = true;
    mode.LifecycleIntent = "migration-owned";
    mode.RemoteAuthSession = SessionFor("tok");
    auto vm = InstallKitForTargetWithOptions(Ctx(), "torvik", "/kits", c.target, c.global,
                                             c.project, true, {}, mode, run.Deps());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(vm.ok()) << c.name;
      EXPECT_EQ(vm.error().Message(), c.refusal) << c.name;
      EXPECT_TRUE(errors::Is(vm.error(), kitengine::ErrInstallNotAttempted())) << c.name;
      EXPECT_EQ(run.calls, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(vm.ok()) << c.name << ": " << vm.error().Message();
    const InstallRequest& p = *run.got;
    EXPECT_EQ(p.targets, Args{c.want_target}) << c.name;
    EXPECT_EQ(p.baseDir, c.want_base) << c.name;
    EXPECT_EQ(p.global, c.global) << c.name;
    EXPECT_EQ(p.capabilityOptions.PluginDelivery.SwitchToPlugin, c.plugin) << c.name;
    EXPECT_TRUE(p.modeTransitionApproved) << c.name;
    EXPECT_EQ(p.installLifecycleIntent, "migration-owned") << c.name;
    EXPECT_FALSE(p.session.has_value()) << c.name;  // a local install needs no sign-in
    EXPECT_FALSE(p.remote) << c.name;
    EXPECT_TRUE(p.force && p.userForce) << c.name;
    EXPECT_TRUE(p.channel.empty()) << c.name;
    ExpectUntouchedDefaults(p);
  }
}

TEST(InstallService, RemoteChecksAndFields) {
  struct Case {
    const char* name;
    std::string target;
    std::string channel;
    bool global;
    std::string project;
    std::string current;
    bool plugin;
    std::string refusal;
    std::string want_target;
    std::string want_channel;
  };
  const Case cases[] = {
      {"defaults: codex on stable", "", "", true, "", " 1.4.0 ", false, "", "codex", "stable"},
      {"channel used as given", "claude-code", "Beta", true, "", "1.4.0", true, "", "claude-code",
       "Beta"},
      {"plugin mode with codex", "", "", true, "", "1.4.0", true,
       "remote install: plugin mode requires the claude-code target", "", ""},
      {"blank project dir", "codex", "", false, " ", "1.4.0", false,
       "remote install: projectDir is required for project install", "", ""},
      {"project install", "codex", "", false, " /p ", "1.4.0", false, "", "codex", "stable"},
      {"blank current version", "codex", "", true, "", " \t", false,
       "remote install: current zv version is required", "", ""},
  };
  for (const Case& c : cases) {
    FakeRun run;
    InstallModeOptions mode;
    mode.PluginMode = c.plugin;
    mode.TransitionApproved = true;
    mode.LifecycleIntent = "migration-owned";
    mode.RemoteAuthSession = SessionFor("desk-token");
    SkillSelectionOptions sel;
    sel.Include = {"review"};
    auto vm = InstallRemoteKitWithOptions(Ctx(), "torvik", c.target, "https://r.example", c.global,
                                          c.channel, "2.0.0", c.project, false, c.current, sel,
                                          mode, run.Deps());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(vm.ok()) << c.name;
      EXPECT_EQ(vm.error().Message(), c.refusal) << c.name;
      EXPECT_TRUE(errors::Is(vm.error(), kitengine::ErrInstallNotAttempted())) << c.name;
      EXPECT_EQ(run.calls, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(vm.ok()) << c.name << ": " << vm.error().Message();
    const InstallRequest& p = *run.got;
    EXPECT_TRUE(p.remote) << c.name;
    EXPECT_EQ(p.kitName, "torvik") << c.name;
    EXPECT_EQ(p.targets, Args{c.want_target}) << c.name;
    EXPECT_EQ(p.channel, c.want_channel) << c.name;
    EXPECT_EQ(p.registryURL, "https://r.example") << c.name;
    EXPECT_EQ(p.version, "2.0.0") << c.name;
    EXPECT_EQ(p.currentVersion, "1.4.0") << c.name;
    EXPECT_EQ(p.baseDir, c.global ? "" : "/p") << c.name;
    EXPECT_EQ(p.capabilityOptions.PluginDelivery.SwitchToPlugin, c.plugin) << c.name;
    EXPECT_TRUE(p.modeTransitionApproved) << c.name;
    EXPECT_EQ(p.installLifecycleIntent, "migration-owned") << c.name;
    ASSERT_TRUE(p.session.has_value()) << c.name;
    EXPECT_EQ(p.session->Token, "desk-token") << c.name;
    EXPECT_EQ(p.skillSelection.Include, Args{"review"}) << c.name;
    EXPECT_TRUE(p.kitsDir.empty()) << c.name;
    ExpectUntouchedDefaults(p);
  }
}

// The shorter remote entries are the full one with empty mode options and
// selection: no plugin, no session (the stored sign-in), no intent.
TEST(InstallService, ShorterRemoteEntriesLeaveModeAndSelectionEmpty) {
  FakeRun run;
  SkillSelectionOptions sel;
  sel.Exclude = {"plan"};
  ASSERT_TRUE(InstallRemoteKitWithSelection(Ctx(), "torvik", "", "", true, "", "", "", true,
                                            "1.0.0", sel, run.Deps())
                  .ok());
  EXPECT_EQ(run.got->skillSelection.Exclude, Args{"plan"});
  EXPECT_FALSE(run.got->session.has_value());
  EXPECT_FALSE(run.got->capabilityOptions.PluginDelivery.SwitchToPlugin);
  EXPECT_FALSE(run.got->modeTransitionApproved);
  EXPECT_TRUE(run.got->installLifecycleIntent.empty());
  EXPECT_TRUE(run.got->registryURL.empty());  // the default registry

  ASSERT_TRUE(InstallRemoteKit(Ctx(), "torvik", "", "", false, "", "", "/p", true, "1.0.0",
                               run.Deps())
                  .ok());
  EXPECT_TRUE(run.got->skillSelection.Include.empty());
  EXPECT_TRUE(run.got->skillSelection.Exclude.empty());
  EXPECT_EQ(run.got->targets, Args{"codex"});
  EXPECT_EQ(run.got->channel, "stable");
  EXPECT_FALSE(run.got->session.has_value());

  auto refused =
      InstallRemoteKit(Ctx(), "torvik", "", "", false, "", "", "", false, "1.0.0", run.Deps());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), kitengine::ErrInstallNotAttempted()));
}

// Warnings the run raises before its report exists have no terminal to go
// to: they lead the report's own warnings. Failures come back unchanged.
TEST(InstallService, EarlyWarningsAreCapturedAndFailuresPassThrough) {
  FakeRun run;
  InstallOutcome vm;
  vm.Result.Kit = "torvik";
  vm.Warnings = {"report warning"};
  vm.Notices = {"a notice"};
  run.answer = vm;
  run.during = [](const InstallRequest& p) {
    ASSERT_TRUE(p.warn);
    p.warn("lock is busy; waiting");
  };
  auto got = InstallKitWithSelection(Ctx(), "torvik", "/kits", false, {}, run.Deps());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().Result.Kit, "torvik");
  EXPECT_EQ(got.value().Warnings, (Args{"lock is busy; waiting", "report warning"}));
  EXPECT_EQ(got.value().Notices, Args{"a notice"});

  const Error busy = Error::Sentinel("kit lifecycle lock is held by another operation");
  run.answer = kitengine::CommandError(4, busy);
  auto failed = InstallRemoteKit(Ctx(), "torvik", "", "", true, "", "", "", false, "1.0.0",
                                 run.Deps());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(errors::Is(failed.error(), busy));
  EXPECT_EQ(failed.error().Message(), busy.Message());
}

// Without a replacement the entry points reach the real install run.
TEST(InstallService, DefaultRunIsTheInstallRun) {
  ScopedHome home;
  auto vm = InstallKitWithSelection(Ctx(), "torvik", home.home() + "/no-kits", false, {});
  ASSERT_FALSE(vm.ok());
  EXPECT_NE(vm.error().Message().find("is not a directory"), std::string::npos)
      << vm.error().Message();
  EXPECT_TRUE(errors::Is(vm.error(), kitengine::ErrInstallNotAttempted()));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(InstallService, DevelopmentPreflightBuildsIntoATemporaryDirectoryItRemoves) {
  TempDir tmp;
  ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  for (bool fail : {false, true}) {
    FakeRun run;
    std::string seen;
    run.during = [&](const InstallRequest& p) {
      seen = p.outDir;
      ASSERT_TRUE(fs::is_directory(p.outDir));
      zv::testing::WriteFile(p.outDir + "/codex/agents/a.toml", "x");
    };
    const Error boom = Error::Sentinel("boom");
    if (fail) run.answer = boom;
    Error err = PreflightDevelopmentKitForTarget(Ctx(), "torvik", "/kits", "codex", run.Deps());
    if (fail) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "preflight development kit: boom");
      EXPECT_TRUE(errors::Is(err, boom));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    ASSERT_EQ(run.calls, 1);
    const InstallRequest& p = *run.got;
    EXPECT_EQ(fs::path(seen).parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(fs::path(seen).filename().string().starts_with("zv-kit-preflight-")) << seen;
    EXPECT_EQ(p.kitName, "torvik");
    EXPECT_EQ(p.kitsDir, "/kits");
    EXPECT_TRUE(p.buildOnly);
    EXPECT_EQ(p.targets, Args{"codex"});
    EXPECT_FALSE(p.global);
    EXPECT_FALSE(p.remote);
    ExpectUntouchedDefaults(p);
    EXPECT_TRUE(Entries(tmp.path()).empty()) << "left behind: " << Entries(tmp.path())[0];
  }
}

TEST(InstallService, DevelopmentPreflightFailures) {
  ScopedHome home;
  TempDir tmp;
  ScopedEnv env;
  // No temporary directory to create the output in: the run is not called.
  env.Set("TMPDIR", tmp.path() + "/missing");
  FakeRun run;
  Error err = PreflightDevelopmentKitForTarget(Ctx(), "torvik", "/kits", "codex", run.Deps());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("preflight development kit: create temporary output: "))
      << err.Message();
  EXPECT_EQ(run.calls, 0);

  // The real run's refusal comes back wrapped, and nothing is left behind.
  env.Set("TMPDIR", tmp.path());
  err = PreflightDevelopmentKitForTarget(Ctx(), "torvik", home.home() + "/no-kits", "codex");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("preflight development kit: init: ")) << err.Message();
  EXPECT_TRUE(Entries(tmp.path()).empty());
}

struct PreflightRecorder {
  int registry_calls = 0;
  remote_registry::MaterializeParams params;
  std::string session_token = "<none>";
  std::vector<kitpreflight::LifecycleCLIRequest> handed;
  Error update;

  ServiceDeps Deps(std::function<std::vector<std::string>()> process_args = nullptr) {
    ServiceDeps d;
    d.preflight.required_cli_version = [this](const ctx::Context&, const auth::Session* s,
                                              const remote_registry::MaterializeParams& p)
        -> Result<std::string> {
      ++registry_calls;
      params = p;
      session_token = s == nullptr ? "<none>" : s->Token;
      return std::string("1.6.0");
    };
    d.preflight.ensure_lifecycle_cli = [this](const ctx::Context&,
                                              const kitpreflight::LifecycleCLIRequest& r) {
      handed.push_back(r);
      return update;
    };
    d.process_args = std::move(process_args);
    d.run_install = [](const ctx::Context&, InstallRequest) -> Result<InstallOutcome> {
      ADD_FAILURE() << "EnsureRemoteKitCLI must not install";
      return InstallOutcome{};
    };
    return d;
  }
};

TEST(EnsureRemoteKitCLI, AsksForTheReleaseARemoteInstallWouldResolve) {
  PreflightRecorder rec;
  RemoteKitCLIRequest req;
  req.KitID = "torvik";
  req.RegistryURL = "https://r.example";
  req.CurrentVersion = " 1.2.0 ";
  req.LifecycleChannel = "beta";
  req.ProjectDir = " /p ";
  req.ContinuationArgs = {"zv", "onboard", "--registry-url", "https://ann:pw@r.example", "--yes"};
  req.Session = SessionFor("onboard-token");
  ASSERT_FALSE(EnsureRemoteKitCLI(Ctx(), req, rec.Deps()));

  ASSERT_EQ(rec.registry_calls, 1);
  EXPECT_EQ(rec.params.KitName, "torvik");
  EXPECT_EQ(rec.params.Targets, Args{"codex"});
  EXPECT_EQ(rec.params.Channel, "stable");
  EXPECT_EQ(rec.params.RegistryURL, "https://r.example");
  EXPECT_EQ(rec.params.CurrentVersion, "1.2.0");
  EXPECT_EQ(rec.session_token, "onboard-token");
  ASSERT_EQ(rec.handed.size(), 1u);
  const auto& h = rec.handed[0];
  EXPECT_EQ(h.currentVersion, "1.2.0");
  EXPECT_EQ(h.requiredVersion, "1.6.0");
  EXPECT_TRUE(h.remote);
  EXPECT_EQ(h.channel, "beta");
  // Every word the caller gave, without the registry credentials.
  EXPECT_EQ(h.continuationArgs,
            (Args{"zv", "onboard", "--registry-url", "https://r.example", "--yes"}));

  // A given target and channel are used; no session means the stored one.
  req.Target = "claude-code";
  req.Channel = "beta";
  req.Session.reset();
  ASSERT_FALSE(EnsureRemoteKitCLI(Ctx(), req, rec.Deps()));
  EXPECT_EQ(rec.params.Targets, Args{"claude-code"});
  EXPECT_EQ(rec.params.Channel, "beta");
  EXPECT_EQ(rec.session_token, "<none>");
}

TEST(EnsureRemoteKitCLI, WithoutContinuationArgsRepeatsTheProcessCommand) {
  RemoteKitCLIRequest req;
  req.KitID = "torvik";
  req.CurrentVersion = "1.2.0";

  PreflightRecorder rec;
  const Args own = {"/opt/zv/zv", "dashboard", "--registry-url=https://u:p@r.example", "--port",
                    "7000"};
  ASSERT_FALSE(EnsureRemoteKitCLI(Ctx(), req, rec.Deps([&] { return own; })));
  ASSERT_EQ(rec.handed.size(), 1u);
  EXPECT_EQ(rec.handed[0].continuationArgs,
            (Args{"/opt/zv/zv", "dashboard", "--registry-url=https://r.example", "--port",
                  "7000"}));

  // By default the process's own vector: here the test program itself.
  PreflightRecorder rec2;
  ASSERT_FALSE(EnsureRemoteKitCLI(Ctx(), req, rec2.Deps()));
  ASSERT_EQ(rec2.handed.size(), 1u);
  ASSERT_FALSE(rec2.handed[0].continuationArgs.empty());
  EXPECT_EQ(rec2.handed[0].continuationArgs[0], std::string(program_invocation_name));
}

TEST(EnsureRemoteKitCLI, RefusalsAndPreflightFailures) {
  RemoteKitCLIRequest req;
  req.KitID = "torvik";
  req.CurrentVersion = "  ";
  PreflightRecorder rec;
  Error err = EnsureRemoteKitCLI(Ctx(), req, rec.Deps());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remote install: current zv version is required");
  EXPECT_EQ(rec.registry_calls, 0);
  EXPECT_TRUE(rec.handed.empty());

  const Error refused = Error::Sentinel("self-update refused: signature mismatch");
  PreflightRecorder rec2;
  rec2.update = refused;
  req.CurrentVersion = "1.0.0";
  err = EnsureRemoteKitCLI(Ctx(), req, rec2.Deps());
  EXPECT_TRUE(errors::Is(err, refused));
  EXPECT_EQ(err.Message(), refused.Message());

  PreflightRecorder rec3;
  ServiceDeps failing = rec3.Deps();
  failing.preflight.required_cli_version = [](const ctx::Context&, const auth::Session*,
                                              const remote_registry::MaterializeParams&)
      -> Result<std::string> { return Error::New("not_authenticated: run 'zv login'"); };
  err = EnsureRemoteKitCLI(Ctx(), req, failing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "init: lifecycle preflight: not_authenticated: run 'zv login'");
  EXPECT_TRUE(rec3.handed.empty());
}

}  // namespace
}  // namespace zv::kitengine
