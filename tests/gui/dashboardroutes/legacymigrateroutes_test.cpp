/*
 * Drives the legacy migration routes with a test engine behind them and a real review store that
 * issues the tokens. The calls form a chain: discover gives the caller a cookie and a discovery
 * token, plan trades that for a plan token, and execute spends the plan token and streams the run
 * as events. The fixture's lambdas read its fields at call time, so a test can change the plan,
 * the discovery error, the engine or the clock between requests. Checks cover the replies, the
 * stream frames and the activity feed, and a last table covers how the target folder is derived
 * from the archive root.
 */
#include "gui/dashboardroutes/legacymigrateroutes.h"

#include <gtest/gtest.h>

#include <mutex>

#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
namespace ds = dashboardserver;

// Only the kind varies; operations built here share one finding id, runtime, scope and family.
migrate::LegacyOperation Op(std::string kind) {
  migrate::LegacyOperation op;
  op.Op = std::move(kind);
  op.FindingID = "codex:global:torvik";
  op.Runtime = "codex";
  op.Scope = "global";
  op.Family = "torvik";
  return op;
}

// The engine is the test's; the review store, its tokens and bindings, the
// documents, the stream and the activity record are the real ones.
struct LegacyRoutes {
  zv::testing::ScopedHome home;
  ds::Mux mux;
  std::mutex mu;
  // Appended under the mutex by each discovery that gets past the route's checks, including those
  // made by the token helpers below, so clear it before counting.
  std::vector<migrate::LegacyDiscoverOptions> seen;
  migrate::LegacyPlan plan;
  // Unset means that discovery succeeds. While it is set, helpers that need a discovery token fail
  // as well.
  Error discover_err;
  std::function<Error(const ctx::Context&, const migrate::LegacyProgressSink&,
                      const migrate::LegacyPlan&)>
      engine;
  std::shared_ptr<migrate::LegacyReviewStore> store = std::make_shared<migrate::LegacyReviewStore>();
  // The store's clock. It stands still until a test moves it, so expiry can be tested without
  // waiting.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  LegacyRoutes() {
    plan.PlanID = "plan-1";
    // Three levels below the home, so going up three folders from here gives the home back, as the
    // table in the last test shows.
    plan.ArchiveRoot = home.zolvane_home() + "/archives/legacy-kit-migration/20270103T000000Z";
    plan.Operations = {Op("archive"), Op("preserve")};
    // Computed from the operations, so it has to follow their assignment; changing the operations
    // later would leave it out of date.
    plan.Summary = migrate::SummarizeLegacyOperations(plan.Operations);
    store->SetClock([this] { return now; });
    api::LegacyMigrateDeps deps;
    deps.Discover = [this](const ctx::Context&, const migrate::LegacyDiscoverOptions& o)
        -> Result<migrate::LegacyDiscovery> {
      std::lock_guard l(mu);
      seen.push_back(o);
      if (discover_err) return discover_err;
      return migrate::LegacyDiscovery{};
    };
    // Returns a copy of the fixture's plan as it is at that moment, whatever was discovered. A
    // change to the plan therefore shows in the next plan request.
    deps.Plan = [this](const ctx::Context&, const migrate::LegacyDiscovery&, const std::string&,
                       const std::string&) -> Result<migrate::LegacyPlan> { return plan; };
    deps.PlanSelected = [this](const ctx::Context&, const migrate::LegacyDiscovery&,
                               const std::string&, const std::string&,
                               const std::string&) -> Result<migrate::LegacyPlan> { return plan; };
    // Mirrors a lookup that can fail: project scope without a project folder is an error, and
    // global scope ignores the project argument.
    deps.CodexSkillsRoot = [](bool global, const std::string& project) -> Result<std::string> {
      if (global) return std::string("/global/skills");
      if (project.empty()) return Error::New("codex native skills: project directory is empty");
      return project + "/.agents/skills";
    };
    deps.PreferredChannel = [](const std::string&) { return std::string("stable"); };
    deps.Installer.LoadSession = []() -> Result<auth::Session> { return auth::Session{}; };
    deps.Execute = [this](const ctx::Context& c, const std::string&,
                          migrate::LegacyZolvaneInstaller*, const migrate::LegacyProgressSink& sink,
                          const migrate::LegacyPlan& p, const migrate::LegacyExecuteRequest&) {
      // With no engine set, the run succeeds without sending any event.
      return engine ? engine(c, sink, p) : Error();
    };
    ds::Config cfg;
    cfg.ZolvaneHome = home.zolvane_home();
    cfg.ClaudeHome = home.home() + "/.claude";
    cfg.CWD = home.home() + "/work";
    cfg.Version = "1.2.3";
    RegisterLegacyMigrateRoutes(mux, cfg, deps, store);
  }

  // A request from the caller whose cookie is binding ("" sends none).
  static ds::Request From(const std::string& binding, const std::string& path,
                          const std::string& body) {
    ds::Request r = Req("POST", path, body);
    r.Header.Set("Content-Length", std::to_string(body.size()));
    // An unrelated cookie goes first, so the server has to pick its own out of several and cannot
    // rely on the header starting with it.
    if (!binding.empty()) r.Header.Set("Cookie", "theme=dark; " + std::string(kMigrateCallerCookie) + "=" + binding);
    return r;
  }
  // The binding a first request is given.
  std::string NewCaller() {
    // Sent without a cookie, which is what makes the server mint a binding.
    auto w = Serve(mux, From("", "/api/migrate/legacy/discover", ""));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    const std::string cookie = w.Header().Get("Set-Cookie");
    const std::string prefix = std::string(kMigrateCallerCookie) + "=";
    EXPECT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
    // Takes what lies between the equals sign and the first semicolon, so "name=abc; HttpOnly"
    // gives "abc".
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }
  std::string DiscoveryToken(const std::string& caller) {
    auto w = Serve(mux, From(caller, "/api/migrate/legacy/discover", ""));
    // EXPECT is used in these helpers because a gtest ASSERT can only appear in functions that
    // return void.
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return w.JSON().GetString("discoveryToken");
  }
  // Makes two requests: a fresh discovery, then a plan that spends its token. Each call therefore
  // returns a new plan token bound to the same caller.
  std::string PlanToken(const std::string& caller) {
    auto w = Serve(mux, From(caller, "/api/migrate/legacy/plan",
                             R"({"discoveryToken":")" + DiscoveryToken(caller) + R"("})"));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return w.JSON().GetString("planToken");
  }
  // The plan id is a separate argument so that a test can pair a valid token with the wrong plan.
  static std::string Execute(const std::string& token, const std::string& plan_id) {
    return R"({"planToken":")" + token + R"(","planId":")" + plan_id + R"("})";
  }
  std::vector<activitylog::Event> Feed() {
    auto feed = activitylog::ReadSince(ctx::Context::Background(), home.zolvane_home(), "", 10);
    EXPECT_TRUE(feed.ok());
    return feed.ok() ? *feed : std::vector<activitylog::Event>{};
  }
};

