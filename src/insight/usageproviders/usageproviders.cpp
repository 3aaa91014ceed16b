#include "insight/usageproviders/usageproviders.h"

#include <cmath>
#include <cstdlib>

#include "base/strutil/strutil.h"

namespace zv::usageproviders {
namespace {

using usageprovider::ProviderError;
using usageprovider::Raise;
using usageprovider::Snapshot;
using usageprovider::Time;
using usageprovider::WindowReport;
using namespace std::chrono_literals;

constexpr auto kFiveHours = std::chrono::hours(5);
constexpr auto kWeek = std::chrono::hours(24 * 7);
constexpr size_t kMaxScoped = 8;

Error EndpointError(std::string message, Error err = {}) {
  return Raise(ProviderError{"endpoint_error", std::move(message), 0, {}, std::move(err)});
}

bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

// A window of `length` ending at `end`; both bounds zero without an end.
WindowReport Window(double used, Time end, std::chrono::milliseconds length) {
  WindowReport w;
  w.UsedPercent = used < 0 ? 0 : used;
  if (!IsZero(end)) {
    w.WindowEnd = end;
    w.WindowStart = end - length;
  }
  return w;
}

// Claude's utilization: a value strictly between 0 and 1 is a fraction.
double NormalizeUtilization(double u) {
  if (u > 0 && u < 1) return u * 100;
  return u < 0 ? 0 : u;
}

const json::Value* Member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Get(key) : nullptr;
  return m != nullptr && !m->is_null() ? m : nullptr;
}

bool Number(const json::Value* v, double* out) {
  return v != nullptr && v->is_number() && v->GetDouble(out);
}

std::string Text(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string(strutil::TrimSpace(v->as_string()))
                                        : std::string();
}

Result<json::Value> DecodeBody(std::string_view body) {
  auto v = json::Decode(body);
  if (!v.ok()) return EndpointError("response was not JSON", v.error());
  if (!v->is_object()) return EndpointError("response was not JSON", Error::New("not an object"));
  return std::move(v).value();
}

// Formerly `request`.
httpx::Request MakeRequest(const std::string& method, std::string url, const usagecreds::Token& t) {
  httpx::Request r;
  r.method = method;
  r.url = std::move(url);
  r.headers.emplace_back("Authorization", "Bearer " + t.Value);
  return r;
}

// The base client: steps 1 to 3 shared by all four.
class Client : public usageprovider::Runtime {
 public:
  Client(std::string id, usageprovider::Options opts) : id_(std::move(id)), opts_(std::move(opts)) {}
  std::string ID() const override { return id_; }

  Result<Snapshot> GetSnapshot(const ctx::Context& ctx) override {
    if (!opts_.auth)
      return Raise(ProviderError{"no_credential", "no credential store configured", 0, {}, {}});
    auto token = opts_.auth->Find(ctx, id_);
    if (!token.ok()) return usageprovider::FromAuthError(token.error());
    const Time now = opts_.Clock();
    if (Error e = usagecreds::CheckFresh(now, *token)) return usageprovider::FromAuthError(e);
    Snapshot s;
    s.FetchedAt = now;
    ZV_TRY_STATUS(Fill(ctx, *token, now, &s));
    return s;
  }

 protected:
  virtual Error Fill(const ctx::Context& ctx, const usagecreds::Token& t, Time now,
                     Snapshot* s) = 0;
  // Formerly `origin`.
  std::string OriginOr(std::string_view def) const { return opts_.Origin(def); }
  // Formerly `fetch`.
  Result<httpx::Response> Send(const ctx::Context& ctx, httpx::Request r) const {
    return usageprovider::Fetch(ctx, std::move(r), opts_);
  }

  std::string id_;
  usageprovider::Options opts_;
};

class Claude : public Client {
 public:
  explicit Claude(usageprovider::Options o) : Client("claude", std::move(o)) {}

