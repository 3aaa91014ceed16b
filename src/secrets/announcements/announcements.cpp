/*
 * Fetches the announcements feed and turns it into the page's JSON. FetchWithStore takes the token
 * from the saved session and calls Client::Fetch, which builds the address, sends the request and
 * parses each item leniently. The feed still holds malformed and expired items, so a caller passes
 * its items through Normalize before building the documents. Failures on this path are made as
 * FetchError values, whose code tells the caller what kind of failure it was. No state is shared
 * between calls.
 */
#include "secrets/announcements/announcements.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/session.h"
#include "state/binaryupdate/target.h"

namespace zv::announcements {

namespace {

constexpr size_t kErrorBodyCap = 16384;

// A status of 0 means the failure did not come from an HTTP answer.
Error Fail(std::string code, std::string message, int status = 0) {
  return MakeFetchError({std::move(code), std::move(message), status, ""});
}

std::string_view StandardReason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The table's wording wins over the server's: 503 reads "503 Service Unavailable" whatever reason
// was sent. A status outside the table uses the trimmed reason, and with a blank one the number
// stands alone.
std::string StatusLine(int status, std::string_view reason) {
  std::string r(StandardReason(status));
  if (r.empty()) r = std::string(strutil::TrimSpace(reason));
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

// Statuses not listed, such as 404 and the 5xx range, count as network failures.
std::string CodeForStatus(int status) {
  switch (status) {
    case 401:
    case 403: return kUnauthorized;
    case 429: return kRateLimited;
    case 400:
    case 422: return kInvalid;
    default: return kNetwork;
  }
}

bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// A text member: absent and null are empty; another kind marks the item.
std::string Text(const json::Value& v, std::string_view key, bool* bad) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return "";
  if (!m->is_string()) {
    *bad = true;
    return "";
  }
  return m->as_string();
}

// A missing or null time is simply unset and leaves the item well formed. A value that is not a
// string, or does not parse as RFC 3339, sets bad, so that a broken end time is not mistaken for
// no end at all.
std::optional<Time> When(const json::Value& v, std::string_view key, bool* bad) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::nullopt;
  if (!m->is_string()) {
    *bad = true;
    return std::nullopt;
  }
  Result<Time> t = timefmt::ParseRFC3339(m->as_string());
  if (!t.ok()) {
    *bad = true;
    return std::nullopt;
  }
  return *t;
}

std::string SecondsUTC(const std::optional<Time>& t) {
  if (!t) return "";
  // Flooring drops the fraction before formatting: 12:00:05.9 is written as 12:00:05.
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(*t));
}

bool KnownSeverity(std::string_view s) {
  return s == "info" || s == "success" || s == "warning" || s == "critical" || s == "promo";
}

// "key=value" pairs of a query as written, without the keys we set.
std::vector<std::pair<std::string, std::string>> KeptPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : strutil::Split(std::string(query), "&")) {
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Without "=", find gives npos and substr takes the whole part, so "beta" becomes the key
    // "beta" with an empty value and Endpoint writes it back as "beta=".
    std::string key = part.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : part.substr(eq + 1);
    // The base address may already carry these two keys. Dropping them here keeps Endpoint from
    // sending a key twice with different values.
    if (key == "platform" || key == "appVersion") continue;
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

}  // namespace

std::string FetchError::Text() const { return Message.empty() ? Code : Code + ": " + Message; }

Error MakeFetchError(FetchError e) {
  // The text is built before e is moved from; the other order would read emptied strings.
  std::string text = e.Text();
  return Error::Typed(std::move(text), std::move(e));
}

const FetchError* FetchErrorOf(const Error& err) { return errors::As<FetchError>(err); }

// Severity and Message are not required: Normalize replaces an unknown severity, and a blank
// message is allowed.
bool Item::Valid() const {
  return !Malformed && !Blank(ID) && !Blank(DismissKey) && !Blank(Title) &&
         (Type == "popup_banner" || Type == "bottom_status_highlight");
}

// A bound that is not set does not limit the item. With 10:00 to 11:00, the item is active at
// 10:00 sharp and no longer at 11:00 sharp.
bool Item::Active(Time now) const {
  if (StartsAt && now < *StartsAt) return false;
  if (EndsAt && !(now < *EndsAt)) return false;
  return true;
}

