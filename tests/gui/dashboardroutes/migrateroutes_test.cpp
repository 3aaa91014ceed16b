/*
 * Drives the migration endpoints in-process through a mux and checks the answers, the event stream
 * and the activity feed left behind. The calls depend on each other: discover yields a candidate
 * id, reconcile turns that candidate into a plan, and execute runs the plan by its id. Some tests
 * run the engine as it comes and look at the files it copies. Others put their own function in for
 * Execute or Clock, so that failures, counts, expiry and a departing client can be staged exactly.
 */
#include "gui/dashboardroutes/migrateroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
namespace ds = dashboardserver;

// The routes over the real engine, in a home of their own, with a custom
// source folder of two files and an empty target.
struct MigrateRoutes {
  // Declared first because source and target are built from it, and members are initialised in
  // declaration order.
  zv::testing::ScopedHome home;
  ds::Mux mux;
  std::string source = home.home() + "/legacy-src";
  std::string target = home.home() + "/project";

  // The engine is handed to the routes here, so a test must set Execute or Clock on it before it
  // builds the fixture.
  explicit MigrateRoutes(MigrateEngine engine = {}) {
    zv::testing::WriteFile(source + "/skills/a/SKILL.md", "# a\n");
    zv::testing::WriteFile(source + "/rules/r.md", "rule\n");
    std::filesystem::create_directories(target);
    ds::Config cfg;
    cfg.ZolvaneHome = home.zolvane_home();
    RegisterMigrateRoutes(mux, cfg, std::move(engine));
  }

  // The path is spliced in as it stands, with no JSON escaping, so it must hold no quote or
  // backslash.
  std::string DiscoverBody() const { return R"({"paths":[")" + source + R"("]})"; }
  // Content-Length is set to the byte size of the body, so an empty body announces 0.
  ds::Request Post(const std::string& path, const std::string& body) const {
    ds::Request r = Req("POST", path, body);
    r.Header.Set("Content-Length", std::to_string(body.size()));
    return r;
  }
  // The plan id of a reconcile of the custom candidate into the target.
  std::string Plan() {
    // Discovery has to come first on this mux, since the reconcile names a candidate by the id
    // discovery gave it. These are EXPECT checks because the fatal ASSERT forms cannot be used in
    // a function that returns a value.
    EXPECT_EQ(Serve(mux, Post("/api/migrate/discover", DiscoverBody())).Status(), 200);
    auto w = Serve(mux, Post("/api/migrate/reconcile",
                             R"({"candidate_id":"custom-0","target_dir":")" + target + R"("})"));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return w.JSON().GetString("plan_id");
  }
  // Reads the activity feed back, one JSON document per line. A feed file that was never written
  // counts as no records, which lets a test assert that nothing was logged.
  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    const std::string path = activitylog::FeedPath(home.zolvane_home());
    if (!std::filesystem::exists(path)) return out;
    for (const std::string& line : strutil::Split(zv::testing::ReadFile(path), "\n")) {
      auto v = json::Decode(line);
      // Splitting after the last newline yields an empty piece, which is dropped here along with
      // any line that does not decode.
      if (!line.empty() && v.ok()) out.push_back(*v);
    }
    return out;
  }
};

// The frames of an event stream: (event, data) in order.
std::vector<std::pair<std::string, json::Value>> Frames(const std::string& body) {
  std::vector<std::pair<std::string, json::Value>> out;
  // A blank line ends each frame, so a complete stream leaves an empty last piece to be skipped.
  for (const std::string& frame : strutil::Split(body, "\n\n")) {
    if (frame.empty()) continue;
    std::string event, data;
    for (const std::string& line : strutil::Split(frame, "\n")) {
      // Calling rfind with position 0 tests for a prefix only. The offsets are the prefix lengths,
      // 7 for the event marker and 6 for the data marker, so "event: terminal" gives "terminal".
      if (line.rfind("event: ", 0) == 0) event = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data = line.substr(6);
      EXPECT_NE(line.rfind("id:", 0), 0u) << "migration frames carry no id";
    }
    auto v = json::Decode(data);
    // A frame whose data does not decode is kept with a default value, so the frame counts that
    // the tests assert stay true.
    out.emplace_back(event, v.ok() ? *v : json::Value());
  }
  return out;
}

