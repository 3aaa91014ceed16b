#include "insight/usagelimits/advanced.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::usagelimits {
namespace {

using Clock = std::chrono::system_clock;

// A client that answers from a queue and counts its requests.
class FakeRuntime : public usageprovider::Runtime {
 public:
  std::deque<Result<usageprovider::Snapshot>> answers;
  int calls = 0;
  std::string ID() const override { return "claude"; }
  Result<usageprovider::Snapshot> GetSnapshot(const ctx::Context&) override {
    ++calls;
    if (answers.empty()) return Error::New("no answer queued");
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

usageprovider::Snapshot Report(double percent) {
  usageprovider::Snapshot s;
  s.ByWindow["5h"].UsedPercent = percent;
  s.SourceEndpoint = "http://127.0.0.1/usage";
  return s;
}

Error Failure(std::string reason, std::chrono::seconds retry = std::chrono::seconds(0)) {
  usageprovider::ProviderError pe;
  pe.Reason = std::move(reason);
  pe.RetryAfter = retry;
  return usageprovider::Raise(pe);
}

class Overlay_ : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY");
    now_ = Clock::time_point(std::chrono::seconds(1800000000));
    fake_ = std::make_shared<FakeRuntime>();
    auto fake = fake_;
    auto* now = &now_;
    adv_ = std::make_unique<Advanced>(
        home_.zolvane_home(), "  ",
        std::vector<AdvancedOption>{[fake, now](AdvancedConfig& c) {
          c.now = [now] { return *now; };
          c.registry = [fake](const usageprovider::Options& o) {
            EXPECT_EQ(o.userAgent, "zolvane/dev");
            return Registry{{"claude", fake}, {"codex", nullptr}};
          };
        }});
  }

  Overlay Ask(const std::string& provider = "claude") {
    SettingsDTO s = adv_->Settings().value();
    return adv_->Bind(s)->GetOverlay(ctx::Context::Background(), provider);
  }

  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  Clock::time_point now_;
  std::shared_ptr<FakeRuntime> fake_;
  std::unique_ptr<Advanced> adv_;
};

TEST_F(Overlay_, FreshReportIsReusedWithinTheInterval) {
  EXPECT_EQ(adv_->UserAgent(), "zolvane/dev");
  fake_->answers.push_back(Report(10));
  Overlay first = Ask();
  ASSERT_TRUE(first.HasSnapshot);
  EXPECT_FALSE(first.Reason.has_value());
  // A report without a fetch time is stamped with the request's time.
  EXPECT_EQ(first.Snapshot.FetchedAt, std::chrono::floor<std::chrono::milliseconds>(now_));
  now_ += std::chrono::seconds(10);
  Overlay second = Ask();
  EXPECT_EQ(fake_->calls, 1);
  ASSERT_TRUE(second.HasSnapshot);
  EXPECT_EQ(second.StaleSince.time_since_epoch().count(), 0);
  EXPECT_DOUBLE_EQ(second.Snapshot.ByWindow.at("5h").UsedPercent, 10);
}

TEST_F(Overlay_, FailuresServeTheCacheStaleAndTheBudgetStopsTheFourth) {
  fake_->answers.push_back(Report(20));
  ASSERT_TRUE(Ask().HasSnapshot);
  const auto fetched = std::chrono::floor<std::chrono::milliseconds>(now_);
  now_ += std::chrono::seconds(61);  // the report is no longer fresh
  for (int i = 0; i < 3; ++i) fake_->answers.push_back(Error::New("connection refused"));
  Overlay failed = Ask();
  ASSERT_TRUE(failed.Reason.has_value());
  EXPECT_EQ(failed.Reason->Reason, "endpoint_error");
  EXPECT_TRUE(failed.HasSnapshot);
  EXPECT_EQ(failed.StaleSince, fetched);
  // Retried at once, up to three requests within the minute.
  EXPECT_EQ(Ask().Reason->Reason, "endpoint_error");
  EXPECT_EQ(Ask().Reason->Reason, "endpoint_error");
  EXPECT_EQ(fake_->calls, 4);
  Overlay budget = Ask();
  EXPECT_EQ(fake_->calls, 4);
  ASSERT_TRUE(budget.Reason.has_value());
  EXPECT_EQ(budget.Reason->Reason, "rate_limited");
  EXPECT_EQ(budget.Reason->Message, "local request budget exhausted");
  EXPECT_GT(budget.Reason->RetryAfter.count(), 0);
  EXPECT_EQ(budget.StaleSince, fetched);
}

TEST_F(Overlay_, ProviderRateLimitCoolsDown) {
  fake_->answers.push_back(Failure("rate_limited", std::chrono::seconds(120)));
  Overlay limited = Ask();
  EXPECT_EQ(limited.Reason->Reason, "rate_limited");
  EXPECT_FALSE(limited.HasSnapshot);
  now_ += std::chrono::seconds(100);
  Overlay cooling = Ask();
  EXPECT_EQ(fake_->calls, 1);
  EXPECT_EQ(cooling.Reason->Message, "cooling down after provider rate limit");
  EXPECT_EQ(cooling.Reason->RetryAfter, std::chrono::seconds(20));
  now_ += std::chrono::seconds(21);
  fake_->answers.push_back(Report(5));
  EXPECT_TRUE(Ask().HasSnapshot);
  EXPECT_EQ(fake_->calls, 2);

  // No retry-after: a minute.
  now_ += std::chrono::seconds(61);
  fake_->answers.push_back(Failure("rate_limited"));
  Overlay again = Ask();
  EXPECT_TRUE(again.HasSnapshot);  // the earlier report, stale
  now_ += std::chrono::seconds(59);
  EXPECT_EQ(Ask().Reason->Message, "cooling down after provider rate limit");
  EXPECT_EQ(fake_->calls, 3);
}

TEST_F(Overlay_, RejectedTokenSwitchesTheProviderOff) {
  fake_->answers.push_back(Report(1));
  ASSERT_TRUE(Ask().HasSnapshot);
  now_ += std::chrono::seconds(61);
  fake_->answers.push_back(Failure("unauthorized"));
  Overlay denied = Ask();
  EXPECT_EQ(denied.Reason->Reason, "unauthorized");
  EXPECT_FALSE(denied.HasSnapshot);  // the cache is dropped
  SettingsDTO s = adv_->Settings().value();
  EXPECT_FALSE(s.Providers.at("claude"));
  EXPECT_EQ(s.AutoDisabled.at("claude"), "unauthorized");
  Overlay after = Ask();
  EXPECT_EQ(fake_->calls, 2);
  EXPECT_EQ(after.Reason->Reason, "provider_disabled");
  EXPECT_EQ(after.Reason->Message, "switched off automatically: unauthorized");
}

TEST_F(Overlay_, RefusalsBeforeAnyRequest) {
  EXPECT_EQ(Ask("codex").Reason->Reason, "build_disabled");
  Overlay missing = Ask("grok");
  EXPECT_EQ(missing.Reason->Reason, "provider_disabled");
  EXPECT_EQ(missing.Reason->Message, "no runtime registered");
  SettingsDTO s = adv_->Settings().value();
  s.Available = false;
  EXPECT_EQ(adv_->Bind(s)->GetOverlay(ctx::Context::Background(), "claude").Reason->Reason,
            "advanced_unavailable");
  env_.Set("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY", "1");
  Overlay off = Ask();
  EXPECT_EQ(off.Reason->Reason, "provider_disabled");
  EXPECT_EQ(off.Reason->Message, "");
  EXPECT_EQ(fake_->calls, 0);
}

}  // namespace
}  // namespace zv::usagelimits