Item ItemFromJSON(const json::Value& v) {
  Item it;
  if (!v.is_object()) {
    it.Malformed = true;
    return it;
  }
  // One flag is shared by all the reads below and is never reset, so a single member of the wrong
  // kind marks the item, while the other members are still filled in.
  bool bad = false;
  it.ID = Text(v, "id", &bad);
  it.Type = Text(v, "type", &bad);
  it.Severity = Text(v, "severity", &bad);
  it.Title = Text(v, "title", &bad);
  it.Message = Text(v, "message", &bad);
  if (const json::Value* c = v.Get("cta"); c != nullptr && !c->is_null()) {
    if (c->is_object()) {
      // An object without a label or url still makes a CTA, with empty strings in it; Normalize
      // later judges it by its URL.
      it.CTA = CTA{Text(*c, "label", &bad), Text(*c, "url", &bad)};
    } else {
      bad = true;
    }
  }
  if (const json::Value* d = v.Get("dismissible"); d != nullptr && !d->is_null()) {
    if (d->is_bool()) {
      it.Dismissible = d->as_bool();
    } else {
      bad = true;
    }
  }
  it.DismissKey = Text(v, "dismissKey", &bad);
  it.StartsAt = When(v, "startsAt", &bad);
  it.EndsAt = When(v, "endsAt", &bad);
  if (const json::Value* p = v.Get("priority"); p != nullptr && !p->is_null()) {
    // A priority that cannot be read as a 64-bit integer marks the item; an absent or null one
    // keeps the default 0.
    if (!p->GetInt64(&it.Priority)) bad = true;
  }
  it.Malformed = bad;
  return it;
}

Result<std::string> Client::Endpoint(std::string_view platform, std::string_view app_version) const {
  // A base that does not parse is joined as plain text, so that the parse below fails on it and
  // reports the invalid address.
  std::string joined = httpx::ParseURL(BaseURL).ok() ? registryurl::Join(BaseURL, kAnnouncementsPath)
                                                     : BaseURL + std::string(kAnnouncementsPath);
  if (Result<httpx::URL> u = httpx::ParseURL(joined); !u.ok()) {
    return Fail(kInvalid, fmt::format("invalid registry url: {}", u.error().Message()));
  }
  const size_t q = joined.find('?');
  std::string base = joined.substr(0, q);
  // Kept pairs stay as they were written and must not be escaped again, or a "%20" would become
  // "%2520". Only the two values added below are escaped.
  std::vector<std::pair<std::string, std::string>> pairs =
      KeptPairs(q == std::string::npos ? std::string_view() : std::string_view(joined).substr(q + 1));
  if (std::string_view p = strutil::TrimSpace(platform); !p.empty()) {
    pairs.emplace_back("platform", strutil::QueryEscape(p));
  }
  if (std::string_view v = strutil::TrimSpace(app_version); !v.empty()) {
    pairs.emplace_back("appVersion", strutil::QueryEscape(v));
  }
  // The stable sort keeps repeated keys in their written order: "b=2&a=1&b=1" with platform linux
  // becomes "a=1&b=2&b=1&platform=linux".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (pairs.empty()) return base;
  std::string out = base + "?";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += "&";
    out += pairs[i].first + "=" + pairs[i].second;
  }
  return out;
}

FetchError ClassifyHTTPError(int status, std::string_view reason, std::string_view body,
                             std::string_view retry_after) {
  // A JSON body cut in the middle by this cap no longer decodes, so its raw beginning then serves
  // as the message.
  const std::string_view capped = body.substr(0, std::min(body.size(), kErrorBodyCap));
  FetchError e;
  e.Message = std::string(strutil::TrimSpace(capped));
  if (Result<json::Value> doc = json::Decode(capped); doc.ok() && doc->is_object()) {
    const json::Value* m = doc->Get("message");
    const json::Value* er = doc->Get("error");
    // A blank member is passed over, not used: {"message":" ","error":"quota"} gives "quota". If
    // neither member has text, the whole trimmed body set above stays.
    if (m != nullptr && m->is_string() && !Blank(m->as_string())) {
      e.Message = std::string(strutil::TrimSpace(m->as_string()));
    } else if (er != nullptr && er->is_string() && !Blank(er->as_string())) {
      e.Message = std::string(strutil::TrimSpace(er->as_string()));
    }
  }
  if (e.Message.empty()) e.Message = "server returned " + StatusLine(status, reason);
  e.Code = CodeForStatus(status);
  e.StatusCode = status;
  e.RetryAfter = std::string(retry_after);
  return e;
}