 protected:
  Error Fill(const ctx::Context& ctx, const usagecreds::Token& t, Time, Snapshot* s) override {
    if (!usagecreds::HasScope(t, "user:profile"))
      return Raise(ProviderError{"token_scope", "token lacks user:profile", 0, {}, {}});
    s->SourceEndpoint = OriginOr(kClaudeOrigin) + "/api/oauth/usage";
    httpx::Request r = MakeRequest("GET", s->SourceEndpoint, t);
    r.headers.insert(r.headers.end(), {{"anthropic-beta", "oauth-2025-04-20"},
                                       {"Accept", "application/json"},
                                       {"Content-Type", "application/json"}});
    ZV_ASSIGN_OR_RETURN(httpx::Response resp, Send(ctx, std::move(r)));
    ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeBody(resp.body));
    const std::pair<const char*, std::pair<const char*, std::chrono::milliseconds>> rolling[] = {
        {"five_hour", {"5h", kFiveHours}}, {"seven_day", {"week", kWeek}}};
    for (const auto& [field, key_len] : rolling) {
      const json::Value* w = Member(doc, field);
      double u = 0;
      if (w == nullptr || !Number(Member(*w, "utilization"), &u)) continue;
      s->ByWindow[key_len.first] =
          Window(NormalizeUtilization(u), usageprovider::FlexTime(Member(*w, "resets_at")),
                 key_len.second);
    }
    size_t scoped = 0;
    if (const json::Value* limits = Member(doc, "limits"); limits && limits->is_array()) {
      for (const json::Value& l : limits->as_array()) {
        if (scoped >= kMaxScoped) break;
        if (Text(Member(l, "kind")) != "weekly_scoped") continue;
        const json::Value* scope = Member(l, "scope");
        const json::Value* model = scope ? Member(*scope, "model") : nullptr;
        std::string name = usageprovider::ScopedModelName(
            model ? (Member(*model, "display_name") && Member(*model, "display_name")->is_string()
                         ? Member(*model, "display_name")->as_string()
                         : std::string())
                  : std::string());
        if (name.empty()) continue;
        const std::string key = usageprovider::ScopedWeekWindow(name);
        if (s->ByWindow.count(key)) continue;
        double share = 0;
        if (Number(Member(l, "percent"), &share)) {
          share = share < 0 ? 0 : share;
        } else if (Number(Member(l, "utilization"), &share)) {
          share = NormalizeUtilization(share);
        } else {
          continue;
        }
        s->ByWindow[key] = Window(share, usageprovider::FlexTime(Member(l, "resets_at")), kWeek);
        ++scoped;
      }
    }
    if (s->ByWindow.empty()) return EndpointError("response carried no usage windows");
    return {};
  }
};

class Codex : public Client {
 public:
  explicit Codex(usageprovider::Options o) : Client("codex", std::move(o)) {}

 protected:
  static std::pair<std::string, std::chrono::milliseconds> KeyFor(int64_t seconds,
                                                                  const std::string& fallback) {
    if (seconds == 18000) return {"5h", kFiveHours};
    if (seconds == 604800) return {"week", kWeek};
    return {fallback, fallback == "5h" ? std::chrono::milliseconds(kFiveHours)
                                       : std::chrono::milliseconds(kWeek)};
  }

  Error Fill(const ctx::Context& ctx, const usagecreds::Token& t, Time now, Snapshot* s) override {
    s->SourceEndpoint = OriginOr(kCodexOrigin) + "/backend-api/wham/usage";
    httpx::Request r = MakeRequest("GET", s->SourceEndpoint, t);
    r.headers.emplace_back("Accept", "application/json");
    if (!t.AccountID.empty()) r.headers.emplace_back("ChatGPT-Account-Id", t.AccountID);
    ZV_ASSIGN_OR_RETURN(httpx::Response resp, Send(ctx, std::move(r)));
    ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeBody(resp.body));
    const json::Value* limits = Member(doc, "rate_limit");
    if (limits == nullptr) limits = Member(doc, "rate_limits");
    if (limits != nullptr) {
      for (const auto& [field, fallback] : {std::pair<const char*, std::string>{"primary_window", "5h"},
                                            {"secondary_window", "week"}}) {
        const json::Value* w = Member(*limits, field);
        double used = 0;
        if (w == nullptr || !Number(Member(*w, "used_percent"), &used)) continue;
        int64_t secs = 0;
        if (const json::Value* l = Member(*w, "limit_window_seconds")) (void)l->GetInt64(&secs);
        auto [key, length] = KeyFor(secs, fallback);
        Time end = usageprovider::FlexTime(Member(*w, "reset_at"));
        double after = 0;
        if (IsZero(end) && Number(Member(*w, "reset_after_seconds"), &after) && after > 0)
          end = now + std::chrono::milliseconds(static_cast<int64_t>(after * 1000));
        s->ByWindow[key] = Window(used, end, length);
      }
    }
    if (s->ByWindow.empty()) {
      // The same figures travel in headers when the body has none.
      for (const auto& [prefix, fallback] :
           {std::pair<const char*, std::string>{"x-codex-primary-", "5h"},
            {"x-codex-secondary-", "week"}}) {
        const std::string p(prefix);
        std::string usedText(strutil::TrimSpace(resp.Header(p + "used-percent")));
        char* end = nullptr;
        double used = std::strtod(usedText.c_str(), &end);
        if (usedText.empty() || end == nullptr || *end != '\0' || !std::isfinite(used)) continue;
        int64_t minutes = 0;
        std::string mins(strutil::TrimSpace(resp.Header(p + "window-minutes")));
        if (!mins.empty() && mins.find_first_not_of("-0123456789") == std::string::npos &&
            mins.size() < 12)
          minutes = std::stoll(mins);
        auto [key, length] = KeyFor(minutes * 60, fallback);
        Time resetAt{};
        std::string after(strutil::TrimSpace(resp.Header(p + "reset-after-seconds")));
        char* aend = nullptr;
        double secs = std::strtod(after.c_str(), &aend);
        if (!after.empty() && aend != nullptr && *aend == '\0' && secs > 0)
          resetAt = now + std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
        s->ByWindow[key] = Window(used, resetAt, length);
      }
    }
    if (s->ByWindow.empty()) return EndpointError("response carried no usage windows");
    s->PlanLabel = Text(Member(doc, "plan_type"));
    return {};
  }
};

