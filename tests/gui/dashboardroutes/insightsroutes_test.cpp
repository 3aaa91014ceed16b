/*
 * Sends requests for the insights and improvement-work endpoints through a mux and checks the
 * status, the error text and what ends up stored. Each test builds its own InsightsRoutes, whose
 * scoped home holds the data behind the handlers. Service() opens that same home directly, so a
 * test can prepare state or read back what a request left there without going through HTTP.
 * Consent is the state that matters most: it starts switched off, and an evaluation is accepted
 * only after collection is on.
 */
#include "gui/dashboardroutes/insightsroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/effectiveness/records_fixture.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

using testing::Req;
using testing::Serve;
namespace ds = dashboardserver;

// The empty id and the zero createdAt are there to be replaced: the evaluation test checks that
// the stored record carries a real id and time. executionId x1 matches the execution that test
// records.
const char kEval[] =
    R"({"id":"","executionId":"x1","kind":"human","evaluator":"me","evaluatorRevision":"r1",)"
    R"("rubric":"acceptance","accepted":true,"evidenceKind":"review","evidenceId":"e1",)"
    R"("createdAt":0})";

// The home is declared before the mux, so it is built first and outlives the handlers registered
// on its path.
struct InsightsRoutes {
  zv::testing::ScopedHome home;
  ds::Mux mux;
  InsightsRoutes() {
    std::filesystem::create_directories(home.zolvane_home());
    RegisterInsightsRoutes(mux, Service());
  }
  // Returns a new service over the path that the routes were registered with, so what it reads has
  // to come from storage and not from an object shared with a handler.
  effectiveness::Service Service() const { return {home.zolvane_home(), {}}; }
  testing::Recorder Post(const std::string& path, const std::string& body) {
    return Serve(mux, Req("POST", path, body));
  }
};

TEST(InsightsRoutes, ConsentStoresSharingOnlyWithCollection) {
  InsightsRoutes f;
  auto report = Serve(f.mux, Req("GET", "/api/insights"));
  ASSERT_EQ(report.Status(), 200) << report.Body();
  EXPECT_FALSE(report.JSON().Get("consent")->Get("collection")->as_bool());

  // The cases run in order on one fixture, each consent replacing the last. Sharing without
  // collection comes back as no sharing, so {false, true} is stored as {false, false}.
  struct Case {
    std::string consent;
    bool collection, sharing;
  } cases[] = {
      {R"({"collection":false,"sharing":true,"policyVersion":"9","updatedAt":5})", false, false},
      {R"({"collection":true,"sharing":true})", true, true},
      {R"({"collection":true})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consent);
    auto w = f.Post("/api/insights", R"({"action":"consent","consent":)" + c.consent + "}");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.JSON().Get("collection")->as_bool(), c.collection);
    EXPECT_EQ(w.JSON().Get("sharing")->as_bool(), c.sharing);
    // The first case sends version "9" and the others send none, yet all three get "1": the client
    // does not choose the policy version.
    EXPECT_EQ(w.JSON().GetString("policyVersion"), "1");
    Result<effectivenessmodel::Consent> stored = f.Service().Consent(ctx::Context::Background());
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->Sharing, c.sharing);
  }
}

TEST(InsightsRoutes, BodiesAreReadStrictlyAndCapped) {
  InsightsRoutes f;
  // The document is complete JSON of a little over 70,000 bytes, so broken syntax is not what gets
  // it refused.
  std::string big = R"({"action":"collect","runtime":")" + std::string(70000, 'a') + R"("})";
  ds::Request cross = Req("POST", "/api/insights", R"({"action":"collect"})");
  cross.Header.Set("Sec-Fetch-Site", "cross-site");
  // The two error texts mark two stages. A body that is too long or does not decode strictly is an
  // invalid request; one that decodes but names no known action, including an empty object, is an
  // unknown action.
  struct Case {
    std::string name, body;
    std::string error;
  } cases[] = {
      {"70,000 bytes", big, "invalid insights request"},
      {"extra member", R"({"action":"collect","other":1})", "invalid insights request"},
      {"extra inner member", R"({"action":"consent","consent":{"collection":true,"x":1}})",
       "invalid insights request"},
      {"second document", R"({"action":"collect"} {"action":"collect"})", "invalid insights request"},
      {"wrong type", R"({"action":7})", "invalid insights request"},
      {"not an object", "[]", "invalid insights request"},
      {"unknown action", R"({"action":"purge"})", "unknown insights action"},
      {"no action", "{}", "unknown insights action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = f.Post("/api/insights", c.body);
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.Error(), c.error) << w.Body();
  }
  // White space after the document is fine.
  EXPECT_EQ(f.Post("/api/insights", "{\"action\":\"consent\",\"consent\":{}}\n \t").Status(), 200);
  EXPECT_EQ(Serve(f.mux, cross).Status(), 403);
  auto put = Serve(f.mux, Req("PUT", "/api/insights", "{}"));
  EXPECT_EQ(put.Status(), 405);
  // A 405 here names the accepted methods in Allow and has an empty body, unlike the kit routes,
  // which answer with a JSON error.
  EXPECT_EQ(put.Header().Get("Allow"), "GET, POST");
  EXPECT_EQ(put.Body(), "");
  // The last consent accepted above was an empty object, so this also shows that a missing
  // collection member counts as false.
  Result<effectivenessmodel::Consent> stored = f.Service().Consent(ctx::Context::Background());
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->Collection);
}