// The frames of a stream body, as "event data" pairs.
std::vector<std::pair<std::string, json::Value>> Frames(const std::string& body) {
  std::vector<std::pair<std::string, json::Value>> out;
  size_t at = 0;
  // The 7 and 6 below are the lengths of "event: " and "data: ". For "event: progress", a newline,
  // "data: {}" and a blank line, the newline is at 15, so the name is 8 characters from 7; data
  // starts at 16 and the blank line at 24, so the JSON is 2 characters from 22. Each frame must
  // have its event line first and a single data line.
  while ((at = body.find("event: ", at)) != std::string::npos) {
    const size_t nl = body.find('\n', at);
    const size_t data = body.find("data: ", nl);
    const size_t end = body.find("\n\n", data);
    out.emplace_back(body.substr(at + 7, nl - at - 7),
                     json::Decode(body.substr(data + 6, end - data - 6)).value());
    // Continues from the blank line, so the next search cannot find the same frame again.
    at = end;
  }
  return out;
}

TEST(LegacyMigrateRoutes, TheCallerCookieIsMintedOnceAndScopedToMigration) {
  LegacyRoutes f;
  auto first = Serve(f.mux, LegacyRoutes::From("", "/api/migrate/legacy/discover", ""));
  ASSERT_EQ(first.Status(), 200);
  const std::string cookie = first.Header().Get("Set-Cookie");
  const std::string value = cookie.substr(0, cookie.find(';'));
  // The extra 1 is the equals sign; the binding itself is 43 characters long.
  EXPECT_EQ(value.size(), std::string(kMigrateCallerCookie).size() + 1 + 43) << cookie;
  // HttpOnly keeps the binding away from page scripts, SameSite=Strict keeps browsers from sending
  // it with cross-site requests, and the path covers the discover, plan and execute routes while
  // leaving the rest of the dashboard without it.
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/api/migrate"), std::string::npos);

  const std::string caller = value.substr(value.find('=') + 1);
  auto again = Serve(f.mux, LegacyRoutes::From(caller, "/api/migrate/legacy/discover", ""));
  EXPECT_EQ(again.Header().Get("Set-Cookie"), "") << "a known caller keeps its binding";
  // A value this server could not have minted is replaced.
  auto forged = Serve(f.mux, LegacyRoutes::From("short", "/api/migrate/legacy/discover", ""));
  EXPECT_NE(forged.Header().Get("Set-Cookie"), "");
  // Another request without a cookie gets a different binding, so two callers do not end up
  // sharing one.
  EXPECT_NE(f.NewCaller(), caller);
}

