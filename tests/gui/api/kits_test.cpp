/*
 * Runs the kit loader and the API object above it against a kits tree written to a temp folder,
 * while the installed kits, the engine call and the session come from lambdas. The fixtures share
 * state with those lambdas through shared pointers or a captured this, so a test can change the
 * installs or the engine's answer between two calls. The loader keeps the install state it read
 * first, so a change shows up only after an invalidation, which a successful activation also
 * brings about. Activations are checked on both sides: what reached the engine stub, and what was
 * written to the activity log under the home folder.
 */
#include "gui/api/kits.h"

#include <gtest/gtest.h>

#include <atomic>

#include "insight/activitylog/activitylog.h"
#include "kits/kitengine/errors.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

using installtxn::GlobalKitInstall;

// A kits tree: core, a kit with four skill exports (two well formed), a
// kit whose kit.yaml does not parse.
struct KitsFixture {
  testing::TempDir dir;
  // Initialised from dir, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::string kits = dir.Join("kits");
  KitsFixture() {
    testing::WriteFile(kits + "/core/kit.yaml", "name: core\nversion: 1.0.0\ndescription: c\n");
    // The third export has a number for a name and the fourth has no path, so two of four count.
    // The trailing slash of skills/first/ must still lead to skills/first/SKILL.md, without a
    // doubled slash.
    testing::WriteFile(kits + "/alpha/kit.yaml",
                       "name: alpha\nversion: 2.0.0\ndescription: Alpha kit\n"
                       "exports:\n"
                       "  skills:\n"
                       "    - {name: first-skill, path: skills/first/}\n"
                       "    - {name: second, path: skills/second}\n"
                       "    - {name: 3, path: skills/three}\n"
                       "    - {name: nopath}\n");
    // The category and the keywords end up in one tag list, category first: build, a, b.
    testing::WriteFile(kits + "/alpha/skills/first/SKILL.md",
                       "---\nname: First\ndescription: Does one\ncategory: build\n"
                       "keywords: [a, b]\n---\nbody\n");
    // One file covers two edge cases: carriage returns that keep the front matter from being
    // recognised, and a body longer than the preview limit.
    testing::WriteFile(kits + "/alpha/skills/second/SKILL.md",
                       "---\r\nname: Ignored\r\n---\r\n" + std::string(40000, 'x'));
    // The flow list is never closed, which is invalid YAML. Listing skips this kit, while asking
    // for its skills reports the load error.
    testing::WriteFile(kits + "/broken/kit.yaml", "name: [unclosed\n");
  }
};

// The installs the loader sees, changeable between lists.
struct Installs {
  // Held by shared pointer because the lambdas made in Deps copy the pointer: they see later
  // assignments to *list, and they keep working after this object is gone.
  std::shared_ptr<std::vector<GlobalKitInstall>> list =
      std::make_shared<std::vector<GlobalKitInstall>>();
  // Counts the reads of the install list, which is how the tests tell a cached answer from a new
  // one.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // The list and the counter stay shared with the loader, but the preference is copied here and
  // fixed from then on.
  LoaderDeps Deps(std::string preference = "") const {
    LoaderDeps d;
    d.Installs = [l = list, c = calls] {
      ++*c;
      return *l;
    };
    d.PreferredChannel = [preference] { return preference; };
    return d;
  }
};

// The values are matched to the fields by position, so reordering the string fields of
// GlobalKitInstall would still compile and swap them here.
GlobalKitInstall Install(const std::string& kit, const std::string& version,
                         const std::string& location = "/nowhere") {
  return {kit, version, installtxn::GlobalInstallKind{}, "claude-code", location};
}

