#include "gui/api/analytics.h"

#include <gtest/gtest.h>

#include "insight/activitylog/activitylog.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

std::string Err(const Result<json::Value>& r) { return r.ok() ? "" : r.error().Message(); }

const char* kNoLongerValid =
    "analytics: that confirmation is no longer valid; review the change and confirm again";
const char* kChanged =
    "analytics: local analytics changed while you were confirming; review the change and confirm "
    "again";

struct AnalyticsFixture : ::testing::Test {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  std::shared_ptr<AnalyticsAPI> api =
      std::make_shared<AnalyticsAPI>(home, scoped.home() + "/.claude");
  std::shared_ptr<BoundObject> obj = NewAnalyticsAPIObject(api);
  analyticsindex::Time now = std::chrono::system_clock::now();

  void SetUp() override {
    ASSERT_NE(api->Service(), nullptr);
    api->Service()->Now = [this] { return now; };
  }
  Result<json::Value> Call(const std::string& method, json::Array args = {}) {
    return obj->Methods.at(method)(args);
  }
  std::string Plan(const std::string& op) {
    Result<json::Value> plan = Call("PlanAnalyticsOperation", {json::Value(op)});
    EXPECT_TRUE(plan.ok()) << op << ": " << Err(plan);
    return plan.ok() ? plan->GetString("planId") : "";
  }
};

TEST_F(AnalyticsFixture, PlansOnlyTheFiveLowerCaseOperations) {
  for (const char* op : {"purge", "Enable", "", "enable "}) {
    EXPECT_EQ(Err(Call("PlanAnalyticsOperation", {json::Value(op)})), "analytics: invalid operation") << op;
  }
  Result<json::Value> plan = Call("PlanAnalyticsOperation", {json::Value("enable")});
  ASSERT_TRUE(plan.ok()) << Err(plan);
  EXPECT_EQ(plan->GetString("operation"), "enable");
  EXPECT_EQ(plan->GetString("planId").size(), 43u);
  EXPECT_EQ(plan->GetString("planId").find_first_of("+/="), std::string::npos);
  EXPECT_EQ(plan->GetString("expiresAt"), activitylog::FormatTimestamp(now + std::chrono::minutes(5)));
  EXPECT_EQ(plan->Get("status")->GetString("health"), "uninitialized");
  EXPECT_FALSE(plan->Get("status")->Get("enabled")->as_bool());
}

TEST_F(AnalyticsFixture, APlanConfirmsOnceAndOnlyWhileItsStatusHolds) {
  const std::string first = Plan("enable");
  const std::string second = Plan("enable");
  // The second confirmation changes the index under the first plan.
  Result<json::Value> applied = Call("ApplyAnalyticsPlan", {json::Value(second)});
  ASSERT_TRUE(applied.ok()) << Err(applied);
  EXPECT_TRUE(applied->Get("enabled")->as_bool());
  EXPECT_EQ(Err(Call("ApplyAnalyticsPlan", {json::Value(second)})), kNoLongerValid);
  EXPECT_EQ(Err(Call("ApplyAnalyticsPlan", {json::Value(first)})), kChanged);
  // The refused plan was used up by its attempt.
  EXPECT_EQ(Err(Call("ApplyAnalyticsPlan", {json::Value(first)})), kNoLongerValid);
  EXPECT_EQ(Err(Call("ApplyAnalyticsPlan", {json::Value("made-up")})), kNoLongerValid);
  EXPECT_TRUE(Call("GetAnalyticsStatus")->Get("enabled")->as_bool());
}

TEST_F(AnalyticsFixture, APlanExpiresAfterFiveMinutes) {
  const std::string late = Plan("enable");
  now += std::chrono::minutes(5);
  EXPECT_EQ(Err(Call("ApplyAnalyticsPlan", {json::Value(late)})), kNoLongerValid);
  EXPECT_FALSE(Call("GetAnalyticsStatus")->Get("enabled")->as_bool());
  // A plan confirmed just inside its five minutes still applies.
  const std::string in_time = Plan("enable");
  now += std::chrono::minutes(5) - std::chrono::seconds(1);
  Result<json::Value> applied = Call("ApplyAnalyticsPlan", {json::Value(in_time)});
  ASSERT_TRUE(applied.ok()) << Err(applied);
  EXPECT_TRUE(applied->Get("enabled")->as_bool());
}

TEST(AnalyticsStatus, AutoSyncOnlyForAnEnabledIndexWithAReasonItRepairs) {
  struct Case {
    bool enabled;
    std::string reason;
    bool will;
  };
  for (const Case& c : std::vector<Case>{{true, "", true},
                                         {true, "snapshot-changed", true},
                                         {true, "generation-mismatch", true},
                                         {true, "not-ready", true},
                                         {true, "corruption", false},
                                         {false, "snapshot-changed", false},
                                         {false, "", false}}) {
    analyticsindex::Status s;
    s.SchemaVersion = 1;
    s.Enabled = c.enabled;
    s.StalenessReason = c.reason;
    s.WillAutoSync = !c.will;  // the service's flag is not taken on trust
    json::Value dto = AnalyticsStatusToDTO(s);
    EXPECT_EQ(dto.Get("willAutoSync")->as_bool(), c.will) << c.enabled << " " << c.reason;
    EXPECT_EQ(dto.Get("stalenessReason") != nullptr, !c.reason.empty());
    EXPECT_EQ(dto.Get("lastSuccessfulAt"), nullptr);
  }
}