TEST(LegacyMigrateRoutes, TokensWorkOnceForTheirOwnCallerOnly) {
  LegacyRoutes f;
  const std::string ada = f.NewCaller();
  const std::string bob = f.NewCaller();
  // Used successfully right below, which makes it the reused token of the table.
  const std::string spent = f.DiscoveryToken(ada);
  ASSERT_EQ(Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/plan",
                                            R"({"discoveryToken":")" + spent + R"("})"))
                .Status(),
            200);
  const std::string bobs = f.DiscoveryToken(bob);
  // Never presented until the clock moves, so that only its age can explain the refusal at the
  // end.
  const std::string old = f.DiscoveryToken(ada);
  struct Case {
    std::string name, caller, token;
    int status;
  };
  // The whole table is built before the loop runs, so the last row holds a live, unused token and
  // only the missing cookie can cause its refusal. All four rows get the same status and text,
  // which does not tell the caller which rule applied.
  const std::vector<Case> cases = {
      {"unknown", ada, std::string(43, 'A'), 410},
      {"reused", ada, spent, 410},
      {"another caller's", ada, bobs, 410},
      {"no cookie: a new caller", "", f.DiscoveryToken(ada), 410},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(f.mux, LegacyRoutes::From(c.caller, "/api/migrate/legacy/plan",
                                             R"({"discoveryToken":")" + c.token + R"("})"));
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(w.Error(), "migrate: legacy review state is invalid or expired");
  }
  // Bob's token was spent by the refused take above.
  EXPECT_EQ(Serve(f.mux, LegacyRoutes::From(bob, "/api/migrate/legacy/plan",
                                            R"({"discoveryToken":")" + bobs + R"("})"))
                .Status(),
            410);
  // The token is now exactly ten minutes old and already refused, so the limit itself counts as
  // expired.
  f.now += std::chrono::minutes(10);
  auto expired = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/plan",
                                                 R"({"discoveryToken":")" + old + R"("})"));
  EXPECT_EQ(expired.Status(), 410);
}

TEST(LegacyMigrateRoutes, AWrongPlanIdIs409AndSpendsTheToken) {
  LegacyRoutes f;
  const std::string ada = f.NewCaller();
  const std::string token = f.PlanToken(ada);
  auto wrong = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/execute",
                                               LegacyRoutes::Execute(token, "plan-2")));
  EXPECT_EQ(wrong.Status(), 409);
  EXPECT_EQ(wrong.Error(), "migrate: legacy review plan identity mismatch");
  // The same token with the right plan id still fails: the first attempt took it out of the store
  // before the ids were compared. The user has to start again from discovery.
  auto right = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/execute",
                                               LegacyRoutes::Execute(token, "plan-1")));
  EXPECT_EQ(right.Status(), 410);
  EXPECT_TRUE(f.Feed().empty());
}

TEST(LegacyMigrateRoutes, ARunStreamsProgressAndOneTerminalAndIsRecorded) {
  LegacyRoutes f;
  f.engine = [](const ctx::Context&, const migrate::LegacyProgressSink& sink,
                const migrate::LegacyPlan& p) {
    migrate::LegacyProgress step;
    step.PlanID = p.PlanID;
    step.TotalOps = 2;
    step.Op = p.Operations[0];
    step.Status = "completed";
    sink(step);
    migrate::LegacyProgress end;
    migrate::LegacyTerminalEvent t;
    t.PlanID = p.PlanID;
    t.Status = "completed";
    // Filled by position, so reordering the summary's fields would move these numbers without a
    // compile error.
    t.Summary = {1, 2, 0, 0, 1, 0, 0, {}};
    t.ArchiveRoot = p.ArchiveRoot;
    end.Terminal = t;
    sink(end);
    // The engine has already sent its terminal event, so the route must not add a second one after
    // a successful return.
    return Error();
  };
  const std::string ada = f.NewCaller();
  auto w = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/execute",
                                           LegacyRoutes::Execute(f.PlanToken(ada), "plan-1")));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
  // Without event ids a browser has nothing to send back as a resume point when it reconnects.
  EXPECT_EQ(w.Body().find("id:"), std::string::npos);
  auto frames = Frames(w.Body());
  ASSERT_EQ(frames.size(), 2u) << w.Body();
  EXPECT_EQ(frames[0].first, "progress");
  EXPECT_EQ(frames[0].second.GetString("status"), "completed");
  EXPECT_EQ(frames[1].first, "terminal");
  EXPECT_EQ(frames[1].second.GetString("status"), "completed");
  auto feed = f.Feed();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Operation, "kit.migrate");
  EXPECT_EQ(feed[0].Kind, "write.completed");
  // The plan has two operations, so this is not simply the number of operations.
  EXPECT_EQ(feed[0].FileCount, 3);
}

