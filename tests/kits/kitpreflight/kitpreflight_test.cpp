#include "kits/kitpreflight/kitpreflight.h"

#include <gtest/gtest.h>

#include "base/errors/error.h"

namespace zv::kitpreflight {
namespace {

using Args = std::vector<std::string>;

LifecycleRequest Torvik() {
  LifecycleRequest r;
  r.kitName = "torvik";
  r.targets = {"claude-code", "codex"};
  r.global = true;
  r.remote = true;
  r.yes = true;
  r.channel = "stable";  // resolved from a receipt, not asked for
  r.currentVersion = "1.0.0";
  r.processArgs = {"/usr/local/bin/zv", "kit", "init", "torvik"};
  return r;
}

TEST(ContinuationArgs, RepeatsTheGivenFlags) {
  struct Case {
    const char* name;
    std::function<void(LifecycleRequest&)> edit;
    Args want;
  };
  const std::string zv = "/usr/local/bin/zv";
  const Case cases[] = {
      {"resolved channel is not repeated",
       [](LifecycleRequest&) {},
       {zv, "kit", "init", "torvik", "--target", "claude-code,codex", "--global", "--yes"}},
      {"an explicit beta is",
       [](LifecycleRequest& r) { r.lifecycleChannel = "beta"; },
       {zv, "kit", "init", "torvik", "--target", "claude-code,codex", "--global", "--channel",
        "beta", "--yes"}},
      {"credentials are stripped from the registry address",
       [](LifecycleRequest& r) {
         r.registryURL = "https://alice:s3cret@registry.example/";
         r.version = "2.0.0";
       },
       {zv, "kit", "init", "torvik", "--target", "claude-code,codex", "--global", "--registry-url",
        "https://registry.example/", "--version", "2.0.0", "--yes"}},
      {"local install with kits dir, build and out",
       [](LifecycleRequest& r) {
         r.remote = false;
         r.global = false;
         r.yes = false;
         r.kitsDir = "./kits";
         r.registryURL = "https://ignored.example";
         r.buildOnly = true;
         r.outDir = "dist";
         r.switchToPlugin = true;
         r.processArgs = {" "};
       },
       {"zv", "kit", "init", "torvik", "--target", "claude-code,codex", "--switch-to-plugin",
        "--build-only", "--out", "dist", "--local", "--kits-dir", "./kits"}},
      {"neutral packages replace the kits dir",
       [](LifecycleRequest& r) {
         r.remote = false;
         r.kitsDir = "./kits";
         r.neutralPackages = {"a.tgz", "b.tgz"};
         r.targets = {};
         r.force = true;
         r.noBackup = true;
       },
       {zv, "kit", "init", "torvik", "--global", "--local", "--neutral-package", "a.tgz",
        "--neutral-package", "b.tgz", "--yes", "--force", "--no-backup"}},
      {"remote install never writes the kits dir",
       [](LifecycleRequest& r) { r.kitsDir = "k"; },
       {zv, "kit", "init", "torvik", "--target", "claude-code,codex", "--global", "--yes"}},
      {"fresh with its risk token wins over force",
       [](LifecycleRequest& r) {
         r.fresh = true;
         r.force = true;
         r.acceptedRiskToken = "tok";
       },
       {zv, "kit", "init", "torvik", "--target", "claude-code,codex", "--global", "--yes",
        "--fresh", "--accept-risks", "tok"}},
      {"refresh drops force, keeps rebuild-ownership",
       [](LifecycleRequest& r) {
         r.refresh = true;
         r.force = true;
         r.rebuildOwnership = true;
       },
       {zv, "kit", "refresh", "torvik", "--target", "claude-code,codex", "--global", "--yes",
        "--rebuild-ownership"}},
      {"rebuild-ownership belongs to refresh only",
       [](LifecycleRequest& r) { r.rebuildOwnership = true; },
       {zv, "kit", "init", "torvik", "--target", "claude-code,codex", "--global", "--yes"}},
  };
  for (const auto& c : cases) {
    LifecycleRequest r = Torvik();
    c.edit(r);
    EXPECT_EQ(LifecycleContinuationArgs(r), c.want) << c.name;
  }
}

struct Recorder {
  int registry_calls = 0;
  remote_registry::MaterializeParams params;
  std::vector<LifecycleCLIRequest> handed;
  bool hook_ran_before_update = false;
  bool hook_ran = false;
};

PreflightServices Services(Recorder* rec, Result<std::string> required = std::string("1.5.0"),
                           Error update = {}) {
  PreflightServices s;
  s.required_cli_version = [rec, required](const ctx::Context&, const auth::Session*,
                                           const remote_registry::MaterializeParams& p) {
    ++rec->registry_calls;
    rec->params = p;
    return required;
  };
  s.ensure_lifecycle_cli = [rec, update](const ctx::Context&, const LifecycleCLIRequest& r) {
    rec->hook_ran_before_update = rec->hook_ran;
    rec->handed.push_back(r);
    return update;
  };
  return s;
}

TEST(LifecyclePreflight, OnlyAConfirmedRunHandsOver) {
  LifecycleRequest r = Torvik();
  EXPECT_TRUE(WantsLifecycleCLIPreflight(r));
  r.yes = false;
  EXPECT_FALSE(WantsLifecycleCLIPreflight(r));
  r.yes = true;
  r.skipLifecyclePreflight = true;
  EXPECT_FALSE(WantsLifecycleCLIPreflight(r));
  r.skipLifecyclePreflight = false;
  r.planOnly = true;
  EXPECT_FALSE(WantsLifecycleCLIPreflight(r));
}

TEST(LifecyclePreflight, RemoteAsksTheRegistryThenHandsOver) {
  Recorder rec;
  LifecycleRequest r = Torvik();
  r.lifecycleChannel = "beta";
  r.channel = "beta";
  r.registryURL = "https://u:p@r.example";
  Error err = RunLifecycleCLIPreflight(
      ctx::Context::Background(), [&] { rec.hook_ran = true; }, r, Services(&rec));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec.registry_calls, 1);
  EXPECT_EQ(rec.params.KitName, "torvik");
  EXPECT_EQ(rec.params.Channel, "beta");
  EXPECT_EQ(rec.params.CurrentVersion, "1.0.0");
  ASSERT_EQ(rec.handed.size(), 1u);
  EXPECT_TRUE(rec.hook_ran_before_update);
  const LifecycleCLIRequest& h = rec.handed[0];
  EXPECT_EQ(h.currentVersion, "1.0.0");
  EXPECT_EQ(h.requiredVersion, "1.5.0");
  EXPECT_TRUE(h.remote);
  EXPECT_EQ(h.channel, "beta");
  EXPECT_EQ(h.continuationArgs, LifecycleContinuationArgs(r));
  for (const auto& a : h.continuationArgs) EXPECT_EQ(a.find("u:p@"), std::string::npos) << a;
}

// The default services reach whatever the slot holds when the gate runs:
// empty, the install goes on; filled after the services were made, the
// slot's gate is asked and its refusal stops the install.
TEST(LifecyclePreflight, DefaultServicesHandOverThroughTheSlot) {
  struct RestoreSlot {
    EnsureLifecycleCLIFunc saved = SelfUpdateSlot();
    ~RestoreSlot() { SelfUpdateSlot() = saved; }
  } restore;
  const auto required = [](const ctx::Context&, const auth::Session*,
                           const remote_registry::MaterializeParams&) {
    return Result<std::string>(std::string("1.5.0"));
  };
  SelfUpdateSlot() = nullptr;
  PreflightServices svc = DefaultPreflightServices();
  svc.required_cli_version = required;
  EXPECT_FALSE(RunLifecycleCLIPreflight(ctx::Context::Background(), nullptr, Torvik(), svc));

  std::vector<LifecycleCLIRequest> handed;
  SelfUpdateSlot() = [&handed](const ctx::Context&, const LifecycleCLIRequest& r) {
    handed.push_back(r);
    return Error::New("update refused");
  };
  Error err = RunLifecycleCLIPreflight(ctx::Context::Background(), nullptr, Torvik(), svc);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("update refused"), std::string::npos) << err.Message();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].requiredVersion, "1.5.0");
  EXPECT_EQ(handed[0].currentVersion, "1.0.0");
}

