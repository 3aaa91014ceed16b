/*
 * Sends requests straight to a mux holding the browser, hook diagnostics and adapter routes, then
 * checks status, error text and often the exact JSON. The fixture registers the routes first and
 * the tests write their files afterwards, so the handlers have to read the disk at request time.
 * Later requests in a test see what earlier steps wrote, which is why the missing log is checked
 * before the log is created. The last test skips the mux and builds an adapter row directly from a
 * fake adapter.
 */
#include "gui/dashboardroutes/browserroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adapters/framework/registry.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;

struct BrowserRoutes : testing::RoutesHome {
  // Built from the base class's home, which is complete before this member is initialised.
  // GlobalLog and the config both start from it, so the tests write where the server looks.
  std::string plugins = home.home() + "/plugins";

  // Both folders have to be set before the routes are registered, because the tests get no later
  // access to this local config.
  BrowserRoutes() {
    ds::Config cfg = HomeConfig();
    cfg.KitsDir = home.home() + "/kits";
    cfg.PluginRoot = plugins;
    // The kits folder exists but starts empty. The plugins folder is not created here, so no hook
    // log exists until a test writes one.
    fs::create_directories(cfg.KitsDir);
    RegisterBrowserRoutes(mux, cfg);
  }
  // The diagnostics test expects the reply's "path" to equal this string exactly, even while the
  // file is missing.
  std::string GlobalLog() const { return plugins + "/zv-torvik/hooks/.logs/hook-log.jsonl"; }
};

TEST(BrowserRoutes, ListsAreDocumentsWithTheirRowsMember) {
  BrowserRoutes f;
  // A server without arguments or environment, and one whose token is masked.
  zv::testing::WriteFile(f.h + "/.mcp.json", R"({"mcpServers":{
    "bare":{"command":"srv"},
    "keyed":{"command":"k","args":["-v"],"env":{"API_TOKEN":"s3cret","MODE":"x"}}}})");
  // The file holds a heading and no list of skills, which is what makes "skills" an empty array
  // further down.
  zv::testing::WriteFile(f.h + "/workflows/release.md", "# release\n");
  auto mcp = Serve(f.mux, Req("GET", "/api/browsers/mcp-servers"));
  ASSERT_EQ(mcp.Status(), 200) << mcp.Body();
  // Kept in a named value because rows below is a reference into it.
  const json::Value doc = mcp.JSON();
  EXPECT_EQ(testing::Int(doc, "total"), 2);
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  const json::Array& rows = doc.Get("mcp_servers")->as_array();
  // Stops the test here on a wrong count, before rows[0] and rows[1] are indexed.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].GetString("name"), "bare");
  // The "bare" entry has neither args nor env in the settings, yet both appear in the row as empty
  // containers of the right type.
  EXPECT_EQ(json::Compact(*rows[0].Get("args")), "[]");
  EXPECT_EQ(json::Compact(*rows[0].Get("env")), "{}");
  EXPECT_EQ(rows[0].Get("kit"), nullptr) << "a user's server names no kit";
  // Masking works per variable: the token's name stays visible while its value is replaced, and
  // MODE beside it is shown as it is.
  EXPECT_EQ(json::Compact(*rows[1].Get("env")), R"({"API_TOKEN":"***","MODE":"x"})");

  auto wf = Serve(f.mux, Req("GET", "/api/browsers/workflows"));
  ASSERT_EQ(wf.Status(), 200);
  ASSERT_EQ(testing::Int(wf.JSON(), "total"), 1);
  EXPECT_EQ(json::Compact(*wf.JSON().Get("workflows")->as_array()[0].Get("skills")), "[]");

  // Nothing to list is an empty array, never null.
  for (const auto& [path, member] : std::vector<std::pair<std::string, std::string>>{
           {"/api/browsers/agents", "agents"}, {"/api/browsers/commands", "commands"}}) {
    auto r = Serve(f.mux, Req("GET", path));
    ASSERT_EQ(r.Status(), 200) << path;
    ASSERT_NE(r.JSON().Get(member), nullptr) << path;
    EXPECT_TRUE(r.JSON().Get(member)->is_array()) << path;
    // The total is compared with the array's own length instead of a fixed number, so this checks
    // that the two agree whatever the home contains.
    EXPECT_EQ(testing::Int(r.JSON(), "total"),
              static_cast<int64_t>(r.JSON().Get(member)->as_array().size()));
  }
}

