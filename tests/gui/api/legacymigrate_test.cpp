/*
 * Walks the legacy-kit calls of MigrateAPI along their chain: DiscoverLegacyKits hands out a
 * discovery token, PlanLegacyKitTransition trades it for a plan token and plan id, and
 * StartLegacyKitMigrateStream spends that pair to run an engine. The fixture swaps discovery,
 * planning and execution for lambdas that read its own members, so a test sets `plan`, `engine` or
 * `now` first and calls the API afterwards. A run works on another thread and its events land in a
 * Recorder, which tests read after api.Join(). A separate test uses the default dependencies
 * instead, and the last one checks the JSON documents without any API object.
 */
#include "gui/api/legacymigrate.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "gui/api/migrate.h"
#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// Sixteen lowercase hex digits, the form ^[a-f0-9]{16}$ that a stream id must have.
const std::string kID = "0123456789abcdef";

// Events are added on the thread of a run and read on the test's thread, so both sides take `mu`.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> events;
  // The returned function keeps a pointer to this recorder, so the recorder has to outlive the API
  // that emits through it. Both users declare it before the API for that order of destruction.
  EmitFunc Emit() {
    return [this](const ctx::Context&, const std::string& name, const json::Value& v) {
      std::lock_guard l(mu);
      events.emplace_back(name, v);
    };
  }
  // The stream id is part of the event name, so filtering on the full name separates this stream's
  // statuses from its data and from other streams. The result is a copy in order of arrival.
  std::vector<std::string> Statuses(const std::string& id) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [name, v] : events)
      if (name == "migrate-legacy-status:" + id) out.push_back(v.as_string());
    return out;
  }
  // Values come back as compact text, so a comparison covers the order of the members as well as
  // their contents.
  std::vector<std::string> Data(const std::string& id) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [name, v] : events)
      if (name == "migrate-legacy:" + id) out.push_back(json::Compact(v));
    return out;
  }
};

migrate::LegacyOperation Op(std::string kind, std::string runtime = "codex",
                            std::string scope = "global") {
  migrate::LegacyOperation op;
  op.Op = std::move(kind);
  // Built before runtime and scope are moved from below. The defaults give "codex:global:torvik".
  op.FindingID = runtime + ":" + scope + ":torvik";
  op.Runtime = std::move(runtime);
  op.Scope = std::move(scope);
  op.Family = "torvik";
  // Only an install names a kit to put in place; for other kinds TargetKit stays empty and so
  // drops out of the documents.
  if (op.Op == migrate::kLegacyOpInstall) op.TargetKit = "torvik";
  return op;
}

migrate::LegacyPlan PlanOf(std::vector<migrate::LegacyOperation> ops) {
  migrate::LegacyPlan p;
  p.PlanID = "plan-1";
  p.ArchiveRoot = "/archive/root";
  p.Operations = std::move(ops);
  // Counted from p.Operations because `ops` has been moved from by now. One archive and one
  // install give archive 1, installZolvane 1 and zero elsewhere.
  p.Summary = migrate::SummarizeLegacyOperations(p.Operations);
  return p;
}

// Member order matters here. `home`, `rec` and `now` come before `api`, whose initializers and
// callbacks use them. `plan`, `engine` and `deps` come after it and are destroyed first, so a test
// that starts a run has to join it before it ends.
struct LegacyFixture : ::testing::Test {
  testing::ScopedHome home;
  Recorder rec;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The clock lambda reads `now` at each call, which lets a test age its tokens by moving that
  // member instead of waiting.
  MigrateAPI api{ctx::Context::Background(), home.zolvane_home(), home.home() + "/.claude", "/kits",
                 rec.Emit(), "1.2.3", [this] { return now; }};
  std::mutex mu;
  std::vector<migrate::LegacyDiscoverOptions> seen;
  // The default plan holds no install, so it needs no remote activation and passes the install
  // limit.
  migrate::LegacyPlan plan = PlanOf({Op("archive"), Op("preserve")});
  std::function<Error(const ctx::Context&, migrate::LegacyZolvaneInstaller*,
                      const migrate::LegacyProgressSink&, const migrate::LegacyPlan&,
                      const migrate::LegacyExecuteRequest&)>
      engine;
  LegacyMigrateDeps deps;