// Runs the whole chain on the engine as it comes. The two files of the fixture should show up as a
// file_count of 2 at discovery, as 2 installs in the plan, and as copies in the target after the
// run.
TEST(MigrateRoutes, DiscoverReconcileExecuteCarryTheFilesOverOnAStream) {
  MigrateRoutes f;
  auto disc = Serve(f.mux, f.Post("/api/migrate/discover", f.DiscoverBody()));
  ASSERT_EQ(disc.Status(), 200) << disc.Body();
  bool custom = false;
  // Held in a named variable because the loop walks into it through the pointer that Get returns.
  const json::Value found = disc.JSON();
  for (const json::Value& c : found.Get("candidates")->as_array()) {
    if (c.GetString("id") != "custom-0") continue;
    custom = true;
    EXPECT_EQ(c.GetString("path"), f.source);
    EXPECT_EQ(testing::Int(c, "file_count"), 2);
  }
  // The loop skips other candidates, so without this flag a missing custom-0 would pass unnoticed.
  EXPECT_TRUE(custom) << disc.Body();
  EXPECT_NE(found.Get("host_info"), nullptr);

  // target_dir wins over target_project_id; the plan's target is not sent.
  auto rec = Serve(f.mux, f.Post("/api/migrate/reconcile",
                                 R"({"candidate_id":"custom-0","target_project_id":"/elsewhere",)"
                                 R"("target_dir":")" + f.target + R"(","options":{"mode":"FRESH"}})"));
  ASSERT_EQ(rec.Status(), 200) << rec.Body();
  const json::Value plan = rec.JSON();
  EXPECT_EQ(plan.Get("target_dir"), nullptr);
  EXPECT_EQ(testing::Int(*plan.Get("summary"), "install"), 2);
  ASSERT_NE(plan.Get("transition_preview"), nullptr);
  // The slash added to the prefix keeps a sibling folder such as "project2" from passing as the
  // target. It also shows that no operation points into "/elsewhere".
  for (const json::Value& op : plan.Get("operations")->as_array())
    EXPECT_EQ(op.GetString("target_path").rfind(f.target + "/", 0), 0u) << op.GetString("target_path");

  auto run = Serve(f.mux, f.Post("/api/migrate/execute",
                                 R"({"plan_id":")" + plan.GetString("plan_id") + R"("})"));
  EXPECT_EQ(run.Status(), 200);
  EXPECT_EQ(run.Header().Get("Content-Type"), "text/event-stream");
  auto frames = Frames(run.Body());
  ASSERT_FALSE(frames.empty()) << run.Body();
  // The bound leaves out the last frame, which has to be the terminal one. With three frames,
  // indexes 0 and 1 must be progress.
  for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].first, "progress");
  EXPECT_EQ(frames.back().first, "terminal");
  EXPECT_EQ(frames.back().second.GetString("status"), "completed");
  EXPECT_EQ(zv::testing::ReadFile(f.target + "/skills/a/SKILL.md"), "# a\n");

  // One record after three calls: discover and reconcile add none, and execute adds a single one
  // for the run rather than one per file.
  auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].GetString("kind"), "write.completed");
  EXPECT_EQ(records[0].GetString("operation"), "kit.migrate");

  // The plan stays runnable until it expires.
  auto again = Serve(f.mux, f.Post("/api/migrate/execute",
                                   R"({"plan_id":")" + plan.GetString("plan_id") + R"("})"));
  // The files are already in place on this second run, so only the closing frame is checked and
  // not its status.
  EXPECT_EQ(Frames(again.Body()).back().first, "terminal");
}