// Refusing a wrong method takes two forms. The browser and diagnostics routes answer 405 as JSON,
// while /api/adapters answers the same words as plain text, so a shared error helper must keep
// both.
TEST(BrowserRoutes, WrongMethodForms) {
  BrowserRoutes f;
  for (const char* path : {"/api/browsers/agents", "/api/browsers/commands",
                           "/api/browsers/workflows", "/api/browsers/mcp-servers",
                           "/api/system/hook-diagnostics"}) {
    auto r = Serve(f.mux, Req("POST", path, "{}"));
    EXPECT_EQ(r.Status(), 405) << path;
    EXPECT_EQ(r.Error(), "method not allowed") << path;
    // Searches within the header instead of comparing it whole, so an added charset would still
    // pass.
    EXPECT_NE(r.Header().Get("Content-Type").find("application/json"), std::string::npos)
        << path;
  }
  auto a = Serve(f.mux, Req("POST", "/api/adapters", "{}"));
  EXPECT_EQ(a.Status(), 405);
  EXPECT_EQ(a.Error(), "method not allowed");
  EXPECT_NE(a.Header().Get("Content-Type").find("text/plain"), std::string::npos);
}

// Joins the text without escaping, so the arguments must not hold quotes or backslashes. extra is
// raw JSON and has to bring its own leading comma. For example, ts "T", hook "lint" and status
// "warn" give {"ts":"T","hook":"lint","status":"warn"} and a newline.
std::string LogLine(const std::string& ts, const std::string& hook, const std::string& status,
                    const std::string& extra = "") {
  return R"({"ts":")" + ts + R"(","hook":")" + hook + R"(","status":")" + status + "\"" +
         extra + "}\n";
}