  void SetUp() override {
    deps.Discover = [this](const ctx::Context&, const migrate::LegacyDiscoverOptions& o)
        -> Result<migrate::LegacyDiscovery> {
      std::lock_guard l(mu);
      // Keeps the options as the API built them, so a test can see which parts of the page's
      // request got through.
      seen.push_back(o);
      return migrate::LegacyDiscovery{};
    };
    deps.Plan = [this](const ctx::Context&, const migrate::LegacyDiscovery&, const std::string&,
                       const std::string& stamp) -> Result<migrate::LegacyPlan> {
      // The API passes no stamp of its own to the planner.
      EXPECT_EQ(stamp, "");
      // Returns the member as it is at the time of the call, so a test must assign `plan` before
      // it asks for a plan token.
      return plan;
    };
    // Used when the request names a selected kit. It ignores that choice and returns the same
    // plan, so whatever differs in the result was added by the API.
    deps.PlanSelected = [this](const ctx::Context&, const migrate::LegacyDiscovery&,
                               const std::string&, const std::string&,
                               const std::string&) -> Result<migrate::LegacyPlan> { return plan; };
    // The global flag wins over any project path. Only a project lookup can fail, and it does so
    // on an empty directory; "/proj" gives "/proj/.agents/skills".
    deps.CodexSkillsRoot = [](bool global, const std::string& project) -> Result<std::string> {
      if (global) return std::string("/global/skills");
      if (project.empty()) return Error::New("codex native skills: project directory is empty");
      return project + "/.agents/skills";
    };
    deps.PreferredChannel = [](const std::string&) { return std::string("beta"); };
    // Plays a signed-in account, whose registry address should turn up in the remote install
    // requests.
    deps.Installer.LoadSession = []() -> Result<auth::Session> {
      auth::Session s;
      s.RegistryURL = "https://registry.example";
      return s;
    };
    deps.Execute = [this](const ctx::Context& c, const std::string&,
                          migrate::LegacyZolvaneInstaller* installer,
                          const migrate::LegacyProgressSink& sink, const migrate::LegacyPlan& p,
                          const migrate::LegacyExecuteRequest& r) {
      // An empty Error converts to false and means success, which is also why successful starts
      // below are checked with ASSERT_FALSE.
      return engine ? engine(c, installer, sink, p, r) : Error();
    };
    // `deps` stays a member so that a test can replace one hook and pass the set in again.
    api.SetLegacyDeps(deps);
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure the
  // token is empty and the caller's next step fails in turn.
  std::string Discover() {
    auto d = api.DiscoverLegacyKits("");
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? d->GetString("discoveryToken") : "";
  }
  // Makes a fresh discovery on each call, since a discovery token works once. `extra` is raw JSON
  // put after the token, so it must begin with a comma, as in ,"selectedKit":"torvik".
  json::Value Plan(const std::string& extra = "") {
    auto p = api.PlanLegacyKitTransition(R"({"discoveryToken":")" + Discover() + "\"" + extra +
                                         "}");
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : json::Value();
  }
  // Pairs the plan token with its own plan id, unless a test passes another id to provoke a
  // mismatch.
  static std::string Start(const json::Value& p, const std::string& plan_id = "") {
    return json::Compact(json::Object{
        {"planToken", p.GetString("planToken")},
        {"planId", plan_id.empty() ? p.GetString("planId") : plan_id}});
  }
};

// The page may choose the project and the scopes, but the home directories and skills roots come
// from the API's own side.
TEST_F(LegacyFixture, DiscoveryFixesTheHomesAndTheSkillsRoots) {
  const std::string plain = R"({"projectDir":"/proj","includeGlobal":true,"includeProject":true})";
  // The same choices as `plain` plus home paths and a skills root, which must have no effect.
  const std::string forged =
      R"({"projectDir":"/proj","includeGlobal":true,"includeProject":true,"homeDir":"/evil",)"
      R"("claudeHome":"/evil/.claude","zolvaneHome":"/evil/.zolvane",)"
      R"("codexSkillsRoots":[{"scope":"global","root":"/evil/skills"}]})";
  // The order fixes the indexes used below: seen[0] is plain, seen[1] forged, seen[2] has the
  // global flag off and seen[3] is the empty string, which is accepted as a request without
  // options.
  for (const std::string& opts : {plain, forged, std::string(R"({"includeGlobal":false})"),
                                  std::string()}) {
    auto d = api.DiscoverLegacyKits(opts);
    ASSERT_TRUE(d.ok()) << opts << ": " << d.error().Message();
    EXPECT_EQ(d->GetString("discoveryToken").size(), 43u);
  }
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& o : seen) {
    // Stays empty even for the forged request, whose "/evil" is dropped rather than passed on.
    EXPECT_EQ(o.HomeDir, "");
    EXPECT_EQ(o.ClaudeHome, home.home() + "/.claude");
    EXPECT_EQ(o.ZolvaneHome, home.zolvane_home());
  }
  // Flattens the list to "scope=root;" pairs, so one comparison covers scope, path, number and
  // order.
  auto roots = [](const migrate::LegacyDiscoverOptions& o) {
    std::string out;
    for (const auto& r : o.CodexSkillsRoots) out += r.Scope + "=" + r.Root + ";";
    return out;
  };
  // Global comes first, then the project root derived from projectDir.
  EXPECT_EQ(roots(seen[0]), "global=/global/skills;project=/proj/.agents/skills;");
  EXPECT_EQ(roots(seen[1]), roots(seen[0]));
  // Unlike the homes, the project directory is taken from the request.
  EXPECT_EQ(seen[1].ProjectDir, "/proj");
  // With neither flag set, the global root is still scanned.
  EXPECT_EQ(roots(seen[2]), "global=/global/skills;");
  EXPECT_EQ(roots(seen[3]), "global=/global/skills;");
}