TEST(LifecyclePreflight, LocalRunHandsOverWithoutAskingAndKeepsGivenArgs) {
  Recorder rec;
  LifecycleRequest r = Torvik();
  r.remote = false;
  r.lifecycleArgs = {"zv", "kit", "init", "torvik", "--local", "--yes", "--quiet"};
  ASSERT_FALSE(RunLifecycleCLIPreflight(ctx::Context::Background(), nullptr, r, Services(&rec)));
  EXPECT_EQ(rec.registry_calls, 0);
  ASSERT_EQ(rec.handed.size(), 1u);
  EXPECT_EQ(rec.handed[0].requiredVersion, "");
  EXPECT_FALSE(rec.handed[0].remote);
  EXPECT_EQ(rec.handed[0].channel, "");
  EXPECT_EQ(rec.handed[0].continuationArgs, r.lifecycleArgs);
}

// A command line handed in whole keeps every word the user typed, except
// the credentials of a registry address in either flag form.
TEST(LifecyclePreflight, GivenArgsLoseRegistryCredentialsOnly) {
  Recorder rec;
  LifecycleRequest r = Torvik();
  r.lifecycleArgs = {"zv",        "kit",
                     "init",      "torvik",
                     "--registry-url", "https://alice:s3cret@r.example/v1",
                     "--registry-url=https://bob:pw@r2.example", "--yes",
                     "--note",    "https://carol:x@elsewhere.example",
                     "--registry-url=https://plain.example", "--registry-url"};
  ASSERT_FALSE(RunLifecycleCLIPreflight(ctx::Context::Background(), nullptr, r, Services(&rec)));
  ASSERT_EQ(rec.handed.size(), 1u);
  const Args want = {"zv",        "kit",
                     "init",      "torvik",
                     "--registry-url", "https://r.example/v1",
                     "--registry-url=https://r2.example", "--yes",
                     "--note",    "https://carol:x@elsewhere.example",
                     "--registry-url=https://plain.example", "--registry-url"};
  EXPECT_EQ(rec.handed[0].continuationArgs, want);
}