// Each refusal must come as a plain status with an error text. The texts are compared as prefixes,
// because some go on with details, such as what was wrong with the body.
TEST(MigrateRoutes, RefusalsAnswerBeforeAnyStream) {
  MigrateRoutes f;
  struct Case {
    ds::Request request;
    int status;
    std::string error;
  };
  // Kept out of the table because it needs an extra header. Its body is an acceptable JSON object,
  // and only the 403 status is checked.
  ds::Request cross = f.Post("/api/migrate/reconcile", "{}");
  cross.Header.Set("Sec-Fetch-Site", "cross-site");
  // An unknown plan id gets the same 410 as an expired one, while an unknown candidate id gets a
  // 400. A field of the wrong type and a body that is not an object are both body errors.
  const std::vector<Case> cases = {
      {Req("GET", "/api/migrate/discover"), 405, "method not allowed"},
      {Req("GET", "/api/migrate/execute"), 405, "method not allowed"},
      {f.Post("/api/migrate/reconcile", ""), 400, "invalid request body: "},
      {f.Post("/api/migrate/reconcile", R"({"candidate_id":7})"), 400, "invalid request body: "},
      {f.Post("/api/migrate/execute", "[]"), 400, "invalid request body: "},
      {f.Post("/api/migrate/execute", R"({"plan_id":"nope"})"), 410,
       "migrate: plan expired \u2014 re-run discover and reconcile"},
      {f.Post("/api/migrate/reconcile", R"({"candidate_id":"custom-9"})"), 400,
       "migrate: candidate"},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, c.request);
    EXPECT_EQ(w.Status(), c.status) << c.request.Path << " " << c.request.Body << ": " << w.Body();
    EXPECT_EQ(w.Error().rfind(c.error, 0), 0u) << w.Body();
  }
  EXPECT_EQ(Serve(f.mux, cross).Status(), 403);
  // None of the refusals above, the cross-site one included, may leave a record.
  EXPECT_TRUE(f.Records().empty());
}

// A reconcile whose candidate folder went away after discovery is a 404.
TEST(MigrateRoutes, ACandidateGoneSinceDiscoveryIsNotFound) {
  MigrateRoutes f;
  ASSERT_EQ(Serve(f.mux, f.Post("/api/migrate/discover", f.DiscoverBody())).Status(), 200);
  // Removed between the two calls, so the id is still one that discovery handed out. That is what
  // sets this 404 apart from the 400 for an id such as custom-9.
  std::filesystem::remove_all(f.source);
  auto w = Serve(f.mux, f.Post("/api/migrate/reconcile",
                               R"({"candidate_id":"custom-0","target_dir":")" + f.target + R"("})"));
  EXPECT_EQ(w.Status(), 404) << w.Body();
}

// An engine that fails before any progress (another run holds the lock):
// one failed terminal frame with no counts, and one failed write recorded
// with no files.
TEST(MigrateRoutes, AnEngineFailureWithoutATerminalEndsTheStreamFailed) {
  MigrateEngine engine;
  // Returns an error without ever calling the sink, so the terminal frame checked below has to
  // come from the route itself.
  engine.Execute = [](const ctx::Context&, const std::string&, const migrate::ProgressSink&,
                      const migrate::Plan&, const migrate::ExecuteRequest&) {
    return Error::New("migrate: another migration holds the lock");
  };
  MigrateRoutes f(engine);
  const std::string plan = f.Plan();
  auto run = Serve(f.mux, f.Post("/api/migrate/execute", R"({"plan_id":")" + plan + R"("})"));
  auto frames = Frames(run.Body());
  ASSERT_EQ(frames.size(), 1u) << run.Body();
  EXPECT_EQ(frames[0].first, "terminal");
  EXPECT_EQ(frames[0].second.GetString("status"), "failed");
  EXPECT_EQ(testing::Int(frames[0].second, "duration_ms"), 0);
  // Get's result is dereferenced, so the summary object must be in the frame even though nothing
  // was done.
  EXPECT_EQ(testing::Int(*frames[0].second.Get("summary"), "install"), 0);
  auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].GetString("kind"), "write.failed");
  EXPECT_EQ(records[0].Get("file_count"), nullptr);  // a zero count is left out
}