// Of the four installs, alpha matches an offered kit and zeta has no offer, so both are listed.
// core is dropped as internal and Bad_Id is left out as well.
TEST(LocalKitLoader, ListsCatalogMergedWithInstalls) {
  testing::ScopedHome home;
  KitsFixture fx;
  Installs installs;
  *installs.list = {Install("alpha", "1.0.0"), Install("zeta", "0.3.0"), Install("core", "1"),
                    Install("Bad_Id", "1")};
  // The loader takes either a folder or a source object. Here the folder is given and the source
  // is null.
  LocalKitLoader loader(fx.kits, nullptr, installs.Deps());
  Result<std::vector<KitDTO>> kits = loader.ListKits(ctx::Context::Background());
  ASSERT_TRUE(kits.ok()) << kits.error().Message();
  // "core" and the broken kit are left out; zeta is installed but not
  // offered and is listed under its id.
  ASSERT_EQ(kits->size(), 2u);
  // The size assertion above ends the test on a mismatch, so indexes 0 and 1 exist from here on.
  const KitDTO& alpha = (*kits)[0];
  EXPECT_EQ(alpha.ID, "alpha");
  EXPECT_EQ(alpha.Version, "2.0.0");
  EXPECT_EQ(alpha.Description, "Alpha kit");
  EXPECT_EQ(alpha.Tier, "");  // this kit model records no tiers
  EXPECT_EQ(alpha.SkillCount, 2);
  EXPECT_TRUE(alpha.Installed);
  EXPECT_EQ(alpha.InstalledVersion, "1.0.0");
  EXPECT_TRUE(alpha.UpdateAvailable);  // an older offer counts too: versions differ
  EXPECT_EQ(alpha.Channel, "stable");
  const KitDTO& zeta = (*kits)[1];
  EXPECT_EQ(zeta.ID, "zeta");
  EXPECT_EQ(zeta.Name, "zeta");
  EXPECT_TRUE(zeta.Installed);
  EXPECT_EQ(zeta.InstalledVersion, "0.3.0");
  EXPECT_FALSE(zeta.UpdateAvailable);  // nothing offered
  EXPECT_EQ(zeta.Version, "");
}

// The preference is trimmed and lower-cased before it is compared, so " BETA " gives beta. An
// unknown name falls back to stable just as an empty one does.
TEST(LocalKitLoader, ChannelFollowsPreferenceElseStable) {
  testing::ScopedHome home;
  KitsFixture fx;
  struct Case {
    std::string preference, want;
  } cases[] = {{"beta", "beta"}, {" BETA ", "beta"}, {"nightly", "stable"}, {"", "stable"}};
  for (const Case& c : cases) {
    Installs installs;
    LocalKitLoader loader(fx.kits, nullptr, installs.Deps(c.preference));
    auto kits = loader.ListKits(ctx::Context::Background());
    ASSERT_TRUE(kits.ok());
    ASSERT_FALSE(kits->empty());
    EXPECT_EQ(kits->front().Channel, c.want) << c.preference;
  }
}

// The call counter carries the proof: two listings cost one read of the installs, and only the
// listing after the invalidation costs a second.
TEST(LocalKitLoader, InstallsAreDetectedAgainOnlyAfterInvalidation) {
  testing::ScopedHome home;
  KitsFixture fx;
  Installs installs;
  LocalKitLoader loader(fx.kits, nullptr, installs.Deps());
  int hooked = 0;
  loader.SetInstallStateInvalidatedHook([&] { ++hooked; });
  auto first = loader.ListKits(ctx::Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->front().Installed);
  *installs.list = {Install("alpha", "2.0.0")};
  // The list already holds alpha at this point, but the loader answers from the state it took at
  // the first listing.
  EXPECT_FALSE(loader.ListKits(ctx::Context::Background())->front().Installed);
  EXPECT_EQ(installs.calls->load(), 1);
  // The hook runs before this call returns, so the counter can be checked straight away.
  loader.InvalidateListKitsInstallState();
  EXPECT_EQ(hooked, 1);
  auto after = loader.ListKits(ctx::Context::Background());
  EXPECT_TRUE(after->front().Installed);
  // Installed 2.0.0 equals the offered 2.0.0, so there is no update. Any difference between the
  // two would set the flag.
  EXPECT_FALSE(after->front().UpdateAvailable);
  EXPECT_EQ(installs.calls->load(), 2);
}

// A source whose listing fails the first time only.
class FlakySource final : public kitsource::Source {
 public:
  // Mutable because List is a const override and still has to count its calls.
  mutable int lists = 0;
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID&,
                      std::string_view) const override {
    return false;
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    // The post-increment lets only the first call see 0. A second call would succeed with an empty
    // list, so a loader that tried again would be noticed.
    if (lists++ == 0) return Error::New("disk gone");
    return std::vector<kitsource::KitID>{};
  }
  Result<std::string> Read(const ctx::Context&, const kitsource::KitID&,
                           std::string_view) const override {
    return Error::New("disk gone");
  }
};

