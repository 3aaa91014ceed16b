// AnalyticsAPI, UsageLimitsAPI and UsageAPI: the page's view of the local
// analytics index and of token usage.
//
// Every change to the index is two steps: the page asks for a plan (a
// single-use id that lives five minutes and holds the status it was made
// for), shows it, and confirms it by id. The service refuses a confirmation
// when the plan is unknown, used or expired, or when the index moved on in
// between; this object turns each refusal into one sentence the page can
// show, without the service's own wording. It also owns the index's
// background upkeep while the window is open (AnalyticsUpkeep).
//
// The usage objects pass the limits, settings and summary documents of the
// usage readers through unchanged (snake-case members).
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/analyticsrun.h"
#include "gui/api/dispatch.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/usagelimits/advanced.h"
#include "insight/usagelimits/settings.h"

namespace zv::api {

json::Value AnalyticsStatusToDTO(const analyticsindex::Status& s);
json::Value AnalyticsScanToDTO(const analyticsindex::ScanResult& s);
json::Value AnalyticsPlanToDTO(const analyticsindex::Plan& p);
// The page's sentence for a refused confirmation (never the service's text).
Error AnalyticsApplyFailure(const Error& err);

class AnalyticsAPI {
 public:
  // claude_home: Claude Code's home ("" without one). An empty home has no
  // index: status says so and every plan is refused.
  AnalyticsAPI(std::string home, std::string claude_home);
  ~AnalyticsAPI();

  json::Value GetAnalyticsStatus();
  json::Value ScanAnalyticsSources();
  Result<json::Value> PlanAnalyticsOperation(const std::string& operation);
  Result<json::Value> ApplyAnalyticsPlan(const std::string& plan_id);

  // At most once per object, under a child of ctx.
  void StartReconciler(const ctx::Context& ctx);
  // Stops the upkeep, waiting at most 5 seconds.
  void CancelAll();

  // The lifecycle service (null without a home): the sessions bridge sets
  // its cache-purge hook, tests its clock.
  analyticsindex::Service* Service() const { return service_.get(); }
  // Replaces the upkeep's timing (tests); only before StartReconciler.
  void SetReconciler(analyticsindex::Reconciler reconciler);

 private:
  std::shared_ptr<analyticsindex::Service> service_;
  std::unique_ptr<AnalyticsUpkeep> upkeep_;
};

std::shared_ptr<BoundObject> NewAnalyticsAPIObject(std::shared_ptr<AnalyticsAPI> api);

// The limits of the providers ("" or "all": every one) and the polling
// settings behind them.
class UsageLimitsAPI {
 public:
  UsageLimitsAPI(ctx::Context ctx, std::string home, std::string claude_home,
                 std::shared_ptr<usagelimits::Advanced> advanced);
  Result<json::Value> GetUsageLimits(const std::string& providers);
  Result<json::Value> GetUsageLimitsSettings();
  // update members: enabled, providers (name to flag), refresh_interval_seconds,
  // auto_detect_plan, acknowledged.
  Result<json::Value> SetUsageLimitsSettings(const json::Object& update);

 private:
  ctx::Context ctx_;
  std::string home_;
  std::string claudeHome_;
  std::shared_ptr<usagelimits::Advanced> advanced_;
};

Result<usagelimits::SettingsUpdate> DecodeSettingsUpdate(const json::Object& update);

std::shared_ptr<BoundObject> NewUsageLimitsAPIObject(std::shared_ptr<UsageLimitsAPI> api);

// The usage summary of a day, week or month; allow_live lets it scan the
// transcripts when the index is not ready.
Result<json::Value> GetUsageSummary(const ctx::Context& ctx, const std::string& home,
                                    const std::string& claude_home, const std::string& period,
                                    bool allow_live);
std::shared_ptr<BoundObject> NewUsageAPI(ctx::Context ctx, std::string home,
                                         std::string claude_home);

}  // namespace zv::api
