/*
 * Serves the local analytics, usage limits and usage summary calls of the page. Analytics changes
 * take two steps: PlanAnalyticsOperation returns a plan id and ApplyAnalyticsPlan carries it out,
 * with failures reduced to fixed sentences. AnalyticsAPI works on a service that may be absent,
 * and each method has an answer for that case. Its upkeep shares this service and runs once
 * StartReconciler is called. The binder functions check the arguments they use and keep the API
 * objects or captured settings alive for their handlers.
 */
#include "gui/api/analytics.h"

#include "insight/activitylog/activitylog.h"
#include "insight/usagelimits/query.h"
#include "insight/usagelimits/summary.h"

namespace zv::api {

namespace {

std::string TimeText(analyticsindex::Time t) { return activitylog::FormatTimestamp(t); }

// Built once on first use and shared, so every refused plan returns the same text whatever the
// cause.
const Error& InvalidOperation() {
  static const Error e = Error::New("analytics: invalid operation");
  return e;
}

}  // namespace

json::Value AnalyticsStatusToDTO(const analyticsindex::Status& s) {
  json::Object o;
  o.Set("schemaVersion", s.SchemaVersion);
  o.Set("enabled", s.Enabled);
  o.Set("servingMode", s.ServingMode);
  o.Set("health", s.Health);
  // Recomputed here so the page never sees a promise the upkeep would not keep.
  o.Set("willAutoSync", s.Enabled && analyticsindex::AutoSyncReason(s.StalenessReason));
  if (!s.StalenessReason.empty()) o.Set("stalenessReason", s.StalenessReason);
  o.Set("factCount", s.FactCount);
  // Left out when there has been no successful run, so the page must treat the key as optional.
  if (s.LastSuccessfulAt) o.Set("lastSuccessfulAt", TimeText(*s.LastSuccessfulAt));
  return json::Value(std::move(o));
}

json::Value AnalyticsScanToDTO(const analyticsindex::ScanResult& s) {
  json::Array roots;
  for (const analyticsindex::ScanRoot& r : s.Roots) {
    json::Object o;
    o.Set("kind", r.Kind);
    // An empty state is sent as "unknown", so the page gets a non-empty value for each root.
    o.Set("state", r.State.empty() ? std::string("unknown") : r.State);
    o.Set("sourceCount", static_cast<int64_t>(r.SourceCount));
    o.Set("capped", r.Capped);
    if (!r.Reason.empty()) o.Set("reason", r.Reason);
    roots.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.Set("schemaVersion", s.SchemaVersion);
  o.Set("scannable", s.Scannable);
  o.Set("hasSources", s.HasSources);
  o.Set("bounded", s.Bounded);
  if (!s.Reason.empty()) o.Set("reason", s.Reason);
  o.Set("roots", json::Value(std::move(roots)));
  return json::Value(std::move(o));
}

// Carries the full status next to the plan id and expiry, so the page can show what the operation
// starts from without a second call.
json::Value AnalyticsPlanToDTO(const analyticsindex::Plan& p) {
  json::Object o;
  o.Set("schemaVersion", p.SchemaVersion);
  o.Set("planId", p.PlanID);
  o.Set("operation", p.Operation);
  o.Set("status", AnalyticsStatusToDTO(p.Status));
  o.Set("expiresAt", TimeText(p.ExpiresAt));
  return json::Value(std::move(o));
}

// Maps an internal error to a fixed sentence for the page. The original error text is not passed
// on, so details such as paths inside it do not reach the reply. An error that matches no row gets
// the general sentence at the end.
Error AnalyticsApplyFailure(const Error& err) {
  using namespace analyticsindex;
  // Holds the function that yields the error rather than the error itself, and the loop calls it
  // at the time of comparison.
  struct Row {
    const Error& (*Match)();
    const char* Text;
  };
  // First Match wins; the order matters where one error wraps another.
  static const Row kRows[] = {
      {ErrUnknownPlan,
       "analytics: that confirmation is no longer valid; review the change and confirm again"},
      {ErrStateChanged,
       "analytics: local analytics changed while you were confirming; review the change and "
       "confirm again"},
      {ErrBusy, "analytics: another analytics operation is still running; try again shortly"},
      {ErrNotAllowed, "analytics: that operation is not available in the current state"},
      {ErrNoRefresh, "analytics: this build cannot refresh the index"},
      {ErrNoEffect, "analytics: the operation did not take effect; the previous state is unchanged"},
      {ErrSyncIncomplete,
       "analytics: the operation did not take effect; the previous state is unchanged"},
  };
  for (const Row& r : kRows) {
    if (Is(err, r.Match())) return Error::New(r.Text);
  }
  return Error::New("analytics: the operation could not be completed");
}

// Without a service there is no upkeep either. The other methods rely on this pairing and test
// only the pointer they use.
AnalyticsAPI::AnalyticsAPI(std::string home, std::string claude_home)
    : service_(NewAnalyticsService(home, claude_home)) {
  if (service_) upkeep_ = std::make_unique<AnalyticsUpkeep>(service_, DesktopReconciler());
}

AnalyticsAPI::~AnalyticsAPI() = default;

// Replaces the upkeep with a new one that has not been started. Call it before StartReconciler,
// because a start reaches only the object held at that moment. Without a service it does nothing.
void AnalyticsAPI::SetReconciler(analyticsindex::Reconciler reconciler) {
  if (service_) upkeep_ = std::make_unique<AnalyticsUpkeep>(service_, std::move(reconciler));
}

json::Value AnalyticsAPI::GetAnalyticsStatus() {
  // With no service the page still gets a well-formed status, not an error, and can draw its
  // "uninitialized" state.
  if (!service_) {
    analyticsindex::Status none;
    none.SchemaVersion = 1;
    none.ServingMode = "live";
    none.Health = "uninitialized";
    return AnalyticsStatusToDTO(none);
  }
  // The page's calls outlive no window, but a change half made must finish.
  return AnalyticsStatusToDTO(service_->GetStatus(ctx::Context::Background()));
}

json::Value AnalyticsAPI::ScanAnalyticsSources() {
  if (!service_) {
    analyticsindex::ScanResult none;
    none.Reason = "no home";
    return AnalyticsScanToDTO(none);
  }
  return AnalyticsScanToDTO(service_->Scan(ctx::Context::Background()));
}

// A missing service and a failed plan give the same answer, so callers cannot tell them apart.
// Planning returns an id, and the change itself waits for ApplyAnalyticsPlan.
Result<json::Value> AnalyticsAPI::PlanAnalyticsOperation(const std::string& operation) {
  if (!service_) return InvalidOperation();
  Result<analyticsindex::Plan> plan = service_->MakePlan(ctx::Context::Background(), operation);
  if (!plan.ok()) return InvalidOperation();
  return AnalyticsPlanToDTO(*plan);
}

Result<json::Value> AnalyticsAPI::ApplyAnalyticsPlan(const std::string& plan_id) {
  // Without a service no plan can have been issued, so an id is answered like one that is unknown:
  // the page is told to review and confirm again.
  if (!service_) return AnalyticsApplyFailure(analyticsindex::ErrUnknownPlan());
  // Uses a background context, so the caller has no way to cancel a change halfway through. The
  // status is used only when there is no error.
  auto [status, err] = service_->Apply(ctx::Context::Background(), plan_id);
  if (err) return AnalyticsApplyFailure(err);
  return AnalyticsStatusToDTO(status);
}

void AnalyticsAPI::StartReconciler(const ctx::Context& ctx) {
  if (upkeep_) upkeep_->Start(ctx);
}

// Gives the upkeep a limit of five seconds to stop and drops the result, so shutdown goes on
// whatever Stop reports. It can be called without a service.
void AnalyticsAPI::CancelAll() {
  if (upkeep_) (void)upkeep_->Stop(std::chrono::seconds(5));
}

std::shared_ptr<BoundObject> NewAnalyticsAPIObject(std::shared_ptr<AnalyticsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "AnalyticsAPI";
  obj->Methods["GetAnalyticsStatus"] = [api](const json::Array&) -> Result<json::Value> {
    return api->GetAnalyticsStatus();
  };
  obj->Methods["ScanAnalyticsSources"] = [api](const json::Array&) -> Result<json::Value> {
    return api->ScanAnalyticsSources();
  };
  obj->Methods["PlanAnalyticsOperation"] = [api](const json::Array& a) -> Result<json::Value> {
    // The macro returns the argument error from the handler at once, so a bad first argument never
    // reaches the API.
    ZV_ASSIGN_OR_RETURN(std::string op, StringArg(a, 0, "PlanAnalyticsOperation"));
    return api->PlanAnalyticsOperation(op);
  };
  obj->Methods["ApplyAnalyticsPlan"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(a, 0, "ApplyAnalyticsPlan"));
    return api->ApplyAnalyticsPlan(id);
  };
  return obj;
}

UsageLimitsAPI::UsageLimitsAPI(ctx::Context ctx, std::string home, std::string claude_home,
                               std::shared_ptr<usagelimits::Advanced> advanced)
    : ctx_(std::move(ctx)),
      home_(std::move(home)),
      claudeHome_(std::move(claude_home)),
      advanced_(std::move(advanced)) {}

// The query is parsed first, so a malformed provider list fails before any usage is read. The
// current time is taken once and passed in, which gives the whole read one reference point.
Result<json::Value> UsageLimitsAPI::GetUsageLimits(const std::string& providers) {
  ZV_ASSIGN_OR_RETURN(usagelimits::Query query, usagelimits::ParseQuery(providers, "all"));
  usagelimits::ReadOptions o;
  o.ZolvaneHome = home_;
  o.ClaudeHome = claudeHome_;
  o.query = std::move(query);
  o.Now = std::chrono::system_clock::now();
  // Lent as a plain pointer. The member keeps its share of the object while Read runs, so the
  // pointer stays valid for the call.
  o.Advanced = advanced_.get();
  ZV_ASSIGN_OR_RETURN(usagelimits::LocalResult res, usagelimits::Read(ctx_, o));
  return res.ToJSON();
}

// Needs advanced_ to be non-null, as does SetUsageLimitsSettings, because both call through it
// directly.
Result<json::Value> UsageLimitsAPI::GetUsageLimitsSettings() {
  ZV_ASSIGN_OR_RETURN(usagelimits::SettingsDTO s, advanced_->Settings());
  return s.ToJSON();
}

// The whole update is decoded before anything is saved, so one bad member means that none of the
// others is stored. The reply is the settings as SaveSettings returns them.
Result<json::Value> UsageLimitsAPI::SetUsageLimitsSettings(const json::Object& update) {
  ZV_ASSIGN_OR_RETURN(usagelimits::SettingsUpdate u, DecodeSettingsUpdate(update));
  ZV_ASSIGN_OR_RETURN(usagelimits::SettingsDTO s, advanced_->SaveSettings(u));
  return s.ToJSON();
}

// Sets only the members that are present. {"enabled": true, "refresh_interval_seconds": 300} fills
// those two and leaves the rest of the update untouched. The first bad member ends the decoding
// with an input error that names it.
Result<usagelimits::SettingsUpdate> DecodeSettingsUpdate(const json::Object& update) {
  usagelimits::SettingsUpdate u;
  auto bad = [](std::string_view key, std::string_view want) {
    return usagelimits::NewInputError("usage limits: \"" + std::string(key) + "\" must be " +
                                      std::string(want));
  };
  for (const auto& [key, v] : update) {
    if (key == "enabled" || key == "acknowledged" || key == "auto_detect_plan") {
      if (!v.is_bool()) return bad(key, "true or false");
      if (key == "enabled") u.Enabled = v.as_bool();
      if (key == "acknowledged") u.Acknowledged = v.as_bool();
      if (key == "auto_detect_plan") u.AutoDetectPlan = v.as_bool();
    } else if (key == "refresh_interval_seconds") {
      int64_t n = 0;
      // A value that does not fit a whole 64-bit number is refused here. Whether the interval
      // itself is acceptable is not judged in this function.
      if (!v.GetInt64(&n)) return bad(key, "a whole number of seconds");
      u.RefreshIntervalSeconds = n;
    } else if (key == "providers") {
      if (!v.is_object()) return bad(key, "an object of provider names to true or false");
      for (const auto& [name, on] : v.as_object()) {
        // The name is tested before its value, so an unknown provider is reported as such even
        // when its value is also wrong. Providers that are not named get no entry in the update.
        if (!usagelimits::KnownProvider(name)) {
          return usagelimits::NewInputError("usage limits: unknown provider \"" + name + "\"");
        }
        if (!on.is_bool()) return bad(key, "an object of provider names to true or false");
        u.Providers[name] = on.as_bool();
      }
    } else {
      // A misspelt member would silently keep the stored value.
      return usagelimits::NewInputError("usage limits: unknown settings member \"" + key + "\"");
    }
  }
  return u;
}

std::shared_ptr<BoundObject> NewUsageLimitsAPIObject(std::shared_ptr<UsageLimitsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "UsageLimitsAPI";
  obj->Methods["GetUsageLimits"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string providers, StringArg(a, 0, "GetUsageLimits"));
    return api->GetUsageLimits(providers);
  };
  obj->Methods["GetUsageLimitsSettings"] = [api](const json::Array&) -> Result<json::Value> {
    return api->GetUsageLimitsSettings();
  };
  obj->Methods["SetUsageLimitsSettings"] = [api](const json::Array& a) -> Result<json::Value> {
    // Checked by hand because the argument is an object. The members inside are left to
    // DecodeSettingsUpdate.
    if (a.empty() || !a[0].is_object()) {
      return Error::New("SetUsageLimitsSettings: argument 1 must be an object");
    }
    return api->SetUsageLimitsSettings(a[0].as_object());
  };
  return obj;
}