// Each failing step puts its own prefix before the cause, so a message tells which step refused.
TEST_F(LegacyFixture, DiscoveryRefusals) {
  // The project scope without a projectDir fails while the roots are resolved, so the error is the
  // resolver's text under the API's prefix.
  EXPECT_EQ(api.DiscoverLegacyKits(R"({"includeProject":true})").error().Message(),
            "migrate: resolve Codex skills root: codex native skills: project directory is empty");
  // Only the prefix is compared, because the rest is the JSON decoder's own wording. rfind(text,
  // 0) returns 0 exactly when the message starts with it.
  EXPECT_EQ(api.DiscoverLegacyKits("{").error().Message().rfind(
                "migrate: decode legacy discover opts: ", 0),
            0u);
  // A string isn't converted to a boolean; the refusal names the member.
  EXPECT_EQ(api.DiscoverLegacyKits(R"({"includeGlobal":"yes"})").error().Message(),
            "migrate: decode legacy discover opts: includeGlobal must be true or false");
  deps.Discover = [](const ctx::Context&, const migrate::LegacyDiscoverOptions&)
      -> Result<migrate::LegacyDiscovery> { return Error::New("walk limit"); };
  api.SetLegacyDeps(deps);
  EXPECT_EQ(api.DiscoverLegacyKits("").error().Message(),
            "migrate: discover legacy kits: walk limit");
  api.SetClaudeHomeError(Error::New("no home"));
  // Discover would still fail with "walk limit" here, so this message shows that the Claude home
  // is checked before any discovery.
  EXPECT_EQ(api.DiscoverLegacyKits("").error().Message(), "migrate: resolve Claude home: no home");
}

// A token is spent by its first use, whether or not that step succeeds, so the page has to go back
// to discovery after a refusal.
TEST_F(LegacyFixture, EachTokenIsGoodForOneStep) {
  const std::string token = Discover();
  const std::string req = R"({"discoveryToken":")" + token + "\"}";
  auto first = api.PlanLegacyKitTransition(req);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->GetString("planId"), "plan-1");
  EXPECT_EQ(first->GetString("planToken").size(), 43u);
  const std::string invalid =
      "migrate: resolve reviewed legacy discovery: migrate: legacy review state is invalid or "
      "expired";
  // The same request as the one that just succeeded. A spent token and an expired one get the same
  // text.
  EXPECT_EQ(api.PlanLegacyKitTransition(req).error().Message(), invalid);

  // A wrong plan id spends the plan token.
  EXPECT_EQ(api.StartLegacyKitMigrateStream(kID, Start(*first, "other")).Message(),
            "migrate: resolve reviewed legacy plan: migrate: legacy review plan identity mismatch");
  EXPECT_EQ(api.StartLegacyKitMigrateStream(kID, Start(*first)).Message(),
            "migrate: resolve reviewed legacy plan: migrate: legacy review state is invalid or "
            "expired");
  // A discovery token is no plan token, and a token older than ten minutes
  // is gone.
  const std::string disc = Discover();
  // The discovery token is fresh and unspent and the plan id is the right one, so the refusal
  // comes from using the token in the wrong step.
  EXPECT_EQ(api.StartLegacyKitMigrateStream(
                   kID, json::Compact(json::Object{{"planToken", disc}, {"planId", "plan-1"}}))
                .Message()
                .rfind("migrate: resolve reviewed legacy plan: ", 0),
            0u);
  const std::string late = Discover();
  // The token is issued before the clock moves; at eleven minutes it is one past the limit.
  now += std::chrono::minutes(11);
  EXPECT_EQ(api.PlanLegacyKitTransition(R"({"discoveryToken":")" + late + "\"}").error().Message(),
            invalid);
  // Valid JSON, but an array where an object is required, so it fails in decoding before any token
  // is looked up.
  EXPECT_EQ(api.PlanLegacyKitTransition("[]").error().Message().rfind(
                "migrate: decode legacy plan request: ", 0),
            0u);
  // Nothing of those refusals started a stream.
  EXPECT_TRUE(rec.Statuses(kID).empty());
}