// A failed catalog load is stored like a good one: three listings give the same error although the
// source was asked once. The installs are never read, because the catalog error ends the listing
// before that.
TEST(LocalKitLoader, FailedFirstCatalogLoadStaysFailed) {
  testing::ScopedHome home;
  auto source = std::make_shared<FlakySource>();
  Installs installs;
  LocalKitLoader loader("", source, installs.Deps());
  for (int i = 0; i < 3; ++i) {
    auto kits = loader.ListKits(ctx::Context::Background());
    ASSERT_FALSE(kits.ok());
    EXPECT_EQ(kits.error().Message(), "gui kits: list kits: disk gone");
    // Invalidation drops the install state only. If it dropped the catalog too, the next round
    // would reach the source again and succeed.
    loader.InvalidateListKitsInstallState();
  }
  EXPECT_EQ(source->lists, 1);
  EXPECT_EQ(installs.calls->load(), 0);
}

TEST(LocalKitLoader, ListSkillsPreviewsAndFrontMatter) {
  testing::ScopedHome home;
  KitsFixture fx;
  // The temporary Installs dies at the end of this statement. The loader's lambdas own the list
  // and the counter through their copied pointers.
  LocalKitLoader loader(fx.kits, nullptr, Installs().Deps());
  auto skills = loader.ListSkills(ctx::Context::Background(), "alpha");
  ASSERT_TRUE(skills.ok()) << skills.error().Message();
  ASSERT_EQ(skills->size(), 2u);
  const SkillDTO& first = (*skills)[0];
  // The ID comes from the export entry in kit.yaml, while the name and the summary come from the
  // front matter of SKILL.md.
  EXPECT_EQ(first.ID, "first-skill");
  EXPECT_EQ(first.Name, "First");
  EXPECT_EQ(first.Summary, "Does one");
  EXPECT_EQ(first.Path, "skills/first/SKILL.md");
  EXPECT_EQ(first.Tags, (std::vector<std::string>{"build", "a", "b"}));
  EXPECT_TRUE(first.Content.ends_with("body\n"));
  const SkillDTO& second = (*skills)[1];
  // "---" followed by a carriage return opens no front matter.
  EXPECT_EQ(second.Name, "second");
  EXPECT_EQ(second.Summary, "");
  EXPECT_TRUE(second.Tags.empty());
  // The body alone is 40000 bytes, so the preview is cut at 32768, which is 32 * 1024.
  EXPECT_EQ(second.Content.size(), 32768u);
  // A skill without tags must serialise as an empty list and not as null.
  EXPECT_EQ(json::Compact(*SkillToJSON(second).Get("tags")), "[]");
}

// The first two ids are refused before loading: core has a readable kit.yaml and is still turned
// down, and Bad has no folder but is reported as an invalid id. The other two fail while the kit
// is loaded. Only prefixes are compared, as the rest of a load error depends on its cause.
TEST(LocalKitLoader, ListSkillsErrors) {
  testing::ScopedHome home;
  KitsFixture fx;
  LocalKitLoader loader(fx.kits, nullptr, Installs().Deps());
  struct Case {
    std::string kit, prefix;
  } cases[] = {
      {"core", "gui kits: list skills for \"core\": internal composition kit is not installable"},
      {"Bad", "gui kits: list skills for \"Bad\": invalid kit id"},
      {"broken", "gui kits: load kit \"broken\": "},
      {"missing", "gui kits: load kit \"missing\": "},
  };
  for (const Case& c : cases) {
    auto r = loader.ListSkills(ctx::Context::Background(), c.kit);
    ASSERT_FALSE(r.ok()) << c.kit;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
  }
}

