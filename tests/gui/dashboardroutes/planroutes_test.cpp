/*
 * Checks the endpoints that read plans and journals from a project's folder, over a small tree
 * written to disk by the fixture. Requests reach them in two ways: directly under /api/plans and
 * /api/journals, or below a project's path, where the project routes pass them on to the plan
 * handler. The tests cover how paths are split, what lists and details hold, which files may be
 * read, and how journals are filtered.
 */
#include "gui/dashboardroutes/planroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gui/dashboardroutes/projectroutes.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;
using zv::testing::WriteFile;

// Project "app" with the plan "launch" (two phases, a report, a 2 MiB note)
// and a bare plan folder "empty"; journals of two dates and one undated
// in the plans folder's "journals".
struct PlanRoutes : testing::RoutesHome {
  // The plans path is built from this one, so the two must stay in this order.
  std::string app = home.home() + "/work/app";
  std::string plans = app + "/plans";

  PlanRoutes() {
    // Registers the folder under the name "app", which is the project id that the requests use.
    WriteFile(h + "/projects.json",
              R"({"version":1,"projects":[{"name":"app","dir":")" + app + R"("}]})");
    WriteFile(plans + "/launch/plan.md",
              "---\ntitle: Launch\nstatus: active\ntags: [a, b]\n---\n# Launch\n- [x] one\n- [ ] two\n");
    WriteFile(plans + "/launch/phase-01-build.md", "# Build\n- [x] a\n");
    WriteFile(plans + "/launch/phase-02-ship.md", "# Ship\n- [ ] b\n");
    WriteFile(plans + "/launch/reports/r.md", "report\n");
    // 2 << 20 is 2,097,152 bytes, twice the 1 MiB that may be read.
    WriteFile(plans + "/launch/big.md", std::string(2u << 20, 'x'));
    WriteFile(plans + "/launch/data.json", "{}");
    fs::create_directories(plans + "/empty");
    WriteFile(plans + "/journals/2026-01-02-kickoff.md",
              "---\ntitle: Kickoff\ndate: 2026-01-02\n---\nWe started.\n");
    WriteFile(plans + "/journals/2026-03-04-review.md",
              "---\ntitle: Review\ndate: 2026-03-04\n---\nWe looked back.\n");
    WriteFile(plans + "/journals/notes.md", "# Notes\nUndated.\n");
    ds::Config cfg = HomeConfig();
    // Paths such as /api/projects/app/plans belong to the project routes, so the plan handler has
    // to be handed to them here. Sessions stays null because no test here asks for them.
    RegisterProjectRoutes(mux, cfg, {.Sessions = nullptr, .Plans = ProjectPlansHandler(cfg)});
    RegisterPlanRoutes(mux, cfg);
  }
};

// The slug is the segment right after "plans". It may be empty and the path still counts as a plan
// path, but an empty project id or another word in place of "plans" does not. Whatever follows the
// slug leaves it unchanged.
TEST(PlanRoutes, SubPathGrammar) {
  struct Case {
    std::string path;
    bool plan_path;
    std::string slug;
  };
  for (const Case& c : std::vector<Case>{{"/api/projects/p/plans", true, ""},
                                         {"/api/projects/p/plans/", true, ""},
                                         {"/api/projects/p/plans//files", true, ""},
                                         {"/api/projects/p/plans/s", true, "s"},
                                         {"/api/projects/p/plans/s/x/y/files", true, "s"},
                                         {"/api/projects//plans", false, ""},
                                         {"/api/projects/p/planz", false, ""}}) {
    std::optional<PlanPath> p = ExtractProjectPlanSegments(c.path);
    // Fatal on a mismatch, so the test stops at the first path that is classed wrongly.
    ASSERT_EQ(p.has_value(), c.plan_path) << c.path;
    if (p) {
      EXPECT_EQ(p->Slug, c.slug) << c.path;
    }
  }
}