// Nine installs are one more than the limit. The plan is refused as a whole and not cut down to
// eight.
TEST_F(LegacyFixture, AFullPlanTakesAtMostEightReplacementInstalls) {
  std::vector<migrate::LegacyOperation> ops;
  for (int i = 0; i < 9; ++i) ops.push_back(Op("install-zv-kit", "codex", "project"));
  // Separate roots, /p0 to /p8, keep the nine operations distinct.
  for (int i = 0; i < 9; ++i) ops[i].Root = "/p" + std::to_string(i);
  plan = PlanOf(ops);
  const std::string token = Discover();
  const std::string req = R"({"discoveryToken":")" + token + "\"}";
  EXPECT_EQ(api.PlanLegacyKitTransition(req).error().Message(),
            "migrate: plan legacy kit transition: legacy transition: full migration exceeds the "
            "remote activation limit");
  // The refused plan has spent its discovery token: the same request now fails at the token and no
  // longer at the limit.
  EXPECT_EQ(api.PlanLegacyKitTransition(req).error().Message(),
            "migrate: resolve reviewed legacy discovery: migrate: legacy review state is invalid "
            "or expired");
}

// In a full migration the page sends no activations, so registry, channel and version have to come
// from the API's own sources.
TEST_F(LegacyFixture, AFullPlanCarriesTheAccountsRegistryAndTheHomesChannel) {
  plan = PlanOf({Op("archive"), Op("install-zv-kit", "codex", "global")});
  std::vector<kitengine::AtomicKitInstallRequest> remote;
  Error batch_err;
  engine = [&](const ctx::Context&, migrate::LegacyZolvaneInstaller* installer,
               const migrate::LegacyProgressSink&, const migrate::LegacyPlan& p,
               const migrate::LegacyExecuteRequest&) {
    // The engine sees only the base interface, while RemoteRequests belongs to the API's
    // installer. If the cast fails, the error leaves `remote` empty and the size check after the
    // join catches it.
    auto* api_installer = dynamic_cast<LegacyAPIInstaller*>(installer);
    if (api_installer == nullptr) return Error::New("not the desktop installer");
    auto reqs = api_installer->RemoteRequests(migrate::LegacyInstallRequests({}, p));
    if (!reqs.ok()) return reqs.error();
    // Written on the run's thread and read by the test only after Join, so it needs no lock.
    remote = *reqs;
    return Error();
  };
  const json::Value p = Plan();
  // Every count is present, including the zeros.
  EXPECT_EQ(json::Compact(*p.Get("summary")),
            R"({"archive":1,"neutralize":0,"quarantine":0,"installZolvane":1,"preserve":0,)"
            R"("conflict":0,"skip":0})");
  ASSERT_FALSE(api.StartLegacyKitMigrateStream(kID, Start(p)));
  api.Join();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].Kit, "torvik");
  // The registry comes from the session, the channel from PreferredChannel and the current version
  // from the API's constructor.
  EXPECT_EQ(remote[0].RegistryURL, "https://registry.example");
  EXPECT_EQ(remote[0].Channel, "beta");
  EXPECT_EQ(remote[0].CurrentVersion, "1.2.3");

  // Without replacement installs the plan is stored without intents: the
  // installer then has nothing reviewed to install remotely.
  plan = PlanOf({Op("archive")});
  Error no_intents;
  engine = [&](const ctx::Context&, migrate::LegacyZolvaneInstaller* installer,
               const migrate::LegacyProgressSink&, const migrate::LegacyPlan&,
               const migrate::LegacyExecuteRequest&) {
    auto* b = dynamic_cast<migrate::LegacyZolvaneBatchInstaller*>(installer);
    // The outcome is kept in `no_intents` instead of being returned, so the run itself ends
    // without an error.
    no_intents = b->PreflightZolvanes(ctx::Context::Background(), {});
    return Error();
  };
  ASSERT_FALSE(api.StartLegacyKitMigrateStream(kID, Start(Plan())));
  api.Join();
  EXPECT_EQ(no_intents.Message(),
            "legacy migrate: multiple full-migration installs require an atomic product "
            "coordinator");
}