TEST(AnalyticsApplyFailure, EachServiceRefusalHasItsOwnSentence) {
  using namespace analyticsindex;
  struct Case {
    Error err;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {ErrUnknownPlan(), kNoLongerValid},
           {Wrap(ErrStateChanged(), "apply"), kChanged},
           {ErrBusy(), "analytics: another analytics operation is still running; try again shortly"},
           {Wrap(ErrNotAllowed(), "disable"), "analytics: that operation is not available in the current state"},
           {ErrNoRefresh(), "analytics: this build cannot refresh the index"},
           {ErrNoEffect(), "analytics: the operation did not take effect; the previous state is unchanged"},
           {Wrap(ErrSyncIncomplete(), "x"), "analytics: the operation did not take effect; the previous state is unchanged"},
           {Error::New("disk on fire at /private/path"), "analytics: the operation could not be completed"},
       }) {
    Error got = AnalyticsApplyFailure(c.err);
    EXPECT_EQ(got.Message(), c.text);
  }
}

struct UsageFixture : ::testing::Test {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  std::shared_ptr<UsageLimitsAPI> limits = std::make_shared<UsageLimitsAPI>(
      ctx::Context::Background(), home, scoped.home() + "/.claude",
      std::make_shared<usagelimits::Advanced>(home, "1.2.3"));
  std::shared_ptr<BoundObject> limits_obj = NewUsageLimitsAPIObject(limits);
  std::shared_ptr<BoundObject> usage_obj = NewUsageAPI(ctx::Context::Background(), home, scoped.home() + "/.claude");
};

TEST_F(UsageFixture, LimitsCoverEveryProviderOrOneAndRefuseOthers) {
  for (const char* all : {"", "all"}) {
    Result<json::Value> got = limits_obj->Methods.at("GetUsageLimits")({json::Value(all)});
    ASSERT_TRUE(got.ok()) << Err(got);
    EXPECT_EQ(json::Compact(*got->Get("providers")), R"(["claude","codex","cursor","grok"])") << all;
    EXPECT_EQ(got->GetString("window"), "all");
  }
  Result<json::Value> one = limits_obj->Methods.at("GetUsageLimits")({json::Value("codex")});
  ASSERT_TRUE(one.ok()) << Err(one);
  EXPECT_EQ(json::Compact(*one->Get("providers")), R"(["codex"])");
  EXPECT_EQ(Err(limits_obj->Methods.at("GetUsageLimits")({json::Value("gemini")})),
            "usage limits: unknown provider \"gemini\"; want claude, codex, cursor, grok, or all");
}

TEST_F(UsageFixture, SettingsUpdatesAreCheckedBeforeTheyAreSaved) {
  auto set = [&](json::Object u) { return limits_obj->Methods.at("SetUsageLimitsSettings")({json::Value(std::move(u))}); };
  struct Case {
    json::Object update;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"refresh_interval_seconds", 10}}, "usage limits: refresh interval 10 out of range; want 30..300 seconds"},
           {{{"enabeld", true}}, "usage limits: unknown settings member \"enabeld\""},
           {{{"providers", json::Value(json::Object{{"gemini", true}})}}, "usage limits: unknown provider \"gemini\""},
           {{{"enabled", "yes"}}, "usage limits: \"enabled\" must be true or false"},
       }) {
    EXPECT_EQ(Err(set(c.update)), c.error);
  }
  Result<json::Value> before = limits_obj->Methods.at("GetUsageLimitsSettings")({});
  ASSERT_TRUE(before.ok()) << Err(before);
  Result<json::Value> saved = set({{"refresh_interval_seconds", 120}});
  ASSERT_TRUE(saved.ok()) << Err(saved);
  EXPECT_EQ(json::Compact(*saved->Get("refresh_interval_seconds")), "120");
  Result<json::Value> after = limits_obj->Methods.at("GetUsageLimitsSettings")({});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(json::Compact(*after), json::Compact(*saved));
  EXPECT_NE(json::Compact(*after), json::Compact(*before));
  // Once switched off, polling comes back only with the risks acknowledged.
  ASSERT_TRUE(set({{"enabled", false}}).ok());
  EXPECT_EQ(Err(set({{"enabled", true}})), "usage limits: enabling advanced polling requires acknowledging the risks");
  Result<json::Value> back = set({{"enabled", true}, {"acknowledged", true}});
  ASSERT_TRUE(back.ok()) << Err(back);
  EXPECT_TRUE(back->Get("enabled")->as_bool());
}

TEST_F(UsageFixture, SummaryPeriodsAreTrimmedAndLowerCased) {
  Result<json::Value> week = usage_obj->Methods.at("GetSummary")({json::Value(" Week"), json::Value(false)});
  ASSERT_TRUE(week.ok()) << Err(week);
  EXPECT_EQ(week->GetString("period"), "week");
  EXPECT_EQ(week->GetString("source"), "unavailable");
  Result<json::Value> live = usage_obj->Methods.at("GetSummary")({json::Value(""), json::Value(true)});
  ASSERT_TRUE(live.ok()) << Err(live);
  EXPECT_EQ(live->GetString("period"), "day");
  EXPECT_EQ(live->GetString("source"), "live");
  EXPECT_EQ(Err(usage_obj->Methods.at("GetSummary")({json::Value("year"), json::Value(false)})),
            "usage summary: invalid period \"year\" (want day, week, or month)");
}

}  // namespace
}  // namespace zv::api