// The explicit argument beats the environment variable. Both paths come back as they were given,
// although the test creates neither folder.
TEST(ResolveLocalKitsDir, ExplicitThenEnvThenUpwardSearch) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  KitsFixture fx;
  env.Set("ZOLVANE_KITS_DIR", "/from/env");
  EXPECT_EQ(ResolveLocalKitsDir("/given"), "/given");
  EXPECT_EQ(ResolveLocalKitsDir(""), "/from/env");
  // Creates a/b/c beside the kits folder, so the search has to climb from c to the temp folder
  // before it finds kits.
  testing::WriteFile(fx.dir.Join("a/b/c/.keep"), "");
  EXPECT_EQ(FindKitsDirFrom(fx.dir.Join("a/b/c")), fx.kits);
  // Starting inside the tree must give the kits folder itself, not the kit or the skills folder
  // the search began in.
  EXPECT_EQ(FindKitsDirFrom(fx.kits + "/alpha/skills"), fx.kits);
  testing::TempDir empty;
  EXPECT_EQ(FindKitsDirFrom(empty.path()), "");
}

// ---- KitsAPI ----

// The kit-install records of the feed, as "ok/fail:kit:runtime:files".
std::vector<std::string> InstallRecords(const std::string& home) {
  auto events = activitylog::ReadSince(ctx::Context::Background(), home, "", 100);
  std::vector<std::string> out;
  // A log that can't be read gives the same empty list as a log without install records.
  if (!events.ok()) return out;
  for (const activitylog::Event& e : *events) {
    if (e.Operation != "kit.install") continue;
    // Five parts, with the scope before the file count, as in ok:alpha:codex:global:4. Any kind
    // other than write.completed shows as fail.
    out.push_back(std::string(e.Kind == "write.completed" ? "ok" : "fail") + ":" + e.Kit + ":" +
                  e.Runtime + ":" + e.Scope + ":" + std::to_string(e.FileCount));
  }
  return out;
}

// One stub outcome serves both the local and the remote install path. The lambdas capture this, so
// the fixture must stay in place and outlive each loader and API made from it.
struct ApiFixture {
  testing::ScopedHome home;
  KitsFixture fx;
  Installs installs;
  std::vector<std::string> ran;  // "kit@target" of each install that reached the engine
  std::shared_ptr<LocalKitLoader> loader;
  // Counts session loads, so a test can show that a request was refused before the session was
  // touched.
  int sessionReads = 0;
  std::string sessionRegistry = "https://reg.example";
  // Called with the target at each install. A test assigns a new function to make the engine fail
  // or report something else.
  std::function<Result<kitengine::InstallOutcome>(const std::string&)> outcome;

  ApiFixture() {
    LoaderDeps d = installs.Deps();
    // Stands where the engine would run. A request refused by an earlier check never gets here and
    // so leaves nothing in ran.
    d.Service.run_install = [this](const ctx::Context&,
                                   kitengine::InstallRequest req) -> Result<kitengine::InstallOutcome> {
      std::string target = req.targets.empty() ? "" : req.targets.front();
      ran.push_back(req.kitName + "@" + target);
      return outcome(target);
    };
    loader = std::make_shared<LocalKitLoader>(fx.kits, nullptr, d);
    // The default answer is a success that also adds alpha to the install list, as a real install
    // would. A listing that reads the installs again then shows the kit as installed.
    outcome = [this](const std::string& target) -> Result<kitengine::InstallOutcome> {
      kitengine::InstallOutcome o;
      o.Result.Kit = "alpha";
      o.Result.Target = target;
      o.Result.FilesWritten = 4;
      o.Result.Success = true;
      o.Result.ForceSnapshot = "snap-1";
      o.Warnings = {"w"};
      *installs.list = {Install("alpha", "2.0.0")};
      return o;
    };
  }
  // Each call builds a new API over the same loader, so the cached install state carries over from
  // one API object to the next.
  KitsAPI Api(std::string version = "1.2.3") {
    KitsDeps deps;
    deps.LoadSession = [this]() -> Result<auth::Session> {
      ++sessionReads;
      auth::Session s;
      s.Token = "t";
      s.RegistryURL = sessionRegistry;
      return s;
    };
    deps.InstallRemote = [this](const ctx::Context&, const std::string& kit,
                                const std::string& runtime, const RemoteKitActivationDTO&,
                                const std::string&, const kitengine::InstallModeOptions& mode)
        -> Result<kitengine::InstallOutcome> {
      // By the time the remote install is called, the loaded session must already have been passed
      // on in the mode options.
      EXPECT_TRUE(mode.RemoteAuthSession.has_value());
      // The codex default is this stub's own: an empty runtime is logged in ran as codex, while
      // the outcome still receives the empty string.
      ran.push_back(kit + "@" + (runtime.empty() ? "codex" : runtime));
      return outcome(runtime);
    };
    return KitsAPI(loader, version, home.zolvane_home(), deps);
  }
};