// With a selected kit the installs come from the request's activations, and the plan handed to the
// page is the planner's plan with those added.
TEST_F(LegacyFixture, ASelectedKitPlanBindsThePagesActivations) {
  plan = PlanOf({Op("archive")});
  const std::string acts =
      R"(,"selectedKit":"torvik","activations":[{"kitId":"torvik","target":"codex","global":true,)"
      R"("registryUrl":"https://registry.example","force":true}])";
  const json::Value p = Plan(acts);
  // The planner's plan holds a single archive, so this 1 comes from the activation in the request.
  EXPECT_EQ(p.Get("summary")->Get("installZolvane")->number_text(), "1");
  EXPECT_NE(p.GetString("planId"), "plan-1");  // rebound to the intents
  std::vector<kitengine::AtomicKitInstallRequest> remote;
  engine = [&](const ctx::Context&, migrate::LegacyZolvaneInstaller* installer,
               const migrate::LegacyProgressSink&, const migrate::LegacyPlan& pl,
               const migrate::LegacyExecuteRequest&) {
    auto reqs = dynamic_cast<LegacyAPIInstaller*>(installer)->RemoteRequests(
        migrate::LegacyInstallRequests({}, pl));
    if (!reqs.ok()) return reqs.error();
    remote = *reqs;
    return Error();
  };
  ASSERT_FALSE(api.StartLegacyKitMigrateStream(kID, Start(p)));
  api.Join();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_TRUE(remote[0].Global);
  // `global`, `force` and `target` pass from the activation through the stored plan into the
  // remote request.
  EXPECT_TRUE(remote[0].Force);
  EXPECT_EQ(remote[0].Target, "codex");
  // The page never set transitionApproved: the reviewed transition is the approval.
  EXPECT_TRUE(remote[0].Mode.TransitionApproved);
  // Neither the activation nor the start request asked for plugin mode, so it stays off.
  EXPECT_FALSE(remote[0].Mode.PluginMode);
  EXPECT_EQ(remote[0].Mode.LifecycleIntent, "migration-owned");

  // The target is a single space and the runtime is empty. Blanks count as nothing, so no runtime
  // can be told from either member.
  const std::string blank =
      R"(,"selectedKit":"torvik","activations":[{"kitId":"torvik","target":" ","runtime":""}])";
  // Needs a new discovery, because the token behind `p` was spent by its plan.
  auto refused =
      api.PlanLegacyKitTransition(R"({"discoveryToken":")" + Discover() + "\"" + blank + "}");
  EXPECT_EQ(refused.error().Message(),
            "migrate: plan legacy kit transition: migrate: selected activation runtime is "
            "required");
}

// When the engine returns an error without having sent a terminal event, the API writes one
// itself, so the page still learns how the run ended.
TEST_F(LegacyFixture, AnEngineFailingBeforeItsFirstOperationGivesAFailedTerminal) {
  engine = [](const ctx::Context&, migrate::LegacyZolvaneInstaller*,
              const migrate::LegacyProgressSink&, const migrate::LegacyPlan&,
              const migrate::LegacyExecuteRequest&) { return Error::New("lock held"); };
  ASSERT_FALSE(api.StartLegacyKitMigrateStream(kID, Start(Plan())));
  api.Join();
  // The middle status repeats the terminal's status; "closed" comes last even after a failure.
  EXPECT_EQ(rec.Statuses(kID), (std::vector<std::string>{"open", "failed", "closed"}));
  // The summary counts work done, not work planned: all zeros, although the plan holds one archive
  // and one preserve. The archive root still comes from the plan and the error text from the
  // engine.
  EXPECT_EQ(rec.Data(kID),
            (std::vector<std::string>{
                R"({"planId":"plan-1","status":"failed","error":"lock held","durationMs":0,)"
                R"("summary":{"archive":0,"neutralize":0,"quarantine":0,"installZolvane":0,)"
                R"("preserve":0,"conflict":0,"skip":0},"archiveRoot":"/archive/root"})"}));
  auto feed = activitylog::ReadSince(ctx::Context::Background(), home.zolvane_home(), "", 10);
  ASSERT_TRUE(feed.ok());
  ASSERT_EQ(feed->size(), 1u);
  EXPECT_EQ((*feed)[0].Operation, "kit.migrate");
  // A failed run is recorded in the activity log too, with no files changed.
  EXPECT_EQ((*feed)[0].Kind, "write.failed");
  EXPECT_EQ((*feed)[0].FileCount, 0);
}