// The period is validated first and its parsed form is used from there on. The allow_live flag
// goes straight into the read options, so the caller decides on it for each request.
Result<json::Value> GetUsageSummary(const ctx::Context& ctx, const std::string& home,
                                    const std::string& claude_home, const std::string& period,
                                    bool allow_live) {
  ZV_ASSIGN_OR_RETURN(std::string p, usagelimits::ParsePeriod(period));
  usagelimits::SummaryOptions o;
  o.ZolvaneHome = home;
  o.ClaudeHome = claude_home;
  o.Period = std::move(p);
  o.Now = std::chrono::system_clock::now();
  o.Live = allow_live;
  ZV_ASSIGN_OR_RETURN(usagelimits::SummaryResult res, usagelimits::ReadSummary(ctx, o));
  return res.ToJSON();
}

std::shared_ptr<BoundObject> NewUsageAPI(ctx::Context ctx, std::string home,
                                         std::string claude_home) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "UsageAPI";
  // There is no API object behind this binding. The context and both paths are moved into the
  // handler, which owns them for as long as it exists.
  obj->Methods["GetSummary"] = [ctx = std::move(ctx), home = std::move(home),
                                claude = std::move(claude_home)](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string period, StringArg(a, 0, "GetSummary"));
    ZV_ASSIGN_OR_RETURN(bool live, BoolArg(a, 1, "GetSummary"));
    return GetUsageSummary(ctx, home, claude, period, live);
  };
  return obj;
}

}  // namespace zv::api