TEST(LifecyclePreflight, FailuresOfRegistryAndUpdater) {
  Recorder rec;
  Error err = RunLifecycleCLIPreflight(
      ctx::Context::Background(), [&] { rec.hook_ran = true; }, Torvik(),
      Services(&rec, Error::New("network down")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "init: lifecycle preflight: network down");
  EXPECT_FALSE(rec.hook_ran);
  EXPECT_TRUE(rec.handed.empty());

  const Error refused = Error::Sentinel("update refused");
  Recorder rec2;
  err = RunLifecycleCLIPreflight(
      ctx::Context::Background(), [&] { rec2.hook_ran = true; }, Torvik(),
      Services(&rec2, std::string("9.0.0"), refused));
  EXPECT_TRUE(errors::Is(err, refused));
  EXPECT_TRUE(rec2.hook_ran);
}

LegacyFinding Finding(std::string family, std::vector<LegacyArtifact> artifacts) {
  return {"claude-code", "project", std::move(family), std::move(artifacts)};
}

TEST(LegacyGuard, WhichFindingsMarkALegacyProject) {
  struct Case {
    const char* name;
    std::vector<LegacyFinding> findings;
    bool want;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"legacy plugin",
       {Finding("torvik", {{"plugin", "/p/.claude/plugins/quillmere-torvik"}})},
       true},
      {"velcana plugin", {Finding("velcana", {{"plugin", "/x/quillmere-velcana"}})}, true},
      {"other plugin", {Finding("torvik", {{"plugin", "/x/quillmere-other"}})}, false},
      {"only zv- skills",
       {Finding("torvik",
                {{"native-skill", "/p/skills/ZV-review"}, {"native-skill", "/p/skills/zv-plan"}})},
       false},
      {"one unprefixed skill",
       {Finding("velcana", {{"native-skill", "/p/zv-a"}, {"native-skill", "/p/review"}})},
       true},
      {"other family", {Finding("other", {{"native-skill", "/p/review"}})}, false},
      {"global scope",
       {{"claude-code", "global", "torvik", {{"native-skill", "/h/review"}}}},
       false},
      {"other runtime", {{"codex", "project", "torvik", {{"native-skill", "/h/review"}}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectHasQuillmereFinding(c.findings), c.want) << c.name;
}

TEST(LegacyGuard, RefusesOnlyProjectClaudeInstalls) {
  int calls = 0;
  std::string seen_project;
  LegacyDiscovery legacy = [&](const ctx::Context&,
                               const std::string& project) -> Result<std::vector<LegacyFinding>> {
    ++calls;
    seen_project = project;
    return std::vector<LegacyFinding>{Finding("torvik", {{"native-skill", "/p/review"}})};
  };
  LifecycleRequest r = Torvik();
  r.global = false;
  r.baseDir = "/work/proj/";
  Error err = RejectQuillmereProjectInstall(ctx::Context::Background(), r, legacy);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrQuillmereProject()));
  EXPECT_EQ(err.Message(), "Quillmere project detected; run zv migrate --from=qm --yes");
  EXPECT_EQ(seen_project, "/work/proj");

  const std::function<void(LifecycleRequest&)> passing[] = {
      [](LifecycleRequest& q) { q.global = true; },
      [](LifecycleRequest& q) { q.buildOnly = true; },
      [](LifecycleRequest& q) { q.targets = {"codex"}; },
      [](LifecycleRequest& q) { q.installLifecycleIntent = "migration-owned"; },
  };
  calls = 0;
  for (const auto& edit : passing) {
    LifecycleRequest q = r;
    edit(q);
    EXPECT_FALSE(RejectQuillmereProjectInstall(ctx::Context::Background(), q, legacy));
  }
  EXPECT_EQ(calls, 0);

  LegacyDiscovery broken = [](const ctx::Context&,
                              const std::string&) -> Result<std::vector<LegacyFinding>> {
    return Error::New("unreadable");
  };
  err = RejectQuillmereProjectInstall(ctx::Context::Background(), r, broken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "init: detect Quillmere project: unreadable");
}

TEST(LegacyGuard, IntentFollowsTheRun) {
  LifecycleRequest r;
  EXPECT_EQ(InstallLifecycleIntent(r), "normal");
  r.refresh = true;
  EXPECT_EQ(InstallLifecycleIntent(r), "refresh");
  r.buildOnly = true;
  EXPECT_EQ(InstallLifecycleIntent(r), "build-only");
  r.installLifecycleIntent = "migration-owned";
  EXPECT_EQ(InstallLifecycleIntent(r), "migration-owned");
}

}  // namespace
}  // namespace zv::kitpreflight