TEST(KitsAPI, ListDropsCoreAndActivationRefreshesInstalls) {
  ApiFixture f;
  KitsAPI api = f.Api();
  // This listing fills the install cache. Without it, the listing at the end could not show that
  // the activation dropped the cached state.
  auto before = api.ListKits();
  ASSERT_TRUE(before.ok());
  for (const KitDTO& k : *before) EXPECT_NE(k.ID, "core");
  EXPECT_FALSE(before->front().Installed);
  RemoteKitActivationDTO req;
  req.KitID = "alpha";
  // A blank runtime counts as not set, so the target decides and the engine is asked for codex.
  req.Runtime = "  ";
  req.Target = "codex";
  req.Global = true;
  auto r = api.ActivateLocalKit(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(f.ran, std::vector<std::string>{"alpha@codex"});
  EXPECT_EQ(r->SnapshotID, "snap-1");
  // Pins the key names and their order for the window. Fields the stub left unset are still
  // present, as empty strings.
  EXPECT_EQ(json::Compact(InitResultToJSON(*r)),
            R"({"kit":"alpha","target":"codex","mode":"","installMode":"","scope":"",)"
            R"("outDir":"","filesWritten":4,"warnings":["w"],"success":true,"snapshotId":"snap-1"})");
  auto after = api.ListKits();
  EXPECT_TRUE(after->front().Installed);
  EXPECT_EQ(InstallRecords(f.home.zolvane_home()),
            std::vector<std::string>{"ok:alpha:codex:global:4"});
}

// Goes through two refusals by checks ahead of the engine, then one failure inside it. Only the
// last leaves an entry in ran and a record in the log.
TEST(KitsAPI, LocalActivationRecordsOnlyWhatReachedTheEngine) {
  ApiFixture f;
  KitsAPI api = f.Api();
  RemoteKitActivationDTO plugin_for_codex;
  plugin_for_codex.KitID = "alpha";
  plugin_for_codex.Target = "codex";
  plugin_for_codex.PluginMode = true;
  plugin_for_codex.Global = true;
  auto refused = api.ActivateLocalKit(plugin_for_codex);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("plugin mode requires the claude-code target"),
            std::string::npos)
      << refused.error().Message();
  RemoteKitActivationDTO core;
  core.KitID = "core";
  auto bad = api.ActivateLocalKit(core);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("init: internal composition kit"));
  EXPECT_TRUE(f.ran.empty());
  EXPECT_TRUE(InstallRecords(f.home.zolvane_home()).empty());

  // From here on the request is valid, so the engine stub is reached and its error has to be
  // recorded.
  f.outcome = [](const std::string&) -> Result<kitengine::InstallOutcome> {
    return Error::New("disk full");
  };
  RemoteKitActivationDTO ok_req;
  ok_req.KitID = "alpha";
  ok_req.Global = true;
  auto failed = api.ActivateLocalKit(ok_req);
  ASSERT_FALSE(failed.ok());
  // The message quotes the target as requested, which is empty, although the engine was given
  // claude-code.
  EXPECT_EQ(failed.error().Message(), "gui kits: activate kit \"alpha\" for \"\": disk full");
  // No runtime and no target: Claude Code.
  EXPECT_EQ(f.ran, std::vector<std::string>{"alpha@claude-code"});
  // The record also keeps the empty runtime of the request instead of the default, and counts no
  // files.
  EXPECT_EQ(InstallRecords(f.home.zolvane_home()), std::vector<std::string>{"fail:alpha::global:0"});
}

