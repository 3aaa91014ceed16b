#include "insight/usageprovider/usageprovider.h"

#include <time.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"

namespace zv::usageprovider {
namespace {

constexpr int64_t kMaxBody = 1048576;
constexpr auto kDeadline = std::chrono::seconds(10);

ProviderError Endpoint(std::string message, Error err = {}, int status = 0) {
  return ProviderError{"endpoint_error", std::move(message), status, {}, std::move(err)};
}

Time Epoch(double n) {
  if (!(n > 0) || !std::isfinite(n)) return {};
  if (n <= 1e12) return Time(std::chrono::seconds(static_cast<int64_t>(std::trunc(n))));
  return Time(std::chrono::milliseconds(static_cast<int64_t>(std::trunc(n))));
}

bool ParseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double n = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || std::isnan(n) || std::isinf(n)) return false;
  *out = n;
  return true;
}

}  // namespace

std::string ProviderError::Text() const {
  if (!Message.empty()) return Reason + ": " + Message;
  if (Err) return Reason + ": " + Err.Message();
  return Reason;
}

Error Raise(ProviderError pe) {
  std::string text = pe.Text();
  std::vector<Error> causes;
  if (pe.Err) causes.push_back(pe.Err);
  return Error::Typed<ProviderError>(std::move(text), std::move(pe), std::move(causes));
}

const ProviderError* Of(const Error& err) { return errors::As<ProviderError>(err); }

std::string_view ReasonMessage(std::string_view reason) {
  static const std::map<std::string_view, std::string_view> kMessages = {
      {"no_credential",
       "No provider access token was found; sign in with the official CLI or set the token "
       "environment variable."},
      {"keychain_denied",
       "Keychain access was denied; polling for this provider was switched off until access is "
       "granted and it is turned back on."},
      {"token_expired",
       "The stored access token has expired; sign in again with the official app or CLI."},
      {"credential_unreadable",
       "The stored access token could not be read (the app may encrypt it on this system); set "
       "the token environment variable instead."},
      {"token_scope",
       "The stored access token lacks the scope this endpoint requires; sign in again with the "
       "official CLI."},
      {"unauthorized",
       "The provider rejected the stored access token; polling for this provider was switched "
       "off."},
      {"rate_limited", "The provider asked us to slow down; showing the last cached values."},
      {"endpoint_error",
       "The provider endpoint did not answer as expected; showing local counts."},
      {"build_disabled", "This build was compiled without advanced polling."},
      {"advanced_required",
       "This provider reports usage only through advanced polling; turn it on in Settings."},
      {"provider_disabled", "Advanced polling is turned off for this provider."},
      {"advanced_unavailable", "Advanced polling is not available in this build."},
  };
  auto it = kMessages.find(reason);
  return it != kMessages.end() ? it->second
                               : "Provider-reported usage is unavailable; showing local counts.";
}

Error FromAuthError(const Error& err) {
  std::string reason = "no_credential";
  if (errors::Is(err, usagecreds::ErrKeychainDenied())) {
    reason = "keychain_denied";
  } else if (errors::Is(err, usagecreds::ErrTokenExpired())) {
    reason = "token_expired";
  } else if (errors::Is(err, usagecreds::ErrUnreadableCredential())) {
    reason = "credential_unreadable";
  }
  return Raise(ProviderError{reason, "", 0, {}, err});
}

std::chrono::nanoseconds RetryAfter(std::string_view header, Time now) {
  std::string h(strutil::TrimSpace(header));
  if (h.empty()) return {};
  if (h.find_first_not_of("0123456789") == std::string::npos && h.size() < 12) {
    int64_t n = std::stoll(h);
    return n > 0 ? std::chrono::seconds(n) : std::chrono::nanoseconds{};
  }
  auto at = httpx::ParseHTTPDate(h);
  if (!at || *at <= now) return {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now);
}

Result<httpx::Response> Fetch(const ctx::Context& ctx, httpx::Request req, const Options& opts) {
  if (opts.userAgent.empty()) return Raise(Endpoint("user agent not configured"));
  auto url = httpx::ParseURL(req.url);
  if (!url.ok() || url->host.empty() || (url->scheme != "https" && url->scheme != "http"))
    return Raise(Endpoint("refusing a non-http endpoint"));
  // Every request carries a provider's bearer token.
  if (Error e = httpx::CheckTransport(*url)) return Raise(Endpoint("refusing a non-http endpoint", e));
  std::erase_if(req.headers, [](const auto& h) { return strutil::ToLower(h.first) == "user-agent"; });
  req.headers.emplace_back("User-Agent", opts.userAgent);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  req.max_body = kMaxBody;
  req.truncate_body = true;
  ctx::Cancellable bounded = ctx::WithTimeout(ctx, kDeadline);
  auto resp = opts.http ? opts.http(bounded.ctx, req) : httpx::Do(bounded.ctx, req);
  bounded.cancel();
  if (!resp.ok()) return Raise(Endpoint("", resp.error()));
  if (resp->body.size() > static_cast<size_t>(kMaxBody)) resp->body.resize(kMaxBody);
  const int status = resp->status;
  if (status == 200) return resp;
  // Our own client follows no redirect: one is refused, not taken.
  if (!opts.http && status >= 300 && status < 400)
    return Raise(Endpoint("", Error::New("redirect refused"), status));
  if (status == 401 || status == 403)
    return Raise(ProviderError{"unauthorized", fmt::format("endpoint returned {}", status), status,
                               {}, {}});
  if (status == 429)
    return Raise(ProviderError{"rate_limited", "", status,
                               RetryAfter(resp->Header("Retry-After"), opts.Clock()), {}});
  return Raise(Endpoint(fmt::format("endpoint returned {}", status), {}, status));
}

std::string ScopedModelName(std::string_view name) {
  std::string_view t = strutil::TrimSpace(name);
  if (t.empty() || t.size() > 40) return "";
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == ' ' || c == '-' || c == '.'))
      return "";
  return std::string(t);
}

std::string ScopedWeekWindow(std::string_view model) { return "week:" + std::string(model); }

bool IsScopedWeekWindow(std::string_view key) {
  return key.size() > 5 && key.substr(0, 5) == "week:";
}

Time FlexTime(const json::Value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number()) {
    double n = 0;
    return v->GetDouble(&n) ? Epoch(n) : Time{};
  }
  if (!v->is_string()) return {};
  std::string t(strutil::TrimSpace(v->as_string()));
  if (t.empty()) return {};
  if (auto at = timefmt::ParseRFC3339(t); at.ok())
    return std::chrono::floor<std::chrono::milliseconds>(*at);
  double n = 0;
  return ParseNumber(t, &n) ? Epoch(n) : Time{};
}

FlexNumber ReadFlexNumber(const json::Value* v) {
  FlexNumber out;
  if (v == nullptr || v->is_null()) return out;
  std::string text;
  if (v->is_number()) {
    text = v->number_text();
  } else if (v->is_string()) {
    text = std::string(strutil::TrimSpace(v->as_string()));
  } else {
    return out;
  }
  double n = 0;
  if (!ParseNumber(text, &n)) return out;
  out.Value = n;
  out.Valid = true;
  return out;
}

}  // namespace zv::usageprovider