class Cursor : public Client {
 public:
  explicit Cursor(usageprovider::Options o) : Client("cursor", std::move(o)) {}

 protected:
  httpx::Request Post(const std::string& url, const usagecreds::Token& t) const {
    httpx::Request r = MakeRequest("POST", url, t);
    r.headers.insert(r.headers.end(), {{"Content-Type", "application/json"},
                                       {"Accept", "application/json"},
                                       {"Connect-Protocol-Version", "1"}});
    r.body = "{}";
    return r;
  }

  Error Fill(const ctx::Context& ctx, const usagecreds::Token& t, Time, Snapshot* s) override {
    const std::string base = OriginOr(kCursorOrigin);
    s->SourceEndpoint = base + "/aiserver.v1.DashboardService/GetCurrentPeriodUsage";
    ZV_ASSIGN_OR_RETURN(httpx::Response resp, Send(ctx, Post(s->SourceEndpoint, t)));
    ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeBody(resp.body));
    const json::Value* period = Member(doc, "usage");
    if (period == nullptr) period = &doc;
    const json::Value* plan = Member(*period, "planUsage");
    if (plan == nullptr) return EndpointError("response carried no plan usage");
    auto pct = usageprovider::ReadFlexNumber(Member(*plan, "totalPercentUsed"));
    auto limit = usageprovider::ReadFlexNumber(Member(*plan, "limit"));
    auto spend = usageprovider::ReadFlexNumber(Member(*plan, "totalSpend"));
    double share = 0;
    if (pct.Valid) {
      share = pct.Value;
    } else if (limit.Valid && limit.Value > 0) {
      share = (spend.Valid ? spend.Value : 0) / limit.Value * 100;
    } else if (spend.Valid && spend.Value != 0) {
      return EndpointError("response carried no plan usage");
    }
    WindowReport w;
    w.UsedPercent = share < 0 ? 0 : share;
    w.WindowStart = usageprovider::FlexTime(Member(*period, "billingCycleStart"));
    w.WindowEnd = usageprovider::FlexTime(Member(*period, "billingCycleEnd"));
    w.BillingWindow = "monthly";
    s->ByWindow["monthly"] = w;
    // The plan name is a label only: its lookup failing fails nothing.
    if (auto info = Send(ctx, Post(base + "/aiserver.v1.DashboardService/GetPlanInfo", t));
        info.ok()) {
      if (auto d = json::Decode(info->body); d.ok())
        if (const json::Value* pi = Member(*d, "planInfo")) s->PlanLabel = Text(Member(*pi, "planName"));
    }
    return {};
  }
};

class Grok : public Client {
 public:
  explicit Grok(usageprovider::Options o) : Client("grok", std::move(o)) {}

 protected:
  httpx::Request get(const std::string& url, const usagecreds::Token& t) const {
    httpx::Request r = MakeRequest("GET", url, t);
    r.headers.insert(r.headers.end(),
                     {{"X-XAI-Token-Auth", "xai-grok-cli"}, {"Accept", "application/json"}});
    return r;
  }

  Error Fill(const ctx::Context& ctx, const usagecreds::Token& t, Time, Snapshot* s) override {
    const std::string base = OriginOr(kGrokOrigin);
    s->SourceEndpoint = base + "/v1/billing?format=credits";
    ZV_ASSIGN_OR_RETURN(httpx::Response resp, Send(ctx, get(s->SourceEndpoint, t)));
    ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeBody(resp.body));
    const json::Value* config = Member(doc, "config");
    const json::Value* period = config ? Member(*config, "currentPeriod") : nullptr;
    if (period == nullptr) return EndpointError("response carried no billing period");
    if (Text(Member(*period, "type")) != "USAGE_PERIOD_TYPE_WEEKLY")
      return EndpointError("unsupported billing period type");
    auto pct = usageprovider::ReadFlexNumber(Member(*config, "creditUsagePercent"));
    WindowReport w;
    w.UsedPercent = pct.Valid && pct.Value > 0 ? pct.Value : 0;
    w.WindowStart = usageprovider::FlexTime(Member(*period, "start"));
    w.WindowEnd = usageprovider::FlexTime(Member(*period, "end"));
    w.BillingWindow = "weekly";
    s->ByWindow["week"] = w;
    if (auto settings = Send(ctx, get(base + "/v1/settings", t)); settings.ok()) {
      if (auto d = json::Decode(settings->body); d.ok())
        s->PlanLabel = Text(Member(*d, "subscription_tier_display"));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<usageprovider::Runtime> NewClaude(usageprovider::Options opts) {
  return std::make_unique<Claude>(std::move(opts));
}
std::unique_ptr<usageprovider::Runtime> NewCodex(usageprovider::Options opts) {
  return std::make_unique<Codex>(std::move(opts));
}
std::unique_ptr<usageprovider::Runtime> NewCursor(usageprovider::Options opts) {
  return std::make_unique<Cursor>(std::move(opts));
}
std::unique_ptr<usageprovider::Runtime> NewGrok(usageprovider::Options opts) {
  return std::make_unique<Grok>(std::move(opts));
}

}  // namespace zv::usageproviders