TEST(BrowserRoutes, HookDiagnosticsReadsTheGlobalLog) {
  BrowserRoutes f;
  // Asked before the log exists: a missing log is a normal 200 reply with "exists" false and an
  // empty summary, not an error.
  auto missing = Serve(f.mux, Req("GET", "/api/system/hook-diagnostics"));
  ASSERT_EQ(missing.Status(), 200) << missing.Body();
  const json::Value m = missing.JSON();
  EXPECT_EQ(m.GetString("scope"), "global");
  // For the global scope the member is present and null. Leaving it out would make Get return a
  // null pointer here.
  EXPECT_TRUE(m.Get("project_id")->is_null());
  EXPECT_EQ(m.GetString("path"), f.GlobalLog());
  EXPECT_FALSE(m.Get("exists")->as_bool());
  EXPECT_EQ(json::Compact(*m.Get("entries")), "[]");
  const json::Value* s = m.Get("summary");
  EXPECT_TRUE(s->Get("last_event_at")->is_null());
  EXPECT_EQ(json::Compact(*s->Get("hook_stats")), "[]");
  EXPECT_EQ(json::Compact(*s->Get("status_counts")), "{}");
  EXPECT_EQ(testing::Int(*s, "total"), 0);

  std::string log;
  // Writes one record per second, so i = 75 is stamped 10:01:15 and the last, i = 259, 10:04:19.
  // Even records are "guard" with a tool, duration and exit code; odd ones are "fmt" without them.
  // 260 records are enough to go past the largest page of 200.
  for (int i = 0; i < 260; ++i) {
    log += LogLine("2026-01-02T10:" + std::string(i / 60 < 10 ? "0" : "") +
                       std::to_string(i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
                       std::to_string(i % 60) + "Z",
                   i % 2 == 0 ? "guard" : "fmt", i % 3 == 0 ? "block" : "ok",
                   i % 2 == 0 ? R"(,"tool":"Bash","dur":10,"exit":2)" : "");
  }
  // The bad line comes last, so the newest entry has to be found behind it. It counts as inspected
  // and as a parse error but not as an event: 260 + 1 = 261 lines.
  log += "not json\n";
  zv::testing::WriteFile(f.GlobalLog(), log);

  // No limit gives 50; 500 is held to 200.
  for (const auto& [query, want] :
       std::vector<std::pair<std::string, size_t>>{{"", 50}, {"?limit=7", 7}, {"?limit=500", 200}}) {
    auto r = Serve(f.mux, Req("GET", "/api/system/hook-diagnostics" + query));
    ASSERT_EQ(r.Status(), 200) << query << r.Body();
    EXPECT_EQ(r.JSON().Get("entries")->as_array().size(), want) << query;
  }
  // One entry means the newest record, i = 259. That is odd, so it belongs to "fmt" and has no
  // tool, duration or exit code.
  auto r = Serve(f.mux, Req("GET", "/api/system/hook-diagnostics?limit=1"));
  const json::Value doc = r.JSON();
  EXPECT_TRUE(doc.Get("exists")->as_bool());
  const json::Value newest = doc.Get("entries")->as_array()[0];
  EXPECT_EQ(newest.GetString("hook"), "fmt");
  EXPECT_EQ(newest.Get("dur"), nullptr) << "absent members stay out";
  EXPECT_EQ(newest.Get("tool"), nullptr);
  EXPECT_EQ(newest.Get("exit"), nullptr);
  const json::Value* sum = doc.Get("summary");
  // The summary covers the whole log even though the limit let just one entry through.
  EXPECT_EQ(testing::Int(*sum, "total"), 260);
  EXPECT_EQ(testing::Int(*sum, "parse_errors"), 1);
  EXPECT_EQ(testing::Int(*sum, "inspected_lines"), 261);
  // Half of the 260 records, the even ones, name a tool.
  EXPECT_EQ(json::Compact(*sum->Get("tool_counts")), R"({"Bash":130})");
  const json::Array& stats = sum->Get("hook_stats")->as_array();
  ASSERT_EQ(stats.size(), 2u);
  // Both hooks have 130 events, so the count cannot order them; "fmt" is expected ahead of
  // "guard", as by name.
  EXPECT_EQ(stats[0].GetString("hook"), "fmt");
  // No "fmt" record has a duration, so the average is left out instead of being given as zero.
  EXPECT_EQ(stats[0].Get("avg_dur"), nullptr);
  EXPECT_EQ(stats[1].GetString("hook"), "guard");
  EXPECT_EQ(testing::Int(stats[1], "duration_count"), 130);
  // Every duration is 10, so any percentile method gives 10. The comparison also fixes the
  // number's form, without a decimal part.
  EXPECT_EQ(json::Compact(*stats[1].Get("p95_dur")), "10");
}

TEST(BrowserRoutes, HookDiagnosticsRefusals) {
  BrowserRoutes f;
  // A false result means no error. The lambda creates the folder before handing over its path, so
  // the folder exists by the time the project is registered. Later requests use the folder's name,
  // "app", as the project id.
  ASSERT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), f.h,
                                        [&] {
                                          fs::create_directories(f.home.home() + "/w/app");
                                          return f.home.home() + "/w/app";
                                        }()));
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // The limit must be a number from end to end, so "5x" is refused instead of read as 5. Scope
  // names are case-sensitive. A missing project id is a 400, while an unknown or malformed one is
  // a 404.
  const std::vector<Case> cases = {
      {"limit=0", 400, "limit must be a positive integer"},
      {"limit=-1", 400, "limit must be a positive integer"},
      {"limit=ten", 400, "limit must be a positive integer"},
      {"limit=5x", 400, "limit must be a positive integer"},
      {"scope=GLOBAL", 400, R"(hook diagnostics: invalid scope "GLOBAL")"},
      {"scope=project", 400, "hook diagnostics: projectId is required for project scope"},
      {"scope=project&projectId=ghost", 404, "projectregistry: project not found"},
      {"scope=project&project_id=..", 404, "projects: invalid project name"},
  };
  for (const Case& c : cases) {
    auto r = Serve(f.mux, Req("GET", "/api/system/hook-diagnostics?" + c.query));
    EXPECT_EQ(r.Status(), c.status) << c.query;
    EXPECT_EQ(r.Error(), c.error) << c.query;
  }
  // A registered project reads its own log, under either id spelling.
  zv::testing::WriteFile(f.home.home() + "/w/app/.claude/hooks/.logs/hook-log.jsonl",
                         LogLine("2026-01-02T10:00:00Z", "lint", "warn"));
  for (const char* key : {"projectId", "project_id"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/system/hook-diagnostics?scope=project&") +
                                         key + "=app"));
    ASSERT_EQ(r.Status(), 200) << key << r.Body();
    EXPECT_EQ(r.JSON().GetString("project_id"), "app");
    EXPECT_EQ(json::Compact(*r.JSON().Get("summary")->Get("status_counts")), R"({"warn":1})");
  }
}