TEST(PlanRoutes, ListsAndDetail) {
  PlanRoutes f;
  // Four spellings of the same request: with and without the project filter, and below the project
  // with and without a trailing slash.
  for (const char* path : {"/api/plans", "/api/plans?project_id=app", "/api/projects/app/plans",
                           "/api/projects/app/plans/"}) {
    auto r = Serve(f.mux, Req("GET", path));
    ASSERT_EQ(r.Status(), 200) << path << r.Body();
    const json::Value doc = r.JSON();
    // Every folder under the plans folder is a plan, a bare one too, but
    // the journals folder beside them is not.
    EXPECT_EQ(testing::Int(doc, "total"), 2) << path;
    EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
    for (const json::Value& row : doc.Get("plans")->as_array()) {
      EXPECT_NE(row.GetString("slug"), "journals") << path;
      // A folder without a plan.md falls back to its own name as title, an unknown status and an
      // empty creation date.
      if (row.GetString("slug") != "empty") continue;
      EXPECT_EQ(row.GetString("title"), "empty");
      EXPECT_EQ(row.GetString("status"), "unknown");
      EXPECT_EQ(row.GetString("created_at"), "");
    }
  }
  auto ghost = Serve(f.mux, Req("GET", "/api/plans?project_id=ghost"));
  EXPECT_EQ(ghost.Status(), 404);
  EXPECT_EQ(ghost.Body().rfind("404 page not found", 0), 0u);

  auto detail = Serve(f.mux, Req("GET", "/api/projects/app/plans/launch"));
  ASSERT_EQ(detail.Status(), 200) << detail.Body();
  const json::Value d = detail.JSON();
  EXPECT_EQ(d.GetString("title"), "Launch");
  EXPECT_EQ(json::Compact(*d.Get("tags")), R"(["a","b"])");
  // The boxes are summed over the plan and its phases: two in plan.md and one in each phase file
  // make 4. The ticked ones are "one" and "a", which makes 2.
  EXPECT_EQ(testing::Int(d, "todos_total"), 4);
  EXPECT_EQ(testing::Int(d, "todos_done"), 2);
  const json::Array& phases = d.Get("phases")->as_array();
  ASSERT_EQ(phases.size(), 2u);
  // The status follows from the boxes: the only one in the first phase is ticked, the only one in
  // the second is not.
  EXPECT_EQ(phases[0].GetString("status"), "done");
  EXPECT_EQ(phases[1].GetString("status"), "todo");
  EXPECT_EQ(json::Compact(*d.Get("untracked_phase_files")), "[]");
  bool report = false;
  for (const json::Value& file : d.Get("files")->as_array()) {
    report |= file.GetString("kind") == "report";
  }
  EXPECT_TRUE(report);
  // A slug with a space in it is answered as not found, just like an unknown plan or project.
  for (const char* missing : {"/api/projects/app/plans/nope", "/api/projects/app/plans/bad%20slug",
                              "/api/projects/ghost/plans/launch"}) {
    EXPECT_EQ(Serve(f.mux, Req("GET", missing)).Status(), 404) << missing;
  }
  for (const char* path : {"/api/plans", "/api/projects/app/plans/launch", "/api/journals",
                           "/api/journals/entry"}) {
    auto r = Serve(f.mux, Req("POST", path, "{}"));
    EXPECT_EQ(r.Status(), 405) << path;
    EXPECT_EQ(r.Error(), "method not allowed") << path;
  }
}

