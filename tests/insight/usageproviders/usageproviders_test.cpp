#include "insight/usageproviders/usageproviders.h"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::usageproviders {
namespace {

using usageprovider::Options;
using usageprovider::Time;
using namespace std::chrono_literals;

ctx::Context Bg() { return ctx::Context::Background(); }
const Time kNow = Time(std::chrono::seconds(1790150400));

struct FixedStore : usagecreds::Store {
  usagecreds::Token token;
  Error err;
  Result<usagecreds::Token> Find(const ctx::Context&, std::string_view) const override {
    if (err) return err;
    return token;
  }
};

// Canned answers by path, and every request seen.
struct Provider {
  std::map<std::string, httpx::Response> answers;
  std::vector<httpx::Request> seen;
  std::shared_ptr<FixedStore> store = std::make_shared<FixedStore>();
  Options opts() {
    Options o;
    o.userAgent = "zv-test";
    o.baseURL = "https://provider.test";
    o.now = [] { return kNow; };
    o.auth = store;
    o.http = [this](const ctx::Context&, const httpx::Request& r) -> Result<httpx::Response> {
      seen.push_back(r);
      std::string path = r.url.substr(std::string("https://provider.test").size());
      auto it = answers.find(path);
      if (it == answers.end()) return httpx::Response{404, "", {}, ""};
      return it->second;
    };
    return o;
  }
  void answer(const std::string& path, std::string body, int status = 200,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    answers[path] = httpx::Response{status, "", std::move(headers), std::move(body)};
  }
  std::string header(size_t i, const std::string& name) const {
    for (const auto& [k, v] : seen.at(i).headers)
      if (k == name) return v;
    return "<none>";
  }
};

std::string reasonOf(const Error& e) {
  const auto* pe = usageprovider::Of(e);
  return pe ? pe->Reason + "|" + pe->Message : "not a provider error: " + e.Message();
}

TEST(UsageClients, ClaudeWindowsScopesAndShares) {
  Provider p;
  p.store->token.Value = "tok";
  p.store->token.Scopes = {"user:inference"};
  auto c = NewClaude(p.opts());
  EXPECT_EQ(reasonOf(c->GetSnapshot(Bg()).error()), "token_scope|token lacks user:profile");
  EXPECT_TRUE(p.seen.empty());

  p.store->token.Scopes = {};  // from a variable: no scopes, all allowed
  std::string limits;
  for (int i = 0; i < 10; ++i)
    limits += fmt::format(R"({{"kind":"weekly_scoped","percent":{},"scope":{{"model":{{"display_name":"Model {}"}}}}}},)", i, i);
  limits += R"({"kind":"weekly_scoped","percent":99,"scope":{"model":{"display_name":"Model 0"}}})";
  p.answer("/api/oauth/usage",
           R"({"five_hour":{"utilization":0.5,"resets_at":"2026-09-23T10:00:00Z"},"seven_day":{"utilization":-3},"limits":[)" +
               limits + "]}");
  auto s = c->GetSnapshot(Bg());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(p.header(0, "Authorization"), "Bearer tok");
  EXPECT_EQ(p.header(0, "anthropic-beta"), "oauth-2025-04-20");
  EXPECT_EQ(s->ByWindow.at("5h").UsedPercent, 50);
  EXPECT_EQ(s->ByWindow.at("5h").WindowStart, kNow - 3h);
  EXPECT_EQ(s->ByWindow.at("week").UsedPercent, 0);
  EXPECT_EQ(s->ByWindow.at("week").WindowEnd.time_since_epoch().count(), 0);
  size_t scoped = 0;
  for (const auto& [k, w] : s->ByWindow) scoped += usageprovider::IsScopedWeekWindow(k);
  EXPECT_EQ(scoped, 8u);
  EXPECT_EQ(s->ByWindow.at("week:Model 0").UsedPercent, 0);  // the first entry wins
  EXPECT_EQ(s->SourceEndpoint, "https://provider.test/api/oauth/usage");
  EXPECT_EQ(s->FetchedAt, kNow);

  for (const auto& [u, want] : std::vector<std::pair<std::string, double>>{
           {"0.0", 0}, {"1", 1}, {"87", 87}}) {
    p.answer("/api/oauth/usage", R"({"five_hour":{"utilization":)" + u + "}}");
    EXPECT_EQ(c->GetSnapshot(Bg())->ByWindow.at("5h").UsedPercent, want) << u;
  }
  p.answer("/api/oauth/usage", R"({"limits":[{"kind":"weekly_scoped","percent":0.5,"scope":{"model":{"display_name":"Opus"}}}]})");
  EXPECT_EQ(c->GetSnapshot(Bg())->ByWindow.at("week:Opus").UsedPercent, 0.5);
  p.answer("/api/oauth/usage", "{}");
  EXPECT_EQ(reasonOf(c->GetSnapshot(Bg()).error()),
            "endpoint_error|response carried no usage windows");
  p.answer("/api/oauth/usage", "<html>");
  EXPECT_EQ(reasonOf(c->GetSnapshot(Bg()).error()), "endpoint_error|response was not JSON");
}

TEST(UsageClients, CredentialTroubleBecomesReasons) {
  Provider p;
  p.store->err = usagecreds::ErrKeychainDenied();
  EXPECT_EQ(reasonOf(NewCodex(p.opts())->GetSnapshot(Bg()).error()), "keychain_denied|");
  p.store->err = {};
  p.store->token.Value = "t";
  p.store->token.ExpiresAt = kNow;  // expiring now is expired
  EXPECT_EQ(reasonOf(NewCodex(p.opts())->GetSnapshot(Bg()).error()), "token_expired|");
  Options none = p.opts();
  none.auth = nullptr;
  EXPECT_EQ(reasonOf(NewGrok(none)->GetSnapshot(Bg()).error()),
            "no_credential|no credential store configured");
  EXPECT_TRUE(p.seen.empty());
}

TEST(UsageClients, CodexWindowsFromBodyOrHeaders) {
  Provider p;
  p.store->token.Value = "t";
  auto c = NewCodex(p.opts());
  p.answer("/backend-api/wham/usage",
           R"({"plan_type":" plus ","rate_limit":{"primary_window":{"used_percent":30,"limit_window_seconds":604800,"reset_after_seconds":60},"secondary_window":{"used_percent":-1,"limit_window_seconds":18000}}})");
  auto s = c->GetSnapshot(Bg());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(p.header(0, "ChatGPT-Account-Id"), "<none>");
  EXPECT_EQ(s->PlanLabel, "plus");
  EXPECT_EQ(s->ByWindow.at("week").UsedPercent, 30);
  EXPECT_EQ(s->ByWindow.at("week").WindowEnd, kNow + 60s);
  EXPECT_EQ(s->ByWindow.at("week").WindowStart, kNow + 60s - std::chrono::hours(24 * 7));
  EXPECT_EQ(s->ByWindow.at("5h").UsedPercent, 0);

  p.store->token.AccountID = "acct";
  p.answer("/backend-api/wham/usage",
           R"({"rate_limits":{"primary_window":{"used_percent":5,"limit_window_seconds":3600}}})");
  s = c->GetSnapshot(Bg());
  EXPECT_EQ(p.header(1, "ChatGPT-Account-Id"), "acct");
  EXPECT_EQ(s->ByWindow.size(), 1u);
  EXPECT_EQ(s->ByWindow.at("5h").UsedPercent, 5);

  p.answer("/backend-api/wham/usage", "{}", 200,
           {{"x-codex-primary-used-percent", " 12 "}, {"x-codex-primary-window-minutes", "300"},
            {"x-codex-secondary-used-percent", "lots"}});
  s = c->GetSnapshot(Bg());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ByWindow.size(), 1u);
  EXPECT_EQ(s->ByWindow.at("5h").UsedPercent, 12);
  EXPECT_EQ(s->ByWindow.at("5h").WindowEnd.time_since_epoch().count(), 0);
}

