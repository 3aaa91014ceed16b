#include "gui/dashboardroutes/usageroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gui/dashboardroutes/routes_fixture.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;

struct UsageRoutes : testing::RoutesHome {
  UsageRoutes() {
    ds::Config cfg = HomeConfig();
    cfg.ClaudeHome = home.home() + "/.claude";
    cfg.Version = "1.2.3";
    RegisterUsageRoutes(mux, cfg);
  }
  std::string Config() const {
    const std::string p = h + "/config.yaml";
    return fs::exists(p) ? zv::testing::ReadFile(p) : "<none>";
  }
};

TEST(UsageRoutes, TheStrictSummaryQuery) {
  struct Accepted {
    std::string raw, period;
    bool live;
  };
  for (const Accepted& c : std::vector<Accepted>{{"", "day", false},
                                                 {"period=week", "week", false},
                                                 {"period=WEEK", "week", false},
                                                 {"period=%20%20", "day", false},
                                                 {"period=month&live=true", "month", true},
                                                 {"live=false", "day", false}}) {
    Result<UsageSummaryQuery> q = ParseUsageSummaryQuery(c.raw);
    ASSERT_TRUE(q.ok()) << c.raw << ": " << q.error().Message();
    EXPECT_EQ(q->Period, c.period) << c.raw;
    EXPECT_EQ(q->Live, c.live) << c.raw;
  }
  UsageRoutes f;
  for (const char* raw : {"period=year", "period=", "period=day&period=week", "live=TRUE",
                          "live=1", "tz=UTC", "period=day;live=true", "period=%zz", "live"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/usage/summary?") + raw));
    EXPECT_EQ(r.Status(), 400) << raw;
    EXPECT_EQ(r.Error(),
              "usage summary: invalid query (allowed: period=day|week|month, live=true|false, "
              "each at most once)")
        << raw;
  }
  auto day = Serve(f.mux, Req("GET", "/api/usage/summary"));
  ASSERT_EQ(day.Status(), 200) << day.Body();
  EXPECT_EQ(day.JSON().GetString("period"), "day");
}

TEST(UsageRoutes, LimitsProvidersAndMethodForms) {
  UsageRoutes f;
  auto all = Serve(f.mux, Req("GET", "/api/usage/limits"));
  ASSERT_EQ(all.Status(), 200) << all.Body();
  const json::Value doc = all.JSON();
  EXPECT_EQ(json::Compact(*doc.Get("providers")), R"(["claude","codex","cursor","grok"])");
  EXPECT_EQ(doc.GetString("window"), "all");
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  auto named_all = Serve(f.mux, Req("GET", "/api/usage/limits?provider=all"));
  EXPECT_EQ(json::Compact(*named_all.JSON().Get("providers")), json::Compact(*doc.Get("providers")));
  auto one = Serve(f.mux, Req("GET", "/api/usage/limits?provider=codex&window=week"));
  ASSERT_EQ(one.Status(), 200) << one.Body();
  EXPECT_EQ(json::Compact(*one.JSON().Get("providers")), R"(["codex"])");

  for (const char* q : {"provider=claude,codex", "provider=gemini", "window=day"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/usage/limits?") + q));
    EXPECT_EQ(r.Status(), 400) << q;
    EXPECT_EQ(r.Error().rfind("usage limits: unknown ", 0), 0u) << q << ": " << r.Error();
  }
  auto plain = Serve(f.mux, Req("DELETE", "/api/usage/limits"));
  EXPECT_EQ(plain.Status(), 405);
  EXPECT_EQ(plain.Body().rfind("method not allowed", 0), 0u) << plain.Body();
  for (const char* path : {"/api/usage/summary", "/api/usage/limits/settings"}) {
    auto r = Serve(f.mux, Req("DELETE", path));
    EXPECT_EQ(r.Status(), 405) << path;
    EXPECT_EQ(r.Error(), "method not allowed") << path;
  }
}

TEST(UsageRoutes, SettingsAreCheckedBeforeTheyAreWritten) {
  UsageRoutes f;
  auto got = Serve(f.mux, Req("GET", "/api/usage/limits/settings"));
  ASSERT_EQ(got.Status(), 200) << got.Body();
  const int64_t interval = testing::Int(got.JSON(), "refresh_interval_seconds");
  ASSERT_GT(interval, 0);

  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"refresh_interval_seconds":10})", "out of range; want 30..300 seconds"},
           {R"({"providers":{"gemini":true}})", "unknown provider"},
           {R"({"enabled":"yes"})", "invalid JSON body"},
           {R"({"providers":{"claude":1}})", "invalid JSON body"},
       }) {
    auto r = Serve(f.mux, Req("PUT", "/api/usage/limits/settings", c.body));
    EXPECT_EQ(r.Status(), 400) << c.body;
    EXPECT_NE(r.Error().find(c.error), std::string::npos) << c.body << ": " << r.Error();
    EXPECT_EQ(f.Config(), "<none>") << c.body;
  }
  ds::Request form = Req("POST", "/api/usage/limits/settings", R"({"auto_detect_plan":false})");
  form.Header.Set("Content-Type", "text/plain");
  EXPECT_EQ(Serve(f.mux, form).Status(), 403);

  auto keep = Serve(f.mux, Req("POST", "/api/usage/limits/settings",
                               R"({"refresh_interval_seconds":0,"auto_detect_plan":false})"));
  ASSERT_EQ(keep.Status(), 200) << keep.Body();
  EXPECT_EQ(testing::Int(keep.JSON(), "refresh_interval_seconds"), interval);
  EXPECT_FALSE(keep.JSON().Get("auto_detect_plan")->as_bool());

  // Polling is on until the user switches it off; switching it back on
  // needs the acknowledgement again, and records when it was given.
  auto off = Serve(f.mux, Req("PUT", "/api/usage/limits/settings", R"({"enabled":false})"));
  ASSERT_EQ(off.Status(), 200) << off.Body();
  EXPECT_FALSE(off.JSON().Get("enabled")->as_bool());
  const std::string stored = f.Config();
  auto unacknowledged = Serve(f.mux, Req("PUT", "/api/usage/limits/settings", R"({"enabled":true})"));
  EXPECT_EQ(unacknowledged.Status(), 400);
  EXPECT_EQ(unacknowledged.Error(),
            "usage limits: enabling advanced polling requires acknowledging the risks");
  EXPECT_EQ(f.Config(), stored);
  auto on = Serve(f.mux, Req("PUT", "/api/usage/limits/settings",
                             R"({"enabled":true,"acknowledged":true,"refresh_interval_seconds":60})"));
  ASSERT_EQ(on.Status(), 200) << on.Body();
  EXPECT_TRUE(on.JSON().Get("enabled")->as_bool());
  EXPECT_EQ(testing::Int(on.JSON(), "refresh_interval_seconds"), 60);
  EXPECT_FALSE(on.JSON().GetString("ack_last_at").empty()) << on.Body();
  EXPECT_EQ(json::Compact(Serve(f.mux, Req("GET", "/api/usage/limits/settings")).JSON()),
            json::Compact(on.JSON()));
}

}  // namespace
}  // namespace zv::dashboardroutes