// An engine can also fail without an error, by returning a result with Success false. The caller
// then gets an ok result, the log gets a failure, and the cached install state is kept.
TEST(KitsAPI, ReportedFailureIsRecordedAndKeepsInstallState) {
  ApiFixture f;
  KitsAPI api = f.Api();
  ASSERT_TRUE(api.ListKits().ok());
  f.outcome = [&f](const std::string&) -> Result<kitengine::InstallOutcome> {
    kitengine::InstallOutcome o;
    o.Result.Success = false;
    // Two files are reported here, yet the record of a failed install carries 0.
    o.Result.FilesWritten = 2;
    *f.installs.list = {Install("alpha", "2.0.0")};
    return o;
  };
  RemoteKitActivationDTO req;
  req.KitID = "alpha";
  req.Global = true;
  auto r = api.ActivateLocalKit(req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Success);
  // The stub has put alpha in the install list, so seeing it as not installed shows that the cache
  // was not dropped.
  EXPECT_FALSE(api.ListKits()->front().Installed);
  EXPECT_EQ(InstallRecords(f.home.zolvane_home()), std::vector<std::string>{"fail:alpha::global:0"});
}

// The checks run in order: program version, then session, then a match between the session's
// registry and the requested one. Only a request that passes all three is installed and recorded.
TEST(KitsAPI, RemoteActivationGates) {
  ApiFixture f;
  RemoteKitActivationDTO req;
  req.KitID = "alpha";
  req.RegistryURL = "https://reg.example";
  // No program version: refused before the session is read.
  KitsAPI unversioned = f.Api("  ");
  auto r = unversioned.ActivateRemoteKit(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "remote install: current zv version is required");
  EXPECT_EQ(f.sessionReads, 0);

  KitsAPI api = f.Api();
  f.sessionRegistry = "https://other.example";
  r = api.ActivateRemoteKit(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "registry mismatch: session was created for https://other.example but current "
            "registry is https://reg.example; sign in again with the current registry or switch "
            "ZOLVANE_REGISTRY_URL");
  // Covers both refusals so far: neither reached the install stub nor left a record.
  EXPECT_TRUE(f.ran.empty());
  EXPECT_TRUE(InstallRecords(f.home.zolvane_home()).empty());

  // LoadSession reads this field at each call, so the API object made above sees the new value.
  f.sessionRegistry = "https://reg.example";
  r = api.ActivateRemoteKit(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(f.ran, std::vector<std::string>{"alpha@codex"});
  // Global was not set, so the scope is project. The runtime part is empty because the request
  // named none.
  EXPECT_EQ(InstallRecords(f.home.zolvane_home()),
            std::vector<std::string>{"ok:alpha::project:4"});
}

TEST(KitsAPI, EmptyHomeRecordsNothing) {
  ApiFixture f;
  KitsDeps deps;
  // Local activation goes through run_install in the loader's deps, so empty API deps are enough.
  // The empty third argument is the home folder.
  KitsAPI api(f.loader, "1.0.0", "", deps);
  RemoteKitActivationDTO req;
  req.KitID = "alpha";
  req.Global = true;
  ASSERT_TRUE(api.ActivateLocalKit(req).ok());
  // Looks in the fixture's home to show that an empty home does not fall back to it.
  EXPECT_TRUE(InstallRecords(f.home.zolvane_home()).empty());
}

TEST(KitsAPI, BoundMethodsDecodeRequests) {
  ApiFixture f;
  auto obj = BindKitsAPI(std::make_shared<KitsAPI>(f.Api()));
  // The wrong type of skills is caught while the request is decoded, before any activation starts.
  auto r = obj->Methods.at("ActivateLocalKit")(
      json::Array{json::Value(json::Object{{"kitId", "alpha"}, {"skills", "notalist"}})});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "kits: skills must be a list of strings");
  // Arguments are passed by position. The internal kit is refused here as well, not only in
  // ListSkills.
  auto graph = obj->Methods.at("ListSkillGraph")(json::Array{"core", "", json::Array{}, false});
  ASSERT_FALSE(graph.ok());
  EXPECT_NE(graph.error().Message().find("internal composition kit"), std::string::npos);
  auto list = obj->Methods.at("ListKits")({});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->as_array().front().GetString("channel"), "stable");
}

}  // namespace
}  // namespace zv::api
