#include "gui/dashboardroutes/releaseroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/remote_registry/changelog_fixture.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
using zv::testing::CatalogRelease;
namespace ds = dashboardserver;

// n releases 1.0.0, 1.0.1, ... a minute apart, oldest first, each with cli
// notes.
std::vector<CatalogRelease> Many(int n) {
  std::vector<CatalogRelease> out;
  for (int i = 0; i < n; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-12-01T%02d:%02d:00Z", i / 60, i % 60);
    const std::string v = "1.0." + std::to_string(i);
    out.push_back({v, when, {{"cli", "patch " + v, "notes " + v}}});
  }
  return out;
}

// The routes over a release host that the home's settings name.
struct ReleaseRoutes {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  zv::testing::ReleaseStandin host;
  ds::Mux mux;
  ReleaseRoutes() {
    env.Unset("ZV_UPDATER_DISABLED");
    env.Unset("ZOLVANE_CHANGELOG_CATALOG_URL");
    std::filesystem::create_directories(home.zolvane_home());
    zv::testing::WriteFile(home.zolvane_home() + "/config.yaml",
                           "updates:\n  registry_url: " + host.url() + "\n");
    RegisterReleaseRoutes(mux, api::NewUpdaterAPI(nullptr, home.zolvane_home(), "3.4.0"));
  }
  json::Value Get(const std::string& target) {
    auto w = Serve(mux, Req("GET", target));
    EXPECT_EQ(w.Status(), 200) << target << " " << w.Body();
    return w.JSON();
  }
  size_t Count(const std::string& target) {
    const json::Value doc = Get(target);
    const json::Value* rs = doc.Get("releases");
    return rs == nullptr ? 0 : rs->as_array().size();
  }
};

TEST(ReleaseRoutes, ParsePositiveIntTakesOnlyPlainDigits) {
  struct Case {
    std::string text;
    int value;
  } cases[] = {{"", 0},   {"7", 7},   {"070", 70}, {"-3", 0},          {"+3", 0},
               {"3x", 0}, {" 3", 0},  {"0", 0},    {"99999999999", 0}, {"2147483647", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(ParsePositiveInt(c.text), c.value) << c.text;
}

TEST(ReleaseRoutes, TheLimitsOfBothListsComeFromTheQuery) {
  ReleaseRoutes f;
  zv::testing::PublishReleaseCatalog(f.host, "stable", Many(60));
  zv::testing::PublishChangelog(f.host, "stable", Many(25));
  struct Case {
    std::string limit;
    size_t versions, changelogs;
  } cases[] = {{"", 50, 20},    {"abc", 50, 20}, {"0", 50, 20}, {"7", 7, 7},
               {"70", 50, 20},  {"21", 21, 20},  {"-2", 50, 20}, {"20", 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(f.Count("/api/system/versions?limit=" + c.limit), c.versions);
    EXPECT_EQ(f.Count("/api/updater/releases?bodies=false&limit=" + c.limit), c.changelogs);
  }
  // No limit at all is the same as a malformed one.
  EXPECT_EQ(f.Count("/api/system/versions"), 50u);
  EXPECT_EQ(f.Count("/api/updater/releases"), 20u);
}

TEST(ReleaseRoutes, ChangelogEntriesFollowTargetsAndBodies) {
  ReleaseRoutes f;
  zv::testing::PublishChangelog(
      f.host, "stable",
      {{"3.4.0", "2026-12-05T10:00:00Z",
        {{"cli", "cli side", "cli text"}, {"kit-velcana", "vk", "velcana text"}}},
       {"3.3.0", "2026-12-01T10:00:00Z", {{"app", "app side", "app text"}}}});
  struct Case {
    std::string query;
    std::vector<std::string> targets;
  } cases[] = {
      {"", {"cli", "kit-velcana", "app"}},
      {"target=kit", {"cli", "kit-velcana", "app"}},  // no kit: every target
      {"target=kit&kit=velcana", {"kit-velcana"}},
      {"target=app", {"app"}},
      {"target=cli&target=app", {"cli"}},  // the first value counts
      {"target=everything", {"cli", "kit-velcana", "app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json::Value r = f.Get("/api/updater/releases?" + c.query);
    EXPECT_EQ(r.GetString("status"), "current") << json::Compact(r);
    std::vector<std::string> got;
    for (const json::Value& e : r.Get("releases")->as_array()) got.push_back(e.GetString("target"));
    EXPECT_EQ(got, c.targets);
  }
  const json::Value with = f.Get("/api/updater/releases?target=cli");
  EXPECT_EQ(with.Get("releases")->At(0)->GetString("body"), "cli text");
  const json::Value without = f.Get("/api/updater/releases?target=cli&bodies=false");
  EXPECT_EQ(without.Get("releases")->At(0)->Get("body"), nullptr) << json::Compact(without);

  EXPECT_EQ(json::Compact(f.Get("/api/updater/releases?channel=nightly")),
            R"({"releases":[],"status":"unknown","reason":"changelog_catalog_unavailable",)"
            R"("channel":"nightly","stale":false,"source":"r2"})");
}

TEST(ReleaseRoutes, OneReleasesNotesNewestWhenNoVersionIsAsked) {
  ReleaseRoutes f;
  zv::testing::PublishChangelog(
      f.host, "stable",
      {{"3.4.0", "2026-12-05T10:00:00Z", {{"cli", "s", ""}, {"app", "s", "app text"}}},
       {"3.3.0", "2026-12-01T10:00:00Z", {{"cli", "s", "old text"}}}});
  struct Case {
    std::string query, status, reason, version, body;
  } cases[] = {
      {"version=v3.3.0", "current", "", "3.3.0", "old text"},
      {"version=3.3.0&target=cli", "current", "", "3.3.0", "old text"},
      {"version=9.9.9", "unknown", "changelog_unavailable", "", ""},
      // The newest release's first component has no text, though the next has.
      {"", "unknown", "changelog_body_unavailable", "", ""},
      {"target=app", "current", "", "3.4.0", "app text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json::Value r = f.Get("/api/releases/changelog?" + c.query);
    EXPECT_EQ(r.GetString("status"), c.status) << json::Compact(r);
    EXPECT_EQ(r.GetString("reason"), c.reason);
    ASSERT_NE(r.Get("version"), nullptr);
    EXPECT_EQ(r.GetString("version"), c.version);
    EXPECT_EQ(r.GetString("body"), c.body);
    EXPECT_EQ(r.GetString("channel"), "stable");
  }
}

TEST(ReleaseRoutes, OnlyGetIsAnswered) {
  ReleaseRoutes f;
  for (const std::string path : {"/api/system/versions", "/api/updater/releases", "/api/releases/changelog"}) {
    auto w = Serve(f.mux, Req("POST", path, "{}"));
    EXPECT_EQ(w.Status(), 405) << path;
    EXPECT_EQ(w.Error(), "method not allowed");
  }
  EXPECT_EQ(f.host.RequestCount(), 0u);
}

}  // namespace
}  // namespace zv::dashboardroutes