TEST(InsightsRoutes, AnEvaluationNeedsCollectionAndGetsAnId) {
  InsightsRoutes f;
  auto off = f.Post("/api/insights", std::string(R"({"action":"evaluate","evaluation":)") + kEval + "}");
  EXPECT_EQ(off.Status(), 400);
  EXPECT_EQ(off.Error(), "insights mutation refused");

  effectiveness::Service svc = f.Service();
  // Supplies what the first attempt lacked: consent to collection, and the execution x1 that kEval
  // names. Both calls return an error value, so false means success.
  ASSERT_FALSE(svc.SetConsent(ctx::Context::Background(), {true, false, "1", 0}));
  ASSERT_FALSE(svc.Record(ctx::Context::Background(), {effectiveness::testing::Exec("x1")}, {}));
  auto on = f.Post("/api/insights", std::string(R"({"action":"evaluate","evaluation":)") + kEval + "}");
  ASSERT_EQ(on.Status(), 200) << on.Body();
  EXPECT_EQ(json::Compact(on.JSON()), R"({"recorded":true})");

  auto evidence = Serve(f.mux, Req("GET", "/api/insights?executionId=x1"));
  ASSERT_EQ(evidence.Status(), 200) << evidence.Body();
  // evals refers into this document, so doc has to stay in scope as long as the rows are used.
  const json::Value doc = evidence.JSON();
  const json::Array& evals = doc.Get("evaluations")->as_array();
  ASSERT_EQ(evals.size(), 1u);
  const std::string id = evals[0].GetString("id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  int64_t created = 0;
  ASSERT_TRUE(evals[0].Get("createdAt")->GetInt64(&created));
  EXPECT_GT(created, 0);
}

TEST(InsightsRoutes, QueryFiltersAreCheckedBeforeTheService) {
  InsightsRoutes f;
  // The error text shows which stage refused. "yes" fails the filter check although x1 does not
  // exist either, while "T" passes as a boolean and meets the general refusal later. The
  // twenty-digit time does not fit in 64 bits, "%2B10" decodes to +10 and is accepted, and empty
  // values count as not given.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"previousPeriod=yes&executionId=x1&baseline=b", 400, "invalid previous-period filter"},
      {"previousPeriod=T", 400, "insights request invalid or local data unavailable"},
      {"since=abc", 400, "invalid time filter"},
      {"until=1.5", 400, "invalid time filter"},
      {"since=99999999999999999999", 400, "invalid time filter"},
      {"since=20&until=10", 400, "insights request invalid or local data unavailable"},
      {"since=%2B10&until=20", 200, ""},
      {"since=+10", 400, "invalid time filter"},  // a "+" is a space
      {"since=&until=&previousPeriod=", 200, ""},
      {"executionId=missing", 400, "insights request invalid or local data unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Serve(f.mux, Req("GET", "/api/insights?" + c.query));
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(w.Error(), c.error);
  }
}

TEST(InsightsRoutes, ImprovementWorkRefusalsAreOneSentence) {
  InsightsRoutes f;
  ds::Request cross = Req("POST", "/api/insight-work", R"({"action":"list"})");
  cross.Header.Set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(Serve(f.mux, cross).Status(), 403);
  auto get = Serve(f.mux, Req("GET", "/api/insight-work"));
  EXPECT_EQ(get.Status(), 405);
  EXPECT_EQ(get.Header().Get("Allow"), "POST");

  auto list = f.Post("/api/insight-work", R"({"action":"list","query":{}})");
  ASSERT_EQ(list.Status(), 200) << list.Body();
  EXPECT_TRUE(list.JSON().is_array());

  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"action":"list","extra":true})", "Invalid improvement work request"},
      {R"({"action":"list","query":{"nope":1}})", "Invalid improvement work request"},
      {std::string(R"({"action":"list","query":{"skill":")") + std::string(70000, 's') + R"("}})",
       "Invalid improvement work request"},
      {R"({"action":"archive"})", "Unknown improvement work action"},
  };
  for (const Case& c : cases) {
    auto w = f.Post("/api/insight-work", c.body);
    // The body is cut to 80 characters so that a failure of the 70,000-character case stays
    // readable.
    EXPECT_EQ(w.Status(), 400) << c.body.substr(0, 80);
    EXPECT_EQ(w.Error(), c.error);
  }
  // A suggestion that does not exist, in a project nobody registered.
  auto create = f.Post("/api/insight-work",
                       R"({"action":"create","request":{"suggestionId":"s1","projectId":"nowhere"}})");
  EXPECT_EQ(create.Status(), 400);
  // Comparing the whole body shows that nothing besides the sentence and the code is sent, such as
  // which of the two lookups failed.
  EXPECT_EQ(json::Compact(create.JSON()),
            R"({"error":"Improvement work could not be updated. Refresh the evidence and retry; )"
            R"(check the selected project.","code":"insights.work_refused"})");
}

}  // namespace
}  // namespace zv::dashboardroutes
