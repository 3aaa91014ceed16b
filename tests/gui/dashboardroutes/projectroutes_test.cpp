#include "gui/dashboardroutes/projectroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strutil/strutil.h"
#include "core/projects/ownership.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;

// Projects "app" twice (x/app, y/app), "solo", and "tracked" with an
// ownership manifest of one file.
struct ProjectRoutes : testing::RoutesHome {
  ctx::Context bg = ctx::Context::Background();

  ProjectRoutes() {
    ds::Config cfg = HomeConfig();
    RegisterProjectRoutes(mux, cfg);
  }
  std::string Dir(const std::string& rel) {
    const std::string d = home.home() + "/" + rel;
    fs::create_directories(d);
    return d;
  }
  void Register(const std::string& rel) {
    ASSERT_FALSE(projectregistry::AddFrom(bg, h, Dir(rel)));
  }
  std::string Registry() {
    const std::string p = projectregistry::RegistryPath(h);
    return fs::exists(p) ? zv::testing::ReadFile(p) : "";
  }
};

TEST(ProjectRoutes, ListAddAndRemove) {
  ProjectRoutes f;
  auto empty = Serve(f.mux, Req("GET", "/api/projects"));
  ASSERT_EQ(empty.Status(), 200);
  EXPECT_EQ(json::Compact(empty.JSON()), R"({"projects":[],"total":0,"schema_version":1})");

  const std::string dir = f.Dir("work/solo");
  auto added = Serve(f.mux, Req("POST", "/api/projects", R"({"path":")" + dir + R"("})"));
  ASSERT_EQ(added.Status(), 200) << added.Body();
  json::Value p = added.JSON();
  EXPECT_EQ(p.GetString("name"), "solo");
  EXPECT_TRUE(p.Get("exists")->as_bool());
  EXPECT_EQ(p.GetString("manifest_status"), "missing");
  for (const char* list : {"detected_kits", "runtime_surfaces", "project_scoped_installs"}) {
    ASSERT_NE(p.Get(list), nullptr) << list;
    EXPECT_TRUE(p.Get(list)->is_array()) << list;
  }
  const std::string registered_at = p.GetString("registered_at");

  // A second add keeps the one entry and its registration time.
  auto again = Serve(f.mux, Req("POST", "/api/projects", R"({"path":")" + dir + R"("})"));
  ASSERT_EQ(again.Status(), 200);
  EXPECT_EQ(again.JSON().GetString("registered_at"), registered_at);
  auto list = Serve(f.mux, Req("GET", "/api/projects"));
  EXPECT_EQ(testing::Int(list.JSON(), "total"), 1);

  auto removed = Serve(f.mux, Req("DELETE", "/api/projects/solo"));
  ASSERT_EQ(removed.Status(), 200) << removed.Body();
  EXPECT_EQ(json::Compact(removed.JSON()), R"({"removed":true})");
  EXPECT_TRUE(fs::is_directory(dir)) << "removal never touches the folder";
  EXPECT_EQ(testing::Int(Serve(f.mux, Req("GET", "/api/projects")).JSON(), "total"), 0);
}

TEST(ProjectRoutes, AddRefusals) {
  ProjectRoutes f;
  const std::string dir = f.Dir("work/app");
  zv::testing::WriteFile(f.home.home() + "/file.txt", "x");
  struct Case {
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"nope", "invalid JSON body"},
      {R"({"path":7})", "invalid JSON body"},
      {R"({"path":")" + dir + R"(","alias":"a"})", "project aliases are not supported yet"},
      {R"({"path":"/no/such/dir","alias":"a"})", "project aliases are not supported yet"},
      {R"({"path":"/no/such/dir"})", "stat path: "},
      {R"({"path":")" + f.home.home() + R"(/file.txt"})", "path is not a directory"},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, Req("POST", "/api/projects", c.body));
    EXPECT_EQ(w.Status(), 400) << c.body;
    EXPECT_TRUE(w.Error().starts_with(c.error_prefix)) << c.body << " " << w.Error();
  }
  auto form = Req("POST", "/api/projects", R"({"path":")" + dir + R"("})");
  form.Header.Set("Content-Type", "text/plain");
  EXPECT_EQ(Serve(f.mux, form).Status(), 403);
  EXPECT_EQ(f.Registry(), "");
  auto put = Serve(f.mux, Req("PUT", "/api/projects"));
  EXPECT_EQ(put.Status(), 405);
  EXPECT_EQ(strutil::TrimSpace(put.Body()), R"({"error":"method not allowed"})");
}

