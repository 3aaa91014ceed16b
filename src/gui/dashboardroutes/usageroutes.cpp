/*
 * Answers the usage endpoints with JSON, turning each request into options or an update for
 * usagelimits and the result into a reply. Registration builds one state that the handlers share;
 * the limits read borrows the same Advanced object that the settings handler reads from and saves
 * through. Each handler checks the method first, then any input, and only then calls usagelimits.
 * Input errors return as 400 with their own message, while other failures of the two reads and the
 * save become a fixed 500 text.
 */
#include "gui/dashboardroutes/usageroutes.h"

#include <chrono>
#include <map>
#include <memory>

#include "base/json/prefix.h"
#include "gui/dashboardroutes/routeio.h"
#include "install/harnessconfig/url.h"
#include "insight/usagelimits/advanced.h"
#include "insight/usagelimits/query.h"
#include "insight/usagelimits/settings.h"
#include "insight/usagelimits/summary.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

constexpr std::string_view kSummaryQueryRefusal =
    "usage summary: invalid query (allowed: period=day|week|month, live=true|false, each at "
    "most once)";

// The handlers use this without a lock and never reassign its fields after registration; a field
// that changed per request would need its own locking.
struct UsageState {
  std::string Home;
  std::string ClaudeHome;
  std::shared_ptr<usagelimits::Advanced> Advanced;
};

void HandleLimits(ds::Request& r, ds::ResponseWriter& w, UsageState& s) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kPlain);
  Result<usagelimits::Query> q =
      usagelimits::ParseQuery(QueryValue(r, "provider"), QueryValue(r, "window"));
  if (!q.ok()) return ds::WriteError(w, 400, q.error().Message());
  usagelimits::ReadOptions o;
  o.ZolvaneHome = s.Home;
  o.ClaudeHome = s.ClaudeHome;
  o.query = std::move(*q);
  o.Now = std::chrono::system_clock::now();
  // A borrowed pointer: the route's lambda holds the state, and the state holds the object, so it
  // outlives this call.
  o.Advanced = s.Advanced.get();
  Result<usagelimits::LocalResult> res = usagelimits::Read(r.Context, o);
  if (!res.ok()) {
    if (usagelimits::IsInputError(res.error())) {
      return ds::WriteError(w, 400, res.error().Message());
    }
    // The underlying message stays out of the reply, since the query did not cause this failure.
    return ds::WriteError(w, 500, "usage limits unavailable");
  }
  json::Value doc = res->ToJSON();
  // The version is set on the finished document, so ToJSON must yield an object here.
  doc.as_object().Set("schema_version", 1);
  ds::WriteJSON(w, 200, doc);
}

// The settings update of a body; nothing when a member has the wrong kind.
std::optional<usagelimits::SettingsUpdate> DecodeUpdate(const ds::Request& r) {
  if (r.Body.size() > kDefaultBodyLimit) return std::nullopt;
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(r.Body, &end);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  usagelimits::SettingsUpdate u;
  // An absent or null member succeeds and leaves the target at its SettingsUpdate default. Only a
  // present value of another kind fails, such as 1 or "true" in quotes.
  auto flag = [&v](std::string_view key, bool* out) {
    const json::Value* m = v->Get(key);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_bool()) return false;
    *out = m->as_bool();
    return true;
  };
  if (!flag("enabled", &u.Enabled) || !flag("acknowledged", &u.Acknowledged)) return std::nullopt;
  if (const json::Value* m = v->Get("auto_detect_plan"); m != nullptr && !m->is_null()) {
    if (!m->is_bool()) return std::nullopt;
    u.AutoDetectPlan = m->as_bool();
  }
  if (const json::Value* m = v->Get("refresh_interval_seconds"); m != nullptr && !m->is_null()) {
    // Only the kind is checked here, so a zero or negative interval passes on to SaveSettings as
    // sent.
    if (!m->GetInt64(&u.RefreshIntervalSeconds)) return std::nullopt;
  }
  if (const json::Value* m = v->Get("providers"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return std::nullopt;
    for (const auto& [name, on] : m->as_object()) {
      // Null is refused inside the map, unlike for the members above: {"providers": null} passes,
      // {"providers": {"a": null}} does not. One bad entry drops the whole update, including
      // entries already copied.
      if (!on.is_bool()) return std::nullopt;
      u.Providers[name] = on.as_bool();
    }
  }
  return u;
}