// Also checks that the start request's switches reach the engine, since `got` keeps what it
// received.
TEST_F(LegacyFixture, ACompletedRunStreamsAndCountsTheChangedFiles) {
  migrate::LegacyExecuteRequest got;
  engine = [&](const ctx::Context&, migrate::LegacyZolvaneInstaller*,
               const migrate::LegacyProgressSink& sink, const migrate::LegacyPlan& p,
               const migrate::LegacyExecuteRequest& r) {
    got = r;
    migrate::LegacyProgress step;
    step.PlanID = p.PlanID;
    step.OpIndex = 0;
    // Matches the default plan's two operations, though only the first is reported.
    step.TotalOps = 2;
    step.Op = p.Operations[0];
    step.Status = "completed";
    sink(step);
    migrate::LegacyProgress end;
    migrate::LegacyTerminalEvent t;
    t.PlanID = p.PlanID;
    t.Status = "completed";
    t.RecoveryState = "finalized";
    t.DurationMs = 42;
    // Seven different numbers in the order archive, neutralize, quarantine, install, preserve,
    // conflict, skip, so two swapped members would show in the document.
    t.Summary = {1, 2, 3, 4, 5, 6, 7, {}};
    t.ArchiveRoot = p.ArchiveRoot;
    // An event with Terminal set is sent as the terminal document; without it the event goes out
    // as progress.
    end.Terminal = t;
    sink(end);
    return Error();
  };
  const json::Value p = Plan();
  // forceInstall is left out on purpose: it must reach the engine as false while the other three
  // switches arrive as true.
  ASSERT_FALSE(api.StartLegacyKitMigrateStream(
      kID, json::Compact(json::Object{{"planToken", p.GetString("planToken")},
                                      {"planId", "plan-1"},
                                      {"dryRun", true},
                                      {"forceUnlock", true},
                                      {"pluginMode", true}})));
  api.Join();
  EXPECT_EQ(got.PlanID, "plan-1");
  EXPECT_TRUE(got.DryRun);
  EXPECT_TRUE(got.ForceUnlock);
  EXPECT_FALSE(got.ForceInstall);
  EXPECT_TRUE(got.PluginMode);
  EXPECT_EQ(rec.Statuses(kID), (std::vector<std::string>{"open", "completed", "closed"}));
  std::vector<std::string> data = rec.Data(kID);
  // One progress event and one terminal. As the engine sent its own terminal, the API adds no
  // second one.
  ASSERT_EQ(data.size(), 2u);
  // The operation's root and reason are empty and so don't appear.
  EXPECT_EQ(data[0],
            R"({"planId":"plan-1","opIndex":0,"totalOps":2,"op":{"op":"archive",)"
            R"("findingId":"codex:global:torvik","runtime":"codex","scope":"global",)"
            R"("family":"torvik"},"status":"completed"})");
  EXPECT_EQ(data[1],
            R"({"planId":"plan-1","status":"completed","recoveryState":"finalized",)"
            R"("durationMs":42,"summary":{"archive":1,"neutralize":2,"quarantine":3,)"
            R"("installZolvane":4,"preserve":5,"conflict":6,"skip":7},)"
            R"("archiveRoot":"/archive/root"})");
  auto feed = activitylog::ReadSince(ctx::Context::Background(), home.zolvane_home(), "", 10);
  ASSERT_TRUE(feed.ok());
  ASSERT_EQ(feed->size(), 1u);
  EXPECT_EQ((*feed)[0].Kind, "write.completed");
  EXPECT_EQ((*feed)[0].FileCount, 1 + 2 + 3 + 4);  // preserve, conflict, skip not counted
}

