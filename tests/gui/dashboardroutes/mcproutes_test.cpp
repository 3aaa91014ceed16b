/*
 * Drives the MCP server routes against real config files in a temporary home: listing servers and
 * sources, previewing and applying a change, verifying a server and linking servers to Codex. The
 * fixture writes one project file and one user settings file, points the environment into the home
 * and registers the routes. Tests send requests, then read the files and the activity feed back
 * from disk. A preview returns a fingerprint of the file's state, which an apply may send back to
 * be refused if the file has changed since.
 */
#include "gui/dashboardroutes/mcproutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/activitylog/activitylog.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// A project .mcp.json with "docs" (a command-started server) and a user
// settings.json with "search".
struct MCPRoutes : testing::RoutesHome {
  zv::testing::ScopedEnv env;
  // The base class creates the home before these members are initialised, so both paths can be
  // built from it here.
  std::string claude = home.home() + "/.claude";
  std::string project = home.home() + "/work/app";

  MCPRoutes() {
    // Keeps lookups that go through these variables inside the temporary home, away from the real
    // settings of whoever runs the tests. They are set before the routes are registered.
    env.Set("ZOLVANE_CLAUDE_HOME", claude);
    env.Set("CODEX_HOME", home.home() + "/.codex");
    env.Set("CLAUDE_CONFIG_DIR", home.home() + "/claude-config");
    // The args matter later: a test rewrites this file without them to imitate an edit by hand.
    WriteFile(ProjectFile(), R"({"mcpServers":{"docs":{"command":"docs-server","args":["--port","1"]}}})");
    WriteFile(claude + "/settings.json", R"({"mcpServers":{"search":{"command":"search-mcp"}}})");
    ds::Config cfg = HomeConfig();
    cfg.ClaudeHome = claude;
    cfg.CWD = project;
    RegisterMCPRoutes(mux, cfg);
  }
  std::string ProjectFile() const { return project + "/.mcp.json"; }
  testing::Recorder Post(const std::string& path, const std::string& body) {
    return Serve(mux, Req("POST", path, body));
  }
  std::vector<json::Value> Records() const {
    std::vector<json::Value> out;
    const std::string path = activitylog::FeedPath(h);
    // The feed is read from disk on each call, and a missing file counts as no records, so this
    // can be called before and after a write to see what was added.
    if (!fs::exists(path)) return out;
    for (const std::string& line : strutil::Split(ReadFile(path), "\n")) {
      auto v = json::Decode(line);
      if (!line.empty() && v.ok()) out.push_back(*v);
    }
    return out;
  }
};

TEST(MCPRoutes, ListAndSources) {
  MCPRoutes f;
  auto list = Serve(f.mux, Req("GET", "/api/mcp"));
  ASSERT_EQ(list.Status(), 200) << list.Body();
  const json::Value doc = list.JSON();
  std::vector<std::string> names;
  for (const json::Value& s : doc.Get("servers")->as_array()) {
    names.push_back(s.GetString("name"));
    EXPECT_EQ(s.Get("env"), nullptr) << "values are never carried";
  }
  // One list merges both files: "docs" comes from the project and "search" from the user settings.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "search"}));
  EXPECT_EQ(testing::Int(doc, "total"), 2);
  EXPECT_FALSE(doc.Get("knownServers")->as_array().empty());
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);

  auto sources = Serve(f.mux, Req("GET", "/api/mcp/sources"));
  ASSERT_EQ(sources.Status(), 200) << sources.Body();
  const json::Value s = sources.JSON();
  std::vector<std::string> descriptions;
  for (const json::Value& row : s.Get("sources")->as_array()) {
    descriptions.push_back(row.GetString("description"));
    if (row.GetString("description") == "project mcp.json") {
      EXPECT_EQ(row.GetString("path"), f.ProjectFile());
    }
  }
  EXPECT_EQ(testing::Int(s, "total"), static_cast<int64_t>(descriptions.size()));
  // These texts also work as keys: a change names its file by sending one back as
  // sourceDescription. All four are listed although the fixture wrote only two of the files.
  for (const char* d : {"user claude settings", "user mcp.json", "project mcp.json",
                        "codex config.toml"}) {
    EXPECT_NE(std::find(descriptions.begin(), descriptions.end(), d), descriptions.end()) << d;
  }
  EXPECT_EQ(Serve(f.mux, Req("POST", "/api/mcp", "{}")).Status(), 405);
}