Result<Feed> Client::Fetch(const ctx::Context& ctx, std::string_view token, std::string_view platform,
                           std::string_view app_version) const {
  // A blank token is refused before any request is made.
  if (Blank(token)) return Fail(kUnauthorized, "not authenticated");
  ZV_ASSIGN_OR_RETURN(std::string url, Endpoint(platform, app_version));
  httpx::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = Timeout;
  req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + std::string(token)}};
  // A longer body is cut, so that it fails to decode rather than as transport.
  req.max_body = static_cast<int64_t>(kMaxBodyBytes);
  req.truncate_body = true;
  Result<httpx::Response> resp = httpx::Do(ctx, req);
  if (!resp.ok()) return Fail(kNetwork, resp.error().Message());
  if (resp->status < 200 || resp->status > 299) {
    return MakeFetchError(ClassifyHTTPError(resp->status, resp->reason, resp->body, resp->Header("Retry-After")));
  }
  Result<json::Value> doc = json::Decode(resp->body);
  // From here on the failures carry the 2xx status of the answer, so a caller has to go by Code
  // and not by StatusCode alone.
  if (!doc.ok()) return Fail(kInvalid, "decode response: " + doc.error().Message(), resp->status);
  if (!doc->is_object()) return Fail(kInvalid, "decode response: not a JSON object", resp->status);
  Feed feed;
  // An absent or null apiVersion leaves 0 here, which the comparison below rejects as "unsupported
  // apiVersion 0, want 1".
  int64_t version = 0;
  if (const json::Value* v = doc->Get("apiVersion"); v != nullptr && !v->is_null() && !v->GetInt64(&version)) {
    return Fail(kInvalid, "decode response: apiVersion is not an integer", resp->status);
  }
  if (version != kAPIVersion) {
    return Fail(kInvalid, fmt::format("unsupported apiVersion {}, want {}", version, kAPIVersion), resp->status);
  }
  feed.APIVersion = kAPIVersion;
  // Absent or null items make an empty feed, not an error; any other value that is not a list
  // fails the whole fetch.
  if (const json::Value* items = doc->Get("items"); items != nullptr && !items->is_null()) {
    if (!items->is_array()) return Fail(kInvalid, "decode response: items is not a list", resp->status);
    for (const json::Value& it : items->as_array()) feed.Items.push_back(ItemFromJSON(it));
  }
  return feed;
}

Result<Feed> FetchWithStore(const ctx::Context& ctx, const auth::Store& store, std::string_view registry,
                            std::string_view platform, std::string_view app_version) {
  Result<auth::Session> session = store.Load();
  // Any failure to load, not just a missing session, is reported as not signed in.
  if (!session.ok()) return Fail(kUnauthorized, "not authenticated");
  // This check comes before the fetch, so that a token issued for one registry is not sent to
  // another.
  if (Error mismatch = auth::CheckSessionRegistry(registry, *session); !mismatch.ok()) {
    return Fail(kUnauthorized, mismatch.Message());
  }
  Client c{registryurl::Resolve(registry), kFetchTimeout};
  return c.Fetch(ctx, session->Token, platform, app_version);
}

std::vector<Item> Normalize(std::vector<Item> items, Time now) {
  std::vector<Item> out;
  for (Item& it : items) {
    if (!it.Valid() || !it.Active(now)) continue;
    if (!KnownSeverity(it.Severity)) it.Severity = "info";
    // Only the link is removed; the announcement itself is still shown.
    if (it.CTA && !registryurl::AllowedLinkURL(it.CTA->URL)) it.CTA.reset();
    out.push_back(std::move(it));
  }
  // Ids break ties so that the order does not depend on the service's: priorities 5, 9, 5 with ids
  // b, c, a come out as c, a, b.
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.ID < b.ID;
  });
  return out;
}

std::string PlatformForGOOS(std::string_view goos) {
  if (goos == "darwin") return "darwin";
  if (goos == "linux") return "linux";
  if (goos == "windows") return "win32";
  // Endpoint leaves out a blank platform, so an unlisted system sends no platform key.
  return "";
}

std::string RunningPlatform() { return PlatformForGOOS(binaryupdate::PlatformOS()); }

// The Malformed mark is not written, so the page cannot tell a broken item from a good one; filter
// with Normalize first.
json::Value AnnouncementDTO(const Item& it) {
  json::Object o;
  o.Set("id", it.ID);
  o.Set("type", it.Type);
  o.Set("severity", it.Severity);
  o.Set("title", it.Title);
  o.Set("message", it.Message);
  o.Set("cta", it.CTA ? json::Value(json::Object{{"label", it.CTA->Label}, {"url", it.CTA->URL}}) : json::Value());
  o.Set("dismissible", it.Dismissible);
  o.Set("dismissKey", it.DismissKey);
  o.Set("startsAt", SecondsUTC(it.StartsAt));
  o.Set("endsAt", SecondsUTC(it.EndsAt));
  o.Set("priority", json::Value(static_cast<long long>(it.Priority)));
  return json::Value(std::move(o));
}

// Keeps the given order and filters nothing.
json::Array AnnouncementDTOsFrom(const std::vector<Item>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const Item& it : items) out.push_back(AnnouncementDTO(it));
  return out;
}

json::Value AnnouncementsDTO(const std::vector<Item>& items) {
  return json::Object{{"apiVersion", kAPIVersion}, {"items", json::Value(AnnouncementDTOsFrom(items))}};
}

}  // namespace zv::announcements