void HandleSettings(ds::Request& r, ds::ResponseWriter& w, UsageState& s) {
  if (r.Method == "GET") {
    Result<usagelimits::SettingsDTO> got = s.Advanced->Settings();
    if (!got.ok()) return ds::WriteError(w, 500, got.error().Message());
    return ds::WriteJSON(w, 200, got->ToJSON());
  }
  if (r.Method != "PUT" && r.Method != "POST") {
    return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  }
  // GET has already returned, so reading needs no mutation check, and a refused write stops before
  // its body is decoded.
  if (ds::RefuseMutation(r, w)) return;
  std::optional<usagelimits::SettingsUpdate> update = DecodeUpdate(r);
  if (!update) return ds::WriteError(w, 400, "invalid JSON body");
  Result<usagelimits::SettingsDTO> saved = s.Advanced->SaveSettings(*update);
  if (!saved.ok()) {
    if (usagelimits::IsInputError(saved.error())) {
      return ds::WriteError(w, 400, saved.error().Message());
    }
    return ds::WriteError(w, 500, "usage limits settings unavailable");
  }
  ds::WriteJSON(w, 200, saved->ToJSON());
}

void HandleSummary(ds::Request& r, ds::ResponseWriter& w, UsageState& s) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  Result<UsageSummaryQuery> q = ParseUsageSummaryQuery(r.RawQuery);
  if (!q.ok()) return ds::WriteError(w, 400, q.error().Message());
  usagelimits::SummaryOptions o;
  o.ZolvaneHome = s.Home;
  o.ClaudeHome = s.ClaudeHome;
  o.Period = q->Period;
  o.Now = std::chrono::system_clock::now();
  o.Live = q->Live;
  Result<usagelimits::SummaryResult> res = usagelimits::ReadSummary(r.Context, o);
  if (!res.ok()) {
    if (usagelimits::IsInputError(res.error())) {
      return ds::WriteError(w, 400, res.error().Message());
    }
    return ds::WriteError(w, 500, "usage summary unavailable");
  }
  ds::WriteJSON(w, 200, res->ToJSON());
}

}  // namespace

// Keys are checked for the whole query before a value is read, so an unknown or repeated key
// refuses it whatever the values are.
Result<UsageSummaryQuery> ParseUsageSummaryQuery(std::string_view raw) {
  const Error refusal = Error::New(std::string(kSummaryQueryRefusal));
  Result<harnessconfig::QueryPairs> pairs = harnessconfig::ParseQuery(raw);
  if (!pairs.ok()) return refusal;
  std::map<std::string, std::string> seen;
  for (const auto& [k, v] : *pairs) {
    // emplace reports false for a key already present, so "period=day&period=day" is refused even
    // though both values agree.
    if ((k != "period" && k != "live") || !seen.emplace(k, v).second) return refusal;
  }
  // Keys left out keep these values: "live=true" alone gives the day period with Live set.
  UsageSummaryQuery q{"day", false};
  if (auto it = seen.find("period"); it != seen.end()) {
    // A key given without a value is an error, not a request for the default.
    if (it->second.empty()) return refusal;
    Result<std::string> period = usagelimits::ParsePeriod(it->second);
    if (!period.ok()) return refusal;
    q.Period = *period;
  }
  if (auto it = seen.find("live"); it != seen.end()) {
    // The match is exact, so "TRUE", "1" and an empty value are refused.
    if (it->second != "true" && it->second != "false") return refusal;
    q.Live = it->second == "true";
  }
  return q;
}

void RegisterUsageRoutes(ds::Mux& mux, const ds::Config& cfg) {
  // Each lambda copies the shared pointer, so the state lives as long as one of the handlers does.
  auto s = std::make_shared<UsageState>();
  s->Home = cfg.ZolvaneHome;
  s->ClaudeHome = cfg.ClaudeHome;
  s->Advanced = std::make_shared<usagelimits::Advanced>(cfg.ZolvaneHome, cfg.Version);
  mux.Handle("/api/usage/limits",
             [s](ds::Request& r, ds::ResponseWriter& w) { HandleLimits(r, w, *s); });
  mux.Handle("/api/usage/limits/settings",
             [s](ds::Request& r, ds::ResponseWriter& w) { HandleSettings(r, w, *s); });
  mux.Handle("/api/usage/summary",
             [s](ds::Request& r, ds::ResponseWriter& w) { HandleSummary(r, w, *s); });
}

}  // namespace zv::dashboardroutes