TEST_F(LegacyFixture, StreamIdsAreCheckedAndSharedWithTheGenericStreams) {
  // In turn: uppercase digits, fifteen digits instead of sixteen, and a single letter outside the
  // hex range.
  for (const char* id : {"0123456789ABCDEF", "0123456789abcde", "x"}) {
    EXPECT_EQ(api.StartLegacyKitMigrateStream(id, "{}").Message(),
              std::string("migrate: invalid streamID \"") + id +
                  "\" \u2014 must match ^[a-f0-9]{16}$");
  }
  EXPECT_EQ(api.StartLegacyKitMigrateStream(kID, "nope").Message().rfind(
                "migrate: decode legacy execute request: ", 0),
            0u);
  // The engine lambda below holds references to these locals, so the run must be joined before the
  // test returns.
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  // Runs until its context is done, which keeps the stream id taken for as long as the test needs
  // it.
  engine = [&](const ctx::Context& c, migrate::LegacyZolvaneInstaller*,
               const migrate::LegacyProgressSink&, const migrate::LegacyPlan&,
               const migrate::LegacyExecuteRequest&) {
    {
      // Set under the lock, so the waiting test can't check the flag and then miss the
      // notification.
      std::lock_guard l(m);
      running = true;
    }
    cv.notify_all();
    while (!c.Done()) (void)c.SleepFor(std::chrono::milliseconds(5));
    return Error();
  };
  ASSERT_FALSE(api.StartLegacyKitMigrateStream(kID, Start(Plan())));
  {
    // Once the engine reports that it runs, the stream is surely open and the second start meets
    // an id in use.
    std::unique_lock l(m);
    cv.wait(l, [&] { return running; });
  }
  // A second start on the open id is refused and its plan token is spent.
  const json::Value second = Plan();
  EXPECT_EQ(api.StartLegacyKitMigrateStream(kID, Start(second)).Message(),
            "migrate: stream \"0123456789abcdef\" already active");
  // The generic stop ends a legacy stream: one table for both kinds.
  auto bound = BindMigrateAPI(std::shared_ptr<MigrateAPI>(&api, [](MigrateAPI*) {}));
  // `bound` goes through the JSON method table the page calls. Its shared_ptr has a deleter that
  // does nothing, because `api` belongs to the fixture and must not be deleted.
  ASSERT_TRUE(bound->Methods["StopMigrateStream"](json::Array{json::Value(kID)}).ok());
  // Stopping an id that isn't running is no error.
  ASSERT_TRUE(bound->Methods["StopLegacyKitMigrateStream"](json::Array{json::Value("unknown")})
                  .ok());
  api.Join();
  // The engine returned without an error or a terminal event, so no status stands between "open"
  // and "closed".
  EXPECT_EQ(rec.Statuses(kID), (std::vector<std::string>{"open", "closed"}));
  // A different, free id rules out the "already active" refusal, so this failure can only come
  // from the plan token spent above.
  EXPECT_EQ(api.StartLegacyKitMigrateStream("00000000000000aa", Start(second)).Message(),
            "migrate: resolve reviewed legacy plan: migrate: legacy review state is invalid or "
            "expired");
}