TEST(ProjectRoutes, NamesResolveOneWay) {
  ProjectRoutes f;
  f.Register("x/app");
  f.Register("y/app");
  f.Register("z/solo");
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // the error, or the plain reply
  } cases[] = {
      {"GET", "/api/projects/", 404, "404 page not found"},
      {"GET", "/api/projects/solo/", 404, "404 page not found"},
      {"GET", "/api/projects/solo/extra", 404, "404 page not found"},
      {"GET", "/api/projects/a/b/config", 404, "404 page not found"},
      {"GET", "/api/projects/config", 404, "404 page not found"},
      {"GET", "/api/projects/Solo", 404, "404 page not found"},
      {"GET", "/api/projects/x..y", 404, "404 page not found"},
      {"GET", "/api/projects/a%00b", 404, "404 page not found"},
      {"GET", "/api/projects/a%5Cb", 404, "404 page not found"},
      {"GET", "/api/projects/" + std::string(256, 'n'), 404, "404 page not found"},
      {"DELETE", "/api/projects/nowhere", 404, "404 page not found"},
      {"GET", "/api/projects/app", 409, "ambiguous project name"},
      {"GET", "/api/projects/app/config", 409, "ambiguous project name"},
      {"DELETE", "/api/projects/app", 409, "ambiguous project name"},
      {"POST", "/api/projects/solo/config", 405, "method not allowed"},
      {"PUT", "/api/projects/solo", 405, "method not allowed"},
  };
  const std::string before = f.Registry();
  for (const Case& c : cases) {
    auto w = Serve(f.mux, Req(c.method, c.target, "{}"));
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    const std::string got = w.Error().empty() ? std::string(strutil::TrimSpace(w.Body())) : w.Error();
    EXPECT_EQ(got, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(f.Registry(), before);

  // The guard comes before the name: an unknown project is still 403.
  auto plain = Req("DELETE", "/api/projects/nowhere");
  plain.Header.Del("Content-Type");
  EXPECT_EQ(Serve(f.mux, plain).Status(), 403);
}

TEST(ProjectRoutes, UnreadableRegistryListsNothingAndLookupsAre500) {
  ProjectRoutes f;
  zv::testing::WriteFile(projectregistry::RegistryPath(f.h), "{not json");
  auto list = Serve(f.mux, Req("GET", "/api/projects"));
  EXPECT_EQ(list.Status(), 200);
  EXPECT_EQ(json::Compact(list.JSON()), R"({"projects":[],"total":0,"schema_version":1})");
  for (const char* target : {"/api/projects/solo", "/api/projects/solo/config"}) {
    auto w = Serve(f.mux, Req("GET", target));
    EXPECT_EQ(w.Status(), 500) << target;
    EXPECT_EQ(w.Error(), "registry unavailable");
  }
}

TEST(ProjectRoutes, DetailAndConfigShowTheManifest) {
  ProjectRoutes f;
  f.Register("work/tracked");
  const std::string dir = f.home.home() + "/work/tracked";
  auto tracker = projects::New(f.bg, dir, "tracked", "zv");
  ASSERT_TRUE(tracker.ok()) << tracker.error().Message();

  auto none = Serve(f.mux, Req("GET", "/api/projects/tracked/config"));
  ASSERT_EQ(none.Status(), 200) << none.Body();
  EXPECT_EQ(json::Compact(*none.JSON().Get("manifest_files")), "[]");
  EXPECT_EQ(none.JSON().GetString("raw_json"), "");

  zv::testing::WriteFile(dir + "/src/tool.sh", "echo hi\n");
  ASSERT_FALSE((*tracker)->Track(f.bg, "src/tool.sh", 0644));
  auto cfg = Serve(f.mux, Req("GET", "/api/projects/tracked/config"));
  ASSERT_EQ(cfg.Status(), 200);
  json::Value doc = cfg.JSON();
  const json::Value* row = doc.Get("manifest_files")->At(0);
  ASSERT_NE(row, nullptr) << cfg.Body();
  EXPECT_EQ(row->GetString("rel_path"), "src/tool.sh");
  EXPECT_EQ(row->GetString("created_by"), "zv");
  const std::string at = row->GetString("installed_at");
  EXPECT_EQ(at.size(), 20u) << at;  // whole seconds, UTC
  EXPECT_TRUE(at.ends_with("Z")) << at;
  const std::string raw = doc.GetString("raw_json");
  EXPECT_TRUE(raw.starts_with("{\n  \"project_name\": \"tracked\",\n  \"dir\": ")) << raw;
  auto decoded = json::Decode(raw);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded->Get("files"), *doc.Get("manifest_files"));

  auto detail = Serve(f.mux, Req("GET", "/api/projects/tracked"));
  ASSERT_EQ(detail.Status(), 200);
  json::Value d = detail.JSON();
  EXPECT_TRUE(d.Get("exists")->as_bool());
  EXPECT_EQ(d.Get("manifest_files")->At(0)->GetString("rel_path"), "src/tool.sh");
  EXPECT_EQ(d.Get("manifest_status"), nullptr);
  auto listed = Serve(f.mux, Req("GET", "/api/projects")).JSON();
  EXPECT_EQ(listed.Get("projects")->At(0)->GetString("manifest_status"), "ok");
  EXPECT_EQ(testing::Int(*listed.Get("projects")->At(0), "tracked_files"), 1);

  // A folder that is gone: no manifest rows and no raw text.
  fs::remove_all(dir);
  auto gone = Serve(f.mux, Req("GET", "/api/projects/tracked")).JSON();
  EXPECT_FALSE(gone.Get("exists")->as_bool());
  EXPECT_EQ(json::Compact(*gone.Get("manifest_files")), "[]");
  auto gone_cfg = Serve(f.mux, Req("GET", "/api/projects/tracked/config")).JSON();
  EXPECT_EQ(gone_cfg.GetString("raw_json"), "");
}

TEST(ProjectRoutes, SessionAndPlanPathsGoToTheirFamilies) {
  zv::testing::ScopedHome home;
  std::vector<std::string> seen;
  ds::Config cfg;
  cfg.ZolvaneHome = home.zolvane_home();
  ds::Mux mux;
  ProjectSubroutes subs;
  subs.Sessions = [&](ds::Request& r, ds::ResponseWriter& w) {
    seen.push_back("sessions " + r.Path);
    ds::WriteJSON(w, 200, json::Value(json::Object{}));
  };
  subs.Plans = [&](ds::Request& r, ds::ResponseWriter& w) {
    seen.push_back("plans " + r.Path);
    ds::WriteJSON(w, 200, json::Value(json::Object{}));
  };
  RegisterProjectRoutes(mux, cfg, subs);
  for (const char* target : {"/api/projects/app/sessions", "/api/projects/app/sessions/s1/x/y",
                             "/api/projects/app/plans/config", "/api/projects//sessions"}) {
    Serve(mux, Req("GET", target));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"sessions /api/projects/app/sessions",
                                            "sessions /api/projects/app/sessions/s1/x/y",
                                            "plans /api/projects/app/plans/config"}));
}

}  // namespace
}  // namespace zv::dashboardroutes