TEST(MCPRoutes, AnApplyWithAStalePreviewFingerprintIs409) {
  MCPRoutes f;
  // Left without its closing brace on purpose, so each use can end the object directly or add a
  // fingerprint first.
  const std::string upsert =
      R"({"action":"upsert","name":"fresh","sourceDescription":"project mcp.json",)"
      R"("command":"fresh-mcp","args":["-v"])";
  auto preview = f.Post("/api/mcp/preview", upsert + "}");
  ASSERT_EQ(preview.Status(), 200) << preview.Body();
  EXPECT_TRUE(preview.JSON().Get("changed")->as_bool());
  EXPECT_EQ(preview.JSON().GetString("path"), f.ProjectFile());
  EXPECT_NE(preview.JSON().GetString("after").find("fresh-mcp"), std::string::npos);
  const std::string fp = preview.JSON().GetString("fingerprint");
  ASSERT_FALSE(fp.empty());
  const std::string before = ReadFile(f.ProjectFile());

  // The file is edited by hand after the preview.
  WriteFile(f.ProjectFile(), R"({"mcpServers":{"docs":{"command":"docs-server"}}})");
  const std::string edited = ReadFile(f.ProjectFile());
  auto stale = f.Post("/api/mcp/apply", upsert + R"(,"fingerprint":")" + fp + "\"}");
  EXPECT_EQ(stale.Status(), 409) << stale.Body();
  // The file must keep the hand edit exactly; a stale apply may neither write nor merge.
  EXPECT_EQ(ReadFile(f.ProjectFile()), edited);
  EXPECT_TRUE(f.Records().empty()) << "a stale apply is not recorded";

  // The same change without a fingerprint goes through, so the staleness check applies only when
  // the caller sends one.
  auto applied = f.Post("/api/mcp/apply", upsert + "}");
  ASSERT_EQ(applied.Status(), 200) << applied.Body();
  EXPECT_TRUE(applied.JSON().Get("changed")->as_bool());
  EXPECT_EQ(applied.JSON().Get("server")->GetString("name"), "fresh");
  EXPECT_NE(ReadFile(f.ProjectFile()).find("fresh-mcp"), std::string::npos);
  EXPECT_NE(before, ReadFile(f.ProjectFile()));
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 1u);
  // The operation is mcp.link for an upsert as well; the detail field tells which action was
  // taken.
  EXPECT_EQ(records[0].GetString("operation"), "mcp.link");
  EXPECT_EQ(records[0].GetString("kind"), "write.completed");
  EXPECT_EQ(testing::Int(records[0], "file_count"), 1);
  EXPECT_EQ(records[0].GetString("detail"), "upsert");
}

TEST(MCPRoutes, MutationRefusals) {
  MCPRoutes f;
  struct Case {
    std::string body;
    std::string error;  // a prefix
  };
  // The first three rows each lack one required field, with a blank name counted as missing. A
  // number as the name is a body error instead. The last two pass those checks and are turned down
  // by the mutation itself, hence the other prefix.
  for (const Case& c : std::vector<Case>{
           {R"({"name":"docs","sourceDescription":"project mcp.json"})", "action is required"},
           {R"({"action":"delete","name":" ","sourceDescription":"project mcp.json"})",
            "name is required"},
           {R"({"action":"delete","name":"docs"})", "sourceDescription is required"},
           {R"({"action":"delete","name":7,"sourceDescription":"x"})", "invalid JSON body"},
           {"not json", "invalid JSON body"},
           // Held by another source: refused, not a 404.
           {R"({"action":"delete","name":"search","sourceDescription":"project mcp.json"})",
            "mcp mutation: "},
           {R"({"action":"upsert","name":"new","sourceDescription":"nowhere","command":"x"})",
            "mcp mutation: "},
       }) {
    // Preview and apply must refuse the same input with the same words, so a user does not get
    // past one only to fail at the other.
    for (const char* path : {"/api/mcp/preview", "/api/mcp/apply"}) {
      auto r = f.Post(path, c.body);
      EXPECT_EQ(r.Status(), 400) << path << " " << c.body;
      EXPECT_EQ(r.Error().rfind(c.error, 0), 0u) << path << " " << c.body << ": " << r.Error();
    }
  }
  EXPECT_TRUE(f.Records().empty());
  for (const char* path : {"/api/mcp/link", "/api/mcp/preview", "/api/mcp/apply", "/api/mcp/verify"}) {
    // This body would not be valid for every path in the list, as link needs a target, yet all of
    // them answer 403: the content type is judged before the body.
    ds::Request form = Req("POST", path, R"({"name":"docs"})");
    form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(Serve(f.mux, form).Status(), 403) << path;
    auto get = Serve(f.mux, Req("GET", path));
    EXPECT_EQ(get.Status(), 405) << path;
    EXPECT_EQ(get.Error(), "method not allowed") << path;
  }
}