TEST(LegacyMigrateRoutes, AClientThatLeavesStillLeavesOneRecord) {
  LegacyRoutes f;
  ctx::Cancellable client = ctx::WithCancel(ctx::Context::Background());
  f.engine = [&](const ctx::Context& c, const migrate::LegacyProgressSink& sink,
                 const migrate::LegacyPlan& p) {
    migrate::LegacyProgress step;
    step.PlanID = p.PlanID;
    step.Status = "started";
    sink(step);
    // Cancelled after the first event and before the terminal one, so the two fall on either side
    // of the client's departure.
    client.cancel();  // the page is closed mid-run
    migrate::LegacyProgress end;
    migrate::LegacyTerminalEvent t;
    t.PlanID = p.PlanID;
    // Reports "aborted" only if the route's context follows the client's. If it did not, the
    // engine would say "completed" and the expected write.failed record below would not appear.
    t.Status = c.Done() ? "aborted" : "completed";
    end.Terminal = t;
    sink(end);
    return Error();
  };
  const std::string ada = f.NewCaller();
  ds::Request r = LegacyRoutes::From(ada, "/api/migrate/legacy/execute",
                                     LegacyRoutes::Execute(f.PlanToken(ada), "plan-1"));
  // Set on the execute request only; the discovery and plan requests made for its token run
  // without this context.
  r.Context = client.ctx;
  auto w = Serve(f.mux, r);
  // The terminal event is not written to a client that has left, yet it still decides the activity
  // record. The two outputs must stay independent.
  EXPECT_EQ(w.Body().find("event: terminal"), std::string::npos) << w.Body();
  auto feed = f.Feed();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].Operation, "kit.migrate");
  EXPECT_EQ(feed[0].Kind, "write.failed");
}

TEST(LegacyMigrateRoutes, AnEngineFailureEndsTheStreamWithAFailedTerminal) {
  LegacyRoutes f;
  // Returns an error without sending any event, so the terminal frame has to be made by the route,
  // with the engine's message and the plan's archive root.
  f.engine = [](const ctx::Context&, const migrate::LegacyProgressSink&,
                const migrate::LegacyPlan&) { return Error::New("lock held"); };
  const std::string ada = f.NewCaller();
  auto w = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/execute",
                                           LegacyRoutes::Execute(f.PlanToken(ada), "plan-1")));
  auto frames = Frames(w.Body());
  ASSERT_EQ(frames.size(), 1u) << w.Body();
  EXPECT_EQ(frames[0].first, "terminal");
  EXPECT_EQ(frames[0].second.GetString("status"), "failed");
  EXPECT_EQ(frames[0].second.GetString("error"), "lock held");
  EXPECT_EQ(frames[0].second.GetString("archiveRoot"), f.plan.ArchiveRoot);
  // A run that failed before its first step still leaves one record.
  ASSERT_EQ(f.Feed().size(), 1u);
}

