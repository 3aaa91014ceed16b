/*
 * Tests the analytics routes against a real index service in a temporary home. A change takes two
 * requests: plan names an operation and returns an id, and apply spends that id, once. The tests
 * follow that path, then check which status and fixed sentence each refusal gets, calling the
 * error mapping directly for failures that are hard to provoke over HTTP. The overview route is
 * covered last, with its own way of refusing a method.
 */
#include "gui/dashboardroutes/analyticsroutes.h"

#include <gtest/gtest.h>

#include "gui/dashboardroutes/routes_fixture.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
namespace ds = dashboardserver;
namespace ai = analyticsindex;

// The routes over a real lifecycle service in a home with no sessions.
struct AnalyticsRoutes {
  zv::testing::ScopedHome home;
  ds::Mux mux;
  AnalyticsRoutes() {
    ds::Config cfg;
    cfg.ZolvaneHome = home.zolvane_home();
    const std::string claude = home.home() + "/.claude";
    // The service gets its home and Claude folder from the temporary home, so nothing from the
    // real user's sessions can reach the results.
    RegisterAnalyticsRoutes(
        mux, cfg, ai::NewIndexService(cfg.ZolvaneHome, ai::DefaultIndexConfig(cfg.ZolvaneHome, claude)));
  }
  // Returns an empty text if the reply has no plan_id, so callers should check it before building
  // an apply request.
  std::string PlanID(const std::string& op) {
    auto w = Serve(mux, Req("POST", "/api/analytics/plan", R"({"operation":")" + op + R"("})"));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return w.JSON().GetString("plan_id");
  }
};

TEST(AnalyticsRoutes, APlanAppliesOnceAndThenIsSpent) {
  AnalyticsRoutes f;
  auto status = Serve(f.mux, Req("GET", "/api/analytics/status"));
  ASSERT_EQ(status.Status(), 200);
  EXPECT_NE(status.JSON().Get("serving_mode"), nullptr) << status.Body();
  EXPECT_EQ(Serve(f.mux, Req("GET", "/api/analytics/scan")).Status(), 200);

  const std::string id = f.PlanID("enable");
  ASSERT_FALSE(id.empty());
  const std::string body = R"({"plan_id":")" + id + R"("})";
  auto applied = Serve(f.mux, Req("POST", "/api/analytics/apply", body));
  EXPECT_EQ(applied.Status(), 200) << applied.Body();
  EXPECT_EQ(applied.JSON().Get("enabled")->as_bool(), true) << applied.Body();
  // The same body again: the id was valid a moment ago, so the 409 shows that applying used it up.
  auto again = Serve(f.mux, Req("POST", "/api/analytics/apply", body));
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(again.Error(), "analytics plan is expired or already applied");
}

TEST(AnalyticsRoutes, RefusalsKeepTheServicesWordsFromThePage) {
  AnalyticsRoutes f;
  ds::Request cross = Req("POST", "/api/analytics/plan", R"({"operation":"enable"})");
  cross.Header.Set("Sec-Fetch-Site", "cross-site");
  struct Case {
    ds::Request request;
    int status;
    std::string error;
  };
  // "purge" is well-formed JSON with an operation that is not known, so it gets a different
  // sentence from a body that cannot be read. An id that was never issued gets the same answer as
  // a spent one, so the page cannot tell the two apart.
  const std::vector<Case> cases = {
      {Req("POST", "/api/analytics/status"), 405, "method not allowed"},
      {Req("GET", "/api/analytics/plan"), 405, "method not allowed"},
      {Req("POST", "/api/analytics/plan", R"({"operation":"purge"})"), 400,
       "invalid analytics operation"},
      {Req("POST", "/api/analytics/plan", "not json"), 400, "invalid request body"},
      {Req("POST", "/api/analytics/apply", R"({"other":1})"), 400, "invalid request body"},
      {Req("POST", "/api/analytics/apply", R"({"plan_id":"never-issued"})"), 409,
       "analytics plan is expired or already applied"},
  };
  for (const Case& c : cases) {
    auto w = Serve(f.mux, c.request);
    EXPECT_EQ(w.Status(), c.status) << c.request.Path << " " << c.request.Body;
    EXPECT_EQ(w.Error(), c.error) << w.Body();
  }
  // Kept out of the table because only its status is fixed here, not its wording.
  EXPECT_EQ(Serve(f.mux, cross).Status(), 403);
}

// Only the busy refusal is known through a wrapping; the rest only as the
// service's own values, and anything else is a plain failure.
TEST(AnalyticsRoutes, SafeErrorsAreFixedSentences) {
  struct Case {
    Error err;
    std::string want;
  };
  // The wrapped busy error keeps its sentence, while the wrapped state-changed error falls back to
  // the general one. The last case carries a path in its message, which must not appear in the
  // result.
  const std::vector<Case> cases = {
      {ai::ErrBusy(), "another analytics operation is in progress"},
      {Errorf("apply: {}", ai::ErrBusy()), "another analytics operation is in progress"},
      {ai::ErrInvalidOperation(), "invalid analytics operation"},
      {ai::ErrUnknownPlan(), "analytics plan is expired or already applied"},
      {ai::ErrStateChanged(), "analytics state changed; create a new plan"},
      {Errorf("apply: {}", ai::ErrStateChanged()), "analytics operation failed"},
      {ai::ErrNoRefresh(), "analytics refresh is unavailable"},
      {ai::ErrNotAllowed(), "analytics operation is not allowed in the current state"},
      {Error::New("disk full at /secret/path"), "analytics operation failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeAnalyticsError(c.err), c.want) << c.err.Message();
}

TEST(AnalyticsRoutes, OverviewIsAReadOnlySnapshot) {
  AnalyticsRoutes f;
  auto w = Serve(f.mux, Req("GET", "/api/overview"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.JSON().Get("generatedAt"), nullptr) << w.Body();
  auto refused = Serve(f.mux, Req("POST", "/api/overview", "{}"));
  EXPECT_EQ(refused.Status(), 405);
  // Unlike the analytics routes above, this one names the allowed method in a header and sends no
  // body at all.
  EXPECT_EQ(refused.Header().Get("Allow"), "GET");
  EXPECT_EQ(refused.Body(), "");
}

}  // namespace
}  // namespace zv::dashboardroutes