TEST(MCPRoutes, VerifyMatchesTheExactName) {
  MCPRoutes f;
  // Only the case differs from the configured name, and that is enough for a 404.
  auto other_case = f.Post("/api/mcp/verify", R"({"name":"DOCS"})");
  EXPECT_EQ(other_case.Status(), 404);
  EXPECT_EQ(other_case.Error(), "mcp server not found");
  auto blank = f.Post("/api/mcp/verify", R"({"name":"  "})");
  EXPECT_EQ(blank.Status(), 400);
  EXPECT_EQ(blank.Error(), "name is required");
  // The program does not exist: the check itself answers, with "failed".
  auto failed = f.Post("/api/mcp/verify", R"({"name":" docs "})");
  ASSERT_EQ(failed.Status(), 200) << failed.Body();
  const json::Value doc = failed.JSON();
  EXPECT_EQ(doc.Get("result")->GetString("status"), "failed") << failed.Body();
  EXPECT_EQ(doc.Get("result")->Get("server")->GetString("name"), "docs");
}

TEST(MCPRoutes, LinkToCodex) {
  MCPRoutes f;
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "target is required"},
           {R"({"target":"claude-code"})", "unsupported MCP link target \"claude-code\""},
           {R"({"target":"codex","dryRun":"no"})", "invalid JSON body"}}) {
    auto r = f.Post("/api/mcp/link", body);
    EXPECT_EQ(r.Status(), 400) << body;
    EXPECT_EQ(r.Error(), error) << body;
  }
  // Leaving out dryRun means a dry run, so a caller has to send false explicitly before anything
  // is written. The target is trimmed first.
  auto dry = f.Post("/api/mcp/link", R"({"target":" codex "})");
  ASSERT_EQ(dry.Status(), 200) << dry.Body();
  const json::Value plan = dry.JSON();
  EXPECT_TRUE(plan.Get("dryRun")->as_bool());
  EXPECT_TRUE(plan.Get("changed")->as_bool());
  EXPECT_EQ(plan.Get("backupPath"), nullptr);
  // The dry run already names the file it would write; the path is kept to check the real link and
  // its records.
  const std::string target = plan.GetString("target");
  EXPECT_FALSE(fs::exists(target)) << "a dry run writes nothing";
  EXPECT_TRUE(f.Records().empty());

  auto linked = f.Post("/api/mcp/link", R"({"target":"codex","dryRun":false})");
  ASSERT_EQ(linked.Status(), 200) << linked.Body();
  EXPECT_FALSE(linked.JSON().Get("dryRun")->as_bool());
  EXPECT_NE(ReadFile(target).find("docs-server"), std::string::npos);
  // The first link left nothing to change, so this one reports no change and makes no backup.
  auto again = f.Post("/api/mcp/link", R"({"target":"codex","dryRun":false})");
  ASSERT_EQ(again.Status(), 200) << again.Body();
  EXPECT_FALSE(again.JSON().Get("changed")->as_bool());
  EXPECT_EQ(again.JSON().Get("backupPath"), nullptr);
  const auto records = f.Records();
  ASSERT_EQ(records.size(), 2u) << "an unchanged link is still recorded";
  for (const json::Value& rec : records) {
    EXPECT_EQ(rec.GetString("operation"), "mcp.link");
    EXPECT_EQ(rec.GetString("kind"), "write.completed");
    // For a link the detail is the path of the written file, unlike an apply, where it is the
    // action.
    EXPECT_EQ(rec.GetString("detail"), target);
  }
}

TEST(MCPRoutes, LinkBackupsLiveUnderTheHome) {
  zv::testing::ScopedHome home;
  EXPECT_EQ(*MCPLinkBackupRoot("/srv/zv"), "/srv/zv/backups/mcp-link");
  // A home of only spaces counts as not given and falls back to .zolvane in the user's home, which
  // ScopedHome has redirected.
  EXPECT_EQ(*MCPLinkBackupRoot(" "), home.home() + "/.zolvane/backups/mcp-link");
}

}  // namespace
}  // namespace zv::dashboardroutes