TEST(LegacyMigrateRoutes, DiscoveryScopesAndTheServersHomes) {
  LegacyRoutes f;
  const std::string ada = f.NewCaller();
  // An empty body means global scope only, with the configured working folder as the project.
  // Asking for the project alone drops the global root. The last row also sends its own homes and
  // roots, which must all be ignored in favour of the server's.
  struct Case {
    std::string body;
    std::vector<std::string> roots;
    std::string project;
  } cases[] = {
      {"", {"global:/global/skills"}, f.home.home() + "/work"},
      {R"({"includeProject":true,"projectDir":"/p"})", {"project:/p/.agents/skills"}, "/p"},
      {R"({"includeGlobal":true,"includeProject":true,"zolvaneHome":"/evil","homeDir":"/evil",)"
       R"("claudeHome":"/evil","codexSkillsRoots":[{"scope":"global","root":"/evil"}]})",
       {"global:/global/skills", "project:" + f.home.home() + "/work/.agents/skills"},
       f.home.home() + "/work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops the discovery made by NewCaller and those of earlier rows, so that exactly one is left
    // to inspect.
    f.seen.clear();
    auto w = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/discover", c.body));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    ASSERT_EQ(f.seen.size(), 1u);
    const migrate::LegacyDiscoverOptions& o = f.seen[0];
    std::vector<std::string> roots;
    for (const auto& root : o.CodexSkillsRoots) roots.push_back(root.Scope + ":" + root.Root);
    EXPECT_EQ(roots, c.roots);
    EXPECT_EQ(o.ProjectDir, c.project);
    EXPECT_EQ(o.ZolvaneHome, f.home.zolvane_home());
    EXPECT_EQ(o.ClaudeHome, f.home.home() + "/.claude");
    EXPECT_EQ(o.HomeDir, "");
  }
}

TEST(LegacyMigrateRoutes, RefusalsUseTheDashboardsWords) {
  LegacyRoutes f;
  const std::string ada = f.NewCaller();
  ds::Request get = Req("GET", "/api/migrate/legacy/plan");
  ds::Request cross = LegacyRoutes::From(ada, "/api/migrate/legacy/discover", "");
  // Browsers set this header themselves; here it marks the request as coming from another site,
  // and the guard answers 403.
  cross.Header.Set("Sec-Fetch-Site", "cross-site");
  struct Case {
    std::string name;
    ds::Request request;
    int status;
    std::string error;  // prefix
  };
  // The oversized body is 1,048,576 filler characters plus 8 of JSON around them, just over 1 MiB.
  // The blank activation row carries a live discovery token, so its refusal is about the runtime,
  // which is only a space.
  const std::vector<Case> cases = {
      {"method", get, 405, "method not allowed"},
      {"guard", cross, 403, ""},
      {"discover body", LegacyRoutes::From(ada, "/api/migrate/legacy/discover", "{x"), 400,
       "invalid request body: "},
      {"plan body", LegacyRoutes::From(ada, "/api/migrate/legacy/plan", "[1]"), 400,
       "invalid request body: "},
      {"execute body", LegacyRoutes::From(ada, "/api/migrate/legacy/execute", R"({"planId":3})"),
       400, "invalid request body: "},
      {"too large", LegacyRoutes::From(ada, "/api/migrate/legacy/plan",
                                       R"({"x":")" + std::string(1 << 20, 'x') + R"("})"),
       400, "invalid request body: "},
      {"blank activation", LegacyRoutes::From(ada, "/api/migrate/legacy/plan",
                                              R"({"discoveryToken":")" + f.DiscoveryToken(ada) +
                                                  R"(","selectedKit":"torvik","activations":)"
                                                  R"([{"kitId":"torvik","runtime":" ","target":""}]})"),
       400, "selected activation runtime is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(f.mux, c.request);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    // This is a starts-with check. The guard row's empty prefix matches any text, so the next line
    // makes sure there is a message at all.
    EXPECT_EQ(w.Error().rfind(c.error, 0), 0u) << w.Error();
    EXPECT_FALSE(w.Error().empty());
  }
  // Set only after the table, whose rows needed a working discovery for their tokens, and cleared
  // again below because PlanToken starts with one.
  f.discover_err = Error::New("legacy scan: permission denied");
  auto failed = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/discover", ""));
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(failed.Error(), "legacy scan: permission denied");
  f.discover_err = Error();

  // A plan that lost its archive root cannot run, and its token is spent.
  f.plan.ArchiveRoot = "";
  auto no_root = Serve(f.mux, LegacyRoutes::From(ada, "/api/migrate/legacy/execute",
                                                 LegacyRoutes::Execute(f.PlanToken(ada), "plan-1")));
  EXPECT_EQ(no_root.Status(), 400);
  EXPECT_EQ(no_root.Error(), "legacy plan archiveRoot is invalid");
}

TEST(LegacyMigrateRoutes, TheTargetIsThreeFoldersAboveTheArchiveRoot) {
  // Going up from the first root drops the timestamp, then legacy-kit-migration, then archives,
  // and leaves "/h". A trailing slash does not count as a level. "/a/b/c" has just enough levels
  // and gives "/", while "/a/b" is too shallow and gives an empty string, not "/".
  struct Case {
    std::string root, target;
  } cases[] = {
      {"/h/archives/legacy-kit-migration/20270103T000000Z", "/h"},
      {"/h/archives/legacy-kit-migration/20270103T000000Z/", "/h"},
      {"/a/b/c", "/"},
      {"/a/b", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LegacyTargetDirFromArchiveRoot(c.root), c.target) << c.root;
}

}  // namespace
}  // namespace zv::dashboardroutes