TEST(BrowserRoutes, AdaptersListEveryInstallableWithZeroDoctorCounts) {
  BrowserRoutes f;
  zv::testing::ScopedEnv env;
  // Points the program search at a folder this test does not create, so tools installed on the
  // machine are not found through PATH.
  env.Set("PATH", f.home.home() + "/empty-bin");
  auto r = Serve(f.mux, Req("GET", "/api/adapters"));
  ASSERT_EQ(r.Status(), 200) << r.Body();
  const json::Value doc = r.JSON();
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  const json::Array& rows = doc.Get("adapters")->as_array();
  // Compared with the registry instead of a fixed number, so a new adapter needs no change here.
  // The next check keeps two empty lists from passing as equal.
  ASSERT_EQ(rows.size(), framework::ListInstallables().size());
  ASSERT_FALSE(rows.empty());
  std::string previous;
  bool claude_config = false;
  for (const json::Value& row : rows) {
    const std::string id = row.GetString("id");
    // The strict comparison catches duplicate ids as well as wrong order. As previous starts
    // empty, it also refuses an empty first id.
    EXPECT_LT(previous, id) << "sorted by id";
    previous = id;
    EXPECT_EQ(json::Compact(*row.Get("doctor_summary")),
              R"({"ok":0,"warn":0,"fail":0,"skip":0})");
    EXPECT_TRUE(row.Get("install_targets")->is_array());
    EXPECT_TRUE(row.Get("kit_content_targets")->is_array());
    for (const json::Value& t : row.Get("install_targets")->as_array()) {
      // The path is expected with its "~" still in place, not expanded to the home folder.
      if (t.GetString("kind") == "config" && t.GetString("path") == "~/.claude/settings.json")
        claude_config = true;
    }
  }
  EXPECT_TRUE(claude_config) << "targets are listed as the adapters declare them";
}

TEST(BrowserRoutes, AnAdapterIsEnabledWhenItsProgramIsFound) {
  // Gives known values for the id and the two target lists. The calls that would run something
  // return errors, as this test needs no result from them.
  struct Fake final : framework::Installable {
    framework::Capabilities Capabilities() const override { return {}; }
    std::string ID() const override { return "fake"; }
    Result<framework::InvokeResponse> Invoke(const ctx::Context&,
                                             const framework::InvokeRequest&) override {
      return Errorf("unused");
    }
    Result<framework::EventReceiver> Stream(const ctx::Context&,
                                            const framework::InvokeRequest&) override {
      return Errorf("unused");
    }
    Result<std::vector<framework::Write>> BuildConfig(
        const std::map<std::string, json::Value>&) const override {
      return std::vector<framework::Write>{};
    }
    std::vector<framework::TargetPath> InstallTargets() const override {
      return {{"fake", "config", "~/.fake/config"}};
    }
    std::vector<framework::ContentPath> KitContentTargets() const override {
      return {{"fake", "skill", "~/.fake/skills"}};
    }
    std::vector<framework::Write> MapKitContent(
        const framework::KitContent&, const std::vector<framework::ContentPath>&) const override {
      return {};
    }
  };
  const Fake fake;
  // The flag is handed in here, not looked up, so both passes show that it reaches the row and
  // leaves the target lists unchanged.
  for (bool enabled : {true, false}) {
    const json::Value row = BuildAdapterStatus("fake", enabled, fake);
    EXPECT_EQ(row.Get("enabled")->as_bool(), enabled);
    EXPECT_EQ(json::Compact(*row.Get("install_targets")),
              R"([{"adapter":"fake","kind":"config","path":"~/.fake/config"}])");
    EXPECT_EQ(json::Compact(*row.Get("kit_content_targets")),
              R"([{"adapter":"fake","kind":"skill","path":"~/.fake/skills"}])");
  }
}

}  // namespace
}  // namespace zv::dashboardroutes