TEST(UsageClients, CursorAndGrokBillingPeriods) {
  Provider p;
  p.store->token.Value = "t";
  auto cursor = NewCursor(p.opts());
  const std::string usage = "/aiserver.v1.DashboardService/GetCurrentPeriodUsage";
  const std::string plan = "/aiserver.v1.DashboardService/GetPlanInfo";
  struct Case {
    std::string body;
    double want;  // -1: refused
  };
  const Case cases[] = {
      {R"({"usage":{"planUsage":{"totalPercentUsed":"42"}}})", 42},
      {R"({"planUsage":{"limit":20,"totalSpend":5}})", 25},
      {R"({"planUsage":{"totalSpend":5}})", -1},
      {R"({"planUsage":{}})", 0},
      {R"({"other":1})", -1},
  };
  p.answer(plan, R"({"planInfo":{"planName":" Pro "}})");
  for (const Case& c : cases) {
    p.answer(usage, c.body);
    auto s = cursor->GetSnapshot(Bg());
    if (c.want < 0) {
      EXPECT_EQ(reasonOf(s.error()), "endpoint_error|response carried no plan usage") << c.body;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.body;
    EXPECT_EQ(s->ByWindow.at("monthly").UsedPercent, c.want) << c.body;
    EXPECT_EQ(s->ByWindow.at("monthly").BillingWindow, "monthly");
    EXPECT_EQ(s->PlanLabel, "Pro");
  }
  EXPECT_EQ(p.seen.back().method, "POST");
  EXPECT_EQ(p.seen.back().body, "{}");
  p.answer(plan, "", 500);
  p.answer(usage, R"({"planUsage":{"totalPercentUsed":1}})");
  auto noLabel = cursor->GetSnapshot(Bg());
  ASSERT_TRUE(noLabel.ok());
  EXPECT_EQ(noLabel->PlanLabel, "");

  auto grok = NewGrok(p.opts());
  p.answer("/v1/billing?format=credits",
           R"({"config":{"creditUsagePercent":"17.5","currentPeriod":{"type":"USAGE_PERIOD_TYPE_WEEKLY","start":1790150400,"end":"2026-09-30T08:00:00Z"}}})");
  p.answer("/v1/settings", R"({"subscription_tier_display":"SuperGrok"})");
  auto g = grok->GetSnapshot(Bg());
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(g->ByWindow.at("week").UsedPercent, 17.5);
  EXPECT_EQ(g->ByWindow.at("week").WindowStart, kNow);
  EXPECT_EQ(g->ByWindow.at("week").WindowEnd, kNow + std::chrono::hours(24 * 7));
  EXPECT_EQ(g->PlanLabel, "SuperGrok");
  p.answer("/v1/billing?format=credits",
           R"({"config":{"creditUsagePercent":3,"currentPeriod":{"type":"USAGE_PERIOD_TYPE_MONTHLY"}}})");
  EXPECT_EQ(reasonOf(grok->GetSnapshot(Bg()).error()), "endpoint_error|unsupported billing period type");
  p.answer("/v1/billing?format=credits", R"({"config":{}})");
  EXPECT_EQ(reasonOf(grok->GetSnapshot(Bg()).error()),
            "endpoint_error|response carried no billing period");
}

}  // namespace
}  // namespace zv::usageproviders