TEST(PlanRoutes, PlanFileRefusals) {
  PlanRoutes f;
  // The extra segment between the slug and "files" is ignored, since the file is chosen by the
  // path parameter alone. The size of 7 is the six letters of "report" plus the newline.
  auto ok = Serve(f.mux, Req("GET", "/api/projects/app/plans/launch/extra/files?path=reports/r.md"));
  ASSERT_EQ(ok.Status(), 200) << ok.Body();
  EXPECT_EQ(json::Compact(ok.JSON()),
            R"({"rel_path":"reports/r.md","content":"report\n","size":7,"schema_version":1})");
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // The order of the checks shows in the ghost project, where a missing path and a forbidden
  // extension are refused before any lookup. The path that climbs out ends in .md, so it passes
  // the extension check and fails on its location.
  const std::vector<Case> cases = {
      {"/api/projects/app/plans/launch/files", 400, "path query parameter required"},
      // Refused before the project is looked up: the ghost project is not a 404.
      {"/api/projects/ghost/plans/launch/files", 400, "path query parameter required"},
      {"/api/projects/ghost/plans/launch/files?path=data.json", 403,
       "only .md and .txt files may be read"},
      {"/api/projects/app/plans/launch/files?path=../../secret.md", 403,
       "path outside plan directory"},
      {"/api/projects/app/plans/launch/files?path=big.md", 413, "file exceeds 1 MiB limit"},
      {"/api/projects/app/plans/launch/files?path=gone.md", 404, ""},
  };
  for (const Case& c : cases) {
    auto r = Serve(f.mux, Req("GET", c.target));
    EXPECT_EQ(r.Status(), c.status) << c.target;
    // An empty error means that only the status is checked, as for gone.md.
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error) << c.target;
    }
  }
}

TEST(PlanRoutes, JournalsFilterAndEntries) {
  PlanRoutes f;
  auto all = Serve(f.mux, Req("GET", "/api/journals"));
  ASSERT_EQ(all.Status(), 200) << all.Body();
  EXPECT_EQ(testing::Int(all.JSON(), "total"), 3);
  // Copied out of the decoded document, which is a temporary that ends with this statement.
  const json::Value first = all.JSON().Get("journals")->as_array()[0];
  EXPECT_EQ(first.GetString("slug"), "review") << "newest date first";
  ASSERT_NE(first.Get("malformed"), nullptr) << "written also when false";
  ASSERT_NE(first.Get("summary"), nullptr);

  // The start date drops the January entry and keeps the March one. The project id is padded with
  // encoded spaces, which must be trimmed for "app" to be found.
  auto from = Serve(f.mux, Req("GET", "/api/journals?from=2026-02-01T10:00:00Z&project_id=%20app%20"));
  ASSERT_EQ(from.Status(), 200) << from.Body();
  std::vector<std::string> slugs;
  const json::Value listed = from.JSON();  // held: the loop reads into it
  for (const json::Value& j : listed.Get("journals")->as_array()) {
    slugs.push_back(j.GetString("slug"));
  }
  EXPECT_EQ(slugs.size(), 2u) << "the undated entry is never filtered out";
  EXPECT_EQ(std::count(slugs.begin(), slugs.end(), "kickoff"), 0);
  // Upper case on purpose: the search ignores case and finds only the kickoff entry.
  auto query = Serve(f.mux, Req("GET", "/api/journals?query=KICK"));
  EXPECT_EQ(testing::Int(query.JSON(), "total"), 1);

  // The slug is the file name without its date prefix and extension, so "kickoff" finds
  // 2026-01-02-kickoff.md.
  auto entry = Serve(f.mux, Req("GET", "/api/journals/entry?project_id=app&slug=kickoff"));
  ASSERT_EQ(entry.Status(), 200) << entry.Body();
  EXPECT_NE(entry.JSON().GetString("body").find("We started."), std::string::npos);
  EXPECT_EQ(entry.JSON().GetString("path"), f.plans + "/journals/2026-01-02-kickoff.md");
  EXPECT_EQ(testing::Int(entry.JSON(), "schema_version"), 1);
  // Unlike the list, an entry needs both parameters, and a project id made of spaces counts as
  // missing.
  for (const char* q : {"project_id=app&slug=", "slug=kickoff", "project_id=%20&slug=x"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/journals/entry?") + q));
    EXPECT_EQ(r.Status(), 400) << q;
    EXPECT_EQ(r.Error(), "project_id and slug are required") << q;
  }
  // With both parameters given, an unknown slug and an unknown project are each a 404 rather than
  // a 400.
  EXPECT_EQ(Serve(f.mux, Req("GET", "/api/journals/entry?project_id=app&slug=nothing")).Status(),
            404);
  EXPECT_EQ(Serve(f.mux, Req("GET", "/api/journals/entry?project_id=ghost&slug=kickoff")).Status(),
            404);
}

}  // namespace
}  // namespace zv::dashboardroutes