// The files counted are the installs, updates and deletes of the terminal.
TEST(MigrateRoutes, TheRecordCountsInstallsUpdatesAndDeletes) {
  MigrateEngine engine;
  engine.Execute = [](const ctx::Context&, const std::string&, const migrate::ProgressSink& sink,
                      const migrate::Plan& p, const migrate::ExecuteRequest&) {
    migrate::Progress step;
    step.PlanID = p.PlanID;
    // A step's own "completed" does not end the stream. Only a Progress with Terminal set becomes
    // the terminal frame, so this one must still arrive as progress.
    step.Status = "completed";
    sink(step);
    migrate::Progress end;
    // The five counts add up to 10 while the record below must say 6, so a total over all of them
    // would fail the test.
    end.Terminal = migrate::TerminalEvent{p.PlanID, "completed", 12, {3, 2, 4, 0, 1}};
    sink(end);
    return Error();
  };
  MigrateRoutes f(engine);
  auto run = Serve(f.mux, f.Post("/api/migrate/execute", R"({"plan_id":")" + f.Plan() + R"("})"));
  auto frames = Frames(run.Body());
  ASSERT_EQ(frames.size(), 2u) << run.Body();
  EXPECT_EQ(frames[0].first, "progress");
  EXPECT_EQ(frames[1].first, "terminal");
  auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(testing::Int(records[0], "file_count"), 6);
}


// A plan is runnable for 10 minutes after its reconcile, and not after.
TEST(MigrateRoutes, APlanOlderThanTenMinutesIsGone) {
  // Shared by pointer so that the test can move the time after the engine, and with it the clock
  // function, has been copied into the routes.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  MigrateEngine engine;
  engine.Clock = [now] { return *now; };
  MigrateRoutes f(engine);
  // Plan() runs here, before the clock is moved, so the plan's age starts at zero.
  const std::string body = R"({"plan_id":")" + f.Plan() + R"(","dry_run":true})";
  *now += std::chrono::minutes(9);
  // Nine minutes old, so still runnable.
  EXPECT_EQ(Frames(Serve(f.mux, f.Post("/api/migrate/execute", body)).Body()).back().first, "terminal");
  *now += std::chrono::minutes(2);
  // Now 9 + 2 = 11 minutes old. Running the plan two minutes ago did not renew it, since the age
  // counts from the reconcile.
  auto late = Serve(f.mux, f.Post("/api/migrate/execute", body));
  EXPECT_EQ(late.Status(), 410);
  EXPECT_EQ(late.Error(), "migrate: plan expired \u2014 re-run discover and reconcile");
}

// A client that leaves mid-run gets nothing more written, and the run's
// outcome is still recorded once, after the engine ends.
TEST(MigrateRoutes, AClientThatLeavesStillLeavesOneRecord) {
  // Declared before the fixture and captured by reference, so it outlives the engine function that
  // cancels it.
  ctx::Cancellable client = ctx::WithCancel(ctx::Context::Background());
  MigrateEngine engine;
  engine.Execute = [&client](const ctx::Context& c, const std::string&,
                             const migrate::ProgressSink& sink, const migrate::Plan& p,
                             const migrate::ExecuteRequest&) {
    migrate::Progress step;
    step.PlanID = p.PlanID;
    step.Status = "started";
    sink(step);
    client.cancel();  // the page goes away
    EXPECT_TRUE(c.Done()) << "the run is cancelled with its client";
    // This step and the terminal after it are reported once the client has gone, so neither may
    // show up in the body.
    sink(step);
    migrate::Progress end;
    end.Terminal = migrate::TerminalEvent{p.PlanID, "aborted", 3, {1, 0, 0, 0, 0}};
    sink(end);
    return Error();
  };
  MigrateRoutes f(engine);
  ds::Request r = f.Post("/api/migrate/execute", R"({"plan_id":")" + f.Plan() + R"("})");
  // Ties the request to the client's context, which is how the cancel inside the engine reaches
  // the context that Execute was given.
  r.Context = client.ctx;
  auto run = Serve(f.mux, r);
  auto frames = Frames(run.Body());
  // The step sent before the cancel may or may not have been written, so zero or one frame is
  // accepted, but never a terminal one.
  EXPECT_LE(frames.size(), 1u) << run.Body();
  for (const auto& fr : frames) EXPECT_EQ(fr.first, "progress");
  auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  // An aborted run is recorded as a failed write, even though Execute itself returned no error.
  EXPECT_EQ(records[0].GetString("kind"), "write.failed");
}

}  // namespace
}  // namespace zv::dashboardroutes
