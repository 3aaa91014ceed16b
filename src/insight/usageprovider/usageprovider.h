// What the provider usage clients share: the Runtime a client implements,
// the Snapshot and WindowReport it returns, the ProviderError with its
// closed vocabulary of reason words and their messages, the client Options,
// the guarded HTTP exchange every request goes through (Fetch), and lenient
// readers of the providers' loosely typed numbers and times.
//
// Provider trouble never fails a usage read: callers act on the reason word
// alone (a cooldown on "rate_limited", polling off on "unauthorized").
//
// insight/usageprovider is what the provider usage clients share: the snapshot
// and window records, ProviderError (a typed error with the reason vocabulary
// the callers act on), and Fetch, the one guarded exchange (user agent
// required, https or loopback http only, 10 s, no redirects, the first 1 MiB
// of the body through httpx's truncate_body). platform/ratelimit is the token
// bucket of the polling. insight/usageproviders holds the four clients
// (Claude, Codex, Cursor, Grok) in one package, since codex, cursor and grok
// name adapters.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/httpx/httpx.h"
#include "insight/usagecreds/usagecreds.h"

namespace zv::usageprovider {

// Millisecond precision, as the credentials: provider times reach beyond
// the nanosecond clock's range.
using Time = usagecreds::Time;

struct WindowReport {
  double UsedPercent = 0;  // 0..100 and beyond; never negative
  Time WindowStart{}, WindowEnd{};  // both zero without a reset time
  std::string BillingWindow;        // "", "monthly" or "weekly"
};

struct Snapshot {
  // "5h", "week", "monthly" or "week:<model>".
  std::map<std::string, WindowReport> ByWindow;
  Time FetchedAt{};
  std::string SourceEndpoint;
  std::string PlanLabel;
};

// One word of the reason vocabulary, detail for logs, the HTTP status when
// one came, the wait a rate limit asked for, and the failure beneath.
struct ProviderError {
  std::string Reason;
  std::string Message;
  int Status = 0;
  std::chrono::nanoseconds RetryAfter{0};
  Error Err;
  // Reason + ": " + Message, or + the cause's text, or Reason alone.
  std::string Text() const;
};
// The error value carrying a ProviderError (found again with Of).
Error Raise(ProviderError pe);
const ProviderError* Of(const Error& err);

// The user-facing message of a reason word.
std::string_view ReasonMessage(std::string_view reason);

// A credential store's failure as a provider error.
Error FromAuthError(const Error& err);

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual std::string ID() const = 0;
  virtual Result<Snapshot> GetSnapshot(const ctx::Context& ctx) = 0;
};

using HTTPFn = std::function<Result<httpx::Response>(const ctx::Context&, const httpx::Request&)>;

struct Options {
  HTTPFn http;  // empty: Fetch's own client (no redirects, 10 s, 1 MiB)
  std::string userAgent;
  std::shared_ptr<const usagecreds::Store> auth;
  std::string baseURL;  // replaces every client's default origin
  std::function<Time()> now;
  Time Clock() const {
    return now ? now() : std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  }
  std::string Origin(std::string_view default_origin) const {
    return baseURL.empty() ? std::string(default_origin) : baseURL;
  }
};

// Sends the request and gives back the headers and at most 1 MiB of the
// body of a 200 answer; every other outcome is a ProviderError. Plain http
// is refused for a host that is not loopback: every request carries a
// bearer token.
Result<httpx::Response> Fetch(const ctx::Context& ctx, httpx::Request req, const Options& opts);

// A Retry-After header: seconds, or an HTTP date ahead of now.
std::chrono::nanoseconds RetryAfter(std::string_view header, Time now);

// A model display name fit for a window key (1 to 40 bytes of ASCII
// letters, digits, spaces, hyphens and points), or "".
std::string ScopedModelName(std::string_view name);
std::string ScopedWeekWindow(std::string_view model);
bool IsScopedWeekWindow(std::string_view key);

// A time from a number (epoch seconds up to 1e12, milliseconds above) or a
// text (RFC 3339, or a number); anything else is the zero time.
Time FlexTime(const json::Value* v);
// A number from a number or a text holding one.
struct FlexNumber {
  double Value = 0;
  bool Valid = false;
};
FlexNumber ReadFlexNumber(const json::Value* v);

}  // namespace zv::usageprovider