// The real engine end to end on a home the legacy product never touched:
// an empty discovery, an empty plan, and a run that completes.
TEST(LegacyMigrateAPI, ACleanHomeDiscoversPlansAndRunsNothing) {
  testing::ScopedHome home;
  Recorder rec;
  // Built without legacy hooks or a clock, so the defaults do the work. The empty fourth argument
  // leaves that path unset.
  MigrateAPI api{ctx::Context::Background(), home.zolvane_home(), home.home() + "/.claude", "",
                 rec.Emit(), "1.2.3"};
  auto d = api.DiscoverLegacyKits(R"({"includeGlobal":true})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // An empty list is still sent as [], so the page can rely on the member.
  EXPECT_EQ(json::Compact(*d->Get("findings")), "[]");
  auto p = api.PlanLegacyKitTransition(
      json::Compact(json::Object{{"discoveryToken", d->GetString("discoveryToken")}}));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(json::Compact(*p->Get("operations")), "[]");
  EXPECT_EQ(p->GetString("planId").size(), 64u);
  ASSERT_FALSE(api.StartLegacyKitMigrateStream(
      kID, json::Compact(json::Object{{"planToken", p->GetString("planToken")},
                                      {"planId", p->GetString("planId")}})));
  api.Join();
  std::vector<std::string> statuses = rec.Statuses(kID);
  // Open, one terminal status, closed. On a mismatch the last event is printed, as it is the
  // likeliest to explain the outcome.
  ASSERT_EQ(statuses.size(), 3u) << json::Compact(rec.events.back().second);
  EXPECT_EQ(statuses.front(), "open");
  EXPECT_EQ(statuses.back(), "closed");
  std::vector<std::string> data = rec.Data(kID);
  ASSERT_FALSE(data.empty());
  // The terminal document is the last data event; any progress comes before it.
  auto terminal = json::Decode(data.back());
  ASSERT_TRUE(terminal.ok());
  EXPECT_EQ(terminal->GetString("planId"), p->GetString("planId"));
  // The status event and the terminal document must agree, because the page receives them as
  // separate events.
  EXPECT_EQ(terminal->GetString("status"), statuses[1]);
  EXPECT_EQ(statuses[1], "completed") << data.back();
}

// Fixes the exact text of the documents. Some members are sent even when empty and others are
// dropped, and internal fields must stay out in both cases.
TEST(LegacyDocuments, MembersInOrderAndEmptyOnesLeftOut) {
  migrate::LegacyDiscovery empty;
  // `findings` remains as an empty list, while `warnings` disappears when there are none.
  EXPECT_EQ(json::Compact(LegacyDiscoveryToDTO(empty, "tok")),
            R"({"schemaVersion":1,"discoveryToken":"tok","findings":[]})");

  migrate::LegacyDiscovery d;
  d.SchemaVersion = 2;
  d.Warnings = {"w"};
  migrate::LegacyFinding f;
  f.ID = "codex:global:torvik";
  f.Runtime = "codex";
  f.Scope = "global";
  f.Family = "torvik";
  f.Confidence = "high";
  f.HookRisk = "none";
  f.ZolvaneStatus = "absent";
  // Filled to show that the claimed paths stay inside the program; the expected text has no member
  // for them.
  f.ZolvaneClaimedPaths = {"/never/sent"};
  migrate::LegacyArtifact a;
  a.Kind = "native-skill";
  a.Path = "/s/qm-a";
  a.Mutable = true;
  a.ParsedName = "qm:a";
  // The required names and the entries below are internal as well: the artifact's document stops
  // at parsedName.
  a.RequiredParsedNames = {"never-sent"};
  a.Entries = {{"/s/qm-a/SKILL.md", "pristine", "abc", 3, ""}};
  f.Artifacts = {a};
  // The two empty strings have no member in the expected document, while the filled four appear
  // under their names.
  f.ZolvaneOwnershipDrift = {{"torvik", "/p", "aa", "", "missing", ""}};
  d.Findings = {f};
  // `zolvaneActive` is sent although it is false: the finding's plain flags stay, and empty
  // optional members go.
  EXPECT_EQ(json::Compact(LegacyDiscoveryToDTO(d, "tok")),
            R"({"schemaVersion":2,"discoveryToken":"tok","findings":[{"id":"codex:global:torvik",)"
            R"("runtime":"codex","scope":"global","family":"torvik","confidence":"high",)"
            R"("hookRisk":"none","zolvaneActive":false,"zolvaneStatus":"absent","artifacts":)"
            R"([{"kind":"native-skill","path":"/s/qm-a","mutable":true,"parsedName":"qm:a"}],)"
            R"("zolvaneOwnershipDrift":[{"kit":"torvik","path":"/p","recordedSha256":"aa",)"
            R"("reason":"missing"}]}],"warnings":["w"]})");

  migrate::LegacyPlan none;
  none.PlanID = "id";
  // In a plan an empty archiveRoot, the empty operations and all zero counts are kept, unlike the
  // optional members of a finding.
  EXPECT_EQ(json::Compact(LegacyPlanToDTO("pt", none)),
            R"({"schemaVersion":1,"planId":"id","planToken":"pt","archiveRoot":"",)"
            R"("operations":[],"summary":{"archive":0,"neutralize":0,"quarantine":0,)"
            R"("installZolvane":0,"preserve":0,"conflict":0,"skip":0}})");

  migrate::LegacyOperation op = Op("quarantine");
  op.Root = "/r";
  // Artifact root, trusted root, mutation state and preimage hash guide the engine and must not
  // reach the page, so the expected operation goes from root straight to family.
  op.ArtifactRoot = "/never";
  op.TrustedRoot = "/never";
  op.MutationState = "pristine";
  op.PreimageSHA256 = "never";
  op.QuarantinePath = "/q";
  op.TargetKit = "torvik";
  op.Reason = "why";
  migrate::LegacyProgress p;
  p.PlanID = "id";
  p.OpIndex = 3;
  p.TotalOps = 4;
  p.Op = op;
  p.Status = "failed";
  p.Error = "boom";
  // Output path, file count and first list are empty and drop out. The last list holds "n" but is
  // missing from the document too, so it is never sent.
  p.InstallResult = migrate::LegacyInstallResult{"torvik", "codex", "global", "", 0, {}, {"n"}};
  EXPECT_EQ(json::Compact(LegacyProgressToDTO(p)),
            R"({"planId":"id","opIndex":3,"totalOps":4,"op":{"op":"quarantine",)"
            R"("findingId":"codex:global:torvik","runtime":"codex","scope":"global","root":"/r",)"
            R"("family":"torvik","quarantinePath":"/q","targetKit":"torvik","reason":"why"},)"
            R"("status":"failed","error":"boom","installResult":{"kit":"torvik",)"
            R"("runtime":"codex","scope":"global"}})");

  migrate::LegacyTerminalEvent t;
  t.PlanID = "id";
  t.Status = "aborted";
  // No results means no member at all, not an empty list.
  EXPECT_EQ(json::Compact(LegacyTerminalToDTO(t)).find("installResults"), std::string::npos);
  t.InstallResults = {{"torvik", "codex", "global", "/out", 5, {"w"}, {"n"}}};
  // With filled values the path, the count and the warnings appear. The closing brackets right
  // after the warnings show that the last list, "n", is again left out.
  EXPECT_NE(json::Compact(LegacyTerminalToDTO(t))
                .find(R"("installResults":[{"kit":"torvik","runtime":"codex","scope":"global",)"
                      R"("outputPath":"/out","filesWritten":5,"warnings":["w"]}])"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::api
